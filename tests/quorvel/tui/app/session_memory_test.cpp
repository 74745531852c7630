// The dashboard's own state follows the sessions that exist, not every
// session it ever saw: a few hundred sessions come and go in waves on a
// private tmux server (made and killed outside, made and stopped by the
// dashboard, renamed both ways, selected with output, typed into), and after
// each wave every table the dashboard keeps per session holds only sessions
// still listed. Not timed: sizes of the tables, never memory or speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/tui/app/app.hpp"
#include "support/dashboard_app.hpp"
#include "support/tmux_server.hpp"
#include "termui/app/pilot.hpp"

namespace quorvel::tui::app {
namespace {

using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;

constexpr int WAVES = 5;
constexpr int PER_WAVE = 60;     // made outside in each wave
constexpr int SHOWN = 8;         // of them selected until their output shows
constexpr int RENAMED = 10;      // of them renamed outside
constexpr int SURVIVORS = 2;     // of them left running into the next waves
constexpr double WAIT = 120.0;   // a bound for a loaded machine, never reached when things work

std::string name_of(int wave, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "w%d-s%02d", wave, i);
  return buf;
}

class SessionMemoryTest : public ::testing::Test {
 protected:
  SessionMemoryTest() { setenv("SHELL", "/bin/sh", 1); }

  std::vector<std::string> listed(QuorvelApp& app) const {
    std::vector<std::string> out;
    for (const auto& s : app.roster().sessions()) out.push_back(s.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  bool listed_as(QuorvelApp& app, termui::Pilot& pilot, std::vector<std::string> want) const {
    std::sort(want.begin(), want.end());
    return wait_until(
        [&] {
          pilot.pause(0.02);
          return !app.actions().pending() && listed(app) == want;
        },
        WAIT);
  }

  // Makes the sessions outside the dashboard, twenty to a tmux command.
  void make_outside(const std::vector<std::string>& names) const {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!args.empty()) args.emplace_back(";");
      for (const std::string& a : {std::string("new-session"), std::string("-d"), std::string("-x"), std::string("80"),
                                   std::string("-y"), std::string("24"), std::string("-s"), "quorvel-" + names[i],
                                   std::string("cat")})
        args.push_back(a);
      if (i % 20 == 19 || i + 1 == names.size()) tmux.check(std::exchange(args, {}));
    }
  }

  void kill_outside(const std::vector<std::string>& names) const {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!args.empty()) args.emplace_back(";");
      for (const std::string& a : {std::string("kill-session"), std::string("-t"), "=quorvel-" + names[i]})
        args.push_back(a);
      if (i % 20 == 19 || i + 1 == names.size()) tmux.check(std::exchange(args, {}));
    }
  }

  TmuxServer tmux;
};

// Every table the dashboard keeps per session, each with the sessions it holds.
std::vector<std::pair<std::string, std::vector<std::string>>> tables(QuorvelApp& app) {
  std::vector<std::string> pool;
  for (const auto& [name, conn] : app.interactive_mode().pool().conns()) pool.push_back(name);
  std::vector<std::string> rows = app.session_list().names();
  return {
      {"roster: panes and rows", app.roster().held()},
      {"preview feed: captures and trailing captures", app.feed().held()},
      {"monitor: entries", app.supervisor().monitor().names()},
      {"Interactive Mode: connections", pool},
      {"session list: rows", rows},
      {"store: records", app.store().recorded_names()},
  };
}

TEST_F(SessionMemoryTest, PerSessionStateHoldsOnlySessionsThatExist) {
  QuorvelApp app(quorvel::testing::dashboard_options(tmux, true));
  termui::Pilot pilot(app, {120, 40});
  std::vector<std::string> survivors;
  int ever = 0;

  for (int wave = 0; wave < WAVES; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave));
    std::vector<std::string> outside;
    for (int i = 0; i < PER_WAVE; ++i) outside.push_back(name_of(wave, i));
    make_outside(outside);
    // Two made by the dashboard (with records), one at a time.
    std::vector<std::string> made = {name_of(wave, 90), name_of(wave, 91)};
    for (const std::string& name : made) {
      ASSERT_TRUE(app.commands().create({name, tmux.dir().string(), "shell"}));
      ASSERT_TRUE(wait_until([&] {
        pilot.pause(0.02);
        return !app.actions().pending();
      }, WAIT));
    }
    ever += PER_WAVE + 2;
    std::vector<std::string> all = survivors;
    all.insert(all.end(), outside.begin(), outside.end());
    all.insert(all.end(), made.begin(), made.end());
    ASSERT_TRUE(listed_as(app, pilot, all));
    // Their records list them at once; a session made is selected once tmux
    // lists it, which would move the selection below.
    ASSERT_TRUE(wait_until([&] {
      pilot.pause(0.02);
      return app.roster().live(made[0]) && app.roster().live(made[1]);
    }, WAIT));

    // Selected, each until what it printed shows (output watch, captures).
    for (int i = 0; i < SHOWN; ++i) {
      const std::string name = outside[static_cast<std::size_t>(i)];
      app.select_session(name);
      const std::string text = "shown-" + name;
      tmux.check({"send-keys", "-t", "=quorvel-" + name + ":", "-l", text});
      ASSERT_TRUE(wait_until([&] {
        pilot.pause(0.02);
        return app.preview().last_content().find(text) != std::string::npos;
      }, WAIT)) << name;
    }
    // The rest walked through with the keys, as a user scrolls the list.
    for (int i = 0; i < PER_WAVE; ++i) {
      pilot.press("j");
      pilot.pause(0.005);
    }
    // One typed into; its connection stays after leaving, until it ends.
    app.select_session(outside[SHOWN]);
    pilot.pause();
    ASSERT_TRUE(quorvel::testing::enter_interactive_now(app, pilot));
    app._on_exit_interactive();
    pilot.pause();

    // Renames: outside, and one by the dashboard.
    std::vector<std::string> renamed;
    for (int i = SHOWN; i < SHOWN + RENAMED; ++i) {
      const std::string from = outside[static_cast<std::size_t>(i)];
      const std::string to = from + "-r";
      tmux.check({"rename-session", "-t", "=quorvel-" + from, "quorvel-" + to});
      renamed.push_back(to);
      outside[static_cast<std::size_t>(i)] = to;
    }
    const std::string own_from = outside[SHOWN + RENAMED];
    const std::string own_to = own_from + "-d";
    app.select_session(own_from);
    ASSERT_TRUE(app.rename_session(own_from, own_to));
    outside[SHOWN + RENAMED] = own_to;
    all = survivors;
    all.insert(all.end(), outside.begin(), outside.end());
    all.insert(all.end(), made.begin(), made.end());
    ASSERT_TRUE(listed_as(app, pilot, all));
    ever += RENAMED + 1;  // a new name is a session name seen too

    // The wave goes: killed outside (the last few stay), the dashboard's stopped.
    for (const std::string& name : made) {
      ASSERT_TRUE(app.commands().stop(name));
      ASSERT_TRUE(wait_until([&] {
        pilot.pause(0.02);
        return !app.actions().pending();
      }, WAIT));
    }
    std::vector<std::string> ending(outside.begin(), outside.end() - SURVIVORS);
    kill_outside(ending);
    survivors.insert(survivors.end(), outside.end() - SURVIVORS, outside.end());
    ASSERT_TRUE(listed_as(app, pilot, survivors));
    // What is under way for a session gone (a capture running over its
    // end, a report on its way) may hold it until it ends, and only until then.
    const std::set<std::string> live(survivors.begin(), survivors.end());
    const auto only_live = [&] {
      for (const auto& [what, held] : tables(app))
        for (const std::string& name : held)
          if (!live.contains(name)) return false;
      return true;
    };
    wait_until([&] {
      pilot.pause(0.02);
      return only_live();
    }, WAIT);
    for (const auto& [what, held] : tables(app)) {
      SCOPED_TRACE(what);
      EXPECT_LE(held.size(), live.size());
      for (const std::string& name : held) EXPECT_TRUE(live.contains(name)) << name << " is gone";
    }
  }
  EXPECT_GT(ever, 300);
}

}  // namespace
}  // namespace quorvel::tui::app
