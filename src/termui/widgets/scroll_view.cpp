#include "termui/widgets/scroll_view.hpp"

#include <algorithm>

#include "termui/event/events.hpp"

namespace termui {

namespace {

constexpr std::string_view SCROLL_VIEW_CSS = "ScrollView { width: 1fr; height: 1fr; overflow-x: auto; overflow-y: auto; }";

bool hidden(const std::optional<ScrollOverflow>& o) { return o && *o == ScrollOverflow::hidden; }

}  // namespace

ScrollableContainer::ScrollableContainer(WidgetOptions options) : Widget(std::move(options)) {
  set_css_type("ScrollableContainer");
  handle<events::MouseScrollDown>([this](events::MouseScrollDown& e) {
    if (wheel(WHEEL_STEP)) e.stop();
  });
  handle<events::MouseScrollUp>([this](events::MouseScrollUp& e) {
    if (wheel(-WHEEL_STEP)) e.stop();
  });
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
  return scroll_y() != before;
}

void ScrollableContainer::scroll_to(std::optional<int> x, std::optional<int> y) {
  Offset o = scroll_offset();
  if (x) o.x = *x;
  if (y) o.y = *y;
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
  const bool at_end = scroll_y() >= old_max;
  last_height_ = size().height;
  if (at_end) scroll_end();
  else scroll_to(std::nullopt, scroll_y());  // clamp to the new extent
}

}  // namespace termui
