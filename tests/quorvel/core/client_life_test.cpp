// The control client's life as a table: when a command may be sent, when a
// reply is owed, when the client is held as silent, and how it ends (a client
// whose server is silent is never killed nor ended by us; it is left to end).
// The real clients and servers are in tmux_control_test.
#include "quorvel/core/client_life.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using quorvel::core::tmux_control::ClientLife;
using quorvel::core::tmux_control::Retry;
using S = ClientLife::State;
using E = ClientLife::Event;
using A = ClientLife::Action;

const std::vector<S> kStates = {S::none, S::starting, S::attached, S::owed, S::silent, S::ending};
const std::vector<E> kEvents = {E::spawned, E::answered, E::timed_out, E::late,
                                E::failed,  E::dropped,  E::handed_over};

TEST(ClientLife, EachStateAndEventMovesAsTheTableSays) {
  struct Case {
    S from;
    E event;
    A action;
    S to;
  };
  const std::vector<Case> cases = {
      // A start: spawned, then its attach answers, times out or fails.
      {S::none, E::spawned, A::none, S::starting},
      {S::starting, E::answered, A::free_gate, S::attached},
      {S::starting, E::timed_out, A::none, S::owed},
      {S::starting, E::failed, A::kill_now, S::ending},
      // A command not answered in time leaves its reply owed; past the quiet time the gate is held.
      {S::attached, E::answered, A::none, S::attached},
      {S::attached, E::timed_out, A::none, S::owed},
      {S::owed, E::timed_out, A::none, S::owed},
      {S::owed, E::late, A::hold_gate, S::silent},
      {S::silent, E::late, A::none, S::silent},
      {S::silent, E::timed_out, A::none, S::silent},
      // The reply comes: the gate is let go, commands go out again.
      {S::owed, E::answered, A::free_gate, S::attached},
      {S::silent, E::answered, A::free_gate, S::attached},
      // Ends: a client that failed is ended at once; one dropped while its server is silent is left to end.
      {S::attached, E::failed, A::end_now, S::ending},
      {S::attached, E::dropped, A::end_now, S::ending},
      {S::owed, E::failed, A::end_now, S::ending},
      {S::silent, E::failed, A::end_now, S::ending},
      {S::owed, E::dropped, A::leave_to_end, S::ending},
      {S::silent, E::dropped, A::leave_to_end, S::ending},
      {S::ending, E::handed_over, A::none, S::none},
      {S::none, E::dropped, A::none, S::none},
  };
  for (const Case& c : cases) {
    const auto row = ClientLife::next(c.from, c.event);
    ASSERT_TRUE(row.has_value()) << static_cast<int>(c.from) << " " << static_cast<int>(c.event);
    EXPECT_EQ(row->action, c.action) << static_cast<int>(c.from) << " " << static_cast<int>(c.event);
    EXPECT_EQ(row->to, c.to) << static_cast<int>(c.from) << " " << static_cast<int>(c.event);
  }
  // A second start beside a client, an answer nothing awaited, a hand-over of a live client: none.
  for (S from : {S::starting, S::attached, S::owed, S::silent, S::ending})
    EXPECT_FALSE(ClientLife::next(from, E::spawned)) << static_cast<int>(from);
  for (S from : {S::none, S::ending}) EXPECT_FALSE(ClientLife::next(from, E::answered));
  for (S from : {S::none, S::starting, S::attached, S::owed, S::silent})
    EXPECT_FALSE(ClientLife::next(from, E::handed_over)) << static_cast<int>(from);
}

TEST(ClientLife, TheRulesHoldInEveryRow) {
  for (S from : kStates) {
    for (E ev : kEvents) {
      int rows = 0;
      for (const auto& row : ClientLife::table()) rows += row.from == from && row.event == ev;
      EXPECT_LE(rows, 1) << static_cast<int>(from) << " " << static_cast<int>(ev);
    }
  }
  for (const auto& row : ClientLife::table()) {
    // Never killed unless it never attached; never left to end unless its server is silent to it.
    if (row.action == A::kill_now) {
      EXPECT_EQ(row.from, S::starting);
    }
    if (row.action == A::leave_to_end) {
      EXPECT_TRUE(ClientLife::waits(row.from));
    }
    if (ClientLife::waits(row.from) && row.event == E::dropped) {
      EXPECT_EQ(row.action, A::leave_to_end);
    }
    // The only way out of a reply owed is its answer or the client's end.
    if (ClientLife::waits(row.from) && !ClientLife::waits(row.to)) {
      EXPECT_TRUE(row.event == E::answered || row.to == S::ending) << static_cast<int>(row.event);
    }
    // A silent client holds the gate until it answers or ends.
    if (row.to == S::silent && row.from != S::silent) {
      EXPECT_EQ(row.action, A::hold_gate);
    }
    if (row.from == S::silent && row.to == S::attached) {
      EXPECT_EQ(row.action, A::free_gate);
    }
  }
  // Every client state can be ended both ways, and an ended client is forgotten.
  for (S from : {S::starting, S::attached, S::owed, S::silent}) {
    EXPECT_EQ(ClientLife::next(from, E::failed)->to, S::ending);
    EXPECT_EQ(ClientLife::next(from, E::dropped)->to, S::ending);
  }
  for (S s : kStates) {
    EXPECT_EQ(ClientLife::may_send(s), s == S::attached);
    EXPECT_EQ(ClientLife::waits(s), s == S::owed || s == S::silent);
  }
}

TEST(ClientLife, AFailedStartIsRetriedAfterABackOffThatDoublesUntilAClientAnswers) {
  Retry retry(1.0, 30.0);
  // A clock near zero, as on a freshly booted machine.
  double now = 0.5;
  EXPECT_TRUE(retry.allows(now));
  const std::vector<double> waits = {1, 2, 4, 8, 16, 30, 30};
  for (double wait : waits) {
    retry.failed(now);
    EXPECT_FALSE(retry.allows(now + wait - 0.01)) << wait;
    EXPECT_TRUE(retry.allows(now + wait)) << wait;
    now += wait;
  }
  retry.answered();
  retry.failed(now);
  EXPECT_TRUE(retry.allows(now + 1));
  EXPECT_FALSE(retry.allows(now + 0.5));
  retry.clear();
  EXPECT_TRUE(retry.allows(now));
}

}  // namespace
