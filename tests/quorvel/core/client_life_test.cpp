// The control client's life as a table: when a command may be sent, when a
// reply is owed, and how it ends (a client that owes a reply is never killed
// by us; it is left to end).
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

const std::vector<S> kStates = {S::none, S::starting, S::attached, S::owed, S::ending};
const std::vector<E> kEvents = {E::spawned, E::answered, E::timed_out, E::failed, E::dropped, E::handed_over};

// The rows that carry a decision (the rest follow from the rules below).
TEST(ClientLife, TheDecisionsAreTheTables) {
  struct Case {
    const char* why;
    S from;
    E event;
    A action;
    S to;
  };
  const std::vector<Case> cases = {
      {"an owed reply is waited for, never hurried", S::owed, E::timed_out, A::none, S::owed},
      {"a client dropped while owed is left to end, never killed", S::owed, E::dropped, A::leave_to_end, S::ending},
      {"one that failed while owed has answered in its way", S::owed, E::failed, A::end_now, S::ending},
      {"a start that never attached is killed", S::starting, E::failed, A::kill_now, S::ending},
      {"an attach not in time is owed, the client kept", S::starting, E::timed_out, A::none, S::owed},
      {"the owed reply resets the back-off", S::owed, E::answered, A::answered, S::attached},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto row = ClientLife::next(c.from, c.event);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->action, c.action);
    EXPECT_EQ(row->to, c.to);
  }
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
    // Never killed unless it never attached; never left to end unless it owes a reply.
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
    // No second client beside one: a spawn only from none.
    if (row.event == E::spawned) {
      EXPECT_EQ(row.from, S::none);
    }
    // Only an ender's hand-over forgets a client.
    if (row.from != S::none && row.to == S::none) {
      EXPECT_EQ(row.event, E::handed_over);
    }
  }
  // Every client state can be ended both ways.
  for (S from : {S::starting, S::attached, S::owed}) {
    EXPECT_EQ(ClientLife::next(from, E::failed)->to, S::ending);
    EXPECT_EQ(ClientLife::next(from, E::dropped)->to, S::ending);
  }
  for (S s : kStates) {
    EXPECT_EQ(ClientLife::may_send(s), s == S::attached);
    EXPECT_EQ(ClientLife::waits(s), s == S::owed);
  }
}

// An event the table has no row for is a fault of ours, never passed over
// in silence: a debug build stops, a release build records it.
TEST(ClientLife, AnEventWithNoRowIsLoud) {
  EXPECT_TRUE(ClientLife::step(S::owed, E::answered).has_value());
#ifndef NDEBUG
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)ClientLife::step(S::none, E::answered), "has no row");
#else
  EXPECT_FALSE(ClientLife::step(S::none, E::answered).has_value());
#endif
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
