/*
 * Drives the preview panel's five children from the host's calls: update_header and clear switch
 * between the welcome and session views, show_waiting and hide_permission fill or empty the
 * permission bar, and update_content turns each captured frame into the line list handed to the
 * TerminalView. update_content keeps the previous capture alive in a shared string and reuses the
 * line views that fall inside the text the old and new captures share from the start, so only the
 * changed tail is split again. A memo of the window counts, keyed by max_lines, lets an unchanged
 * frame redraw the footer without rescanning the text.
 */
#include <algorithm>
#include <cstring>

#include "quorvel/tui/widgets/preview.hpp"
#include "termui/event/events.hpp"
#include "termui/widgets/static.hpp"

namespace quorvel::tui::widgets::preview {

using termui::Static;
using termui::Style;
using termui::Text;

const std::string_view detail::WELCOME =
    "[#444444]██╗  ██╗ ███████╗ ██╗      ███╗   ███╗\n"
    "██║ ██╔╝ ██╔════╝ ██║      ████╗ ████║\n"
    "█████╔╝  █████╗   ██║      ██╔████╔██║\n"
    "██╔═██╗  ██╔══╝   ██║      ██║╚██╔╝██║\n"
    "██║  ██╗ ███████╗ ███████╗ ██║ ╚═╝ ██║\n"
    "╚═╝  ╚═╝ ╚══════╝ ╚══════╝ ╚═╝     ╚═╝[/#444444]\n"
    "\n"
    "[#505050]Agent Dashboard for Kelm Coding[/#505050]\n"
    "\n"
    "[#303030]━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━[/#303030]\n"
    "\n"
    "[#505050]  n[/#505050]  [#383838]New Session[/#383838]\n"
    "[#505050]  i[/#505050]  [#383838]Interactive Mode[/#383838]\n"
    "[#505050]j/k[/#505050]  [#383838]Navigate Sessions[/#383838]\n"
    "[#505050]a/d[/#505050]  [#383838]Allow / Deny[/#383838]\n"
    "\n"
    "[#303030]━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━[/#303030]";

namespace {

// Line counts of a text window and where its kept part starts; total is line feeds plus one, so a
// text ending in a line feed has an empty last line, as TerminalView::split_lines gives.
struct WindowCounts {
  int total = 0;
  int shown = 0;
  int truncated = 0;
  std::size_t offset = 0;  // first byte of the kept lines (size when none)
};

WindowCounts count_window(std::string_view content, int max_lines) {
  if (content.empty()) return {0, 0, 0, 0};
  int n = 1;
  for (const char *p = content.data(), *end = p + content.size();; ++n) {
    p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!p) break;
    ++p;
  }
  // Everything fits: offset 0 keeps the whole text.
  if (n <= max_lines) return {n, n, 0, 0};
  // A limit of 0 or less keeps nothing, so the offset is the end of the text.
  if (max_lines <= 0) return {n, 0, n, content.size()};
  // Start of the last max_lines lines: just after the max_lines-th line feed
  // from the end.
  std::size_t pos = content.size();
  // Since n > max_lines there are at least max_lines line feeds, so rfind never returns npos here.
  // Example: "a\nb\nc" with max_lines 2 gives n 3; the searches find the feeds at 3 and then 1, so
  // the window starts at byte 2 ("b\nc") with 1 line truncated.
  for (int k = 0; k < max_lines; ++k) pos = content.rfind('\n', pos - 1);
  return {n, max_lines, n - max_lines, pos + 1};
}

// Length of the common start of a and b.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  // Skips equal 4096-byte blocks, then 64-byte blocks, then single bytes, so a long shared start
  // costs few memcmp calls.
  for (const std::size_t block : {std::size_t{4096}, std::size_t{64}})
    while (i + block <= n && std::memcmp(a.data() + i, b.data() + i, block) == 0) i += block;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

PreviewPanel::PreviewPanel(termui::WidgetOptions options)
    : Widget(std::move(options)), _last_content(std::make_shared<const std::string>()) {
  set_css_type("PreviewPanel");
  // Clicks post Clicked only while a session is shown; on the welcome view they do nothing.
  handle<termui::events::Click>([this](termui::events::Click&) {
    if (_has_session) post<Clicked>();
  });
}

// The ids given here are the ones every query_one in this file looks up; only the welcome Static
// gets the extra true argument, the one child built from markup.
std::vector<std::unique_ptr<termui::Widget>> PreviewPanel::compose() {
  std::vector<std::unique_ptr<termui::Widget>> out;
  out.push_back(std::make_unique<Static>("", termui::WidgetOptions{.id = "preview-header"}));
  out.push_back(std::make_unique<Static>(std::string(detail::WELCOME), termui::WidgetOptions{.id = "welcome"}, true));
  out.push_back(std::make_unique<TerminalView>(termui::WidgetOptions{.id = "preview-log"}));
  out.push_back(std::make_unique<Static>("", termui::WidgetOptions{.id = "preview-truncation"}));
  out.push_back(std::make_unique<Static>("", termui::WidgetOptions{.id = "permission-bar"}));
  return out;
}

// Shows only the banner; the permission bar is left as it is, and clear hides it separately.
void PreviewPanel::_show_welcome_view() {
  _has_session = false;
  query_one<Static>("#welcome").set_display(true);
  query_one<Static>("#preview-header").set_display(false);
  query_one<TerminalView>("#preview-log").set_display(false);
  query_one<Static>("#preview-truncation").set_display(false);
}

void PreviewPanel::_show_session_view() {
  // Returns early once in the session view, so a repeated update_header does not hide a footer
  // that update_content has shown.
  if (_has_session) return;
  _has_session = true;
  query_one<Static>("#welcome").set_display(false);
  query_one<Static>("#preview-header").set_display(true);
  query_one<TerminalView>("#preview-log").set_display(true);
  query_one<Static>("#preview-truncation").set_display(false);
}

void PreviewPanel::update_header(std::string_view name, std::string_view, std::string_view,
                                 std::string_view working_dir) {
  _show_session_view();
  // The full name: the list may have cut it to fit.
  std::string header = " " + std::string(name);
  // Example: name "api" with working_dir "~/src" gives " api  ·  ~/src"; with no working_dir it is
  // " api".
  if (!working_dir.empty()) header += "  \u00b7  " + std::string(working_dir);
  query_one<Static>("#preview-header").update(header);
}

void PreviewPanel::show_waiting(std::string_view description, bool permission, int choices) {
  std::string text = "\u26A0 " + std::string(description);
  // Example: permission true and choices 3 give the second line "  [a] Allow  [d] Deny  [1-3]
  // Select"; choices 1 writes "[1]" instead of a range.
  const std::string digits = choices == 1 ? "[1]" : "[1-" + std::to_string(choices) + "]";
  if (choices <= 0)
    text += "\n  Waiting for your input";
  else if (permission)  // a and d only where there is something to allow
    text += "\n  [a] Allow  [d] Deny  " + digits + " Select";
  else
    text += "\n  " + digits + " Select";
  Static& bar = query_one<Static>("#permission-bar");
  // Asked after every detection round: the same question costs no redraw.
  if (bar.has_class("visible") && bar.text().plain() == text) return;
  bar.update(text);
  bar.add_class("visible");
}

void PreviewPanel::hide_permission() {
  Static& bar = query_one<Static>("#permission-bar");
  // Already hidden and empty: no update, so no redraw.
  if (!bar.has_class("visible") && bar.text().plain().empty()) return;
  bar.remove_class("visible");
  bar.update("");
}

void PreviewPanel::clear() {
  // A fresh empty capture with no line views and no window memo, so the next update_content has
  // nothing to reuse from the old session.
  _last_content = std::make_shared<const std::string>();
  last_lines_.clear();
  last_dropped_ = 0;
  _last_cursor.reset();
  _last_viewport_width = 0;
  window_memo_.reset();
  _show_welcome_view();
  query_one<TerminalView>("#preview-log").clear_content();
  Static& footer = query_one<Static>("#preview-truncation");
  footer.update("");
  footer.set_display(false);
  hide_permission();
}

PreviewWindow PreviewPanel::_window_content(std::string_view content, int max_lines) {
  const WindowCounts w = count_window(content, max_lines);
  // Copies the kept tail; an empty text or a limit of 0 or less yields empty content.
  return {std::string(content.substr(w.offset)), w.total, w.shown, w.truncated};
}

const PreviewPanel::WindowMemo& PreviewPanel::window_of_last(int max_lines) {
  // Recounts only when max_lines differs from the memo's; update_content refreshes the memo on
  // every changed frame, so unchanged frames usually skip the scan.
  if (!window_memo_ || window_memo_->max_lines != max_lines) {
    const WindowCounts w = count_window(*_last_content, max_lines);
    window_memo_ = WindowMemo{max_lines, w.total, w.shown, w.truncated, w.offset};
  }
  return *window_memo_;
}

void PreviewPanel::update_content(std::string content, std::optional<PreviewCursor> cursor, int max_lines,
                                  std::optional<int> truncated_lines, std::optional<int> pane_width) {
  auto& view = query_one<TerminalView>("#preview-log");
  // Set before any early return, so even an unchanged frame uses the current pane width.
  view.set_pane_width(pane_width.value_or(0));
  const int viewport_width = view.size().width;
  // The viewport width is part of the test because rows are folded to it: the same text at a new
  // width must be laid out again.
  if (content == *_last_content && cursor == _last_cursor && viewport_width == _last_viewport_width) {
    const WindowMemo& w = window_of_last(max_lines);
    show_footer(w.shown, w.truncated, truncated_lines, pane_width);
    view.refresh();
    return;
  }
  // The old capture moves out but stays alive in previous, because previous_lines point into it
  // until the reuse below is done.
  const std::shared_ptr<const std::string> previous = std::move(_last_content);
  const std::vector<std::string_view> previous_lines = std::move(last_lines_);
  const int previous_dropped = last_dropped_;
  _last_content = std::make_shared<const std::string>(std::move(content));
  _last_cursor = cursor;
  _last_viewport_width = viewport_width;
  const std::string& text = *_last_content;

  // Lines (with their line feed) inside the text both captures start with
  // are the previous lines at the same places: only the rest is split.
  const std::size_t prefix = common_prefix(*previous, text);
  std::vector<std::string_view> lines;
  lines.reserve(previous_lines.size() + 1);
  std::size_t reused = 0;
  // Stops before the last previous line, which has no line feed of its own, and at the first line
  // whose text plus feed is not wholly in the shared prefix. Example: old "ab\ncd\nef", new
  // "ab\ncX\nef" share 4 bytes; "ab" with its feed ends at 3 and is reused, "cd" would need 6, so
  // reuse stops at one line.
  while (reused + 1 < previous_lines.size()) {
    const auto off = static_cast<std::size_t>(previous_lines[reused].data() - previous->data());
    const std::size_t len = previous_lines[reused].size();
    if (off + len + 1 > prefix) break;
    // Same offset and same bytes, so the view is rebuilt onto the new text.
    lines.emplace_back(text.data() + off, len);
    ++reused;
  }
  if (reused == 0) {
    lines = TerminalView::split_lines(text);
  } else {
    // rest is just past the last reused line's feed; when that is the end of the text, split_lines
    // returns nothing, so one empty line is added, as splitting the whole text would give.
    const std::size_t rest = static_cast<std::size_t>(lines.back().data() - text.data()) + lines.back().size() + 1;
    std::vector<std::string_view> tail = TerminalView::split_lines(std::string_view(text).substr(rest));
    if (tail.empty()) tail.emplace_back(text.data() + rest, 0);
    lines.insert(lines.end(), tail.begin(), tail.end());
  }
  // Stored before the window is cut, so the next update can reuse lines above the window too.
  last_lines_ = lines;

  const int total = static_cast<int>(lines.size());
  // Keeps the newest max_lines lines: 1200 lines with max_lines 1000 drop the first 200.
  const int shown = std::clamp(total, 0, std::max(max_lines, 0));
  const int dropped = total - shown;
  lines.erase(lines.begin(), lines.begin() + dropped);
  const std::size_t offset =
      lines.empty() ? text.size() : static_cast<std::size_t>(lines.front().data() - text.data());
  window_memo_ = WindowMemo{max_lines, total, shown, dropped, offset};
  last_dropped_ = dropped;
  // A window that is one empty line is an empty text: the view gets no line.
  if (lines.size() == 1 && lines.front().empty()) lines.clear();
  // With the same number of lines dropped, the reused lines keep their index.
  TerminalView::SameLines same{nullptr, 0};
  // Reused lines keep their window index only if the same count was dropped above them both times:
  // reused 500 and dropped 200 tell the view its first 300 lines match the previous ones.
  if (dropped == previous_dropped && static_cast<int>(reused) > dropped)
    same = {previous.get(), reused - static_cast<std::size_t>(dropped)};
  // The view receives the shared capture, so its line views stay valid after _last_content is
  // replaced again.
  view.set_content(_last_content, std::move(lines), cursor, max_lines, same);
  show_footer(shown, total - shown, truncated_lines, pane_width);
}

void PreviewPanel::_update_footer(const PreviewWindow& window, std::optional<int> truncated_lines,
                                  std::optional<int> pane_width) {
  show_footer(window.shown_lines, window.truncated_lines, truncated_lines, pane_width);
}

void PreviewPanel::show_footer(int shown, int truncated, std::optional<int> host_truncated,
                               std::optional<int> pane_width) {
  Static& footer = query_one<Static>("#preview-truncation");
  const int view_width = query_one<TerminalView>("#preview-log").size().width;
  // A host count wins over the panel's own; a negative one reads as 0.
  const int count = host_truncated ? std::max(*host_truncated, 0) : truncated;
  std::vector<std::string> parts;
  if (count > 0) {
    parts.push_back("Showing last " + std::to_string(shown) + " lines");
    parts.push_back(std::to_string(count) + " earlier lines truncated");
  }
  // The pane note shows only when both widths are known and differ.
  if (pane_width && *pane_width > 0 && view_width > 0 && *pane_width != view_width)
    parts.push_back("pane " + std::to_string(*pane_width) + "w (= to fit)");
  if (parts.empty()) {
    footer.update("");
    footer.set_display(false);
    return;
  }
  // Example: 1000 shown and 250 dropped give " Showing last 1000 lines  |  250 earlier lines
  // truncated ".
  std::string text = " ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += "  |  ";
    text += parts[i];
  }
  text += ' ';
  footer.update(text);
  footer.set_display(true);
}

int PreviewPanel::_cell_column_to_index(const Text& line, int column) {
  return preview::_cell_column_to_index(line, column);
}

Text PreviewPanel::_build_rich_text(std::string_view content, std::optional<PreviewCursor> cursor) {
  Text text = Text::from_ansi(content);
  if (!cursor || !cursor->visible) return text;
  std::vector<Text> lines = text.split(U'\n', true);
  if (lines.empty()) lines.emplace_back();
  const int n = static_cast<int>(lines.size());
  const int visible_start = std::max(n - std::max(cursor->pane_height, 1), 0);
  // Rows and columns past any real pane are held there (no unbounded padding).
  const long target = static_cast<long>(visible_start) + std::clamp(cursor->y, 0, MAX_PANE_CELLS);
  while (static_cast<long>(lines.size()) <= target) lines.emplace_back();
  Text& line = lines[static_cast<std::size_t>(target)];
  const int x = std::min(cursor->x, MAX_PANE_CELLS - 1);
  const int line_cells = line.cell_len();
  // Pads with blanks so cell x exists, since the cursor may sit past the line's end.
  if (x >= line_cells) line.append(std::string(static_cast<std::size_t>(x - line_cells + 1), ' '));
  long start = preview::_cell_column_to_index(line, x);
  long end = std::min<long>(start + 1, static_cast<long>(line.length()));
  // Only when nothing follows start, e.g. a negative x on an empty line: a blank is appended and
  // that is reversed.
  if (end <= start) {
    line.append(" ");
    end = static_cast<long>(line.length());
    start = end - 1;
  }
  Style reverse;
  reverse.set(termui::Attr::reverse, true);
  line.stylize(reverse, start, end);
  return Text("\n").join(lines);
}

}  // namespace quorvel::tui::widgets::preview
