// _decode_mouse_events over any bytes: SGR reports first, one record at most
// per report the recogniser finds, X10 reports after them with their three
// bytes decoded, and every field within what the report can say.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/check.hpp"
#include "quorvel/tui/keyfunnel_bytes.hpp"

namespace kf = quorvel::tui::keyfunnel;

namespace {

using fuzzsupport::check;

std::size_t count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto records = kf::_decode_mouse_events(in);

  std::size_t sgr_reports = 0;
  for (std::size_t from = 0;;) {
    const auto [start, end] = kf::detail::search(kf::detail::match_sgr_mouse, in, from);
    if (start == kf::detail::NO_MATCH) break;
    check(end > start);
    ++sgr_reports;
    from = end;
  }
  std::size_t sgr = 0, x10 = 0;
  for (const kf::MouseRecord& m : records) {
    if (m.sgr) {
      check(x10 == 0);  // every SGR report comes before the X10 ones
      ++sgr;
      check(m.action == "drag" || m.action == "wheel" || m.action == "press" || m.action == "move" ||
            m.action == "release");
      check(!m.button.empty());
      check(m.shift == ((m.cb & 4) != 0) && m.meta == ((m.cb & 8) != 0) && m.ctrl == ((m.cb & 16) != 0));
    } else {
      ++x10;
      check(m.action == "x10" && m.button.empty());
      for (const std::int64_t v : {m.cb, m.x, m.y}) check(v >= -32 && v <= 223);
    }
  }
  check(sgr <= sgr_reports);
  check(x10 <= count(in, "\x1b[M"));
  return 0;
}
