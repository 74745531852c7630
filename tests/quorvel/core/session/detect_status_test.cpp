// The status tracker: two-observation confirmation, autopilot, and one
// "session.status" event per change of the shown status.
#include <gtest/gtest.h>

#include "quorvel/core/session/status.hpp"
#include "support/recorded_events.hpp"
#include "support/temp_home.hpp"

namespace {

namespace qs = quorvel::core::session;
using qs::SessionStatus;
using qs::StatusChange;
using qs::StatusTracker;
using R = qs::TransitionReason;

// Each test starts and ends with the recorder shut down, so the events it takes come only from its
// own calls; the two environment settings turn recording on and point it into the test's own
// temporary directory.
class StatusTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { quorvel::observability::shutdown_recorder(); }
  void TearDown() override { quorvel::observability::shutdown_recorder(); }
  testsupport::TempDir dir;
  testsupport::ScopedEnv debug{"QUORVEL_DEBUG", "1"};
  // This member must stay declared after dir: members are built in declaration order, and this one
  // reads dir's path.
  testsupport::ScopedEnv debug_dir{"QUORVEL_DEBUG_DIR", dir.path().string()};
};

TEST_F(StatusTrackerTest, AChangeIsTakenOnTheSecondObservation) {
  StatusTracker t("api");
  EXPECT_EQ(t.status(), SessionStatus::UNKNOWN);
  // A first observation of a new status is only held as pending, so the shown status stays UNKNOWN
  // until the same status is observed a second time.
  EXPECT_EQ(t.observe(SessionStatus::WORKING, R::TOOL_STARTED), std::nullopt);
  EXPECT_EQ(t.status(), SessionStatus::UNKNOWN);
  EXPECT_EQ(t.observe(SessionStatus::WORKING, R::TOOL_STARTED),
            (StatusChange{"api", SessionStatus::UNKNOWN, SessionStatus::WORKING, R::TOOL_STARTED}));
  EXPECT_EQ(t.status(), SessionStatus::WORKING);

  // A one-off (a half-drawn screen) between two equal observations changes nothing.
  EXPECT_EQ(t.observe(SessionStatus::IDLE, R::TOOL_IDLE), std::nullopt);
  // Observing the current status again clears the pending IDLE, so the IDLE that follows counts as
  // a first observation once more.
  EXPECT_EQ(t.observe(SessionStatus::WORKING, R::TOOL_STARTED), std::nullopt);
  EXPECT_EQ(t.observe(SessionStatus::IDLE, R::TOOL_IDLE), std::nullopt);
  EXPECT_EQ(t.status(), SessionStatus::WORKING);
  // Two different new ones in a row: the second starts over.
  EXPECT_EQ(t.observe(SessionStatus::WAITING, R::PERMISSION_DETECTED), std::nullopt);
  EXPECT_EQ(t.observe(SessionStatus::WAITING, R::PERMISSION_DETECTED),
            (StatusChange{"api", SessionStatus::WORKING, SessionStatus::WAITING, R::PERMISSION_DETECTED}));

  // update_status is immediate and drops what was pending.
  EXPECT_EQ(t.observe(SessionStatus::IDLE, R::TOOL_IDLE), std::nullopt);
  // The IDLE observed just before is dropped here, which is why the next IDLE returns nothing and
  // the status stays WORKING.
  EXPECT_EQ(t.update_status(SessionStatus::WORKING, R::PERMISSION_RESOLVED),
            (StatusChange{"api", SessionStatus::WAITING, SessionStatus::WORKING, R::PERMISSION_RESOLVED}));
  EXPECT_EQ(t.observe(SessionStatus::IDLE, R::TOOL_IDLE), std::nullopt);
  EXPECT_EQ(t.status(), SessionStatus::WORKING);
  // Setting the status it already has gives no change and records no event.
  EXPECT_EQ(t.update_status(SessionStatus::WORKING, R::USER_ACTION), std::nullopt);

  const auto evs = testsupport::take_recorded_events(qs::STATUS_EVENT);
  // Only the three calls that returned a change recorded an event; each call that returned nullopt
  // recorded none.
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0]["session"], "api");
  EXPECT_EQ(evs[0]["old"], "unknown");
  EXPECT_EQ(evs[0]["new"], "working");
  EXPECT_EQ(evs[0]["reason"], "tool_started");
  EXPECT_EQ(evs[1]["reason"], "permission_detected");
  EXPECT_EQ(evs[2]["old"], "waiting");
  EXPECT_EQ(evs[2]["new"], "working");
  EXPECT_EQ(evs[2]["reason"], "permission_resolved");
}

TEST_F(StatusTrackerTest, TheInitialStatusIsAPlaceholderUntilConfirmed) {
  StatusTracker t("x");
  EXPECT_FALSE(t.settled());
  // Two UNKNOWN observations confirm the placeholder and make the tracker settled, but the shown
  // status does not change, so no event is recorded.
  EXPECT_EQ(t.observe(SessionStatus::UNKNOWN, R::UNKNOWN), std::nullopt);
  EXPECT_FALSE(t.settled());
  EXPECT_EQ(t.observe(SessionStatus::UNKNOWN, R::UNKNOWN), std::nullopt);  // confirmed, nothing shown changes
  EXPECT_TRUE(t.settled());
  EXPECT_EQ(t.observe(SessionStatus::UNKNOWN, R::UNKNOWN), std::nullopt);
  EXPECT_TRUE(testsupport::take_recorded_events(qs::STATUS_EVENT).empty());
}

TEST_F(StatusTrackerTest, AutopilotShowsAutoUnlessTheUserIsNeeded) {
  for (auto detected : {SessionStatus::WORKING, SessionStatus::IDLE, SessionStatus::UNKNOWN, SessionStatus::SHELL})
    EXPECT_EQ(qs::shown_status(detected, true), SessionStatus::AUTO);
  for (auto detected : {SessionStatus::WAITING, SessionStatus::STOPPED})
    EXPECT_EQ(qs::shown_status(detected, true), detected);

  StatusTracker t("w", SessionStatus::WORKING);
  EXPECT_EQ(t.set_autopilot(true),
            (StatusChange{"w", SessionStatus::WORKING, SessionStatus::AUTO, R::AUTO_PILOT_TOGGLED}));
  // Autopilot is already on, so the shown status stays the same and there is no change.
  EXPECT_EQ(t.set_autopilot(true), std::nullopt);
  EXPECT_TRUE(t.autopilot());
  // Working to idle under autopilot shows AUTO throughout: no event.
  t.observe(SessionStatus::IDLE, R::TOOL_IDLE);
  EXPECT_EQ(t.observe(SessionStatus::IDLE, R::TOOL_IDLE), std::nullopt);
  // detected() keeps the confirmed raw status, while status() gives what is shown.
  EXPECT_EQ(t.detected(), SessionStatus::IDLE);
  EXPECT_EQ(t.status(), SessionStatus::AUTO);
  // A prompt shows; answering it goes back to AUTO.
  EXPECT_EQ(t.update_status(SessionStatus::WAITING, R::PERMISSION_DETECTED),
            (StatusChange{"w", SessionStatus::AUTO, SessionStatus::WAITING, R::PERMISSION_DETECTED}));
  // Autopilot is still on, so WORKING is shown as AUTO, and the change reports AUTO as its new
  // status.
  EXPECT_EQ(t.update_status(SessionStatus::WORKING, R::AUTO_APPROVE_SUCCEEDED),
            (StatusChange{"w", SessionStatus::WAITING, SessionStatus::AUTO, R::AUTO_APPROVE_SUCCEEDED}));
  // Turning autopilot off reveals the detected WORKING again.
  EXPECT_EQ(t.set_autopilot(false),
            (StatusChange{"w", SessionStatus::AUTO, SessionStatus::WORKING, R::AUTO_PILOT_TOGGLED}));
  // AUTO given to update_status turns autopilot on.
  EXPECT_EQ(t.update_status(SessionStatus::AUTO, R::USER_ACTION),
            (StatusChange{"w", SessionStatus::WORKING, SessionStatus::AUTO, R::USER_ACTION}));
  EXPECT_EQ(t.detected(), SessionStatus::WORKING);
  EXPECT_EQ(t.observe(SessionStatus::AUTO, R::UNKNOWN), std::nullopt);

  // After a rename, later changes and their events carry the new name.
  t.rename("w2");
  auto c = t.set_autopilot(false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session, "w2");
  const auto evs = testsupport::take_recorded_events(qs::STATUS_EVENT);
  // The six events, in order, are: the toggle on, WAITING, the auto-approve, the toggle off, the
  // user's AUTO, and the toggle off under w2.
  ASSERT_EQ(evs.size(), 6u);
  EXPECT_EQ(evs[0]["reason"], "auto_pilot_toggled");
  EXPECT_EQ(evs[0]["new"], "auto");
  EXPECT_EQ(evs[2]["reason"], "auto_approve_succeeded");
  EXPECT_EQ(evs[5]["session"], "w2");
}

}  // namespace
