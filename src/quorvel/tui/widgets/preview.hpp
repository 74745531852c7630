#pragma once
// quorvel.tui.widgets.preview: the right-hand preview panel of the
// dashboard. PreviewPanel stacks a one-line header, the welcome banner, the
// terminal view of the selected session's captured screen (TerminalView),
// the truncation footer and the permission bar. The host drives it from the
// interface thread: update_header when a session is selected, update_content
// for every captured frame, show_waiting / hide_permission for the bar, clear
// when the selection returns home. A click on a shown session posts
// PreviewPanel::Clicked.
//
// The header, footer and permission bar are plain text (a path or a
// description holding brackets shows as typed); only the banner is markup.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/tui/widgets/preview/terminal_view.hpp"
#include "quorvel/tui/widgets/preview/word_bounds.hpp"
#include "termui/app/reactive.hpp"
#include "termui/app/widget.hpp"
#include "termui/event/message.hpp"
#include "termui/text/text.hpp"

namespace quorvel::tui::widgets::preview {

namespace detail {
// The welcome banner, in colour markup.
extern const std::string_view WELCOME;
}  // namespace detail

// The newest part of one captured text.
struct PreviewWindow {
  std::string content;     // the kept lines, joined with line feeds
  int total_lines = 0;     // lines of the whole text; 0 when empty
  int shown_lines = 0;     // lines kept
  int truncated_lines = 0; // older lines dropped
  friend bool operator==(const PreviewWindow&, const PreviewWindow&) = default;
};

class PreviewPanel : public termui::Widget {
 public:
  // Posted on a click while a session is shown; bubbles to the host.
  class Clicked : public termui::Message {
   public:
    std::string name() const override { return "PreviewPanel.Clicked"; }
  };

  explicit PreviewPanel(termui::WidgetOptions options = {});

  termui::Reactive<std::string> session_name{""};

  std::vector<std::unique_ptr<termui::Widget>> compose() override;

  // Shows the session view; the header becomes " " + working_dir, or
  // " " + name without one. tool and status are not shown.
  void update_header(std::string_view name, std::string_view tool, std::string_view status,
                     std::string_view working_dir = "");
  // Fills the permission bar (two lines) and marks it visible: the question,
  // then the keys that answer it (a/d only for a permission prompt, the
  // choices' digits for a menu, none for a free-text question: `choices` 0).
  // The bar is the one record of what it shows: both may be called after
  // every detection round, and redraw only what changed.
  void show_waiting(std::string_view description, bool permission, int choices);
  void hide_permission();
  // Back to the empty welcome state.
  void clear();

  // One captured frame. An update whose content, cursor and view width equal
  // the last one's only refreshes the footer and repaints; otherwise the
  // newest max_lines lines go to the view. truncated_lines: the host's own
  // count of older lines (nullopt: the panel counts what it drops);
  // pane_width: the captured pane's width (nullopt or 0: not given).
  void update_content(std::string content, std::optional<PreviewCursor> cursor = std::nullopt,
                      int max_lines = 1000, std::optional<int> truncated_lines = std::nullopt,
                      std::optional<int> pane_width = std::nullopt);

  // The last max_lines lines of content (none for a limit of 0 or less).
  static PreviewWindow _window_content(std::string_view content, int max_lines);
  void _update_footer(const PreviewWindow& window, std::optional<int> truncated_lines, std::optional<int> pane_width);
  static int _cell_column_to_index(const termui::Text& line, int column);
  // The whole capture as one styled text with the cursor cell reversed.
  static termui::Text _build_rich_text(std::string_view content, std::optional<PreviewCursor> cursor = std::nullopt);

  void _show_session_view();
  void _show_welcome_view();

  bool has_session() const { return _has_session; }
  const std::string& last_content() const { return *_last_content; }
  const std::optional<PreviewCursor>& last_cursor() const { return _last_cursor; }
  int last_viewport_width() const { return _last_viewport_width; }

 private:
  std::shared_ptr<const std::string> _last_content;
  std::optional<PreviewCursor> _last_cursor;
  int _last_viewport_width = 0;
  bool _has_session = false;
  // Window of the last content, kept for unchanged updates.
  struct WindowMemo {
    int max_lines = 0;
    int total = 0;
    int shown = 0;
    int truncated = 0;
    std::size_t offset = 0;  // first byte of the kept lines
  };
  const WindowMemo& window_of_last(int max_lines);
  void show_footer(int shown, int truncated, std::optional<int> host_truncated, std::optional<int> pane_width);
  std::optional<WindowMemo> window_memo_;
  // Every line of _last_content (views into it); the next update reuses
  // those that lie in the text the two share from the start.
  std::vector<std::string_view> last_lines_;
  int last_dropped_ = 0;  // lines of _last_content the view was not given
};

}  // namespace quorvel::tui::widgets::preview
