// _split_mouse_bytes over a stream of chunks: every byte of held tail plus
// chunk ends up exactly once in the session bytes, a complete mouse report, or
// the new held tail; and _decode_mouse_events takes any report bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/check.hpp"
#include "quorvel/tui/keyfunnel_bytes.hpp"

namespace kf = quorvel::tui::keyfunnel;

namespace {

using fuzzsupport::check;
using fuzzsupport::is_subsequence;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string pending;
  while (true) {
    const std::size_t cut = in.find('\xfe');
    const std::string_view chunk = in.substr(0, cut);
    const std::string buf = pending + std::string(chunk);

    const auto r = kf::_split_mouse_bytes(chunk, pending);

    check(r.pty_bytes.size() + r.mouse_bytes.size() + r.new_pending.size() == buf.size());
    check(buf.size() >= r.new_pending.size() &&
          buf.compare(buf.size() - r.new_pending.size(), r.new_pending.size(), r.new_pending) == 0);
    const std::string_view head(buf.data(), buf.size() - r.new_pending.size());
    check(is_subsequence(r.pty_bytes, head));
    check(is_subsequence(r.mouse_bytes, head));
    if (!r.new_pending.empty()) check(r.new_pending[0] == '\x1b');
    // The mouse part is whole reports, one after another.
    std::size_t reports = 0;
    for (std::size_t p = 0; p < r.mouse_bytes.size(); ++reports) {
      std::size_t e = kf::detail::match_sgr_mouse(r.mouse_bytes, p);
      if (e == kf::detail::NO_MATCH) e = kf::detail::match_x10_mouse(r.mouse_bytes, p);
      check(e != kf::detail::NO_MATCH);
      p = e;
    }
    check(kf::_decode_mouse_events(r.mouse_bytes).size() <= reports);
    (void)kf::_decode_mouse_events(chunk);

    pending = r.new_pending;
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + 1);
  }
  return 0;
}
