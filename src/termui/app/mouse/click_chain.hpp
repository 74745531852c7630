#pragma once
// ClickChain: counts clicks on the same widget and cell within
// CLICK_CHAIN_TIME seconds of each other (1 single, 2 double, 3 triple...).
#include "termui/app/widget.hpp"
#include "termui/event/geometry.hpp"

namespace termui {

// Clicks on the same cell within this many seconds form one chain.
inline constexpr double CLICK_CHAIN_TIME = 0.5;

class ClickChain {
 public:
  // A click by `widget` at screen cell `cell` at time `t` (seconds): the
  // length of the chain it makes.
  int click(Widget* widget, Offset cell, double t);
  void reset() { widget_.reset(); }

 private:
  WidgetRef<> widget_;
  Offset cell_{-1, -1};
  double time_ = -1e9;
  int count_ = 0;
};

}  // namespace termui
