// Many sessions at once (not timed): 200 agents on a private tmux server,
// listed, detected and selected like a handful.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/tui/app/app.hpp"
#include "support/dashboard_app.hpp"
#include "support/tmux_server.hpp"
#include "termui/app/pilot.hpp"

namespace quorvel::tui::app {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;

constexpr int SESSIONS = 200;
constexpr double WAIT = 300.0;  // a bound for a loaded machine, never reached when things work

std::string name_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "s%03d", i);
  return buf;
}

TEST(Stress, TwoHundredSessionsAreListedDetectedAndSelectable) {
  TmuxServer tmux;
  const fs::path screens = fs::path(QUORVEL_SOURCE_DIR) / "tests/fixtures/agents/screens/claude-code";
  // Every third agent asks for permission, the others wait at their prompt;
  // one tmux process makes twenty of them (tmux bounds a command's length).
  {
    sess::SessionStore store(tmux.dir() / "sessions.json");
    store.load();
    std::vector<std::string> args;
    for (int i = 0; i < SESSIONS; ++i) {
      const std::string screen = (screens / (i % 3 == 0 ? "permission.txt" : "idle.txt")).string();
      if (!args.empty()) args.emplace_back(";");
      for (const std::string& a : {std::string("new-session"), std::string("-d"), std::string("-x"), std::string("100"),
                                   std::string("-y"), std::string("40"), std::string("-s"), "quorvel-" + name_of(i),
                                   "echo marker-" + name_of(i) + "; cat '" + screen + "'; exec sleep 600"})
        args.push_back(a);
      if (i % 20 == 19 || i == SESSIONS - 1) tmux.check(std::exchange(args, {}));
      store.remember_launch({name_of(i), tmux.dir().string(), "claude-code"});
    }
  }
  ASSERT_EQ(static_cast<std::size_t>(SESSIONS), tmux.session_names().size());

  QuorvelApp app(quorvel::testing::dashboard_options(tmux, false));
  termui::Pilot pilot(app, {120, 40});
  auto round = [&] {
    app.roster().refresh_now();
    pilot.pause();
  };

  // The list: every session, in the saved order.
  round();
  ASSERT_EQ(static_cast<std::size_t>(SESSIONS), app.roster().sessions().size());
  std::vector<std::string> want;
  for (int i = 0; i < SESSIONS; ++i) want.push_back(name_of(i));
  EXPECT_EQ(want, app.session_list().names());

  // Detection: every agent's status settles.
  auto settled = [&] {
    for (int i = 0; i < SESSIONS; ++i) {
      const SessionStatus s = i % 3 == 0 ? SessionStatus::WAITING : SessionStatus::IDLE;
      if (app.roster().status_of(name_of(i)) != s) return false;
    }
    return true;
  };
  EXPECT_TRUE(wait_until(
      [&] {
        round();
        return settled();
      },
      WAIT));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(core::session::to_string(i % 3 == 0 ? SessionStatus::WAITING : SessionStatus::IDLE),
              core::session::to_string(app.roster().status_of(name_of(i))))
        << name_of(i);

  // Selection: keys walk the whole list; the preview shows the one selected.
  pilot.press("j");
  EXPECT_EQ(app.feed().selected(), std::optional<std::string>(name_of(0)));
  for (int i = 1; i < SESSIONS; ++i) pilot.press("j");
  EXPECT_EQ(app.feed().selected(), std::optional<std::string>(name_of(SESSIONS - 1)));
  pilot.press("k");
  const std::string chosen = name_of(SESSIONS - 2);
  EXPECT_EQ(app.feed().selected(), std::optional<std::string>(chosen));
  EXPECT_TRUE(wait_until(
      [&] {
        app.feed().request(chosen);
        pilot.pause();
        return app.preview().has_session() &&
               app.preview().last_content().find("marker-" + chosen) != std::string::npos;
      },
      WAIT));
}

}  // namespace
}  // namespace quorvel::tui::app
