/*
 * Helpers that decode UTF-8, then drop or replace control characters, measure glyphs in cells, map
 * a cell back to a character index, and bind and register editing actions on a widget.
 */
#include "termui/widgets/text_util.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "termui/text/unicode.hpp"

namespace termui::widgets_detail {

std::string strip_controls(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : base::utf8::decode(text)) {
    // keep_lines keeps only LF and TAB; every other control is dropped.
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

int index_at_cell(std::u32string_view chars, int col) {
  int cells = 0;
  int pos = 0;
  while (pos < static_cast<int>(chars.size())) {
    const int w = glyph_width(chars[static_cast<std::size_t>(pos)]);
    // A zero-width glyph still claims one cell for hit testing. For example, with widths 1, 2 and
    // 1, col 2 gives cells 1 < 1 + 2, so index 1.
    if (col < cells + std::max(w, 1)) break;
    cells += w;
    ++pos;
  }
  return pos;
}

void add_edit_actions(Widget& w, std::initializer_list<EditAction> actions) {
  for (const auto& a : actions) {
    w.add_binding({a.keys, a.action, "", false, false});
    w.register_action(a.action, a.fn);
  }
}

bool types_text(const events::Key& key) { return !key.ctrl && !key.alt && !key.super && key.is_printable(); }

}  // namespace termui::widgets_detail
