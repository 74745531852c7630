// The key operations over any bytes: every input byte lands in exactly one
// of the pieces an operation returns (or in what it rewrote), held tails run
// to the buffer's end from an ESC, and a rewrite changes only what it says.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/check.hpp"
#include "quorvel/tui/keyfunnel_bytes.hpp"

namespace kf = quorvel::tui::keyfunnel;

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte says how much of the rest is a held tail.
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = std::min<std::size_t>(data[0] % 16, all.size());
  const std::string_view held = all.substr(0, cut), in = all.substr(cut);
  const std::string buf = std::string(held) + std::string(in);

  for (const auto& e : {kf::_extract_ctrl_bracket(in), kf::_extract_ctrl_backslash(in), kf::_extract_ctrl_p(in)}) {
    check(in.starts_with(e.before) && in.ends_with(e.after));
    check(e.found ? e.before.size() + e.after.size() < in.size() : (e.before == in && e.after.empty()));
  }
  const kf::ExtractedKey copy = kf::_extract_copy_keys(in);
  check(copy.before + copy.matched_sequence + copy.after == in || (copy.matched_sequence.empty() && copy.before == in));
  const kf::ExtractedArrow arrow = kf::_extract_alt_arrow(in);
  check(arrow.direction >= -1 && arrow.direction <= 1);
  check(arrow.direction != 0 ? arrow.before.size() + 6 + arrow.after.size() == in.size() : arrow.before == in);

  const kf::AltEnterMapped mapped = kf::_map_alt_enter(in);
  check(mapped.transformed_data.size() == in.size() + 5 * static_cast<std::size_t>(mapped.replacement_count));
  const std::string legacy = kf::_decode_ctrl_csi_u_to_legacy(in);
  check(legacy.size() <= in.size() && (legacy.size() == in.size()) == (legacy == in));
  const kf::CsiUSplit split = kf::_split_csi_u(in);
  std::size_t reports = 0;
  for (const std::string& r : split.csi_u_sequences) {
    check(r.starts_with("\x1b[") && r.ends_with("u"));
    reports += r.size();
  }
  check(split.remaining_bytes.size() + reports == in.size());

  const kf::RepliesStripped stripped = kf::_strip_term_replies(in, held);
  check(stripped.clean_data.size() + stripped.new_dcs_pending.size() <= buf.size());
  check(stripped.new_dcs_pending.empty() || stripped.new_dcs_pending.starts_with("\x1bP"));
  const kf::MouseSplit mouse = kf::_split_mouse_bytes(in, held);
  check(mouse.pty_bytes.size() + mouse.mouse_bytes.size() + mouse.new_pending.size() == buf.size());
  check(mouse.new_pending.empty() || (mouse.new_pending[0] == '\x1b' && buf.ends_with(mouse.new_pending)));
  return 0;
}
