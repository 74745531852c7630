#pragma once
// ScrollbarHooks: what a widget that draws its own vertical scrollbar gives
// the framework. Widget keeps the scrollbar's width and place; a scrolling
// subclass implements these and hands itself to Widget::set_scrollbar_hooks.
// Failure: the framework passes an implementation's exceptions on.
//
// Threads: the UI thread.
#include "termui/text/strip.hpp"

namespace termui {

class ScrollbarHooks {
 public:
  // Row y (0 = top) of the scrollbar, as wide as the scrollbar.
  virtual Strip render_vertical_scrollbar(int y) = 0;
  // After layout: the size, the virtual size or the children's extent
  // changed (the widget decides here whether to show a scrollbar; a new
  // layout may be asked for, never a render).
  virtual void on_scroll_extent() = 0;

 protected:
  ~ScrollbarHooks() = default;
};

}  // namespace termui
