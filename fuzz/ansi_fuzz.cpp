// Pane text is outside input: decoding and folding must never crash, never
// let a control byte through, and never give a row wider than asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/check.hpp"
#include "base/utf8.hpp"
#include "termui/text/console.hpp"
#include "termui/text/text.hpp"

namespace {

using fuzzsupport::check;
using fuzzsupport::is_subsequence;

void check_segment_text(std::string_view s) {
  check(base::utf8::is_valid(s));
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    check(c >= 0x20 && c != 0x7F);
    // No C1 control as a character (U+0080..U+009F is C2 80..C2 9F).
    if (c == 0xC2 && i + 1 < s.size()) check(static_cast<unsigned char>(s[i + 1]) >= 0xA0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int width = data[0] % 130;  // 0 is treated as 1
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  const termui::Text text = termui::Text::from_ansi(in);
  check(base::utf8::is_valid(text.plain()));
  for (const termui::Span& sp : text.spans()) check(sp.start < sp.end && sp.end <= text.length());

  const termui::Console console;
  const auto rows = console.render_lines(text, width, (data[0] & 0x80) == 0);
  check(!rows.empty());
  const int limit = width < 1 ? 1 : width;
  for (const termui::Strip& row : rows) {
    int measured = 0;
    for (const termui::Segment& seg : row.segments()) {
      check(!seg.control);
      check_segment_text(seg.text);
      measured += seg.cell_length();
    }
    check(measured == row.cell_length());
    // A lone wide character is the only thing allowed past a 1-cell width.
    check(row.cell_length() <= limit || (limit == 1 && row.cell_length() == 2));
    // Crops through anything keep the exact width asked for.
    const int len = row.cell_length();
    const int a = len > 0 ? static_cast<int>(data[0]) % (len + 1) : 0;
    const termui::Strip cut = row.crop(a, len);
    check(cut.cell_length() == len - a);
    check(termui::Strip(cut.segments()).cell_length() == len - a);
    const termui::Strip ext = row.crop_extend(a, len + 3);
    check(termui::Strip(ext.segments()).cell_length() == len + 3 - a);
  }
  return 0;
}
