/*
 * Implements scrolling for ScrollableContainer and ScrollView: wheel, drag and click events, as
 * well as scroll_end and scroll_home, all end in scroll_to, which hands the offset to
 * set_scroll_offset to clamp. The vertical bar's geometry comes from thumb(), which both drawing
 * and hit testing use, so what is drawn is what is hit. grab_ is shared by the mouse handlers and
 * the renderer. MouseDown on the thumb sets it and captures the mouse, MouseMove acts only while
 * it is set, and MouseUp clears it and releases the mouse. ScrollView adds a blank default row and
 * resize handling that keeps an end-scrolled view at its end.
 */
#include "termui/widgets/scroll_view.hpp"

#include <algorithm>

#include "termui/event/events.hpp"

namespace termui {

namespace {

constexpr std::string_view SCROLL_VIEW_CSS = "ScrollView { width: 1fr; height: 1fr; overflow-x: auto; overflow-y: auto; }";

// An overflow that was never set counts as not hidden.
bool hidden(const std::optional<ScrollOverflow>& o) { return o && *o == ScrollOverflow::hidden; }

}  // namespace

ScrollableContainer::ScrollableContainer(WidgetOptions options) : Widget(std::move(options)) {
  set_css_type("ScrollableContainer");
  set_scrollbar_hooks(this);
  handle<events::MouseScrollDown>([this](events::MouseScrollDown& e) {
    // The event is stopped only when the position really moved, so at either end the wheel passes
    // on to an outer scrolling widget.
    if (wheel(WHEEL_STEP)) e.stop();
  });
  handle<events::MouseScrollUp>([this](events::MouseScrollUp& e) {
    if (wheel(-WHEEL_STEP)) e.stop();
  });
  handle<events::MouseDown>([this](events::MouseDown& e) {
    if (bar_press(e)) e.stop();
  });
  handle<events::MouseMove>([this](events::MouseMove& e) {
    // Moves matter only during a thumb drag started by bar_press.
    if (grab_ < 0) return;
    bar_drag(e);
    e.stop();
  });
  handle<events::MouseUp>([this](events::MouseUp& e) {
    if (grab_ < 0) return;
    // grab_ is cleared before refresh so the thumb is redrawn in its idle colour.
    grab_ = -1;
    release_mouse();
    refresh();
    e.stop();
  });
}

void ScrollableContainer::set_show_vertical_scrollbar(bool show) {
  if (show == show_vbar_) return;
  show_vbar_ = show;
  if (host()) on_scroll_extent();
}

void ScrollableContainer::on_scroll_extent() {
  // Overflow is measured at the current width: a narrower box only makes
  // the content taller, so showing the bar never undoes itself.
  const bool want = show_vbar_ && !hidden(computed().overflow_y) && virtual_size().height > size().height;
  set_vertical_scrollbar_width(want ? 1 : 0);
}

ScrollableContainer::Thumb ScrollableContainer::thumb(int track) const {
  const int content = std::max(1, virtual_size().height);
  const int view = size().height;
  Thumb t;
  // Thumb size is track * view / content, rounded to nearest and kept within 1..track. For
  // example, track 10, view 10 and content 40 give (100 + 20) / 40 = 3. The content is floored at
  // 1 and the product is taken in long long to avoid division by zero and overflow.
  t.size = std::clamp(static_cast<int>((static_cast<long long>(track) * view + content / 2) / content), 1, track);
  const int room = track - t.size;
  const int max = max_scroll_y();
  // Thumb top is room * scroll_y / max_scroll_y, rounded. For example, room 7, max 30 and scroll
  // 15 give (105 + 15) / 30 = 4. When nothing can scroll, the thumb stays at 0.
  t.top = max > 0 ? static_cast<int>((static_cast<long long>(room) * scroll_y() + max / 2) / max) : 0;
  return t;
}

Strip ScrollableContainer::render_vertical_scrollbar(int y) {
  const Region bar = vertical_scrollbar_region();
  const Thumb t = thumb(bar.height);
  const bool on_thumb = y >= t.top && y < t.top + t.size;
  Style track = rich_style();
  track.bgcolor = Color::from_rgb(0x26, 0x26, 0x26);
  // Rows off the thumb are blank cells on the dark track background.
  if (!on_thumb) return Strip({Segment(std::string(static_cast<std::size_t>(bar.width), ' '), track)}, bar.width);
  Style knob = track;
  // The thumb is brighter while it is being dragged.
  knob.color = grab_ >= 0 ? Color::from_rgb(0xd0, 0xd0, 0xd0) : Color::from_rgb(0x80, 0x80, 0x80);
  std::string cells;
  for (int i = 0; i < bar.width; ++i) cells += "\u2588";  // full block
  return Strip({Segment(std::move(cells), knob)}, bar.width);
}

bool ScrollableContainer::bar_press(const events::MouseEvent& e) {
  const Region bar = vertical_scrollbar_region();
  // Only button 1 inside the bar region counts; other presses return false and are left unstopped.
  if (e.button != 1 || !bar.contains(e.screen_x, e.screen_y)) return false;
  const int row = e.screen_y - bar.y;
  const Thumb t = thumb(bar.height);
  // A click above the thumb pages up by the viewport height, at least one row.
  if (row < t.top) {
    scroll_relative(0, -std::max(1, size().height));
  } else if (row >= t.top + t.size) {
    scroll_relative(0, std::max(1, size().height));
  } else {
    // grab_ keeps the offset of the press within the thumb, so the drag keeps that same thumb row
    // under the pointer.
    grab_ = row - t.top;
    capture_mouse();
    refresh();
  }
  return true;
}

void ScrollableContainer::bar_drag(const events::MouseEvent& e) {
  const Region bar = vertical_scrollbar_region();
  const Thumb t = thumb(bar.height);
  const int room = bar.height - t.size;
  // A thumb that fills the track has no room to move, and room also divides below.
  if (room <= 0) return;
  const int top = std::clamp(e.screen_y - bar.y - grab_, 0, room);
  const int max = max_scroll_y();
  // This is the inverse of thumb(): top * max / room, rounded. For example, room 7, max 30 and top
  // 4 give (120 + 3) / 7 = 17.
  scroll_to(std::nullopt, static_cast<int>((static_cast<long long>(top) * max + room / 2) / room));
}

bool ScrollableContainer::allow_vertical_scroll() const {
  return !hidden(computed().overflow_y) && max_scroll_y() > 0;
}

bool ScrollableContainer::allow_horizontal_scroll() const {
  return !hidden(computed().overflow_x) && max_scroll_x() > 0;
}

bool ScrollableContainer::wheel(int dy) {
  if (!allow_vertical_scroll()) return false;
  const int before = scroll_y();
  scroll_relative(0, dy);
  // The result reports whether the offset changed, which decides whether the wheel event is
  // stopped.
  return scroll_y() != before;
}

void ScrollableContainer::scroll_to(std::optional<int> x, std::optional<int> y) {
  Offset o = scroll_offset();
  if (x) o.x = *x;
  if (y) o.y = *y;
  // Only x is forced to 0 by a hidden overflow; y relies on the clamping alone.
  if (hidden(computed().overflow_x)) o.x = 0;
  set_scroll_offset(o);  // clamps
}

void ScrollableContainer::scroll_relative(int dx, int dy) {
  scroll_to(scroll_x() + dx, scroll_y() + dy);
}

void ScrollableContainer::scroll_end() { scroll_to(std::nullopt, max_scroll_y()); }

void ScrollableContainer::scroll_home() { scroll_to(std::nullopt, 0); }

ScrollView::ScrollView(WidgetOptions options) : ScrollableContainer(std::move(options)) {
  set_css_type("ScrollView", SCROLL_VIEW_CSS);
}

Strip ScrollView::render_line(int /*y*/) { return Strip::blank(size().width, rich_style()); }

void ScrollView::on_resize() {
  // At the end before the resize (measured with the old height): stay there.
  const int old_max = std::max(0, virtual_size().height - last_height_);
  // On the first resize last_height_ is 0, so old_max is the whole content height and only empty
  // content counts as being at the end.
  const bool at_end = scroll_y() >= old_max;
  // The new height is stored after old_max is computed, so the next resize measures against this
  // one.
  last_height_ = size().height;
  if (at_end) scroll_end();
  else scroll_to(std::nullopt, scroll_y());  // clamp to the new extent
}

}  // namespace termui
