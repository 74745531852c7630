/*
 * Implements a multi-line editor over lines_, a vector of UTF-32 lines that is never empty, with a
 * cursor held as a row and a character column. Edits change lines_ and the cursor directly, then
 * call text_changed, which resizes the virtual area to the widest line plus a cursor column,
 * scrolls the cursor into view and refreshes. Cursor motion goes through move_to, which clamps to
 * the text. Column positions become screen cells through glyph widths, both when rows are drawn
 * and when the caret is placed.
 */
#include "termui/widgets/text_area.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "termui/event/events.hpp"
#include "termui/widgets/text_util.hpp"

namespace termui {

namespace {

constexpr std::string_view TEXT_AREA_CSS = R"(
TextArea { width: 1fr; height: auto; min-height: 3; max-height: 12; background: #1e1e1e; color: #e0e0e0; }
TextArea:focus { background: #262626; }
)";

// Lines of a text: "\r\n" and "\r" count as line breaks; control characters
// other than tabs are left out.
std::vector<std::u32string> split_lines(std::string_view text) {
  // The result starts with one empty line, so empty text yields one line and each break adds
  // another. For example, "a\r\nb\rc" gives {"a","b","c"}.
  std::vector<std::u32string> out(1);
  const std::u32string chars = base::utf8::decode(text);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == U'\r' || c == U'\n') {
      // A CRLF pair counts as a single break.
      if (c == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') ++i;
      out.emplace_back();
    } else if (c == U'\t' || !widgets_detail::is_control(c)) {
      out.back().push_back(c);
    }
  }
  return out;
}

}  // namespace

TextArea::TextArea(std::string text, WidgetOptions options) : ScrollView(std::move(options)) {
  set_css_type("TextArea", TEXT_AREA_CSS);
  set_can_focus(true);
  widgets_detail::add_edit_actions(*this, {
      {"left", "cursor_left", [this] { action_cursor_left(); }},
      {"right", "cursor_right", [this] { action_cursor_right(); }},
      {"up", "cursor_up", [this] { action_cursor_up(); }},
      {"down", "cursor_down", [this] { action_cursor_down(); }},
      {"home", "cursor_line_start", [this] { action_cursor_line_start(); }},
      {"end", "cursor_line_end", [this] { action_cursor_line_end(); }},
      {"pageup", "cursor_page_up", [this] { action_cursor_page_up(); }},
      {"pagedown", "cursor_page_down", [this] { action_cursor_page_down(); }},
      {"backspace", "delete_left", [this] { action_delete_left(); }},
      {"delete", "delete_right", [this] { action_delete_right(); }},
      {"enter", "newline", [this] { action_newline(); }},
  });
  handle<events::Key>([this](events::Key& key) {
    // Keys with ctrl, alt or super, and non-printable keys, are left to the bindings.
    if (!widgets_detail::types_text(key)) return;
    insert(*key.character);
    key.stop();
  });
  handle<events::Paste>([this](events::Paste& paste) {
    insert(paste.text);
    paste.stop();
  });
  handle<events::Click>([this](events::Click& click) {
    // click.x and click.y are taken from the outer region. Subtracting the content region's inset
    // and adding the scroll gives the text row and cell. The cell becomes a character index
    // through index_at_cell, because a glyph can span two cells.
    const int row = std::clamp(scroll_y() + click.y - (content_region().y - region().y), 0, line_count() - 1);
    const int col = scroll_x() + click.x - (content_region().x - region().x);
    move_to({row, widgets_detail::index_at_cell(line(row), col)});
  });
  set_text(text);
}

std::string TextArea::text() const {
  std::string out;
  for (int r = 0; r < line_count(); ++r) {
    if (r) out += '\n';
    out += base::utf8::encode(line(r));
  }
  return out;
}

void TextArea::set_text(std::string_view text) {
  lines_ = split_lines(text);
  // The cursor is reset before text_changed, so its scroll step already aims at the start.
  cursor_ = {};
  text_changed();
  scroll_to(0, 0);
}

void TextArea::set_cursor_location(Location location) { move_to(location); }

void TextArea::move_to(Location location) {
  Location l;
  l.row = std::clamp(location.row, 0, line_count() - 1);
  l.column = std::clamp(location.column, 0, line_length(l.row));
  // An unchanged location skips the scroll and the refresh.
  if (l == cursor_) return;
  cursor_ = l;
  scroll_cursor_visible();
  refresh();
}

void TextArea::insert(std::string_view text) {
  std::vector<std::u32string> add = split_lines(text);
  // Text that splits to a single empty line changes nothing and does not call text_changed.
  if (add.size() == 1 && add[0].empty()) return;
  std::u32string& cur = line(cursor_.row);
  // Text after the cursor is saved and reattached after the last inserted piece. For example, on
  // line "abXY" with the cursor at column 2, inserting "1\n2" gives "ab1" and "2XY", with the
  // cursor at row + 1, column 1, before X.
  const std::u32string tail = cur.substr(static_cast<std::size_t>(cursor_.column));
  cur.erase(static_cast<std::size_t>(cursor_.column));
  cur += add[0];
  Location end{cursor_.row, static_cast<int>(cur.size())};
  if (add.size() > 1) {
    lines_.insert(lines_.begin() + cursor_.row + 1, add.begin() + 1, add.end());
    // The end column is the length of the last piece measured before the tail is appended, so the
    // cursor lands between the insertion and the tail.
    end = {cursor_.row + static_cast<int>(add.size()) - 1, static_cast<int>(add.back().size())};
  }
  line(end.row) += tail;
  cursor_ = end;
  text_changed();
}

void TextArea::action_newline() { insert("\n"); }

void TextArea::action_delete_left() {
  if (cursor_.column > 0) {
    line(cursor_.row).erase(static_cast<std::size_t>(cursor_.column - 1), 1);
    --cursor_.column;
  } else if (cursor_.row > 0) {
    // The previous line's old length is the join point where the cursor lands.
    const int col = line_length(cursor_.row - 1);
    line(cursor_.row - 1) += line(cursor_.row);
    lines_.erase(lines_.begin() + cursor_.row);
    cursor_ = {cursor_.row - 1, col};
  } else {
    // At the very start nothing is deleted and text_changed is not called.
    return;
  }
  text_changed();
}

void TextArea::action_delete_right() {
  if (cursor_.column < line_length(cursor_.row)) {
    line(cursor_.row).erase(static_cast<std::size_t>(cursor_.column), 1);
  } else if (cursor_.row + 1 < line_count()) {
    // At the end of a line the next line is pulled up and the cursor stays put.
    line(cursor_.row) += line(cursor_.row + 1);
    lines_.erase(lines_.begin() + cursor_.row + 1);
  } else {
    return;
  }
  text_changed();
}

void TextArea::action_cursor_left() {
  if (cursor_.column > 0) move_to({cursor_.row, cursor_.column - 1});
  else if (cursor_.row > 0) move_to({cursor_.row - 1, line_length(cursor_.row - 1)});
}

void TextArea::action_cursor_right() {
  if (cursor_.column < line_length(cursor_.row)) move_to({cursor_.row, cursor_.column + 1});
  else if (cursor_.row + 1 < line_count()) move_to({cursor_.row + 1, 0});
}

void TextArea::action_cursor_up() {
  // The column is carried unchanged and clamped by move_to, so passing through a shorter line
  // loses the wider column. On the first row, Up goes to the start of the text.
  if (cursor_.row > 0) move_to({cursor_.row - 1, cursor_.column});
  else move_to({0, 0});
}

void TextArea::action_cursor_down() {
  // On the last row, Down goes to the end of that line.
  if (cursor_.row + 1 < line_count()) move_to({cursor_.row + 1, cursor_.column});
  else move_to({cursor_.row, line_length(cursor_.row)});
}

void TextArea::action_cursor_line_start() { move_to({cursor_.row, 0}); }
void TextArea::action_cursor_line_end() { move_to({cursor_.row, line_length(cursor_.row)}); }

void TextArea::action_cursor_page_up() {
  // The step is the viewport height, at least 1; move_to clamps the row to 0 or to the last line.
  move_to({cursor_.row - std::max(1, size().height), cursor_.column});
}

void TextArea::action_cursor_page_down() {
  move_to({cursor_.row + std::max(1, size().height), cursor_.column});
}

// The sum is in screen cells, not characters, and the column is capped at the line length.
int TextArea::cells_before(int row, int column) const {
  int cells = 0;
  for (int i = 0; i < column && i < line_length(row); ++i)
    cells += widgets_detail::glyph_width(line(row)[static_cast<std::size_t>(i)]);
  return cells;
}

void TextArea::text_changed() {
  int widest = 0;
  // The widest line is found in cells; the +1 below leaves room for a cursor placed after it.
  for (int r = 0; r < line_count(); ++r) widest = std::max(widest, cells_before(r, line_length(r)));
  // One more column for the cursor after the longest line.
  set_virtual_size({widest + 1, line_count()});
  scroll_cursor_visible();
  refresh(true);
}

void TextArea::scroll_cursor_visible() {
  const Size s = size();
  // Before layout gives a size there is no viewport to keep the cursor in.
  if (s.width <= 0 || s.height <= 0) return;
  int x = scroll_x();
  int y = scroll_y();
  const int cx = cells_before(cursor_.row, cursor_.column);
  if (cursor_.row < y) y = cursor_.row;
  // For example, height 5, scroll_y 0 and cursor row 7 give y = 3, making row 7 the last visible
  // row.
  if (cursor_.row >= y + s.height) y = cursor_.row - s.height + 1;
  if (cx < x) x = cx;
  if (cx >= x + s.width) x = cx - s.width + 1;
  scroll_to(x, y);
}

void TextArea::on_resize() {
  // The base class clamps or keeps the end first; the cursor is then pulled back into view, which
  // can override that.
  ScrollView::on_resize();
  scroll_cursor_visible();
}

std::optional<Offset> TextArea::caret() const {
  if (cursor_.row < 0 || cursor_.row >= line_count()) return std::nullopt;
  const std::u32string& l = line(cursor_.row);
  int cell = 0;
  for (int i = 0; i < cursor_.column && i < static_cast<int>(l.size()); ++i)
    cell += widgets_detail::glyph_width(l[static_cast<std::size_t>(i)]);
  const Offset at{cell - scroll_x(), cursor_.row - scroll_y()};
  // The position is relative to the viewport; a cursor scrolled out of view has no caret.
  if (at.x < 0 || at.y < 0 || at.x >= size().width || at.y >= size().height) return std::nullopt;
  return at;
}

Strip TextArea::render_line(int y) {
  const int width = size().width;
  const Style base = rich_style();
  if (width <= 0) return Strip();
  const int row = scroll_y() + y;
  if (row < 0 || row >= line_count()) return Strip::blank(width, base);
  Style reverse;
  reverse.set(Attr::reverse, true);
  const bool show_cursor = has_focus() && row == cursor_.row;
  std::vector<Segment> segs;
  const std::u32string& l = line(row);
  // The loop runs one index past the end so a cursor at the end of the line gets a reversed blank
  // cell.
  for (std::size_t i = 0; i <= l.size(); ++i) {
    const bool at_cursor = show_cursor && static_cast<int>(i) == cursor_.column;
    if (i == l.size() && !at_cursor) break;
    const std::string g = i < l.size() ? widgets_detail::glyph(l[i]) : std::string(" ");
    const Style st = at_cursor ? reverse : Style{};
    // Neighbouring characters with the same style are merged into one segment.
    if (!segs.empty() && segs.back().style == st) segs.back().text += g;
    else segs.emplace_back(g, st);
  }
  // The base style goes under every segment, then the row is cut to the visible columns [scroll_x,
  // scroll_x + width) and padded with base.
  return Strip(std::move(segs)).apply_style(base).crop_extend(scroll_x(), scroll_x() + width, base);
}

}  // namespace termui
