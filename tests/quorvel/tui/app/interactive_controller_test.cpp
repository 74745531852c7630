// Interactive Mode's pair without tmux: what is published when entering is
// refused, and that the pair is cleared before a connection goes. Entering
// for real (an attach client) is the dashboard tests' part.
#include "quorvel/tui/app/interactive_controller.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "support/temp_home.hpp"

namespace quorvel::tui::app {
namespace {

struct Host : keyfunnel::BypassHost {
  bool call_from_thread(std::function<void()> fn) override {
    fn();
    return true;
  }
};

// A descriptor for a pair published by hand (nothing reads it).
base::SharedFd some_fd() {
  int fds[2];
  EXPECT_EQ(0, ::pipe(fds));
  ::close(fds[0]);
  return base::make_shared_fd(fds[1]);
}

// A session of the last listing.
core::session::PaneInfo listed(const std::string& name) {
  core::session::PaneInfo p;
  p.name = name;
  p.managed_name = "quorvel-" + name;
  p.session_id = "$1";
  p.pane_id = "%1";
  return p;
}

class InteractiveControllerTest : public ::testing::Test {
 protected:
  InteractiveControllerTest()
      : ctl(host, roster, store,
            InteractiveController::Hooks{
                      .output = [](const std::string&) { return core::masterline::OutputCallback(); },
                      .dropped =
                          [this](const std::string& name) {
                            dropped.push_back(name);
                            pair_at_drop.push_back(host._raw_bypass.load() != nullptr);
                          },
                  }) {
    store.load();
    roster.follow(lifecycle);
    roster.apply({listed("one")});
  }

  Host host;
  testsupport::TempHome home;
  core::session::SessionStore store{core::session::SessionStore::default_path()};
  SessionLifecycle lifecycle;
  SessionRoster roster{store, lifecycle,
                       SessionRoster::Hooks{.list = [] { return std::optional<SessionRoster::Panes>(); },
                                            .background = [](SessionRoster::Task t) { t(); },
                                            .deliver = [](SessionRoster::Task t) { t(); },
                                            .listed = [](const std::optional<SessionRoster::Panes>&) {},
                                            .show = [](const std::vector<core::session::SessionInfo>&) {}}};
  std::vector<std::string> dropped;
  std::vector<bool> pair_at_drop;
  InteractiveController ctl;
};

TEST_F(InteractiveControllerTest, EnteringASessionTmuxGivesNoPaneForPublishesNothing) {
  const auto entry = ctl.enter("gone");
  ASSERT_EQ(entry.outcome, InteractiveController::Entry::Outcome::refused);
  EXPECT_NE(entry.reason.find("tmux gives no pane"), std::string::npos) << entry.reason;
  EXPECT_FALSE(host._raw_bypass.load());
  EXPECT_EQ(host._mode.load(), Mode::NORMAL);
  EXPECT_FALSE(ctl.session());
  EXPECT_TRUE(ctl.pool().conns().empty());
  EXPECT_FALSE(ctl.leave());  // nothing was on
}

TEST_F(InteractiveControllerTest, LeavingAndDroppingClearThePairFirst) {
  // The state entering leaves, set by hand: no attach client needed.
  const auto on = [&] {
    host.publish_bypass(some_fd(), "%1");
    host._mode = Mode::INTERACTIVE;
  };
  on();
  EXPECT_TRUE(ctl.leave());
  EXPECT_FALSE(host._raw_bypass.load());
  EXPECT_EQ(host._mode.load(), Mode::NORMAL);

  // A connection that is not the one typed into goes without touching the pair.
  on();
  ctl.drop("other");
  EXPECT_TRUE(host._raw_bypass.load());
  ctl.close_all();
  EXPECT_FALSE(host._raw_bypass.load());
  EXPECT_EQ(dropped, std::vector<std::string>{"other"});
  EXPECT_EQ(pair_at_drop, std::vector<bool>{true});
  EXPECT_FALSE(ctl.live("other"));
}

// The transitions that attach nothing, from each state: what the input
// thread then reads is the state itself, with no pair, in one value.
TEST_F(InteractiveControllerTest, EachTransitionPublishesItsStateAsOneRoute) {
  using S = keyfunnel::Interactive;
  struct Case {
    const char* name;
    S from;
    std::function<void(InteractiveController&)> step;
    S to;
  } cases[] = {
      {"leaving with nothing on", S::normal, [](auto& c) { c.leave(); }, S::normal},
      {"the notice shows", S::normal, [](auto& c) { EXPECT_TRUE(c.show_lost()); }, S::lost},
      {"the notice shows once", S::lost, [](auto& c) { EXPECT_FALSE(c.show_lost()); }, S::lost},
      {"leaving keeps the notice", S::lost, [](auto& c) { c.leave(); }, S::lost},
      {"the notice goes", S::lost, [](auto& c) { c.lost_closed(); }, S::normal},
      {"no notice to close", S::normal, [](auto& c) { c.lost_closed(); }, S::normal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctl.leave();
    ctl.lost_closed();
    if (c.from == S::lost) ctl.show_lost();
    ASSERT_EQ(ctl.state(), c.from);
    c.step(ctl);
    EXPECT_EQ(ctl.state(), c.to);
    const keyfunnel::Route route = host._raw_bypass.route();
    EXPECT_EQ(route.state, c.to);
    EXPECT_FALSE(route.pair);
    EXPECT_EQ(host._mode.load(), Mode::NORMAL);
    EXPECT_FALSE(ctl.session());
  }
}

}  // namespace
}  // namespace quorvel::tui::app
