#pragma once
// MouseCapture: the widget that gets every mouse event until it releases
// the capture or leaves the tree.
#include "termui/app/widget.hpp"

namespace termui {

class MouseCapture {
 public:
  Widget* get() const { return widget_.get(); }
  void set(Widget* w) { widget_ = WidgetRef<>(w); }  // null releases
  void release() { widget_.reset(); }

 private:
  WidgetRef<> widget_;  // turns null when the widget leaves the tree
};

}  // namespace termui
