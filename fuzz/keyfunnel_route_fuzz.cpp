// The Interactive Mode route is blind to how input is cut into reads: a
// stream (keys picked by the input, or its raw bytes) gives the same
// timeline (bytes per session, hotkeys, interface feeds) in one read, one
// key or byte per read, and in reads cut where the input says.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/check.hpp"
#include "support/keyfunnel_replay.hpp"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool alt_enter_map = data[0] & 1;
  const bool raw = data[0] & 2;
  std::size_t i = 1;
  auto pick = [&](unsigned n) -> unsigned { return i < size ? data[i++] % n : 0; };
  std::string stream;
  std::vector<std::size_t> units;
  if (raw) {
    const std::size_t n = std::min<std::size_t>(pick(256) + 1, size - i);
    stream.assign(reinterpret_cast<const char*>(data) + i, n);
    i += n;
    for (std::size_t k = 1; k <= stream.size(); ++k) units.push_back(k);
  } else {
    auto [keys, ends] = keyfunnel_replay::key_stream(pick, pick(24) + 1);
    stream = std::move(keys);
    units = std::move(ends);
  }
  const auto want = keyfunnel_replay::replay(stream, units, alt_enter_map);
  const auto& t = want.tally;
  check(stream.size() + t.rewritten_out ==
        t.written + t.fed + t.sent + t.hotkeys + t.dropped + t.rewritten_in + want.held);
  // Invalid UTF-8 reaches the interface replaced as each read brings it
  // (the normal path's decoding): raw bytes compare sessions and hotkeys.
  auto seen = [&](keyfunnel_replay::Timeline t) {
    if (raw && !t.empty() && t.back().first == "fed") t.pop_back();
    return t;
  };
  // A read that begins after a lone Esc is a key of its own: such cuts stay.
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < stream.size();) cuts.push_back(at += 1 + pick(16));
  keyfunnel_replay::cut_at_esc_keys(stream, units, cuts);
  std::vector<std::size_t> one_read;
  keyfunnel_replay::cut_at_esc_keys(stream, units, one_read);
  check(seen(keyfunnel_replay::replay(stream, cuts, alt_enter_map).timeline) == seen(want.timeline));
  check(seen(keyfunnel_replay::replay(stream, one_read, alt_enter_map).timeline) == seen(want.timeline));
  // The same cuts, those inside a paste (its markers too) followed by a
  // pause longer than any hold and shorter than a paste's silence: a paste
  // opens however its start marker is cut, and nothing in it acts. (Not
  // behind an ESC P typed as two keys: taken for a terminal reply's start,
  // which a pause drops as stale. Raw bytes make sequences of their own
  // around the markers, which a pause then ends differently.)
  if (raw) return 0;
  for (std::size_t at = stream.find("\x1bP"); at != std::string::npos; at = stream.find("\x1bP", at + 1))
    if (!std::string_view(stream).substr(at).starts_with("\x1bP>|xterm(390)\x1b\\")) return 0;
  const auto spans = keyfunnel_replay::paste_spans(stream);
  std::vector<double> pauses(cuts.size());
  for (std::size_t k = 0; k < cuts.size(); ++k)
    for (const auto& [from, to] : spans)
      if (cuts[k] > from + 1 && cuts[k] < to) pauses[k] = 0.6;  // past its ESC: Esc went as a key
  check(seen(keyfunnel_replay::replay(stream, cuts, alt_enter_map, pauses).timeline) == seen(want.timeline));
  return 0;
}
