#include "quorvel/core/client_life.hpp"

#include <algorithm>
#include <span>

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
    {S::starting, E::answered, A::free_gate, S::attached},
    {S::starting, E::timed_out, A::none, S::owed},  // the start stays held until it answers
    {S::starting, E::failed, A::kill_now, S::ending},
    {S::starting, E::dropped, A::kill_now, S::ending},
    // Commands.
    {S::attached, E::answered, A::none, S::attached},
    {S::attached, E::timed_out, A::none, S::owed},
    {S::attached, E::failed, A::end_now, S::ending},
    {S::attached, E::dropped, A::end_now, S::ending},
    // A reply owed: waited for, never hurried.
    {S::owed, E::answered, A::free_gate, S::attached},
    {S::owed, E::timed_out, A::none, S::owed},
    {S::owed, E::late, A::hold_gate, S::silent},
    {S::owed, E::failed, A::end_now, S::ending},
    {S::owed, E::dropped, A::leave_to_end, S::ending},
    {S::silent, E::answered, A::free_gate, S::attached},
    {S::silent, E::timed_out, A::none, S::silent},
    {S::silent, E::late, A::none, S::silent},
    {S::silent, E::failed, A::end_now, S::ending},
    {S::silent, E::dropped, A::leave_to_end, S::ending},
    {S::ending, E::handed_over, A::none, S::none},
};

}  // namespace

std::span<const ClientLife::Row> ClientLife::table() { return ROWS; }

std::optional<ClientLife::Row> ClientLife::next(State from, Event event) {
  for (const Row& row : table())
    if (row.from == from && row.event == event) return row;
  return std::nullopt;
}

void Retry::failed(double now) {
  after_ = now + backoff_s_;
  backoff_s_ = std::min(backoff_s_ * 2, max_s_);
}

}  // namespace quorvel::core::tmux_control
