#pragma once
// Helpers shared by the widgets for showing text that may come from outside
// (paths, names, pasted text): such text is drawn literally and no control
// character of it reaches the terminal. Also what the editing widgets share.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "termui/event/events.hpp"
#include "termui/app/widget.hpp"
#include "termui/text/unicode.hpp"

namespace termui::widgets_detail {

// The characters outside text never shows (is_unsafe_char), and TAB and LF,
// which the callers keep or lay out themselves.
constexpr bool is_control(char32_t c) { return c == U'\t' || c == U'\n' || is_unsafe_char(c); }

// The text with invalid UTF-8 replaced and every control character removed,
// except line feeds and tabs when keep_lines is true.
std::string strip_controls(std::string_view text, bool keep_lines);

// What one character shows as in an editing widget: itself, or U+FFFD for a
// control character (so every character keeps a visible cell and the cursor
// arithmetic stays simple). A tab shows as one blank.
std::string glyph(char32_t c);
// Cell width of glyph(c).
int glyph_width(char32_t c);

// Index of the character of a line drawn with glyph() that cell column col
// falls on; chars.size() past the end.
int index_at_cell(std::u32string_view chars, int col);

// ---- editing widgets ----------------------------------------------------------

// An editing action: the keys bound to it (comma-separated), its name and
// what it runs.
struct EditAction {
  const char* keys;
  const char* action;
  std::function<void()> fn;
};
// Binds (neither shown nor priority) and registers each action on w.
void add_edit_actions(Widget& w, std::initializer_list<EditAction> actions);

// True when the key types its character: printable, without ctrl, alt or
// super.
bool types_text(const events::Key& key);

}  // namespace termui::widgets_detail
