/*
 * Carries out one tmux action at a time. `run` stamps each action with a fresh id, arms the time
 * limit and hands the work to the background hook. Finishing, timing out and `stop_waiting` all
 * pass through `end`, which cancels the timer, clears the pending action and calls `changed`. The
 * id lets a late result or a stale timer see that its action is no longer the one awaited.
 */
#include "quorvel/tui/app/tmux_actions.hpp"

#include "quorvel/core/tmux_client.hpp"

#include <exception>
#include <utility>

namespace quorvel::tui::app {

TmuxActions::TmuxActions(double limit, Hooks hooks) : limit_(limit), hooks_(std::move(hooks)) {}

bool TmuxActions::run(std::string what, Work work) {
  if (pending_) {
    hooks_.tell("Still waiting for tmux: " + pending_->what + " (Esc stops waiting)", termui::Severity::warning);
    return false;
  }
  // With no background hook the work and its follow-up run at once, with no pending action, timer
  // or footer change.
  if (!hooks_.background) {
    if (auto then = work()) then(true);
    return true;
  }
  // Ids start at 1 and only grow, so a result or timer from an older action can never match a
  // newer one.
  const std::uint64_t id = ++seq_;
  pending_ = Pending{id, std::move(what), nullptr};
  pending_->limit = hooks_.set_timer(limit_, [this, id] { timed_out(id); });
  hooks_.changed();
  hooks_.background([this, id, deliver = hooks_.deliver, work = std::move(work)] {
    Then then = work();
    deliver([this, id, then = std::move(then)] { ended(id, then); });
  });
  return true;
}

void TmuxActions::ended(std::uint64_t id, const Then& then) {
  const bool awaited = pending_ && pending_->id == id;
  if (awaited) end();
  // The follow-up runs even when its action was given up, with false, so it can skip whatever
  // assumed it was still awaited.
  if (then) then(awaited);
}

void TmuxActions::timed_out(std::uint64_t id) {
  if (!pending_ || pending_->id != id) return;
  const std::string given_up = pending_->what;
  end();
  hooks_.tell(core::tmux_client::no_answer(limit_) + ": " + given_up + " was given up (tmux may still do it)",
              termui::Severity::error);
}

void TmuxActions::end() {
  if (!pending_) return;
  if (pending_->limit) pending_->limit();
  pending_.reset();
  hooks_.changed();
}

void TmuxActions::stop_waiting() {
  if (!pending_) return;
  const std::string what = pending_->what;
  end();
  hooks_.tell("Stopped waiting for tmux: " + what, termui::Severity::warning);
}

std::optional<std::string> TmuxActions::pending() const {
  if (!pending_) return std::nullopt;
  return pending_->what;
}

// The call's own exception text becomes the message; only a plain false is reported as a missing
// session.
std::string failure_of(const std::function<bool()>& call) {
  try {
    return call() ? std::string() : std::string("no such session");
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace quorvel::tui::app
