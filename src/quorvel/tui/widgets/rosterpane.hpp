#pragma once
// The session list: the left-hand panel with a fixed Home row and one row per
// agent session (status icon, name and status text in the status colour).
// Rows are selected by click or by the host's navigation keys, and a row can
// be dragged to propose a new order; the panel never moves a row by itself,
// it posts SessionList::ReorderRequested and the rows move when the host
// has accepted the new order (apply_order, or update_sessions in that order).
//
// Everything here runs on the UI thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorvel/core/session.hpp"
#include "termui/app/reactive.hpp"
#include "termui/app/widget.hpp"
#include "termui/event/events.hpp"
#include "termui/widgets/static.hpp"

namespace quorvel::tui::widgets::rosterpane {

using core::session::SessionInfo;
using core::session::SessionStatus;

namespace detail {

// Vertical pointer travel, in screen rows, at which a press on a session row
// becomes a drag; less is still a click.
inline constexpr int DRAG_THRESHOLD = 2;

// Markup style of each status; a status without an entry is drawn "dim".
extern const std::unordered_map<SessionStatus, std::string> STATUS_COLORS;

// A markup label in which the screen's text selection never starts, so a
// drag on the list is never taken for framing a selection.
class NoSelectLabel : public termui::Label {
 public:
  explicit NoSelectLabel(termui::WidgetOptions options = {});
};

// The row colour of a session row: near-black when selected, else the status
// colour ("dim" for a status without one).
std::string row_colour(SessionStatus status, bool selected);
// The text cut to `width` cells, its last cell an ellipsis when it was cut.
termui::Text fit_width(const termui::Text& text, int width);

// A row's name label: cut with an ellipsis to the width it is given, so a
// long name keeps its row.
class NameLabel : public NoSelectLabel {
 public:
  explicit NameLabel(termui::WidgetOptions options = {});
  termui::Text render() override;
};
// The icon of a status ("?" for a status without one).
std::string status_icon(SessionStatus status);

}  // namespace detail

// The name with every character outside [a-zA-Z0-9_-] replaced by one "_"
// (the length in characters is kept), so that it can be part of a widget id.
std::string _sanitize_id(std::string_view name);

// The Home row: a tilde and "Home". A click on it posts HomeItem::Selected.
class HomeItem : public termui::Widget {
 public:
  class Selected : public termui::Message {
   public:
    Selected() = default;
    std::string name() const override { return "HomeItem.Selected"; }
  };

  explicit HomeItem(termui::WidgetOptions options = {});

  std::vector<std::unique_ptr<termui::Widget>> compose() override;
  void on_mount() override;

  std::string _row_markup() const;
  // Every click posts Selected, also while Home is already selected.
  void on_click();

  // True while Home is the selected entry of the list.
  termui::Reactive<bool> selected{false};
  // The terminal shows no colour: the selected row is drawn in reverse video.
  bool colourless = false;

 private:
  friend class SessionList;  // redraws the row when the list's colours change
  void _refresh_row();
  void watch_selected(bool value);

  detail::NoSelectLabel* _label;
  std::unique_ptr<termui::Widget> owned_label_;  // until compose hands it over
};

// One session's row. A press and release is a click (posts Selected); a press
// followed by a vertical travel of DRAG_THRESHOLD rows is a drag, reported
// with DragStart, one DragMove per move and DragDrop at the release; the click
// the framework sends after that release is swallowed.
class SessionListItem : public termui::Widget {
 public:
  class Selected : public termui::Message {
   public:
    explicit Selected(std::string session_name) : session_name(std::move(session_name)) {}
    std::string session_name;
    std::string name() const override { return "SessionListItem.Selected"; }
  };

  // Common shape of the drag messages: the row that posts it (a reference
  // that turns null once the row has left the tree, so a queued message about
  // a removed row is harmless) and the pointer's screen row.
  class DragMessage : public termui::Message {
   public:
    DragMessage(SessionListItem* item, int screen_y) : item(item), screen_y(screen_y) {}
    termui::WidgetRef<SessionListItem> item;
    int screen_y;
  };
  class DragStart : public DragMessage {
   public:
    using DragMessage::DragMessage;
    std::string name() const override { return "SessionListItem.DragStart"; }
  };
  class DragMove : public DragMessage {
   public:
    using DragMessage::DragMessage;
    std::string name() const override { return "SessionListItem.DragMove"; }
  };
  class DragDrop : public DragMessage {
   public:
    using DragMessage::DragMessage;
    std::string name() const override { return "SessionListItem.DragDrop"; }
  };

  explicit SessionListItem(SessionInfo info, termui::WidgetOptions options = {});

  std::vector<std::unique_ptr<termui::Widget>> compose() override;
  void on_mount() override;
  void on_unmount() override;

  // (name markup, status markup)
  std::pair<std::string, std::string> _row_markup() const;
  // Replaces the record and redraws (every call, changed or not).
  void refresh_info(SessionInfo info);

  // The drop marker on this row, shown as an arrow in front of the name.
  void set_drop_marker(std::optional<bool> above);

  void on_mouse_down(termui::events::MouseDown& event);
  void on_mouse_move(termui::events::MouseMove& event);
  void on_mouse_up(termui::events::MouseUp& event);
  void on_click();

  // The session the row shows.
  SessionInfo info;
  // True while this row's session is the selected one.
  termui::Reactive<bool> selected{false};
  // The terminal shows no colour (NO_COLOR, a dumb terminal): the selected
  // row, whose background would be lost, is drawn in reverse video.
  bool colourless = false;

  // Gesture state: the screen row of the press in progress (none outside a
  // press), and whether that press became a drag (kept after the release
  // until the next click or press).
  const std::optional<int>& drag_origin_y() const { return _drag_origin_y; }
  bool drag_started() const { return _drag_started; }

 private:
  friend class SessionList;  // redraws the row when the list's colours change
  void _refresh_row();
  void watch_selected(bool value);

  detail::NoSelectLabel* _name_label;
  detail::NoSelectLabel* _status_label;
  std::optional<bool> _drop_above;
  std::vector<std::unique_ptr<termui::Widget>> owned_labels_;  // until compose
  std::optional<int> _drag_origin_y;
  bool _drag_started = false;
};

// The panel: a scrolling "#session-list-inner" holding the Home row
// ("#home-item") and the session rows in display order, and under it, while
// not every row fits, "#session-list-hidden" counting the rows out of view
// above and below and the waiting sessions among them. A new selection is
// scrolled into view; the wheel scrolls the rows.
class SessionList : public termui::Widget {
 public:
  // A row was selected: the session's name, or none for Home.
  class SessionSelected : public termui::Message {
   public:
    explicit SessionSelected(std::optional<std::string> session_name) : session_name(std::move(session_name)) {}
    std::optional<std::string> session_name;
    std::string name() const override { return "SessionList.SessionSelected"; }
  };
  // A drop proposes this complete order of the session names.
  class ReorderRequested : public termui::Message {
   public:
    explicit ReorderRequested(std::vector<std::string> order) : order(std::move(order)) {}
    std::vector<std::string> order;
    std::string name() const override { return "SessionList.ReorderRequested"; }
  };

  enum class Side { above, below };
  struct DropTarget {
    termui::WidgetRef<> widget;  // the Home row or a session row
    Side side = Side::above;
    bool operator==(const DropTarget&) const = default;
  };

  explicit SessionList(termui::WidgetOptions options = {});

  std::vector<std::unique_ptr<termui::Widget>> compose() override;
  void on_mount() override;

  // Reconciles the rows with `sessions` (display order): rows of vanished
  // names are removed, the others refreshed, new ones mounted, all marked
  // against selected_session and placed in the given order under Home.
  // Removing the row being dragged ends that drag (its marker goes too).
  // Posts nothing. Throws termui::NoMatches before the panel is composed.
  void update_sessions(const std::vector<SessionInfo>& sessions);
  // Moves the rows of the listed names in one block under Home, in the
  // given order (a name without a row, or listed again, is skipped); the
  // rows left out follow in the order they had. Creates, removes and
  // refreshes no row, keeps every selection mark and selected_session, and
  // posts nothing. Throws termui::NoMatches before the panel is composed.
  void apply_order(const std::vector<std::string>& names);
  void select_next();
  void select_prev();
  // Selects a session's row (none: Home), scrolls it into view and posts
  // SessionSelected.
  void select(std::optional<std::string> name) { _select(std::move(name)); }

  void on_rosterpane_item_selected(SessionListItem::Selected& message);
  void on_home_item_selected(HomeItem::Selected& message);

  // True while a row of this panel is being dragged (never for a row that
  // has left the tree).
  bool is_reordering() const;
  void on_rosterpane_item_drag_start(SessionListItem::DragStart& message);
  void on_rosterpane_item_drag_move(SessionListItem::DragMove& message);
  void on_rosterpane_item_drag_drop(SessionListItem::DragDrop& message);
  std::optional<DropTarget> _compute_drop_target(int screen_y) const;
  void _clear_drop_target();

  // Name of the selected session; none means Home. Assigning it marks no
  // row: the marks follow at the next update_sessions.
  termui::Reactive<std::optional<std::string>> selected_session{std::nullopt};

  // ---- reading (tests, host) ----
  // Session names in display order.
  std::vector<std::string> names() const;
  // The row of a session, or null.
  SessionListItem* item(std::string_view name) const;
  HomeItem* home_item() const { return _home_item.get(); }
  SessionListItem* dragging_item() const { return _dragging_item.get(); }
  // The current marker, with a widget still in the tree.
  std::optional<DropTarget> drop_target() const;
  // The text of the hidden-rows line (empty while every row is in view).
  std::string hidden_summary() const;
  // The terminal shows no colour: passed on to every row (redrawn).
  void set_colourless(bool colourless);

  void on_resize() override;

 private:
  friend class RowScroller;
  void _select(std::optional<std::string> name);
  termui::Widget& container() const;
  // Scrolls the selected row into view while the selection leads the view
  // (a wheel scroll hands the view to the user until the next selection).
  void reveal_selected();
  void update_hidden();
  void mark_drop(const DropTarget& target, bool on);
  // "session-" + the sanitised name, made unique among `taken` (the ids of
  // the container's children) with a suffix "-2", "-3", ...; added to it.
  static std::string row_id(std::string_view name, std::unordered_set<std::string>& taken);
  // Moves each row directly after the previous one, starting under Home;
  // a failed move is skipped.
  void place_rows(termui::Widget& box, const std::vector<SessionListItem*>& rows);
  void set_items(std::vector<SessionListItem*> rows);

  // Rows in display order, and by name. Exactly the mounted session rows.
  std::vector<SessionListItem*> _order;
  std::unordered_map<std::string, SessionListItem*> _items;
  termui::WidgetRef<HomeItem> _home_item;
  termui::WidgetRef<SessionListItem> _dragging_item;
  std::optional<DropTarget> _drop_target;
  bool follow_selection_ = true;
  bool colourless_ = false;
};

}  // namespace quorvel::tui::widgets::rosterpane
