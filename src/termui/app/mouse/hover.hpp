#pragma once
// Hover: the widget under the pointer. Changing it is reported so the app
// can restyle the two widgets whose :hover state flipped (and their
// ancestors, which are hovered through them).
#include <functional>
#include <utility>

#include "termui/app/widget.hpp"

namespace termui {

class Hover {
 public:
  explicit Hover(std::function<void(Widget* before, Widget* after)> changed) : changed_(std::move(changed)) {}
  Widget* get() const { return widget_.get(); }
  void set(Widget* w) {
    Widget* before = widget_.get();
    if (before == w) return;
    widget_ = WidgetRef<>(w);
    if (changed_) changed_(before, w);
  }
  // w left the tree: it is no longer hovered (its ancestors are restyled).
  void forget(Widget* w) {
    if (widget_.get() != w) return;
    widget_.reset();
    if (changed_) changed_(w, nullptr);
  }

 private:
  WidgetRef<> widget_;
  std::function<void(Widget*, Widget*)> changed_;
};

}  // namespace termui
