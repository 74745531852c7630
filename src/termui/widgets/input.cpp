/*
 * Implements a one-line editor over a UTF-32 copy of the value (chars_), with the UTF-8 value_
 * kept beside it; the cursor and every edit work in code-point indices. Each edit builds a new
 * character string and passes it to replace. replace clamps the cursor, re-encodes value_, asks
 * the suggester again and posts Changed only when the characters differ, then refreshes. Key,
 * paste and click handlers and the bound actions all funnel into insert_text_at_cursor,
 * set_cursor_position or replace. render_line draws the line and scrolls view_x_ so the cursor
 * cell stays visible.
 */
#include "termui/widgets/input.hpp"

#include <algorithm>
#include <exception>

#include "base/utf8.hpp"
#include "termui/event/events.hpp"
#include "termui/text/unicode.hpp"
#include "termui/widgets/text_util.hpp"

namespace termui {

namespace {

constexpr std::string_view INPUT_CSS = R"(
Input { width: 1fr; height: 1; padding: 0 1; background: #1e1e1e; color: #e0e0e0; }
Input:focus { background: #262626; }
Input:disabled { color: #6a6a6a; }
)";

std::u32string clean_chars(std::string_view text) {
  std::u32string out;
  for (char32_t c : base::utf8::decode(text))
    if (!widgets_detail::is_control(c)) out.push_back(c);
  return out;
}

bool word_char(char32_t c) { return is_word_char(c); }

}  // namespace

// ---- Suggester ------------------------------------------------------------------

std::optional<std::string> Suggester::suggestion_for(const std::string& value) {
  // Without the cache, get_suggestion is called every time. With it, a hit returns the stored
  // answer, including a stored nullopt. When the cache reaches CACHE_SIZE it is emptied completely
  // rather than evicting one entry. An exception from get_suggestion leaves nothing cached.
  if (!use_cache_) return get_suggestion(value);
  if (auto it = cache_.find(value); it != cache_.end()) return it->second;
  std::optional<std::string> s = get_suggestion(value);
  if (cache_.size() >= CACHE_SIZE) cache_.clear();
  cache_.emplace(value, s);
  return s;
}

// ---- Input ----------------------------------------------------------------------

Input::Input(InputOptions input, WidgetOptions options)
    : Widget(std::move(options)),
      chars_(base::utf8::decode(input.value)),
      value_(base::utf8::encode(chars_)),
      cursor_(static_cast<int>(chars_.size())),
      placeholder_(std::move(input.placeholder)),
      suggester_(std::move(input.suggester)) {
  // At this point chars_ holds the decoded value and value_ its re-encoding, because members
  // initialise in declaration order with chars_ first. An invalid starting value is therefore
  // already normalised, and the cursor starts at its end.
  set_css_type("Input", INPUT_CSS);
  set_can_focus(true);
  widgets_detail::add_edit_actions(*this, {
      {"left", "cursor_left", [this] { action_cursor_left(); }},
      {"right", "cursor_right", [this] { action_cursor_right(); }},
      {"home,ctrl+a", "home", [this] { action_home(); }},
      {"end,ctrl+e", "end", [this] { action_end(); }},
      {"ctrl+left", "cursor_left_word", [this] { action_cursor_left_word(); }},
      {"ctrl+right", "cursor_right_word", [this] { action_cursor_right_word(); }},
      {"backspace,ctrl+h", "delete_left", [this] { action_delete_left(); }},
      {"delete,ctrl+d", "delete_right", [this] { action_delete_right(); }},
      {"ctrl+w", "delete_left_word", [this] { action_delete_left_word(); }},
      {"ctrl+u", "delete_left_all", [this] { action_delete_left_all(); }},
      {"ctrl+k", "delete_right_all", [this] { action_delete_right_all(); }},
      {"enter", "submit", [this] { action_submit(); }},
  });
  handle<events::Key>([this](events::Key& key) {
    // Keys that types_text rejects are left untouched.
    if (!widgets_detail::types_text(key)) return;
    insert_text_at_cursor(*key.character);
    key.stop();
    key.prevent_default();
  });
  handle<events::Paste>([this](events::Paste& paste) {
    const std::string& text = paste.text;
    // Only the text before the first CR or LF is inserted, so "ab\ncd" inserts "ab". A paste that
    // begins with a newline inserts nothing.
    insert_text_at_cursor(std::string_view(text).substr(0, text.find_first_of("\r\n")));
    paste.stop();
  });
  handle<events::Click>([this](events::Click& click) {
    // This turns a click column into a cell of the whole text by removing the content region's
    // offset and adding the scroll. For example, with a content offset of 1, view_x_ of 5 and
    // click.x of 3, the cell is 7.
    const int col = view_x_ + click.x - (content_region().x - region().x);
    set_cursor_position(widgets_detail::index_at_cell(chars_, col));
  });
  // This computes the starting suggestion; no Changed is posted at construction.
  update_suggestion();
}

void Input::set_value(std::string_view value) {
  std::u32string chars = base::utf8::decode(value);
  // The cursor is kept but held to the new length, so a cursor at 5 with a new 3-character value
  // ends at 3.
  const int cursor = std::min(cursor_, static_cast<int>(chars.size()));
  replace(std::move(chars), cursor);
}

void Input::replace(std::u32string chars, int cursor) {
  // The comparison has to happen before the move, since the move empties chars.
  const bool changed = chars != chars_;
  chars_ = std::move(chars);
  cursor_ = std::clamp(cursor, 0, length());
  if (changed) {
    value_ = base::utf8::encode(chars_);
    update_suggestion();
    // Changed is posted after the suggestion is updated, so its handlers see the new proposal.
    post<Changed>(this, value_);
  }
  refresh();
}

void Input::update_suggestion() {
  suggestion_.clear();
  // An empty value never reaches the suggester and gets no proposal.
  if (!suggester_ || value_.empty()) return;
  try {
    suggestion_ = suggester_->suggestion_for(value_).value_or("");
  } catch (const std::exception&) {
    // A proposal is only a help: a failing suggester leaves none.
    suggestion_.clear();
  }
}

void Input::set_cursor_position(int position) {
  const int p = std::clamp(position, 0, length());
  // Clamping makes a move left from 0 a no-op, and no refresh happens when the position is
  // unchanged.
  if (p == cursor_) return;
  cursor_ = p;
  refresh();
}

void Input::set_placeholder(std::string placeholder) {
  placeholder_ = std::move(placeholder);
  refresh();
}

void Input::insert_text_at_cursor(std::string_view text) {
  const std::u32string add = clean_chars(text);
  if (add.empty()) return;
  std::u32string chars = chars_;
  chars.insert(static_cast<std::size_t>(cursor_), add);
  // The cursor ends after the inserted characters, so a cursor at 2 inserting "xy" ends at 4.
  replace(std::move(chars), cursor_ + static_cast<int>(add.size()));
}

void Input::action_cursor_left() { set_cursor_position(cursor_ - 1); }

void Input::action_cursor_right() {
  // At the end with a proposal pending, the whole suggestion becomes the value (set_value posts
  // Changed), and the cursor moves to the new end.
  if (cursor_ >= length() && !suggestion_.empty()) {
    set_value(suggestion_);
    set_cursor_position(length());
    return;
  }
  set_cursor_position(cursor_ + 1);
}

void Input::action_home() { set_cursor_position(0); }
void Input::action_end() { set_cursor_position(length()); }

// The scan has two phases: first it skips non-word characters to the left, then the word itself.
// With "foo  bar|" the cursor lands before "bar"; with "foo |" it lands at 0.
void Input::action_cursor_left_word() {
  int p = cursor_;
  while (p > 0 && !word_char(chars_[static_cast<std::size_t>(p - 1)])) --p;
  while (p > 0 && word_char(chars_[static_cast<std::size_t>(p - 1)])) --p;
  set_cursor_position(p);
}

// This mirrors the left scan: it skips separators, then stops after the end of the next word.
void Input::action_cursor_right_word() {
  int p = cursor_;
  while (p < length() && !word_char(chars_[static_cast<std::size_t>(p)])) ++p;
  while (p < length() && word_char(chars_[static_cast<std::size_t>(p)])) ++p;
  set_cursor_position(p);
}

void Input::action_delete_left() {
  if (cursor_ == 0) return;
  std::u32string chars = chars_;
  chars.erase(static_cast<std::size_t>(cursor_ - 1), 1);
  replace(std::move(chars), cursor_ - 1);
}

void Input::action_delete_right() {
  if (cursor_ >= length()) return;
  std::u32string chars = chars_;
  chars.erase(static_cast<std::size_t>(cursor_), 1);
  replace(std::move(chars), cursor_);
}

// Uses the same scan as action_cursor_left_word, then erases [p, cursor_). When nothing lies to
// the left, no edit is made.
void Input::action_delete_left_word() {
  int p = cursor_;
  while (p > 0 && !word_char(chars_[static_cast<std::size_t>(p - 1)])) --p;
  while (p > 0 && word_char(chars_[static_cast<std::size_t>(p - 1)])) --p;
  if (p == cursor_) return;
  std::u32string chars = chars_;
  chars.erase(static_cast<std::size_t>(p), static_cast<std::size_t>(cursor_ - p));
  replace(std::move(chars), p);
}

void Input::action_delete_left_all() {
  if (cursor_ == 0) return;
  // Keeps the text from the cursor onward and puts the cursor at 0.
  replace(chars_.substr(static_cast<std::size_t>(cursor_)), 0);
}

void Input::action_delete_right_all() {
  if (cursor_ >= length()) return;
  // Keeps the text before the cursor, and the cursor stays where it was, now at the end.
  replace(chars_.substr(0, static_cast<std::size_t>(cursor_)), cursor_);
}

// Submitted is posted for any value, including an empty one.
void Input::action_submit() { post<Submitted>(this, value_); }

// ---- drawing ----------------------------------------------------------------------

std::optional<Offset> Input::caret() const {
  int cell = 0;  // the placeholder shows the caret on its first cell
  // The caret cell is the sum of glyph widths before the cursor. It is hidden when scrolled out of
  // view or when the widget has no room.
  for (int i = 0; i < cursor_ && i < length(); ++i) cell += widgets_detail::glyph_width(chars_[static_cast<std::size_t>(i)]);
  const int x = cell - view_x_;
  if (x < 0 || x >= size().width || size().height <= 0) return std::nullopt;
  return Offset{x, 0};
}

Strip Input::render_line(int y) {
  const int width = size().width;
  const Style base = rich_style();
  // Only row 0 draws text; other rows and a zero width yield a blank strip.
  if (y != 0 || width <= 0) return Strip::blank(std::max(width, 0), base);

  Style dim;
  dim.set(Attr::dim, true);
  Style reverse;
  reverse.set(Attr::reverse, true);
  const bool show_cursor = has_focus();

  std::vector<Segment> segs;
  int cells = 0;
  int cursor_cell = -1;
  // Consecutive glyphs with the same style merge into one segment. cursor_cell is recorded even
  // without focus, so scrolling follows the cursor, but the reverse style applies only while
  // focused.
  auto put = [&](char32_t c, const Style& st, bool at_cursor) {
    const std::string g = widgets_detail::glyph(c);
    const Style s = at_cursor && show_cursor ? st + reverse : st;
    if (at_cursor) cursor_cell = cells;
    if (!segs.empty() && segs.back().style == s) segs.back().text += g;
    else segs.emplace_back(g, s);
    cells += widgets_detail::glyph_width(c);
  };

  if (chars_.empty() && !placeholder_.empty()) {
    const std::u32string ph = base::utf8::decode(placeholder_);
    // The cursor is shown on the placeholder's first character.
    for (std::size_t i = 0; i < ph.size(); ++i) put(ph[i], dim, i == 0);
  } else {
    for (int i = 0; i < length(); ++i) put(chars_[static_cast<std::size_t>(i)], Style{}, i == cursor_);
    const std::u32string sug = base::utf8::decode(suggestion_);
    // Only suggestion characters past the typed length are drawn: typed "ap" with suggestion
    // "apple" draws a dimmed "ple". The cursor sits on the first tail character when it is at the
    // end.
    for (std::size_t i = chars_.size(); i < sug.size(); ++i) put(sug[i], dim, i == chars_.size() && cursor_ == length());
  }
  // If no drawn character holds the cursor, for example at the end with no tail, an extra space
  // cell shows it and widens the line by one.
  if (cursor_cell < 0) put(U' ', Style{}, true);

  // Keep the cursor cell in view.
  const int total = cells;
  // view_x_ is first pulled back so no empty space shows past the text, then shifted to reveal the
  // cursor cell. For example, width 10 and cursor_cell 14 give view_x_ 5, which shows cells 5 to
  // 14.
  view_x_ = std::min(view_x_, std::max(0, total - width));
  if (cursor_cell < view_x_) view_x_ = cursor_cell;
  if (cursor_cell + 1 > view_x_ + width) view_x_ = cursor_cell + 1 - width;
  // The line is cropped to the visible window and padded with the base style up to the full width.
  return Strip(std::move(segs)).apply_style(base).crop_extend(view_x_, view_x_ + width, base);
}

Text Input::render() { return Text(value_); }

int Input::content_height(int /*width*/) { return 1; }

int Input::content_width() {
  // The extra 1 reserves the cursor cell after the text.
  const int w = chars_.empty() ? cell_len(placeholder_) : cell_len(value_);
  return w + 1;
}

}  // namespace termui
