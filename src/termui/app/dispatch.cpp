/*
 * Carries a message from its target up through each ancestor's handlers, halting once a handler
 * stops it or it does not bubble; deliver then passes a message that got through to the app's
 * handlers and the observer.
 */
#include "termui/app/dispatch.hpp"

#include "termui/app/widget.hpp"

namespace termui {

void Dispatcher::to_widgets(Message& m, Widget* target) {
  m.target_ = target;
  for (Widget* w = target; w; w = w->parent()) {
    w->dispatch(m);
    if (m.is_stopped() || !m.bubble()) return;
  }
}

void Dispatcher::run_app_handlers(Message& m) {
  // A handler may add handlers: run those present when the message came.
  const std::size_t n = app_handlers_.size();
  for (std::size_t i = 0; i < n && i < app_handlers_.size(); ++i) {
    // Copied before the call because a handler that adds a handler may reallocate the vector under
    // a reference into it.
    auto fn = app_handlers_[i];
    fn(m);
  }
}

void Dispatcher::to_app(const MessagePtr& m) {
  run_app_handlers(*m);
  if (observer_) observer_(m);
}

void Dispatcher::deliver(const MessagePtr& m, Widget* target) {
  to_widgets(*m, target);
  if (m->is_stopped() || !m->bubble()) return;
  to_app(m);
}

void Dispatcher::to_one(Message& m, Widget* w) {
  m.target_ = w;
  w->dispatch(m);
}

}  // namespace termui
