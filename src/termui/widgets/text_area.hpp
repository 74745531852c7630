#pragma once
// TextArea: a multi-line text editor.
//
// Keys: printable keys insert, Enter breaks the line, Backspace/Delete join
// lines at the edges, arrows move (Left/Right across line ends), Home/End go
// to the line's start and end, PageUp/PageDown move by a screen. Tab is left
// to the focus chain. A paste inserts all of its text (line breaks as line
// feeds, other control characters left out). The view scrolls to keep the
// cursor visible; lines are not wrapped.
#include <string>
#include <string_view>
#include <vector>

#include "termui/widgets/scroll_view.hpp"

namespace termui {

class TextArea : public ScrollView {
 public:
  struct Location {
    int row = 0;     // line index
    int column = 0;  // character index within the line
    friend bool operator==(const Location&, const Location&) = default;
  };

  explicit TextArea(std::string text = "", WidgetOptions options = {});

  // The whole text, lines joined by "\n".
  std::string text() const;
  // Replaces the whole text; the cursor goes to the start.
  void set_text(std::string_view text);

  Location cursor_location() const { return cursor_; }
  // Clamped to the text.
  void set_cursor_location(Location location);

  // Inserts at the cursor and moves the cursor after the insertion.
  void insert(std::string_view text);

  void action_cursor_left();
  void action_cursor_right();
  void action_cursor_up();
  void action_cursor_down();
  void action_cursor_line_start();
  void action_cursor_line_end();
  void action_cursor_page_up();
  void action_cursor_page_down();
  void action_delete_left();
  void action_delete_right();
  void action_newline();

  Strip render_line(int y) override;
  std::optional<Offset> caret() const override;
  void on_resize() override;
  void on_focus() override { refresh(); }
  void on_blur() override { refresh(); }

 private:
  std::u32string& line(int row) { return lines_[static_cast<std::size_t>(row)]; }
  const std::u32string& line(int row) const { return lines_[static_cast<std::size_t>(row)]; }
  int line_count() const { return static_cast<int>(lines_.size()); }
  int line_length(int row) const { return static_cast<int>(line(row).size()); }
  int cells_before(int row, int column) const;
  void move_to(Location location);
  void text_changed();
  void scroll_cursor_visible();

  std::vector<std::u32string> lines_{std::u32string()};
  Location cursor_;
};

}  // namespace termui
