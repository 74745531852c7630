#include "termui/widgets/text_util.hpp"

#include "base/utf8.hpp"
#include "termui/text/unicode.hpp"

namespace termui::widgets_detail {

std::string strip_controls(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : base::utf8::decode(text)) {
    if (is_control(c) && !(keep_lines && (c == U'\n' || c == U'\t'))) continue;
    base::utf8::append(out, c);
  }
  return out;
}

std::string glyph(char32_t c) {
  std::string out;
  if (c == U'\t') out = " ";
  else if (is_control(c)) base::utf8::append(out, base::utf8::REPLACEMENT);
  else base::utf8::append(out, c);
  return out;
}

int glyph_width(char32_t c) {
  if (c == U'\t' || is_control(c)) return 1;
  return char_width(c);
}

}  // namespace termui::widgets_detail
