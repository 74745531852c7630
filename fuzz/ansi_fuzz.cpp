// Pane text is outside input: decoding and folding must never crash, never
// let a character of the unsafe set through, and never give a row wider than asked.
// The characters alone decode as with their styles, and counting the rows
// without building them (also while decoding) gives the rows the fold builds,
// and decoding and folding in one pass gives the rows of the two steps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/check.hpp"
#include "base/utf8.hpp"
#include "termui/text/console.hpp"
#include "termui/text/text.hpp"
#include "termui/text/unicode.hpp"

namespace {

using fuzzsupport::check;
using fuzzsupport::is_subsequence;

// Laid-out text: no character of the unsafe set, and no TAB or LF either
// (those became blanks and rows).
void check_segment_text(std::string_view s) {
  check(base::utf8::is_valid(s));
  for (char32_t c : base::utf8::decode(s)) check(c != U'\t' && c != U'\n' && !termui::is_unsafe_char(c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int width = data[0] % 130;  // 0 is treated as 1
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  const termui::Text text = termui::Text::from_ansi(in);
  check(base::utf8::is_valid(text.plain()));
  for (char32_t c : base::utf8::decode(text.plain())) check(!termui::is_unsafe_char(c));
  for (const termui::Span& sp : text.spans()) check(sp.start < sp.end && sp.end <= text.length());
  std::string plain = "stale";
  termui::Text::plain_from_ansi(in, plain);
  check(plain == text.plain());

  const termui::Console console;
  termui::ConsoleOptions options;
  options.width = width;
  options.overflow = (data[0] & 0x80) == 0 ? termui::Overflow::fold : termui::Overflow::crop;
  const auto rows = console.render_lines(text, options);
  check(!rows.empty());
  const auto fused = console.render_ansi(in, options);
  check(fused.size() == rows.size());
  for (std::size_t r = 0; r < rows.size() && r < fused.size(); ++r) {
    check(fused[r].segments() == rows[r].segments());
    check(fused[r].cell_length() == rows[r].cell_length());
  }
  termui::ConsoleOptions unwrapped = options;  // breaks only where overflow folds
  unwrapped.no_wrap = true;
  const auto fused_unwrapped = console.render_ansi(in, unwrapped);
  const auto rows_unwrapped = console.render_lines(text, unwrapped);
  check(fused_unwrapped.size() == rows_unwrapped.size());
  for (std::size_t r = 0; r < rows_unwrapped.size() && r < fused_unwrapped.size(); ++r) {
    check(fused_unwrapped[r] == rows_unwrapped[r]);
  }
  const termui::Console::Extent extent = console.measure_lines(text.plain(), options);
  check(extent.rows == static_cast<int>(rows.size()));
  const termui::Console::Extent one_pass = console.measure_ansi(in, options);
  check(one_pass.rows == extent.rows && one_pass.widest == extent.widest);
  int widest = 0;
  for (const termui::Strip& row : rows) widest = widest < row.cell_length() ? row.cell_length() : widest;
  check(extent.widest == widest);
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
