/*
 * Extends the chain for the same widget and cell within CLICK_CHAIN_TIME seconds; otherwise
 * restarts it at 1.
 */
#include "termui/app/mouse/click_chain.hpp"

namespace termui {

int ClickChain::click(Widget* widget, Offset cell, double t) {
  if (widget_.get() == widget && cell_ == cell && t - time_ <= CLICK_CHAIN_TIME) ++count_;
  else count_ = 1;
  widget_ = WidgetRef<>(widget);
  cell_ = cell;
  time_ = t;
  return count_;
}

}  // namespace termui
