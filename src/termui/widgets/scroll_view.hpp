#pragma once
// Scrolling widgets.
//
// ScrollableContainer: the scrolling API shared by scrolling containers and
// row-rendered views: positions, scroll_to / scroll_end / scroll_home, and
// the mouse wheel (which scrolls only where the widget can still move, so an
// outer scrolling widget gets the wheel at the ends).
//
// ScrollView: a widget drawn one row at a time (render_line) over a
// virtual_size that it sets itself. The scroll position is kept within the
// content; a view scrolled to its end stays at the end when it is resized.
#include <optional>

#include "termui/app/widget.hpp"

namespace termui {

class ScrollableContainer : public Widget {
 public:
  // Rows moved by one wheel notch.
  static constexpr int WHEEL_STEP = 2;

  explicit ScrollableContainer(WidgetOptions options = {});

  int scroll_x() const { return scroll_offset().x; }
  int scroll_y() const { return scroll_offset().y; }

  // Can the widget scroll on that axis: overflow not hidden and content
  // larger than the viewport.
  bool allow_vertical_scroll() const;
  bool allow_horizontal_scroll() const;

  // Moves to (x, y); an axis left out keeps its position. Clamped to the
  // content (x held at 0 with overflow-x: hidden). There is no animation.
  void scroll_to(std::optional<int> x, std::optional<int> y);
  void scroll_relative(int dx, int dy);
  // The last row at the bottom of the viewport.
  void scroll_end();
  void scroll_home();

 private:
  bool wheel(int dy);
};

class ScrollView : public ScrollableContainer {
 public:
  explicit ScrollView(WidgetOptions options = {});

  bool renders_lines() const override { return true; }
  // Default: a blank row. Views override it.
  Strip render_line(int y) override;
  void on_resize() override;

 private:
  int last_height_ = 0;
};

}  // namespace termui
