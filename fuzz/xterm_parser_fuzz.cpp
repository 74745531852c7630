// Arbitrary bytes into XTermParser: no crash, no hang, bounded holding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "termui/term/xterm_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  double now = 0.0;
  termui::XTermParser parser(false, [&now] { return now; });
  // The first byte picks the feed sizes, so splits land everywhere; the
  // second the pauses between feeds, on both sides of each hold (a slow
  // link), ticked as the driver ticks.
  const std::size_t step = size ? (data[0] % 16) + 1 : 1;
  const unsigned pauses = size > 1 ? data[1] : 0;
  constexpr double PAUSES[] = {0.0, 0.1, 0.3, 0.6};
  const std::string text = base::utf8::sanitize(
      std::string_view(reinterpret_cast<const char*>(data), size));  // the driver feeds valid UTF-8
  for (std::size_t i = 0; i < text.size(); i += step) {
    (void)parser.feed(std::string_view(text).substr(i, step));
    const double pause = PAUSES[(pauses >> ((i / step) % 4 * 2)) & 3];
    for (double waited = 0; waited < pause; waited += 0.05) {
      now += 0.05;
      (void)parser.tick();
    }
    if (parser.next_release() < 0) std::abort();
  }
  // Raw bytes straight in must not hurt either.
  termui::XTermParser raw(false, [&now] { return now; });
  (void)raw.feed(std::string_view(reinterpret_cast<const char*>(data), size));
  now += 1.0;
  (void)raw.tick();
  (void)raw.feed("");
  (void)parser.feed("");
  if (parser.pending() || raw.pending()) std::abort();  // a flush leaves nothing held
  return 0;
}
