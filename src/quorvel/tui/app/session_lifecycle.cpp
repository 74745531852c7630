#include "quorvel/tui/app/session_lifecycle.hpp"

#include <utility>

namespace quorvel::tui::app {

void SessionLifecycle::subscribe(Stage stage, Subscriber subscriber) {
  stages_[static_cast<int>(stage)].push_back(std::move(subscriber));
}

void SessionLifecycle::announce(const SessionEvent& event) {
  for (const auto& stage : stages_)
    // By index and a copy: a subscriber added meanwhile may grow the vector
    // under the one running, and is not run for this event.
    for (std::size_t i = 0, n = stage.size(); i < n; ++i) {
      const Subscriber subscriber = stage[i];
      subscriber(event);
    }
}

}  // namespace quorvel::tui::app
