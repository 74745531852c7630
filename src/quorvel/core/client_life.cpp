/*
 * Encodes the control client's lifecycle as a constant transition table. next() searches it for
 * the (state, event) row. step() wraps next() and treats a missing row as a fault of ours. Retry
 * spaces out start attempts after failures with a doubling back-off.
 */
#include "quorvel/core/client_life.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "quorvel/observability/recorder.hpp"

namespace quorvel::core::tmux_control {

namespace {

using S = ClientLife::State;
using E = ClientLife::Event;
using A = ClientLife::Action;

// Constant data, no destructor: connections in statics use it while the program exits.
constexpr ClientLife::Row ROWS[] = {
    {S::none, E::spawned, A::none, S::starting},
    {S::none, E::dropped, A::none, S::none},
    // The attach.
    {S::starting, E::answered, A::answered, S::attached},
    {S::starting, E::timed_out, A::none, S::owed},
    {S::starting, E::failed, A::kill_now, S::ending},
    {S::starting, E::dropped, A::kill_now, S::ending},
    // Commands.
    {S::attached, E::answered, A::none, S::attached},
    {S::attached, E::timed_out, A::none, S::owed},
    {S::attached, E::failed, A::end_now, S::ending},
    {S::attached, E::dropped, A::end_now, S::ending},
    // A reply owed: waited for, never hurried.
    {S::owed, E::answered, A::answered, S::attached},
    {S::owed, E::timed_out, A::none, S::owed},
    {S::owed, E::failed, A::end_now, S::ending},
    {S::owed, E::dropped, A::leave_to_end, S::ending},
    {S::ending, E::handed_over, A::none, S::none},
};

}  // namespace

std::span<const ClientLife::Row> ClientLife::table() { return ROWS; }

// A linear scan. No (state, event) pair appears twice in ROWS, so the order of the rows does not
// change the result.
std::optional<ClientLife::Row> ClientLife::next(State from, Event event) {
  for (const Row& row : table())
    if (row.from == from && row.event == event) return row;
  return std::nullopt;
}

std::optional<ClientLife::Row> ClientLife::step(State from, Event event) {
  auto row = next(from, event);
  if (row) return row;
#ifndef NDEBUG
  // The state and event are printed as their enum ordinals before aborting.
  std::fprintf(stderr, "control client: event %d has no row in state %d\n", static_cast<int>(event),
               static_cast<int>(from));
  std::abort();
#else
  // In release builds nothing moves: the caller gets nullopt and must leave the state as it is.
  observability::get_recorder()->emit(
      "tmux_control.life.no_row", {{"state", static_cast<int>(from)}, {"event", static_cast<int>(event)}});
  return row;
#endif
}

// Steady seconds as a double, so deadlines compare and add with plain arithmetic.
double steady_now() noexcept {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Example with first 1 and max 8. A failure at t=10 blocks until 11 and sets the back-off to 2. A
// failure at 12 blocks until 14, then 4, then the back-off stays at 8.
void Retry::failed(double now) {
  after_ = now + backoff_s_;
  backoff_s_ = std::min(backoff_s_ * 2, max_s_);
}

}  // namespace quorvel::core::tmux_control
