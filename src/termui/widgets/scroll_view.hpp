#pragma once
// Scrolling widgets.
//
// ScrollableContainer: the scrolling API shared by scrolling containers and
// row-rendered views: positions, scroll_to / scroll_end / scroll_home, and
// the mouse wheel (which scrolls only where the widget can still move, so an
// outer scrolling widget gets the wheel at the ends). It can show a vertical
// scrollbar while the content overflows: dragging its thumb scrolls with it,
// a click on the track above or below the thumb scrolls a page that way.
//
// ScrollView: a widget drawn one row at a time (render_line) over a
// virtual_size that it sets itself. The scroll position is kept within the
// content; a view scrolled to its end stays at the end when it is resized.
// Failure: nothing throws of its own.
#include <optional>

#include "termui/app/widget.hpp"
#include "termui/event/events.hpp"

namespace termui {

class ScrollableContainer : public Widget, public ScrollbarHooks {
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

  // Show a vertical scrollbar (one column) while the content overflows and
  // vertical scrolling is allowed. Off by default; VerticalScroll turns it on.
  void set_show_vertical_scrollbar(bool show);
  bool show_vertical_scrollbar() const { return show_vbar_; }

  Strip render_vertical_scrollbar(int y) override;
  void on_scroll_extent() override;

 private:
  struct Thumb {
    int top = 0;
    int size = 0;
  };
  // The thumb in rows of the scrollbar of the given height.
  Thumb thumb(int track) const;
  bool wheel(int dy);
  bool bar_press(const events::MouseEvent& e);
  void bar_drag(const events::MouseEvent& e);

  bool show_vbar_ = false;
  int grab_ = -1;  // row of the thumb held by a drag, -1 when none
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
