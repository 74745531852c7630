/*
 * Adds a name and a throttle to a pane watch on a tmux_control::Connection. watch() stores the
 * name, then registers a callback and keeps the ticket it gets back. stop() hands that ticket to
 * unwatch. The callback holds its own copy of the shared State, so State stays alive as long as
 * the connection keeps the callback. Throttling is leading edge only: a report that comes too soon
 * after the last one is dropped, not delayed.
 */
#include "quorvel/core/output_watch.hpp"

#include <mutex>

#include "quorvel/core/tmux.hpp"
#include "quorvel/core/tmux_control.hpp"

namespace quorvel::core::masterline {

struct OutputWatch::State {
  State(Callback cb, double throttle) : on_output(std::move(cb)), throttle_s(throttle) {}
  const Callback on_output;
  const double throttle_s;
  mutable std::mutex mu;
  std::string name;   // reported with each output (under mu)
  // Very far in the past, so the first report always passes. With a 0.016 s throttle, reports at
  // 10.000 and 10.020 pass and one at 10.010 is dropped.
  double last = -1e300;  // the last report (under mu)
};

OutputWatch::OutputWatch(Callback on_output, double throttle_s)
    : own_(std::make_unique<tmux_control::Connection>(tmux::_tmux_cmd({}))),
      connection_(*own_),
      state_(std::make_shared<State>(std::move(on_output), throttle_s)) {}

OutputWatch::OutputWatch(Callback on_output, double throttle_s, tmux_control::Connection& connection)
    : connection_(connection), state_(std::make_shared<State>(std::move(on_output), throttle_s)) {}

OutputWatch::~OutputWatch() { stop(); }

bool OutputWatch::watching(const std::string& name) const {
  // The ticket is read once, so the check uses a single registration even if stop() runs at the
  // same time.
  const std::uint64_t ticket = ticket_;
  if (!connection_.watching(ticket)) return false;
  std::lock_guard lk(state_->mu);
  return state_->name == name;
}

void OutputWatch::resume() { connection_.resume(ticket_); }

bool OutputWatch::watch(const std::string& name, const std::string& pane_id) {
  if (!tmux::detail::is_pane_id(pane_id)) return false;
  {
    std::lock_guard lk(state_->mu);
    // The name is set before registering, so a report that arrives at once already carries it.
    state_->name = name;
  }
  // The connection tells that a pane printed; the throttle and the name are ours.
  const std::uint64_t ticket = connection_.watch(pane_id, [st = state_] {
    std::string name;
    {
      std::lock_guard lk(st->mu);
      const double now = tmux_control::steady_now();
      if (now - st->last < st->throttle_s) return;
      st->last = now;
      name = st->name;
    }
    // Called outside the lock, so a slow callback never blocks the next report's check.
    st->on_output(name);  // the connection drops its exceptions
  });
  ticket_ = ticket;
  // A zero ticket means the connection did not take the watch.
  return ticket != 0;
}

// The ticket is taken and cleared in one step, so the same registration is never handed to unwatch
// twice (stop, then the destructor).
void OutputWatch::stop() noexcept { connection_.unwatch(ticket_.exchange(0)); }

}  // namespace quorvel::core::masterline
