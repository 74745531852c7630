/*
 * Builds the session panel: a Home row, one row per session, and a line counting the rows scrolled
 * out of view. SessionListItem turns raw mouse events into Selected and Drag messages that travel
 * up to SessionList. SessionList keeps the rows in _order and _items, reconciles them with
 * update_sessions or apply_order, marks drop targets during a drag and posts SessionSelected or
 * ReorderRequested. RowScroller reports scroll and extent changes back to the list, so the
 * selection is scrolled into view and the hidden-rows line is recomputed. Every change to
 * selected, info, the drop marker or colourless ends in _refresh_row, which rewrites the row's
 * label markup.
 */
#include "quorvel/tui/widgets/rosterpane.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/utf8.hpp"
#include "termui/text/text.hpp"
#include "termui/text/unicode.hpp"
#include "termui/widgets/containers.hpp"

namespace quorvel::tui::widgets::rosterpane {

namespace ev = termui::events;
using termui::Widget;
using termui::WidgetOptions;

namespace detail {

// Each value is a markup style, placed inside the "[...]" tags that the rows build.
const std::unordered_map<SessionStatus, std::string> STATUS_COLORS = {
    {SessionStatus::WORKING, "green"},        {SessionStatus::IDLE, "dim"},
    {SessionStatus::WAITING, "bold yellow"},  {SessionStatus::STOPPED, "red"},
    {SessionStatus::UNKNOWN, "dim"},          {SessionStatus::AUTO, "bold #1e90ff"},
    {SessionStatus::SHELL, "#fa8072"},
};

namespace {
constexpr const char* SELECTED_COLOUR = "#1a1a1a";
// Home has no status, so when it is not selected it uses this fixed colour rather than a status
// colour.
constexpr const char* HOME_COLOUR = "#909090";

// The label is created unmounted; the item keeps it until its compose mounts it.
std::unique_ptr<NoSelectLabel> make_label(const char* css_class) {
  return std::make_unique<NoSelectLabel>(WidgetOptions{.classes = css_class});
}
}  // namespace

NoSelectLabel::NoSelectLabel(WidgetOptions options) : termui::Label("", std::move(options), true) {
  set_allow_select(false);
}

// Selection wins over status, so a selected WAITING row gets SELECTED_COLOUR rather than "bold
// yellow".
std::string row_colour(SessionStatus status, bool selected) {
  if (selected) return SELECTED_COLOUR;
  auto it = STATUS_COLORS.find(status);
  return it == STATUS_COLORS.end() ? "dim" : it->second;
}

// A width of 0 or less, as before layout, returns the text unchanged. `i` walks bytes while
// `chars` counts decoded characters, and `chars` is what slice receives.
termui::Text fit_width(const termui::Text& text, int width) {
  if (width <= 0 || text.cell_len() <= width) return text;
  const std::string& plain = text.plain();
  std::size_t chars = 0;
  int cells = 0;
  for (std::size_t i = 0; i < plain.size();) {
    char32_t cp;
    const std::size_t n = base::utf8::decode_one(plain, i, cp);
    const int w = termui::char_width(cp);
    // One cell stays free for the ellipsis. With width 5, "abcdefgh" keeps a–d (4 cells) plus the
    // ellipsis; with width 4, two-cell characters keep only one (2 cells), so the result is 3
    // cells, one short of the width.
    if (cells + w > width - 1) break;
    cells += w;
    i += n;
    ++chars;
  }
  termui::Text out = text.slice(0, chars);
  out.append("\u2026");
  return out;
}

NameLabel::NameLabel(WidgetOptions options) : NoSelectLabel(std::move(options)) {}

// The width is read at render time, so the cut follows whatever width the layout gives the label.
termui::Text NameLabel::render() { return fit_width(NoSelectLabel::render(), size().width); }

std::string status_icon(SessionStatus status) {
  auto it = core::session::STATUS_ICONS.find(status);
  return it == core::session::STATUS_ICONS.end() ? "?" : it->second;
}

}  // namespace detail

// For example, "é-x" has é as bytes 0xC3 0xA9: the lead byte gives one "_" and 0xA9 is skipped,
// giving "_-x". A space becomes "_".
std::string _sanitize_id(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
      out += keep ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence
    // (a stray byte counts as one character of its own).
    out += '_';
    ++i;
    // Only a lead byte (0xC0 and up) skips continuation bytes; a stray 0x80–0xBF byte gets its own
    // "_" and nothing more.
    if (c >= 0xC0)
      while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

// ---- HomeItem -------------------------------------------------------------------------------

HomeItem::HomeItem(WidgetOptions options) : Widget(std::move(options)) {
  // Stylesheet rules can select this widget by the type name "HomeItem".
  set_css_type("HomeItem");
  set_allow_select(false);
  auto label = detail::make_label("session-name");
  // A raw pointer is kept so the label can be updated after ownership passes to the row in
  // compose.
  _label = label.get();
  owned_label_ = std::move(label);
  // Every change of selected restyles the row and redraws it.
  selected.set_watcher([this](const bool& value) { watch_selected(value); });
  handle<ev::Click>([this](ev::Click&) { on_click(); });
}

std::vector<std::unique_ptr<Widget>> HomeItem::compose() {
  std::vector<std::unique_ptr<Widget>> out;
  auto row = std::make_unique<termui::Horizontal>(WidgetOptions{.classes = "session-row"});
  // The label moves into the row only on the first compose; owned_label_ is empty after that.
  if (owned_label_) row->mount(std::move(owned_label_));
  out.push_back(std::move(row));
  return out;
}

// The label is empty until this first update, which runs once it is mounted.
void HomeItem::on_mount() { _refresh_row(); }

std::string HomeItem::_row_markup() const {
  const std::string c = selected ? detail::SELECTED_COLOUR : detail::HOME_COLOUR;
  // With colour c, this gives "[c]~[/c] [c bold]Home[/c bold]".
  std::string out = "[" + c + "]~[/" + c + "] [" + c + " bold]Home[/" + c + " bold]";
  // Reverse video is added only when the row is selected and the terminal is colourless.
  if (selected && colourless) out = "[reverse]" + out + "[/reverse]";
  return out;
}

void HomeItem::on_click() { post<Selected>(); }

void HomeItem::_refresh_row() { _label->update(_row_markup()); }

void HomeItem::watch_selected(bool value) {
  // The "selected" class is for the stylesheet; the redraw is needed because the markup colour
  // depends on selected as well.
  set_class(value, "selected");
  _refresh_row();
}

// ---- SessionListItem --------------------------------------------------------------------------

SessionListItem::SessionListItem(SessionInfo info_, WidgetOptions options)
    : Widget(std::move(options)), info(std::move(info_)) {
  set_css_type("SessionListItem");
  set_allow_select(false);
  // Only the name label is a NameLabel, so only the name is cut to fit; the status text is not.
  auto name_label = std::make_unique<detail::NameLabel>(WidgetOptions{.classes = "session-name"});
  auto status_label = detail::make_label("session-status");
  _name_label = name_label.get();
  _status_label = status_label.get();
  // The push order puts the name before the status in the row.
  owned_labels_.push_back(std::move(name_label));
  owned_labels_.push_back(std::move(status_label));
  selected.set_watcher([this](const bool& value) { watch_selected(value); });
  // These four handlers together make up the click-or-drag gesture described in the header.
  handle<ev::MouseDown>([this](ev::MouseDown& e) { on_mouse_down(e); });
  handle<ev::MouseMove>([this](ev::MouseMove& e) { on_mouse_move(e); });
  handle<ev::MouseUp>([this](ev::MouseUp& e) { on_mouse_up(e); });
  handle<ev::Click>([this](ev::Click&) { on_click(); });
}

std::vector<std::unique_ptr<Widget>> SessionListItem::compose() {
  std::vector<std::unique_ptr<Widget>> out;
  // Both labels move into one horizontal row, and owned_labels_ is left empty.
  out.push_back(std::make_unique<termui::Horizontal>(WidgetOptions{.classes = "session-row"}, std::move(owned_labels_)));
  return out;
}

void SessionListItem::on_mount() { _refresh_row(); }

std::pair<std::string, std::string> SessionListItem::_row_markup() const {
  // The drop marker takes the icon's place: which side the row lands on.
  const std::string icon = _drop_above ? (*_drop_above ? "\u25b2" : "\u25bc") : detail::status_icon(info.status);
  // The icon, name and status all share one colour, so a selected row is uniformly
  // SELECTED_COLOUR.
  const std::string c = detail::row_colour(info.status, selected);
  // Without colours the selected row's background is lost: reverse video.
  const std::string open = selected && colourless ? "[reverse]" : "";
  const std::string close = open.empty() ? "" : "[/reverse]";
  // The name is the user's text: escaped, it shows exactly as typed and can
  // neither open nor close a style (also with a trailing backslash).
  std::string name_markup = open + "[" + c + "]" + icon + "[/" + c + "] [bold " + c + "]" + termui::escape(info.name) +
                            "[/bold " + c + "]" + close;
  // The status text goes through to_string and is not passed to escape.
  std::string status_markup = open + "[" + c + "]" + core::session::to_string(info.status) + "[/" + c + "]" + close;
  return {std::move(name_markup), std::move(status_markup)};
}

void SessionListItem::set_drop_marker(std::optional<bool> above) {
  // DragMove can call this repeatedly through mark_drop; an unchanged marker skips the redraw.
  if (_drop_above == above) return;
  _drop_above = above;
  _refresh_row();
}

// Both labels are rewritten together, so the icon, name and status never show different colours.
void SessionListItem::_refresh_row() {
  auto [name_markup, status_markup] = _row_markup();
  _name_label->update(name_markup);
  _status_label->update(status_markup);
}

void SessionListItem::refresh_info(SessionInfo new_info) {
  info = std::move(new_info);
  _refresh_row();
}

void SessionListItem::watch_selected(bool value) {
  set_class(value, "selected");
  _refresh_row();
}

void SessionListItem::on_mouse_down(ev::MouseDown& event) {
  // The press position is recorded and any flag left by an earlier drag is cleared. Capturing the
  // mouse keeps move and up events arriving even when the pointer leaves the row.
  _drag_origin_y = event.screen_y;
  _drag_started = false;
  capture_mouse();
}

void SessionListItem::on_mouse_move(ev::MouseMove& event) {
  // Without a press in progress, a move is just hover and is ignored.
  if (!_drag_origin_y) return;
  const int dy = event.screen_y - *_drag_origin_y;
  if (!_drag_started) {
    // With DRAG_THRESHOLD 2, a press at row 10 that moves to 11 stays a click; a move to 12 posts
    // DragStart and then DragMove, both with 12.
    if (std::abs(dy) < detail::DRAG_THRESHOLD) return;
    _drag_started = true;
    add_class("-dragging");
    post<DragStart>(this, event.screen_y);
  }
  post<DragMove>(this, event.screen_y);
  // The event is stopped, so ancestors do not also handle a move that is part of a drag.
  event.stop();
}

void SessionListItem::on_mouse_up(ev::MouseUp& event) {
  // _drag_started is left set on purpose: on_click reads it to swallow the click that follows this
  // release.
  const bool was_drag = _drag_started;
  _drag_origin_y.reset();
  release_mouse();
  // Any inline offset left on the row is cleared, so the row returns to its place in the layout.
  if (inline_styles().offset != termui::Offset{0, 0}) {
    styles().offset = termui::Offset{0, 0};
    refresh(true);
  }
  remove_class("-dragging");
  // Only a drag posts DragDrop; after a plain press and release, the click goes to on_click.
  if (was_drag) {
    post<DragDrop>(this, event.screen_y);
    event.stop();
  }
}

void SessionListItem::on_click() {
  if (_drag_started) {
    _drag_started = false;  // the click that ends a drag selects nothing
    return;
  }
  post<Selected>(info.name);
}

// Releases a capture that would otherwise outlive a row removed in the middle of a press.
void SessionListItem::on_unmount() { release_mouse(); }

// ---- SessionList ------------------------------------------------------------------------------

SessionList::SessionList(WidgetOptions options) : Widget(std::move(options)) {
  set_css_type("SessionList");
  set_allow_select(false);
  // Row messages reach the list through these handlers; the drag handlers stop their messages.
  handle<SessionListItem::Selected>([this](SessionListItem::Selected& m) { on_rosterpane_item_selected(m); });
  handle<HomeItem::Selected>([this](HomeItem::Selected& m) { on_home_item_selected(m); });
  handle<SessionListItem::DragStart>([this](SessionListItem::DragStart& m) { on_rosterpane_item_drag_start(m); });
  handle<SessionListItem::DragMove>([this](SessionListItem::DragMove& m) { on_rosterpane_item_drag_move(m); });
  handle<SessionListItem::DragDrop>([this](SessionListItem::DragDrop& m) { on_rosterpane_item_drag_drop(m); });
}

// The rows' scrolling box: tells the list when the user scrolled it and when
// its extent changed, so the selection and the hidden-rows line follow.
class RowScroller : public termui::VerticalScroll {
 public:
  RowScroller(SessionList& list, WidgetOptions options) : termui::VerticalScroll(std::move(options)), list_(list) {
    // A scroll_y that differs from the last recorded one means the user moved the view, so the
    // list stops following the selection. For example, seen_y_ 0 and a wheel scroll to 3 turns
    // following off and records 3; events that leave scroll_y unchanged do nothing.
    const auto by_user = [this] {
      if (scroll_y() == seen_y_) return;
      list_.follow_selection_ = false;
      moved();
    };
    handle<ev::MouseScrollDown>([by_user](ev::MouseScrollDown&) { by_user(); });
    handle<ev::MouseScrollUp>([by_user](ev::MouseScrollUp&) { by_user(); });
    handle<ev::MouseMove>([by_user](ev::MouseMove&) { by_user(); });
    handle<ev::MouseDown>([by_user](ev::MouseDown&) { by_user(); });
  }
  void on_scroll_extent() override {
    // After rows are added or removed, or the view is resized, the selection is revealed again (if
    // followed) and the hidden-rows line is recounted.
    termui::VerticalScroll::on_scroll_extent();
    list_.reveal_selected();
    moved();
  }
  void moved() {
    // Recording every scroll, including the list's own, keeps by_user from treating a programmatic
    // scroll as the user's.
    seen_y_ = scroll_y();
    list_.update_hidden();
  }

 private:
  SessionList& list_;
  int seen_y_ = 0;
};

std::vector<std::unique_ptr<Widget>> SessionList::compose() {
  std::vector<std::unique_ptr<Widget>> out;
  out.push_back(std::make_unique<RowScroller>(*this, WidgetOptions{.id = "session-list-inner"}));
  auto hidden = std::make_unique<termui::Static>("", WidgetOptions{.id = "session-list-hidden"});
  // The hidden-rows line starts undisplayed; update_hidden shows it once some rows are out of
  // view.
  hidden->set_display(false);
  out.push_back(std::move(hidden));
  return out;
}

// A resize changes how many rows fit, so the hidden counts are recomputed.
void SessionList::on_resize() { update_hidden(); }

void SessionList::set_colourless(bool colourless) {
  colourless_ = colourless;
  // Before on_mount there is no Home row; on_mount then copies colourless_ into it.
  if (HomeItem* home = _home_item.get()) {
    home->colourless = colourless;
    home->_refresh_row();
  }
  for (SessionListItem* row : _order) {
    row->colourless = colourless;
    row->_refresh_row();
  }
}

void SessionList::reveal_selected() {
  if (!follow_selection_) return;
  // Before compose there is no scroller and this returns early.
  auto* box = dynamic_cast<RowScroller*>(&container());
  if (!box) return;
  const int height = box->size().height;
  if (height <= 0) return;
  // Entries are counted as scroll lines: Home is 0 and session i is at i+1.
  int index = 0;  // Home
  // A selected name with no row leaves index at 0, which scrolls to Home.
  if (const auto& name = selected_session.get()) {
    auto it = std::find_if(_order.begin(), _order.end(), [&](SessionListItem* r) { return r->info.name == *name; });
    if (it != _order.end()) index = static_cast<int>(it - _order.begin()) + 1;
  }
  const int top = box->scroll_y();
  // With a height of 5 and top 0, index 7 scrolls to 3 (showing 3..7); index 2 with top 4 scrolls
  // to 2.
  if (index < top) box->scroll_to(std::nullopt, index);
  else if (index >= top + height) box->scroll_to(std::nullopt, index - height + 1);
  // moved runs even without a scroll, so seen_y_ stays in step with the view.
  box->moved();
}

std::string SessionList::hidden_summary() const {
  const auto* box = dynamic_cast<const RowScroller*>(&container());
  // rows includes Home.
  const int rows = static_cast<int>(_order.size()) + 1;
  if (!box || size().height <= 0 || rows <= size().height) return "";
  const int top = box->scroll_y();
  const int bottom = top + std::max(box->size().height, 0);
  // Home, at index 0, is above the view whenever top > 0.
  int above = top > 0 ? 1 : 0;  // Home
  int below = 0, waiting_above = 0, waiting_below = 0;
  for (std::size_t i = 0; i < _order.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const bool waiting = _order[i]->info.status == SessionStatus::WAITING;
    if (index < top) {
      ++above;
      waiting_above += waiting;
    } else if (index >= bottom) {
      ++below;
      waiting_below += waiting;
    }
  }
  const auto part = [](const char* arrow, int n, int waiting) {
    std::string out = std::string(arrow) + std::to_string(n);
    if (waiting) out += " (" + std::to_string(waiting) + " waiting)";
    return out;
  };
  std::string out = " ";
  if (above) out += part("\u2191", above, waiting_above);
  if (above && below) out += "  ";
  if (below) out += part("\u2193", below, waiting_below);
  // When rows exceed the height but the counts are both 0, a scroll hint is shown instead.
  if (!above && !below) out += "\u2195 scroll";
  return out;
}

void SessionList::update_hidden() {
  // Before compose the query finds nothing and the line is left alone.
  const auto found = query<termui::Static>("#session-list-hidden");
  if (found.empty()) return;
  termui::Static* line = found.front();
  const std::string text = hidden_summary();
  // The text is replaced only when it changed, which avoids a redraw on every scroll.
  if (text != line->text().plain()) line->update(text);
  line->set_display(!text.empty());
  // The "-waiting" class follows whether the summary mentions waiting sessions.
  line->set_class(text.find("waiting") != std::string::npos, "-waiting");
}

void SessionList::on_mount() {
  Widget& box = container();
  auto home = std::make_unique<HomeItem>(WidgetOptions{.id = "home-item"});
  // Home is marked from selected_session, which is empty (meaning Home) by default.
  home->selected = !selected_session.get().has_value();
  home->colourless = colourless_;
  _home_item = home.get();
  // Home is mounted before any existing first child, so it stays the first entry of the box.
  if (Widget* first = box.children().empty() ? nullptr : box.children().front())
    box.mount(std::move(home), first, nullptr);
  else
    box.mount(std::move(home));
}

Widget& SessionList::container() const { return query_one<Widget>("#session-list-inner"); }

// For example, "a b" and "a_b" both sanitise to "a_b"; the second becomes "session-a_b-2". `taken`
// holds the existing children's ids, including "home-item".
std::string SessionList::row_id(std::string_view name, std::unordered_set<std::string>& taken) {
  const std::string base = "session-" + _sanitize_id(name);
  std::string id = base;
  for (int n = 2; taken.contains(id); ++n) id = base + "-" + std::to_string(n);
  taken.insert(id);
  return id;
}

void SessionList::place_rows(Widget& box, const std::vector<SessionListItem*>& rows) {
  Widget* predecessor = _home_item.get();
  for (SessionListItem* row : rows) {
    // Without Home, the first row is not moved and later rows follow it. predecessor advances even
    // after a failed move, so the next row goes after that row wherever it stayed.
    if (predecessor) {
      try {
        box.move_child(row, nullptr, predecessor);
      } catch (const termui::MountError&) {
        // A row that cannot be placed stays where it is; the others still go.
      }
    }
    predecessor = row;
  }
}

void SessionList::set_items(std::vector<SessionListItem*> rows) {
  _order = std::move(rows);
  _items.clear();
  // With repeated names, emplace keeps the first row.
  for (SessionListItem* row : _order) _items.emplace(row->info.name, row);
}

void SessionList::update_sessions(const std::vector<SessionInfo>& sessions) {
  Widget& box = container();

  std::unordered_set<std::string> wanted;
  for (const SessionInfo& s : sessions) wanted.insert(s.name);
  std::vector<SessionListItem*> kept;
  for (SessionListItem* row : _order) {
    // Rows whose name is still wanted stay mounted; the others are removed below.
    if (wanted.contains(row->info.name)) {
      kept.push_back(row);
      continue;
    }
    if (_dragging_item == row) {
      // The dragged row can no longer drop: the drag is over.
      _clear_drop_target();
      _dragging_item.reset();
    }
    _items.erase(row->info.name);
    row->remove();
  }
  _order = std::move(kept);

  // Ids in use now that the vanished rows are gone; a new row never takes one.
  std::unordered_set<std::string> taken;
  // These ids include Home and the kept rows, so a new row never reuses one.
  for (Widget* w : box.children()) taken.insert(w->id());

  const std::optional<std::string>& current = selected_session.get();
  std::vector<SessionListItem*> rows;
  rows.reserve(sessions.size());
  std::unordered_set<std::string_view> seen;
  for (const SessionInfo& s : sessions) {
    // The string_views point into `sessions`, which outlives the loop.
    if (!seen.insert(s.name).second) continue;  // a repeated name keeps its first place
    // _items still holds the kept rows here, and each new row is added to it just below.
    SessionListItem* row = item(s.name);
    if (row) {
      row->refresh_info(s);
    } else {
      auto fresh = std::make_unique<SessionListItem>(s, WidgetOptions{.id = row_id(s.name, taken)});
      fresh->colourless = colourless_;
      // A new row is mounted at the end of the box; place_rows moves it into position afterwards.
      row = box.mount(std::move(fresh));
      _items.emplace(s.name, row);
      _order.push_back(row);
    }
    // When selected_session names a session that is not in the list, no row is marked and Home is
    // not marked either.
    row->selected = current.has_value() && *current == s.name;
    rows.push_back(row);
  }
  if (HomeItem* home = _home_item.get()) home->selected = !current.has_value();

  set_items(rows);
  place_rows(box, rows);
  reveal_selected();
  update_hidden();
}

// For example, with _order [a,b,c,d] and names [c,x,a,c], x and the second c are skipped, c and a
// move under Home, and b and d follow, giving [c,a,b,d].
void SessionList::apply_order(const std::vector<std::string>& names) {
  Widget& box = container();
  std::vector<SessionListItem*> rows;
  rows.reserve(_order.size());
  std::unordered_set<const SessionListItem*> listed;
  for (const std::string& name : names) {
    SessionListItem* row = item(name);
    if (row && listed.insert(row).second) rows.push_back(row);
  }
  // Only the listed rows are moved; the unlisted ones are pushed down below them, keeping their
  // order.
  place_rows(box, rows);
  // The rows left out stay under the listed ones, in the order they had.
  for (SessionListItem* row : _order)
    if (!listed.contains(row)) rows.push_back(row);
  set_items(std::move(rows));
  update_hidden();
}

void SessionList::_select(std::optional<std::string> name) {
  selected_session = name;
  for (SessionListItem* row : _order) row->selected = name.has_value() && *name == row->info.name;
  if (HomeItem* home = _home_item.get()) home->selected = !name.has_value();
  // Re-enabling follow before reveal_selected scrolls the new selection into view even after the
  // user scrolled away. Selecting the current entry again still posts.
  follow_selection_ = true;
  reveal_selected();
  post<SessionSelected>(std::move(name));
}

void SessionList::on_rosterpane_item_selected(SessionListItem::Selected& message) { _select(message.session_name); }

void SessionList::on_home_item_selected(HomeItem::Selected&) { _select(std::nullopt); }

void SessionList::select_next() {
  const std::vector<std::string> all = names();
  if (all.empty()) return;
  const std::optional<std::string>& current = selected_session.get();
  if (!current) {
    _select(all.front());
    return;
  }
  auto it = std::find(all.begin(), all.end(), *current);
  // With [a,b,c]: no selection picks a, a goes to b, c stays on c (still re-selected and posted),
  // and an unknown name picks a.
  const std::size_t next = it == all.end() ? 0 : std::min<std::size_t>(it - all.begin() + 1, all.size() - 1);
  _select(all[next]);
}

void SessionList::select_prev() {
  const std::vector<std::string> all = names();
  if (all.empty()) return;
  const std::optional<std::string>& current = selected_session.get();
  if (!current) return;
  auto it = std::find(all.begin(), all.end(), *current);
  // From the first session, or an unknown one, the selection goes to Home; from Home, nothing
  // happens.
  if (it == all.end() || it == all.begin()) {
    _select(std::nullopt);
    return;
  }
  _select(*(it - 1));
}

std::vector<std::string> SessionList::names() const {
  std::vector<std::string> out;
  out.reserve(_order.size());
  for (SessionListItem* row : _order) out.push_back(row->info.name);
  return out;
}

SessionListItem* SessionList::item(std::string_view name) const {
  // The map is keyed by std::string, so the view is copied for the lookup.
  auto it = _items.find(std::string(name));
  return it == _items.end() ? nullptr : it->second;
}

// ---- drag and drop ----------------------------------------------------------------------------

bool SessionList::is_reordering() const { return _dragging_item.get() != nullptr; }

std::optional<SessionList::DropTarget> SessionList::drop_target() const {
  // WidgetRef turns null once its widget leaves the tree, so a stale marker reads as none.
  if (_drop_target && _drop_target->widget) return _drop_target;
  return std::nullopt;
}

void SessionList::on_rosterpane_item_drag_start(SessionListItem::DragStart& message) {
  // A new drag drops any marker left from earlier, and stop keeps the message from travelling
  // further.
  _dragging_item = message.item;
  _clear_drop_target();
  message.stop();
}

void SessionList::on_rosterpane_item_drag_move(SessionListItem::DragMove& message) {
  if (!_dragging_item) return;
  const std::optional<DropTarget> target = _compute_drop_target(message.screen_y);
  if (!target) {
    _clear_drop_target();
  } else if (!_drop_target || !(*_drop_target == *target)) {
    _clear_drop_target();
    mark_drop(*target, true);
    _drop_target = target;
  }
  message.stop();
}

std::optional<SessionList::DropTarget> SessionList::_compute_drop_target(int screen_y) const {
  const Widget* dragged = _dragging_item.get();
  std::vector<Widget*> candidates;
  candidates.reserve(_order.size() + 1);
  if (HomeItem* home = _home_item.get()) candidates.push_back(home);
  candidates.insert(candidates.end(), _order.begin(), _order.end());

  for (Widget* c : candidates) {
    // The dragged row is skipped; a pointer over it falls through to the checks after the loop,
    // which give no target.
    if (c == dragged) continue;
    const termui::Region r = c->region();
    if (r.height <= 0) continue;
    if (screen_y < r.y || screen_y >= r.y + r.height) continue;
    // Dropping on Home always means the top of the list.
    if (c == _home_item.get()) return DropTarget{c, Side::below};
    // A one-row row has no halves: the dragged row takes its place, landing
    // below it when coming from above (so a drop on the last row makes it last).
    if (r.height == 1 && dragged) {
      const auto at = [&](const Widget* w) { return std::find(candidates.begin(), candidates.end(), w); };
      return DropTarget{c, at(dragged) < at(c) ? Side::below : Side::above};
    }
    // Upper half (the middle row of an odd height included) is "above".
    return DropTarget{c, 2 * (screen_y - r.y) < r.height ? Side::above : Side::below};
  }
  if (candidates.empty()) return std::nullopt;
  Widget* first = candidates.front();
  Widget* last = candidates.back();
  // Above every entry, the target is Home (the top of the list) if Home exists, otherwise above
  // the first row.
  if (screen_y < first->region().y) {
    if (HomeItem* home = _home_item.get()) return DropTarget{home, Side::below};
    return DropTarget{first, Side::above};
  }
  if (screen_y >= last->region().bottom()) {
    if (last != _home_item.get()) return DropTarget{last, Side::below};
    return std::nullopt;
  }
  // Gaps between rows and the space below Home alone give no target.
  return std::nullopt;
}

void SessionList::on_rosterpane_item_drag_drop(SessionListItem::DragDrop& message) {
  SessionListItem* dragging = _dragging_item.get();
  // The target is read before it is cleared, because drop_target returns nothing once it is
  // cleared.
  const std::optional<DropTarget> target = drop_target();
  _clear_drop_target();
  _dragging_item.reset();
  message.stop();
  if (!dragging) return;  // no drag recorded, or the dragged row is gone

  const std::vector<std::string> current = names();
  std::vector<std::string> order = current;
  auto dragged_at = std::find(order.begin(), order.end(), dragging->info.name);
  if (dragged_at == order.end()) return;
  // For order [a,b,c,d], dragging a onto c below gives [b,c,d] with c at 1, so insert_at is 2 and
  // the result is [b,c,a,d]. Home gives 0, and no target appends at the end.
  order.erase(dragged_at);
  std::size_t insert_at = order.size();
  if (target) {
    Widget* w = target->widget.get();
    if (w == _home_item.get()) {
      insert_at = 0;
    } else if (auto* row = dynamic_cast<SessionListItem*>(w)) {
      auto pos = std::find(order.begin(), order.end(), row->info.name);
      if (pos != order.end()) insert_at = static_cast<std::size_t>(pos - order.begin()) + (target->side == Side::below);
    }
  }
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(insert_at), dragging->info.name);
  // A drop that leaves the order unchanged posts nothing.
  if (order != current) post<ReorderRequested>(std::move(order));
}

void SessionList::_clear_drop_target() {
  if (!_drop_target) return;
  mark_drop(*_drop_target, false);
  _drop_target.reset();
}

void SessionList::mark_drop(const DropTarget& target, bool on) {
  Widget* w = target.widget.get();
  if (!w) return;
  if (on) {
    w->add_class(target.side == Side::above ? "drop-above" : "drop-below");
  } else {
    // Both classes are removed regardless of side, so a stale class cannot survive a side change.
    w->remove_class("drop-above");
    w->remove_class("drop-below");
  }
  // Only session rows have the arrow marker; Home shows a drop only through its class.
  if (auto* row = dynamic_cast<SessionListItem*>(w))
    row->set_drop_marker(on ? std::optional<bool>(target.side == Side::above) : std::nullopt);
}

}  // namespace quorvel::tui::widgets::rosterpane
