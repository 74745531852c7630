/*
 * Routes each mouse event through hover, target choice, selection drag, delivery, focus and click,
 * keeping gesture state between events. A press records the pressed widget and button; the release
 * compares against them to decide on a Click, then clears them.
 */
#include "termui/app/mouse/mouse_router.hpp"

#include "termui/app/app.hpp"
#include "termui/app/focus.hpp"
#include "termui/app/screen.hpp"

namespace termui {

MouseRouter::MouseRouter(App& app, Dispatcher& dispatcher, std::function<void(Widget*, Widget*)> hover_changed)
    : app_(app), dispatcher_(dispatcher), hover_(std::move(hover_changed)) {}

void MouseRouter::reset_gesture() {
  capture_.release();
  drag_.end();
  pressed_.reset();
  hover_.set(nullptr);
}

void MouseRouter::route(const MessagePtr& event) {
  auto& me = static_cast<events::MouseEvent&>(*event);
  const Offset pos{me.screen_x, me.screen_y};
  // The first event has no earlier position, so its deltas stay untouched; e.g. a move from (4,2)
  // to (6,2) gets delta_x 2 and delta_y 0.
  if (last_.x >= 0) {
    me.delta_x = pos.x - last_.x;
    me.delta_y = pos.y - last_.y;
  }
  last_ = pos;

  // 1. What is under the pointer.
  Screen& s = app_.screen();
  auto [under, content_offset] = s.get_widget_and_offset_at(pos.x, pos.y);
  // A widget hit on a screen other than this one counts as nothing under the pointer.
  if (under && under->screen() != &s) under = nullptr;
  hover_.set(under);

  // 2. Who gets the event.
  const bool by_capture = capture_.get() != nullptr;
  Widget* target = by_capture ? capture_.get() : (under ? under : &s);
  while (target->parent() && target->is_disabled()) target = target->parent();
  me.x = pos.x - target->region().x;
  me.y = pos.y - target->region().y;

  const bool is_down = dynamic_cast<events::MouseDown*>(&me) != nullptr;
  const bool is_up = dynamic_cast<events::MouseUp*>(&me) != nullptr;
  const bool is_move = dynamic_cast<events::MouseMove*>(&me) != nullptr;

  // 3. Text selection.
  if (is_down) {
    pressed_ = WidgetRef<>(target);
    pressed_button_ = me.button;
    drag_.press(s, me.button, by_capture, under, content_offset);
  } else if (is_move && pressed_.get()) {
    drag_.move(s, under, content_offset);
  }

  // 4. Delivery.
  WidgetRef<> target_ref(target);
  dispatcher_.to_widgets(me, target);
  // When a handler removed the target without stopping the event, the app, focus and click steps
  // are skipped.
  if (!me.is_stopped() && !target_ref.get()) return;  // the target left the tree
  if (me.bubble() && !me.is_stopped()) dispatcher_.to_app(event);

  // 5. Focus and clicks.
  if (is_down && !me.is_default_prevented()) {
    if (Widget* f = focus_target_of_press(target_ref.get())) app_.set_focus(f);
  }
  if (is_up) {
    drag_.end();
    Widget* down = pressed_.get();
    pressed_.reset();
    // A release that the capture brought to the pressed widget, or to an
    // ancestor holding the capture for it (a row whose label was pressed),
    // clicks wherever the pointer ended.
    Widget* up_target = target_ref.get();
    // Example: a row captures the mouse for its pressed label, the release goes to the row, and
    // the label still gets the Click.
    const bool captured_for_down = by_capture && up_target && down && up_target->is_ancestor_of(down);
    if (down && (down == up_target || captured_for_down || down == under || (under && down->is_ancestor_of(under))))
      click(down, pos, me);
  }
}

void MouseRouter::click(Widget* down, Offset cell, const events::MouseEvent& up) {
  // Click coordinates are relative to the pressed widget, and the button is the one recorded at
  // the press, not the release's.
  auto click = std::make_shared<events::Click>(cell.x - down->region().x, cell.y - down->region().y,
                                               pressed_button_, up.shift, up.meta, up.ctrl);
  click->screen_x = cell.x;
  click->screen_y = cell.y;
  click->chain = chain_.click(down, cell, app_.now());
  dispatcher_.to_widgets(*click, down);
  if (!click->is_stopped()) dispatcher_.to_app(click);
}

}  // namespace termui
