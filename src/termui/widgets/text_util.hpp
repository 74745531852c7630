#pragma once
// Helpers shared by the widgets for showing text that may come from outside
// (paths, names, pasted text): such text is drawn literally and no control
// character of it reaches the terminal.
#include <string>
#include <string_view>

namespace termui::widgets_detail {

// C0 controls, DEL, C1 controls, and the bidirectional embedding, override
// and isolate marks (which would let a name reorder what is drawn after it).
constexpr bool is_control(char32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The text with invalid UTF-8 replaced and every control character removed,
// except line feeds and tabs when keep_lines is true.
std::string strip_controls(std::string_view text, bool keep_lines);

// What one character shows as in an editing widget: itself, or U+FFFD for a
// control character (so every character keeps a visible cell and the cursor
// arithmetic stays simple). A tab shows as one blank.
std::string glyph(char32_t c);
// Cell width of glyph(c).
int glyph_width(char32_t c);

}  // namespace termui::widgets_detail
