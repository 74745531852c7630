#include "quorvel/tui/app/session_lifecycle.hpp"

#include <utility>

namespace quorvel::tui::app {

void SessionLifecycle::subscribe(Stage stage, Subscriber subscriber) {
  stages_[static_cast<int>(stage)].push_back(std::move(subscriber));
}

void SessionLifecycle::announce(const SessionEvent& event) {
  pending_.push_back(event);
  // One announced by a subscriber waits until the one running has reached
  // everyone: no later subscriber sees the outer event after the inner one.
  if (announcing_) return;
  announcing_ = true;
  while (!pending_.empty()) {
    const SessionEvent next = std::move(pending_.front());
    pending_.pop_front();
    for (const auto& stage : stages_)
      // By index and a copy: a subscriber added meanwhile may grow the vector
      // under the one running, and is not run for this event.
      for (std::size_t i = 0, n = stage.size(); i < n; ++i) {
        const Subscriber subscriber = stage[i];
        subscriber(next);
      }
  }
  announcing_ = false;
}

}  // namespace quorvel::tui::app
