#pragma once
// TerminalView: the scrolling view of the preview panel that shows a
// captured pane. Every logical line of the capture is folded at the view's
// width into rows (strips); a cache keyed by (width, line text) means an
// update measures only lines it has not seen at that width. An update only
// counts each line's rows; a line's strips are built when one of its rows
// is first asked for, and kept with its cache entry. The
// framework asks for one visible row at a time: the cursor is drawn on its
// row then, a pane narrower than the view is letterboxed, every segment is
// tagged with its content offset for the screen's hit test, and the screen's
// selection is painted. In Interactive Mode a double click selects a word
// (CJK words included) and a longer click chain the visual row.
//
// Interface thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvel/observability/recorder.hpp"
#include "termui/event/events.hpp"
#include "termui/text/strip.hpp"
#include "termui/text/text.hpp"
#include "termui/widgets/scroll_view.hpp"

namespace quorvel::tui::widgets::preview {

// The cursor of one captured pane, as the host gives it with every update.
struct PreviewCursor {
  bool visible = false;
  int x = 0;            // cell column from the pane's left edge
  int y = 0;            // row from the top of the pane's visible area
  int pane_height = 0;  // rows of the visible area
  friend bool operator==(const PreviewCursor&, const PreviewCursor&) = default;
};

// Boundary mark drawn right of a narrower pane's last column.
inline constexpr std::string_view LETTERBOX_BOUNDARY_CHAR = "\u258F";
// tmux panes are at most 10000 cells wide and high: a cursor beyond that is
// held there, so the cursor row is never padded without bound.
inline constexpr int MAX_PANE_CELLS = 10000;

// The recorder's enabled flag, fetched now.
bool _perf_enabled();
// Emits "perf." + stage with the fields, no session.
void _perf(std::string_view stage, observability::Fields fields);

// The strip with every segment's style given the meta entry offset =
// (characters before the segment, line_y); cell length carried over.
termui::Strip _with_offset_meta(const termui::Strip& strip, int line_y);
// Index of the character covering cell `column` (each character at least
// one cell wide); the character count at or past the end; 0 when negative.
int _cell_column_to_index(const termui::Text& line, int column);
// The plain text of a row without trailing blanks and boundary marks.
std::string _usable_text(std::string_view row_text);

class TerminalView : public termui::ScrollView {
 public:
  explicit TerminalView(termui::WidgetOptions options = {});

  // Selection is allowed only while the host is in Interactive Mode.
  bool allow_select() const override;

  // Replaces the content: splits it at line feeds, measures each line's
  // rows at the view's width (through the cache), keeps the newest max_lines rows
  // (none for max_lines <= 0), places the cursor row, sizes the virtual
  // area and stays at the bottom when it was there.
  void set_content(std::string_view content, std::optional<PreviewCursor> cursor = std::nullopt,
                   int max_lines = 1000);
  // The caller knows that the first `lines` lines equal, index for index,
  // those of the update whose text `previous` held (ignored when the view's
  // last update came from another text).
  struct SameLines {
    const std::string* previous;  // no initialisers: the struct is a default argument below
    std::size_t lines;
  };
  // Same for lines already split out of `owner`'s text (kept, not copied).
  void set_content(std::shared_ptr<const std::string> owner, std::vector<std::string_view> lines,
                   std::optional<PreviewCursor> cursor, int max_lines, SameLines same = {});
  // The text split at every line feed; no lines for an empty text.
  static std::vector<std::string_view> split_lines(std::string_view content);
  // Back to empty: no rows, no cursor, empty cache, virtual size (0, 0).
  void clear_content();

  termui::Strip render_line(int y) override;
  // Copy hook: the selected rows, each without trailing blanks and marks.
  std::optional<std::pair<std::string, std::string>> get_selection(const termui::Selection& selection) override;

  // ---- the parts, exposed for tests -------------------------------------------
  // One logical line folded at width (at least 1) through the app's
  // console; without an app, one unstyled row of the plain text.
  std::vector<termui::Strip> _render_ansi_line(std::string_view raw_line, int width) const;
  // Visual row of the cursor, -1 for none (see set_content).
  static int _compute_cursor_line(const std::optional<PreviewCursor>& cursor, int total_lines);
  // The cursor's row with the cursor cell reversed.
  termui::Strip _build_cursor_strip(int content_y) const;
  // One letterboxed row: pane_width cells of content, the mark, blanks.
  termui::Strip _compose_letterbox(const termui::Strip& content, int scroll_x, int viewport_width,
                                   int pane_width) const;
  // Adds one row render's cost; a summary event at most every 0.5 s.
  void _tally_render_line(std::int64_t ns);
  void _on_click(termui::events::Click& event);

  // ---- state ---------------------------------------------------------------------
  const std::vector<std::string_view>& raw_lines() const { return raw_lines_; }
  int row_count() const { return static_cast<int>(rows_.size()); }
  // Row `row` (std::out_of_range past the rows), its line's strips built
  // when first asked for.
  const termui::Strip& strip(int row) const;
  std::vector<termui::Strip> strips() const;
  const std::vector<int>& visual_to_logical() const { return visual_to_logical_; }
  std::size_t strip_cache_size() const { return strip_cache_.size(); }
  // Whether the cache holds rows for (width, line).
  bool strip_cache_has(int width, std::string_view line) const;
  const std::optional<PreviewCursor>& cursor() const { return cursor_; }
  int cursor_content_y() const { return cursor_content_y_; }
  int cursor_logical_idx() const { return cursor_logical_idx_; }
  const std::optional<termui::Strip>& cursor_strip() const { return cursor_strip_; }
  int pane_width() const { return pane_width_; }
  void set_pane_width(int width) { pane_width_ = width; }
  // Hits and misses of the last set_content.
  int last_cache_hits() const { return last_hits_; }
  int last_cache_misses() const { return last_misses_; }
  // Render tally.
  std::int64_t rl_count() const { return rl_count_; }
  std::int64_t rl_ns_total() const { return rl_ns_total_; }
  double rl_last_flush_ts() const { return rl_last_flush_ts_; }
  // Monotonic seconds for the render tally; tests give their own.
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

 private:
  struct CacheKey;
  struct KeyView;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const CacheKey& k) const { return k.hash; }
    std::size_t operator()(const KeyView& k) const { return k.hash; }
    static std::size_t hash(int width, std::string_view text);
  };
  // Both carry their hash: a miss hashes the line once for the lookup and
  // the insert. A key's text is its line in the current capture while the
  // entry is in use, so a miss copies nothing; an entry the new capture no
  // longer uses keeps a copy of its own.
  struct CacheKey {
    int width;
    mutable std::string_view text;  // moved between equal texts only
    std::size_t hash;
    mutable std::string own;
    // Points the key at a copy of its own (once).
    void keep_own_copy() const;
  };
  struct KeyView {
    KeyView(int w, std::string_view t) : width(w), text(t), hash(KeyHash::hash(w, t)) {}
    int width;
    std::string_view text;
    std::size_t hash;
  };
  struct CacheEntry {
    int rows = 0;    // at the key's width
    int widest = 0;  // cells of the widest row
    // Built when first asked for; then `rows` of them.
    mutable std::vector<termui::Strip> strips;
    const CacheKey* key = nullptr;
    std::uint64_t generation = 0;  // last update that used it
    int line_index = 0;            // its line in that update
  };
  // One visual row: row `index` of a line's entry.
  struct Row {
    const CacheEntry* entry;
    int index;
  };
  struct KeyEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.width == b.width && std::string_view(a.text) == std::string_view(b.text);
    }
  };
  using Cache = std::unordered_map<CacheKey, CacheEntry, KeyHash, KeyEq>;

  std::string usable_row_text(int row) const;
  // The rows and widest row of a line at a width; without an app the
  // strips too (one plain row).
  void measure(CacheEntry& entry, std::string_view line, int width) const;
  // Cells of the widest row kept.
  int widest_row() const;

  // The steps of set_content.
  struct Layout;
  struct LineMatch;
  Layout lay_out(const std::vector<std::string_view>& lines, int width, SameLines same, std::string_view captured,
                 bool perf);
  // The cache entry of line i: the previous update's, a cached one, or made now.
  CacheEntry* entry_for(std::string_view line, std::size_t i, int width, LineMatch& match, Layout& lay, bool perf);
  void place_cursor(std::optional<PreviewCursor> cursor);
  void perf_selection_collision();
  void perf_set_content(const Layout& lay, std::int64_t t0);

  // Captured text the lines point into, and the lines.
  std::shared_ptr<const std::string> content_;
  std::vector<std::string_view> raw_lines_;
  // Rows point into cache entries, which live as long as they are current.
  std::vector<Row> rows_;
  std::vector<int> visual_to_logical_;
  Cache strip_cache_;
  // Cache entry of each raw line and the width they were made at: the next
  // update first compares its lines with these, in order.
  std::vector<CacheEntry*> line_entries_;
  int lines_width_ = 0;
  std::uint64_t generation_ = 0;

  std::optional<PreviewCursor> cursor_;
  int cursor_content_y_ = -1;
  std::optional<termui::Strip> cursor_strip_;
  int cursor_logical_idx_ = -1;
  int pane_width_ = 0;

  std::int64_t rl_count_ = 0;
  std::int64_t rl_ns_total_ = 0;
  double rl_last_flush_ts_ = 0.0;
  std::function<double()> clock_;

  int last_hits_ = 0;
  int last_misses_ = 0;
};

}  // namespace quorvel::tui::widgets::preview
