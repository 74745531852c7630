/*
 * Shows captured terminal lines in a scrolling view as rows folded to the view's width.
 * set_content hands the lines to lay_out, where entry_for matches each line first against the
 * previous update's lines in order and then against a strip cache keyed by width and line text;
 * measure records only each entry's row count and widest row, and strip renders rows on first use.
 * Cache keys point into the held capture until keep_own_copy gives them their own text, and a
 * generation counter marks which entries the latest update uses, for pruning. render_line lays the
 * cursor cell, the letterbox edge, offset metadata and the selection over each row, and _on_click
 * and get_selection turn clicks and selections into text.
 */
#include "quorvel/tui/widgets/preview/terminal_view.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/best_effort.hpp"
#include "base/py_round.hpp"
#include "base/utf8.hpp"
#include "quorvel/observability/observability.hpp"
#include "quorvel/tui/mode.hpp"
#include "quorvel/tui/widgets/preview/word_bounds.hpp"
#include "termui/app/app.hpp"
#include "termui/app/screen.hpp"
#include "termui/text/console.hpp"
#include "termui/text/unicode.hpp"

namespace quorvel::tui::widgets::preview {

using termui::Segment;
using termui::Strip;
using termui::Style;
using termui::Text;
using observability::Fields;
using observability::Value;
using observability::recorder::Tuple;

namespace {

// Steady-clock nanoseconds, read only for time differences in perf records.
std::int64_t perf_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Value pair_value(int a, int b) { return Tuple{{Value(a), Value(b)}}; }

Value offset_value(const std::optional<termui::Offset>& o) {
  // A missing offset is recorded as an empty value.
  if (!o) return Value();
  return pair_value(o->x, o->y);
}

const Style& boundary_style() {
  // Built once, on first use.
  static const Style s = Style::from_color(termui::Color::parse("#3a3a3a"));
  return s;
}

// Tabs are the one control character the decoder keeps; the console expands
// them, the plain fallback turns them into blanks.
// The pane's default colours are the panel's: tmux writes SGR 39/49 after
// every reset, and the terminal's own colours would show through there.
Strip panel_defaults(Strip row) {
  const auto is_default = [](const std::optional<termui::Color>& c) { return c && *c == termui::Color::default_color(); };
  bool any = false;
  for (const Segment& seg : row.segments()) any = any || is_default(seg.style.color) || is_default(seg.style.bgcolor);
  // Rows with no explicit default colour are returned as they are, without copying their segments.
  if (!any) return row;
  std::vector<Segment> segs = row.segments();
  for (Segment& seg : segs) {
    // With no colour set, the widget's own style applied in render_line shows instead.
    if (is_default(seg.style.color)) seg.style.color.reset();
    if (is_default(seg.style.bgcolor)) seg.style.bgcolor.reset();
  }
  return Strip(std::move(segs), row.cell_length());
}

std::string without_tabs(std::string s) {
  std::replace(s.begin(), s.end(), '\t', ' ');
  return s;
}

termui::ConsoleOptions fold_options(const termui::Console& console, int width) {
  termui::ConsoleOptions o = console.options();
  // A width below 1 is raised to 1; fold overflow breaks a long line into several rows instead of
  // cutting it.
  o.width = std::max(width, 1);
  o.overflow = termui::Overflow::fold;
  o.no_wrap = false;
  return o;
}

// First n characters of UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  char32_t cp;
  // Each decode_one result moves pos past one character's bytes; the loop stops at the end when
  // the text has fewer than n characters.
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) pos += base::utf8::decode_one(s, pos, cp);
  return s.substr(0, pos);
}

// The first 120 characters with each line feed written as backslash n.
std::string excerpt(std::string_view s) {
  std::string out;
  for (char c : first_chars(s, 120)) {
    if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

__extension__ typedef unsigned __int128 u128;

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  // Multiplies into 128 bits and folds the high half into the low with xor.
  const u128 r = static_cast<u128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

}  // namespace

bool _perf_enabled() { return observability::get_recorder()->enabled(); }

void _perf(std::string_view stage, Fields fields) {
  observability::get_recorder()->emit("perf." + std::string(stage), std::move(fields));
}

// Tags each segment with its column and content row, so a position lookup such as _on_click's gets
// back a content offset; columns count characters, not cells, and control segments take none.
Strip _with_offset_meta(const Strip& strip, int line_y) {
  std::vector<Segment> out;
  out.reserve(strip.segments().size());
  int col = 0;
  for (const Segment& seg : strip.segments()) {
    out.emplace_back(seg.text, seg.style + Style::from_offset(col, line_y), seg.control);
    if (!seg.control) col += static_cast<int>(termui::char_count(seg.text));
  }
  return Strip(std::move(out), strip.cell_length());
}

// Maps a cell column to a character index, counting each character as at least one cell. Example:
// in "a界b", column 2 lies in 界's cells 1 to 2 and gives index 1; a column past the end gives the
// character count.
int _cell_column_to_index(const Text& line, int column) {
  const std::string& s = line.plain();
  int cells = 0;
  int index = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp;
    pos += base::utf8::decode_one(s, pos, cp);
    const int next = cells + std::max(termui::char_width(cp), 1);
    if (column < next) return index;
    cells = next;
    ++index;
  }
  return index;
}

// Trims trailing blanks and letterbox edge characters in any mix, so padding and the edge stay out
// of clicked and copied text.
std::string _usable_text(std::string_view row_text) {
  for (;;) {
    if (!row_text.empty() && row_text.back() == ' ') row_text.remove_suffix(1);
    else if (row_text.ends_with(LETTERBOX_BOUNDARY_CHAR)) row_text.remove_suffix(LETTERBOX_BOUNDARY_CHAR.size());
    else return std::string(row_text);
  }
}

// ---- TerminalView ------------------------------------------------------------------------------

std::size_t TerminalView::KeyHash::hash(int width, std::string_view text) {
  // Eight bytes at a time; equality of the text is checked on every hit.
  const char* p = text.data();
  std::size_t n = text.size();
  // The seed takes the width, so one text at two widths hashes apart, and the length, since the
  // tail reads below may overlap bytes already read.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(static_cast<unsigned>(width)) << 32) ^ n;
  // Sixteen bytes per round, as two eight-byte words.
  while (n >= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    h = mix(a ^ 0xE7037ED1A0B428DBull, b ^ h);
    p += 16;
    n -= 16;
  }
  std::uint64_t a = 0, b = 0;
  // With 8 to 15 bytes left, the first and the last eight are read, overlapping when fewer than 16
  // remain; 4 to 7 bytes work the same with four-byte words.
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    // One to three bytes: the first, middle and last byte packed into one word.
    a = (static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
        (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
        static_cast<unsigned char>(p[n - 1]);
  }
  return mix(a ^ 0x8EBC6AF09C88C6E3ull ^ h, b ^ 0x589965CC75374CC3ull);
}

void TerminalView::CacheKey::keep_own_copy() const {
  // Does nothing once the key owns its text; otherwise the text is copied into own and the view
  // repointed at the copy, so the key stays valid after the capture it pointed into is released.
  if (!own.empty()) return;
  if (text.empty())
    text = {};  // nothing to copy, but no pointer left into the capture either
  else
    text = own.assign(text);
}

TerminalView::TerminalView(termui::WidgetOptions options) : ScrollView(std::move(options)) {
  set_css_type("TerminalView", "TerminalView { overflow-x: hidden; }");
  // The view never takes focus; clicks go to _on_click.
  set_can_focus(false);
  handle<termui::events::Click>([this](termui::events::Click& e) { _on_click(e); });
}

bool TerminalView::allow_select() const {
  if (!Widget::allow_select()) return false;
  const auto* host = dynamic_cast<const app::ModeHost*>(app());
  // Selection is allowed only while the hosting app is a ModeHost in interactive mode.
  return host && host->_mode.load() == app::Mode::INTERACTIVE;
}

const Strip& TerminalView::strip(int row) const {
  // rows_.at throws for a row out of range.
  const Row& r = rows_.at(static_cast<std::size_t>(row));
  const CacheEntry& e = *r.entry;
  // Entries measured with an app have no strips yet; they are rendered here on first use and kept
  // in the entry.
  if (e.strips.empty()) {
    e.strips = _render_ansi_line(e.key->text, e.key->width);
    // The count and the fold are one layout; this only keeps rows in reach.
    e.strips.resize(static_cast<std::size_t>(e.rows));
  }
  return e.strips[static_cast<std::size_t>(r.index)];
}

std::vector<Strip> TerminalView::strips() const {
  std::vector<Strip> out;
  out.reserve(rows_.size());
  for (int i = 0; i < row_count(); ++i) out.push_back(strip(i));
  return out;
}

bool TerminalView::strip_cache_has(int width, std::string_view line) const {
  return strip_cache_.find(KeyView{width, line}) != strip_cache_.end();
}

// Splits on line feeds and keeps an empty last line after a final feed: "a\nb" gives two lines,
// "a\n" gives "a" and "", and empty content gives none.
std::vector<std::string_view> TerminalView::split_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  if (content.empty()) return lines;
  const char* p = content.data();
  const char* end = p + content.size();
  for (;;) {
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!nl) {
      lines.emplace_back(p, static_cast<std::size_t>(end - p));
      return lines;
    }
    lines.emplace_back(p, static_cast<std::size_t>(nl - p));
    p = nl + 1;
  }
}

void TerminalView::set_content(std::string_view content, std::optional<PreviewCursor> cursor, int max_lines) {
  // The text is copied into a held string so the line views have something to point into; no
  // SameLines is given, so no line is taken as unchanged.
  auto owner = std::make_shared<const std::string>(content);
  set_content(owner, split_lines(*owner), cursor, max_lines);
}

// One update's rows: each line's cache entry, the rows they give and the
// line of each row.
struct TerminalView::Layout {
  std::vector<CacheEntry*> entries;
  // Folded rows, each naming its entry and which of that entry's rows it is.
  std::vector<Row> rows;
  // Row index to line index, kept in step with rows.
  std::vector<int> v2l;
  int hits = 0;
  int misses = 0;
  std::int64_t miss_ns = 0;
  std::size_t known_same = 0;  // leading lines known unchanged, their entries reused in place
};

// How this update's lines are matched with the previous update's.
struct TerminalView::LineMatch {
  std::string_view captured;  // the text new keys may point into
  bool same_width = false;
  std::size_t known_same = 0;  // leading lines the caller knows unchanged
  // The generation this update stamps on every entry it uses.
  std::uint64_t gen = 0;
  std::size_t next = 0;  // the previous line expected next
};

void TerminalView::set_content(std::shared_ptr<const std::string> owner, std::vector<std::string_view> lines,
                               std::optional<PreviewCursor> cursor, int max_lines, SameLines same) {
  const bool perf = _perf_enabled();
  const std::int64_t t0 = perf ? perf_ns() : 0;
  if (perf) perf_selection_collision();
  // Taken before the rows change: a view at the bottom, or with nothing to scroll, follows the new
  // bottom; any other keeps its scroll_y.
  const bool at_bottom = is_vertical_scroll_end() || max_scroll_y() == 0;
  const int saved_y = scroll_y();
  const int width = std::max(size().width, 1);
  // A negative limit counts as 0, which keeps no rows.
  max_lines = std::max(max_lines, 0);

  Layout lay = lay_out(lines, width, same, owner ? std::string_view(*owner) : std::string_view(), perf);
  // The row limit drops the oldest rows from the top, so the first kept line may keep only its
  // last rows.
  if (lay.rows.size() > static_cast<std::size_t>(max_lines)) {
    const auto drop = static_cast<std::ptrdiff_t>(lay.rows.size() - static_cast<std::size_t>(max_lines));
    lay.rows.erase(lay.rows.begin(), lay.rows.begin() + drop);
    lay.v2l.erase(lay.v2l.begin(), lay.v2l.begin() + drop);
  }
  // Past three times the row limit, every entry this update did not use is erased.
  if (strip_cache_.size() > 3 * static_cast<std::size_t>(max_lines)) {
    // Entries of this update are exactly the current lines at this width.
    std::erase_if(strip_cache_, [&](const auto& kv) { return kv.second.generation != generation_; });
  } else {
    // Keys still pointing into the previous capture, which may go now.
    for (std::size_t i = lay.known_same; i < line_entries_.size(); ++i)
      if (line_entries_[i]->generation != generation_) line_entries_[i]->key->keep_own_copy();
  }
  content_ = std::move(owner);
  raw_lines_ = std::move(lines);
  rows_ = std::move(lay.rows);
  visual_to_logical_ = std::move(lay.v2l);
  line_entries_ = std::move(lay.entries);
  lines_width_ = width;
  last_hits_ = lay.hits;
  last_misses_ = lay.misses;
  place_cursor(cursor);
  if (at_bottom) scroll_end();
  else scroll_to(std::nullopt, saved_y);
  if (perf) perf_set_content(lay, t0);
}

void TerminalView::perf_selection_collision() {
  std::optional<termui::Selection> sel;
  base::best_effort("the selection in a perf record", [&] { sel = text_selection(); });
  if (!sel) return;
  _perf("selection_set_content_collision", {{"old_strips", static_cast<std::int64_t>(rows_.size())},
                                            {"scroll_y", scroll_y()},
                                            {"sel_start", offset_value(sel->start)},
                                            {"sel_end", offset_value(sel->end)}});
}

TerminalView::Layout TerminalView::lay_out(const std::vector<std::string_view>& lines, int width, SameLines same,
                                           std::string_view captured, bool perf) {
  // Lines are first compared with the previous update's, in order (an
  // unchanged screen costs one comparison per line); the cache catches the
  // rest (moved, repeated or older lines).
  LineMatch match;
  match.captured = captured;
  match.same_width = width == lines_width_;
  // Lines known unchanged are trusted only at the same width, only when the caller's previous
  // capture is the one this view holds, and never beyond the previous line count.
  match.known_same = match.same_width && same.previous && same.previous == content_.get()
                         ? std::min(same.lines, raw_lines_.size())
                         : 0;
  // Incremented on each layout, so generation_ minus one marks the previous update's entries.
  match.gen = ++generation_;
  Layout lay;
  lay.known_same = std::min(match.known_same, lines.size());
  lay.entries.reserve(lines.size());
  // At least one row a line; a cold cache fills with every line.
  const std::size_t rows_guess = std::max(rows_.size(), lines.size()) + 4;
  lay.rows.reserve(rows_guess);
  lay.v2l.reserve(rows_guess);
  // A cold cache reserves room for every line at once.
  if (strip_cache_.empty()) strip_cache_.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    CacheEntry* e = entry_for(lines[i], i, width, match, lay, perf);
    // Each entry used gets this generation and its line index, which the next update's resync and
    // the pruning in set_content read.
    e->generation = match.gen;
    e->line_index = static_cast<int>(i);
    lay.entries.push_back(e);
    for (int k = 0; k < e->rows; ++k) {
      lay.rows.push_back(Row{e, k});
      lay.v2l.push_back(static_cast<int>(i));
    }
  }
  return lay;
}

TerminalView::CacheEntry* TerminalView::entry_for(std::string_view line, std::size_t i, int width, LineMatch& match,
                                                  Layout& lay, bool perf) {
  // A key in use follows its line into this capture.
  const auto hit = [&](CacheEntry* e) {
    ++lay.hits;
    // A key that owns its text keeps it; any other is repointed at the equal line in the new
    // capture.
    if (e->key->own.empty()) e->key->text = line;
    return e;
  };
  // A line the caller knows unchanged takes the previous entry at the same index.
  if (i < match.known_same) {
    match.next = i + 1;
    return hit(line_entries_[i]);
  }
  // The next expected previous line matches: an unchanged run costs one comparison per line.
  if (match.same_width && match.next < raw_lines_.size() && raw_lines_[match.next] == line) {
    return hit(line_entries_[match.next++]);
  }
  const KeyView key(width, line);
  if (auto it = strip_cache_.find(key); it != strip_cache_.end()) {
    // The entry was used by the previous update: the in-order match resumes after its line, so
    // after lines are inserted or removed above, the following lines match in order again.
    if (match.same_width && it->second.generation == match.gen - 1)
      match.next = static_cast<std::size_t>(it->second.line_index) + 1;
    return hit(&it->second);
  }
  const std::int64_t m0 = perf ? perf_ns() : 0;
  const auto it = strip_cache_.emplace(CacheKey{width, line, key.hash, {}}, CacheEntry{}).first;
  // The entry's key pointer refers to the map's own key, which hit repoints and keep_own_copy
  // copies.
  it->second.key = &it->first;
  const auto at = reinterpret_cast<std::uintptr_t>(line.data());
  const auto from = reinterpret_cast<std::uintptr_t>(match.captured.data());
  // A line that lies outside the capture this view will hold must own its text.
  const bool inside = at >= from && at + line.size() <= from + match.captured.size();
  if (!inside) it->first.keep_own_copy();
  // Only the row count and widest row are taken here; rendering waits for strip.
  measure(it->second, line, width);
  if (perf) lay.miss_ns += perf_ns() - m0;
  ++lay.misses;
  return &it->second;
}

void TerminalView::measure(CacheEntry& entry, std::string_view line, int width) const {
  termui::App* a = app();
  // Without an app there is no console to measure with, so the line is rendered plainly at once.
  if (!a) {
    entry.strips = _render_ansi_line(line, width);
    entry.rows = static_cast<int>(entry.strips.size());
    for (const Strip& s : entry.strips) entry.widest = std::max(entry.widest, s.cell_length());
    return;
  }
  // An empty line is one row without asking the console.
  if (line.empty()) {
    entry.rows = 1;
    return;
  }
  const termui::Console::Extent extent = a->console().measure_ansi(line, fold_options(a->console(), width));
  // At least one row per line, even if the console reports none.
  entry.rows = std::max(extent.rows, 1);
  entry.widest = extent.widest;
}

int TerminalView::widest_row() const {
  int widest = 0;
  std::size_t r = 0;
  // The first line may have lost its first rows to the row limit: measured row by row.
  for (; r < rows_.size() && rows_[r].index > 0; ++r) widest = std::max(widest, strip(static_cast<int>(r)).cell_length());
  // From here each line's rows are whole, so one widest value per entry is read and the loop steps
  // over its rows.
  for (; r < rows_.size(); r += static_cast<std::size_t>(rows_[r].entry->rows))
    widest = std::max(widest, rows_[r].entry->widest);
  return widest;
}

void TerminalView::place_cursor(std::optional<PreviewCursor> cursor) {
  cursor_ = cursor;
  // The reversed-cell strip belongs to the old cursor; render_line rebuilds it on demand.
  cursor_strip_.reset();
  cursor_content_y_ = _compute_cursor_line(cursor, row_count());
  cursor_logical_idx_ = cursor_content_y_ >= 0 && cursor_content_y_ < row_count()
                            ? visual_to_logical_[static_cast<std::size_t>(cursor_content_y_)]
                            : -1;
  // The virtual size is the widest row by the row count.
  set_virtual_size({widest_row(), row_count()});
  refresh();
}

void TerminalView::perf_set_content(const Layout& lay, std::int64_t t0) {
  const std::int64_t total_ns = perf_ns() - t0;
  const int total = lay.hits + lay.misses;
  _perf("set_content",
        {{"total_lines", total},
         {"cache_hits", lay.hits},
         {"cache_misses", lay.misses},
         {"hit_rate", total ? base::py_round(static_cast<double>(lay.hits) / total, 3) : 0.0},
         {"ms_total", base::py_round(static_cast<double>(total_ns) / 1e6, 2)},
         {"ms_miss_parse", base::py_round(static_cast<double>(lay.miss_ns) / 1e6, 2)},
         {"cache_size", static_cast<std::int64_t>(strip_cache_.size())},
         {"viewport", pair_value(size().width, size().height)},
         {"visual_rows", static_cast<std::int64_t>(rows_.size())}});
}

void TerminalView::clear_content() {
  content_.reset();
  raw_lines_.clear();
  rows_.clear();
  visual_to_logical_.clear();
  line_entries_.clear();
  lines_width_ = 0;
  // Unlike set_content, this also empties the strip cache.
  strip_cache_.clear();
  cursor_.reset();
  cursor_content_y_ = -1;
  cursor_strip_.reset();
  cursor_logical_idx_ = -1;
  set_virtual_size({0, 0});
  refresh();
}

std::vector<Strip> TerminalView::_render_ansi_line(std::string_view raw_line, int width) const {
  // An empty line is one blank row.
  if (raw_line.empty()) return {Strip()};
  termui::App* a = app();
  if (!a) {
    thread_local Text text;  // its buffers serve line after line
    Text::from_ansi(raw_line, text);
    // Without an app the line is not folded: one row of plain text, tabs as blanks, no styles.
    return {Strip({Segment(without_tabs(text.plain()))})};
  }
  // Decoded and folded in one pass.
  std::vector<Strip> rows = a->console().render_ansi(raw_line, fold_options(a->console(), width));
  // Never zero rows, so every line has at least one strip.
  if (rows.empty()) rows.emplace_back();
  for (Strip& row : rows) row = panel_defaults(std::move(row));
  return rows;
}

int TerminalView::_compute_cursor_line(const std::optional<PreviewCursor>& cursor, int total_lines) {
  if (!cursor || !cursor->visible || total_lines <= 0) return -1;
  // The cursor row counts from the top of the pane, the last pane_height rows, and is clamped to
  // the last row. Example: 40 rows with pane_height 24 start at row 16; y 30 gives 46, clamped to
  // 39.
  const int visible_start = std::max(total_lines - std::max(cursor->pane_height, 1), 0);
  const long target = static_cast<long>(visible_start) + std::max(cursor->y, 0);
  return static_cast<int>(std::min<long>(target, total_lines - 1));
}

// Rebuilds the cursor's whole logical line with the cursor cell reversed, folds it at the view
// width and returns the fold row holding the cursor; without a cursor or a valid logical line, the
// plain row is returned.
Strip TerminalView::_build_cursor_strip(int content_y) const {
  auto fallback = [&] {
    return content_y >= 0 && content_y < row_count() ? strip(content_y) : Strip();
  };
  if (!cursor_) return fallback();
  const int i = cursor_logical_idx_;
  if (i < 0 || i >= static_cast<int>(raw_lines_.size())) return fallback();
  Text text = Text::from_ansi(raw_lines_[static_cast<std::size_t>(i)]);
  const int line_cells = text.cell_len();
  const int x = std::min(cursor_->x, MAX_PANE_CELLS - 1);
  if (x >= line_cells) text.append(std::string(static_cast<std::size_t>(x - line_cells + 1), ' '));
  long start = _cell_column_to_index(text, x);
  long end = std::min<long>(start + 1, static_cast<long>(text.length()));
  if (end <= start) {
    text.append(" ");
    end = static_cast<long>(text.length());
    start = end - 1;
  }
  Style reverse;
  reverse.set(termui::Attr::reverse, true);
  text.stylize(reverse, start, end);
  termui::App* a = app();
  if (!a) return Strip({Segment(without_tabs(text.plain()))});
  const int width = std::max(size().width, 1);
  const std::vector<Strip> rows = a->console().render_lines(text, fold_options(a->console(), width));
  if (rows.empty()) return Strip();
  // A negative column is on the first row.
  const int row = x < 0 ? 0 : std::min(x / width, static_cast<int>(rows.size()) - 1);
  return panel_defaults(rows[static_cast<std::size_t>(row)]);
}

Strip TerminalView::_compose_letterbox(const Strip& content, int scroll_x, int viewport_width, int pane_width) const {
  const Style base = rich_style();
  // Crops the content to pane_width cells from scroll_x, then adds the edge and pads the rest:
  // viewport 100 and pane 80 give 80 cells, the edge and 19 blanks.
  const Strip left = content.crop_extend(scroll_x, scroll_x + pane_width, base);
  std::vector<Segment> segs = left.segments();
  segs.emplace_back(std::string(LETTERBOX_BOUNDARY_CHAR), boundary_style());
  const int pad = viewport_width - pane_width - 1;
  if (pad > 0) segs.emplace_back(std::string(static_cast<std::size_t>(pad), ' '), base);
  return Strip(std::move(segs), viewport_width);
}

Strip TerminalView::render_line(int y) {
  const bool perf = _perf_enabled();
  const std::int64_t t0 = perf ? perf_ns() : 0;
  const auto [scroll_x, scroll_y_] = scroll_offset();
  const int content_y = scroll_y_ + y;
  const int width = size().width;
  if (width <= 0) return Strip::blank(0);
  const int pane_w = pane_width_;
  // Letterboxed only when the pane width is known and narrower than the view.
  const bool letterbox = pane_w > 0 && pane_w < width;
  const Style base = rich_style();
  Strip out;
  // Rows outside the content are blank, still with the edge when letterboxed.
  if (content_y < 0 || content_y >= row_count()) {
    out = letterbox ? _compose_letterbox(Strip(), scroll_x, width, pane_w) : Strip::blank(width, base);
  } else {
    const Strip* source = &strip(content_y);
    if (content_y == cursor_content_y_ && cursor_ && cursor_->visible) {
      // The cursor strip is built once and reused until place_cursor resets it.
      if (!cursor_strip_) cursor_strip_ = _build_cursor_strip(content_y);
      source = &*cursor_strip_;
    }
    const Strip styled = source->apply_style(base);
    out = letterbox ? _compose_letterbox(styled, scroll_x, width, pane_w)
                    : styled.crop_extend(scroll_x, scroll_x + width, base);
    out = _with_offset_meta(out, content_y);
    if (const auto selection = text_selection()) {
      if (const auto span = selection->get_span(content_y)) {
        // The span is in characters of the row's text; it is turned into cell columns and shifted
        // by scroll_x. Example: row "ab界c" with span 2 to 3 covers cells 2 to 4.
        const std::string row_text = strip(content_y).text();
        const std::u32string chars = base::utf8::decode(row_text);
        auto [char_start, char_end] = *span;
        // An end of -1 runs to the end of the row.
        if (char_end == -1) char_end = static_cast<int>(chars.size());
        auto cells = [&](int n) {
          if (n <= 0) return 0;
          return termui::cell_len(std::u32string_view(chars).substr(0, std::min<std::size_t>(n, chars.size())));
        };
        const int cell_start = cells(char_start);
        const int cell_end = cells(char_end);
        const int sel_start = std::max(0, cell_start - scroll_x);
        int sel_end = std::max(sel_start, cell_end - scroll_x);
        if (_perf_enabled()) {
          _perf("selection_render_span", {{"content_y", content_y},
                                          {"char_start", char_start},
                                          {"char_end", char_end},
                                          {"cell_start", cell_start},
                                          {"cell_end", cell_end},
                                          {"row_cells", out.cell_length()},
                                          {"row_text_preview", std::string(first_chars(row_text, 60))},
                                          {"sel_start", offset_value(selection->start)},
                                          {"sel_end", offset_value(selection->end)},
                                          {"scroll_y", scroll_y_}});
        }
        // Only a span that is not empty and starts inside the row is drawn, its end clipped to the
        // row.
        if (sel_end > sel_start && sel_start < out.cell_length()) {
          sel_end = std::min(sel_end, out.cell_length());
          const Style sel_style = screen()->get_component_rich_style("screen--selection");
          const Strip mid_src = out.crop(sel_start, sel_end);
          const Strip mid(Segment::apply_style(mid_src.segments(), nullptr, &sel_style), mid_src.cell_length());
          // The three pieces are joined and given offsets for the content row again.
          out = _with_offset_meta(Strip::join({out.crop(0, sel_start), mid, out.crop(sel_end, out.cell_length())}),
                                  content_y);
        }
      }
    }
  }
  if (perf) _tally_render_line(perf_ns() - t0);
  return out;
}

void TerminalView::_tally_render_line(std::int64_t ns) {
  ++rl_count_;
  rl_ns_total_ += ns;
  // clock_ replaces the monotonic clock when it is set.
  const double now = clock_ ? clock_() : termui::monotonic();
  // The first call only starts the interval; after that a summary is emitted and the counts
  // restart once at least half a second has passed.
  if (rl_last_flush_ts_ == 0.0) {
    rl_last_flush_ts_ = now;
    return;
  }
  if (now - rl_last_flush_ts_ < 0.5) return;
  const std::int64_t calls = rl_count_;
  const std::int64_t total = rl_ns_total_;
  rl_count_ = 0;
  rl_ns_total_ = 0;
  _perf("render_line_summary",
        {{"interval_s", base::py_round(now - rl_last_flush_ts_, 2)},
         {"calls", calls},
         {"total_ms", base::py_round(static_cast<double>(total) / 1e6, 2)},
         {"mean_us", calls ? base::py_round(static_cast<double>(total) / static_cast<double>(calls) / 1000.0, 2) : 0.0},
         {"viewport_h", size().height},
         {"viewport_w", size().width},
         {"virtual_rows", static_cast<std::int64_t>(rows_.size())}});
  rl_last_flush_ts_ = now;
}

std::string TerminalView::usable_row_text(int row) const {
  return _usable_text(strip(row).text());
}

void TerminalView::_on_click(termui::events::Click& event) {
  // Only the second and later clicks of a chain select, and only while selection is allowed.
  if (!allow_select() || event.chain < 2) return;
  termui::Screen* s = screen();
  if (!s) return;
  std::pair<termui::Widget*, std::optional<termui::Offset>> hit;
  // A failed hit test is treated as a click elsewhere.
  try {
    hit = s->get_widget_and_offset_at(event.screen_x, event.screen_y);
  } catch (...) {
    return;
  }
  if (hit.first != this || !hit.second) return;
  const termui::Offset offset = *hit.second;
  // The offset is read as content row and character column.
  const int row = offset.y;
  if (row < 0 || row >= row_count()) return;
  const std::string usable = usable_row_text(row);
  const std::u32string chars = base::utf8::decode(usable);
  const int row_len = static_cast<int>(chars.size());
  std::pair<int, int> span{0, row_len};
  // A double click picks the word around the column; a triple or later click keeps the whole
  // usable row.
  if (event.chain == 2) span = _find_word_bounds(chars, offset.x);
  const auto [start, end] = span;
  if (end <= start) return;
  // The click is consumed, so nothing handles it further once the selection is set.
  event.stop();
  event.prevent_default();
  s->set_selections({{this, termui::Selection::from_offsets({start, row}, {end, row})}});
  auto rec = observability::get_recorder();
  if (rec->enabled()) {
    // The record shows the selection with up to five characters on each side.
    const auto lo = static_cast<std::size_t>(std::max(0, start - 5));
    const auto hi = static_cast<std::size_t>(std::min(row_len, end + 5));
    rec->emit("selection.click_select", Fields{{"chain", event.chain},
                                               {"content_offset", pair_value(offset.x, offset.y)},
                                               {"row_len", row_len},
                                               {"span", pair_value(start, end)},
                                               {"preview", base::utf8::encode(std::u32string_view(chars).substr(lo, hi - lo))}});
  }
}

std::optional<std::pair<std::string, std::string>> TerminalView::get_selection(const termui::Selection& selection) {
  auto rec = observability::get_recorder();
  const Value sel_start = offset_value(selection.start);
  const Value sel_end = offset_value(selection.end);
  // With no rows there is nothing to copy: the miss is recorded and nullopt returned.
  if (rows_.empty()) {
    rec->emit("selection.get_selection", {{"hit", "empty_strips"}, {"selection_start", sel_start}, {"selection_end", sel_end}});
    return std::nullopt;
  }
  std::string buffer;
  // Rows are joined with line feeds, so a folded line comes out as one line per row.
  for (int i = 0; i < row_count(); ++i) {
    if (i) buffer += '\n';
    buffer += strip(i).text();
  }
  const auto visual_len = static_cast<std::int64_t>(termui::char_count(buffer));
  const std::string extracted = selection.extract(buffer);
  if (extracted.empty()) {
    rec->emit("selection.get_selection", {{"hit", "extract_empty"},
                                          {"selection_start", sel_start},
                                          {"selection_end", sel_end},
                                          {"strips", static_cast<std::int64_t>(rows_.size())},
                                          {"visual_text_len", visual_len}});
    return std::nullopt;
  }
  // Each extracted line loses its trailing blanks and letterbox edge.
  std::string cleaned;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = extracted.find('\n', pos);
    cleaned += _usable_text(std::string_view(extracted).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    cleaned += '\n';
    pos = nl + 1;
  }
  rec->emit("selection.get_selection", {{"hit", "ok"},
                                        {"selection_start", sel_start},
                                        {"selection_end", sel_end},
                                        {"strips", static_cast<std::int64_t>(rows_.size())},
                                        {"visual_text_len", visual_len},
                                        {"extracted_len", static_cast<std::int64_t>(termui::char_count(extracted))},
                                        {"cleaned_len", static_cast<std::int64_t>(termui::char_count(cleaned))},
                                        {"extracted_first120", excerpt(extracted)},
                                        {"cleaned_first120", excerpt(cleaned)}});
  // The cleaned text is returned with a line feed as the second member.
  return std::make_pair(std::move(cleaned), std::string("\n"));
}

}  // namespace quorvel::tui::widgets::preview
