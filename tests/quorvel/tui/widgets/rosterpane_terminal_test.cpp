// A row drag on a real terminal: this test program re-runs itself as a small
// app holding the session list inside a tmux pane of a private server, sends
// SGR mouse reports (press, moves, release) into the pane and waits for the
// order the list proposes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorvel/tui/widgets/rosterpane_fixture.hpp"
#include "support/pane_app.hpp"
#include "support/tmux_server.hpp"

namespace quorvel::tui::widgets::rosterpane {
namespace {

namespace fs = std::filesystem;

// ---- the app that runs in the pane ------------------------------------------

class ReorderApp : public testing::ListApp {
 public:
  explicit ReorderApp(std::string out) : out_(std::move(out)) {
    add_binding({"q", "quit"});
    handle<SessionList::ReorderRequested>([this](SessionList::ReorderRequested& m) {
      std::string line = "order";
      for (const auto& n : m.order) line += " " + n;
      write(line + "\n");
      // Taken as given, as the dashboard does once the order is saved.
      std::vector<SessionInfo> rows;
      for (const auto& n : m.order) rows.push_back({n, SessionStatus::IDLE});
      list().update_sessions(rows);
    });
  }
  void on_mount() override {
    list().update_sessions(testing::sessions({"api", "db", "web"}));
    write("ready\n");
  }
  void write(const std::string& s) { std::ofstream(out_, std::ios::app) << s; }

 private:
  std::string out_;
};

const int app_hook = quorvel::testing::run_as_pane_app("ROSTERPANE_DEMO_OUT", [](const std::string& out) {
  ReorderApp app(out);
  app.run();
});

// 40 one-row sessions, s07 and s30 waiting, one with a long name; j and k
// move the selection, and the terminal's colours (NO_COLOR) are the list's.
class CrowdedApp : public testing::ListApp {
 public:
  explicit CrowdedApp(std::string out) : testing::ListApp(1), out_(std::move(out)) {
    set_css(testing::list_css(1) + ".session-name { width: 1fr; padding: 0 1; } "
                                   ".session-status { width: auto; padding: 0 1; }");
    add_binding({"q", "quit"});
    add_binding({"j", "next"});
    add_binding({"k", "prev"});
    register_action("next", [this] { list().select_next(); });
    register_action("prev", [this] { list().select_prev(); });
  }
  void on_mount() override {
    list().set_colourless(std::getenv("NO_COLOR") != nullptr);
    std::vector<SessionInfo> all;
    for (int i = 0; i < 40; ++i) {
      std::string name = (i < 10 ? "s0" : "s") + std::to_string(i);
      if (i == 1) name += "-a-name-far-too-long-for-the-list";
      all.push_back({name, i == 7 || i == 30 ? SessionStatus::WAITING : SessionStatus::IDLE});
    }
    list().update_sessions(all);
    std::ofstream(out_, std::ios::app) << "ready\n";
  }

 private:
  std::string out_;
};

const int crowded_hook = quorvel::testing::run_as_pane_app("ROSTERPANE_CROWDED_OUT", [](const std::string& out) {
  CrowdedApp app(out);
  app.run();
});

// ---- the test side -------------------------------------------------------------

using quorvel::testing::read_file;

// The bytes of an SGR mouse report as send-keys -H arguments (x, y 1-based).
std::vector<std::string> sgr(int code, int x, int y, bool release = false) {
  return quorvel::testing::hex_bytes(quorvel::testing::sgr_mouse(code, x, y, release));
}

TEST(RosterpaneTerminal, ARowDraggedWithTheMouseProposesTheNewOrder) {
  quorvel::testing::TmuxServer tmux;
  quorvel::testing::PaneApp pane(tmux, "ROSTERPANE_DEMO_OUT", "list", 40, 12);
  const fs::path& out = pane.out();
  pane.start();
  auto screen = [&] { return pane.screen(); };
  ASSERT_TRUE(pane.screen_has("web")) << screen() << read_file(out);

  // Home on rows 1-2, api 3-4, db 5-6, web 7-8 (1-based): press api, move
  // with the left button held down to the lower row of web, release there.
  auto send = [&](std::vector<std::string> bytes) {
    std::vector<std::string> argv = {"send-keys", "-t", "list", "-H"};
    argv.insert(argv.end(), bytes.begin(), bytes.end());
    tmux.check(argv);
  };
  send(sgr(0, 3, 3));
  send(sgr(32, 3, 5));
  send(sgr(32, 3, 8));
  send(sgr(0, 3, 8, true));
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return read_file(out).find("order") != std::string::npos; }))
      << screen() << read_file(out);
  EXPECT_EQ(read_file(out), "ready\norder db web api\n");
  // The host applied it: api is now the last row on screen.
  EXPECT_TRUE(quorvel::testing::wait_until([&] {
    const std::string s = screen();
    return s.find("db") < s.find("web") && s.find("web") < s.find("api");
  })) << screen();
  tmux.check({"send-keys", "-t", "list", "-l", "q"});
  EXPECT_TRUE(pane.screen_has("APP-ENDED")) << screen();
}

TEST(RosterpaneTerminal, MoreSessionsThanRowsScrollAndLongNamesAreCut) {
  quorvel::testing::TmuxServer tmux;
  quorvel::testing::PaneApp pane(tmux, "ROSTERPANE_CROWDED_OUT", "crowd", 32, 12);
  pane.start("NO_COLOR=1");
  auto screen = [&] { return pane.screen(); };
  ASSERT_TRUE(pane.screen_has("s06")) << screen() << read_file(pane.out());
  // Cut with an ellipsis; the waiting s30 out of view is counted below.
  EXPECT_TRUE(pane.screen_has("s01-a-name-far-too-l\u2026")) << screen();
  EXPECT_TRUE(pane.screen_has("\u219330 (1 waiting)")) << screen();
  // The keyboard keeps the selection in view, drawn in reverse video.
  for (int i = 0; i < 20; ++i) tmux.check({"send-keys", "-t", "crowd", "-l", "j"});
  ASSERT_TRUE(pane.screen_has("s19")) << screen();
  EXPECT_TRUE(quorvel::testing::wait_until([&] {
    const std::string seen = tmux.check({"capture-pane", "-p", "-e", "-t", "crowd"});
    const std::size_t at = seen.find("s19");
    return at != std::string::npos && seen.rfind("\x1b[7m", at) != std::string::npos &&
           seen.rfind("\x1b[7m", at) > seen.rfind('\n', at);
  })) << tmux.check({"capture-pane", "-p", "-e", "-t", "crowd"});
  // The wheel scrolls the rows back up; the selection stays.
  std::vector<std::string> wheel = {"send-keys", "-t", "crowd", "-H"};
  for (int i = 0; i < 10; ++i) {
    const auto up = quorvel::testing::hex_bytes(quorvel::testing::sgr_mouse(64, 3, 5));
    wheel.insert(wheel.end(), up.begin(), up.end());
  }
  tmux.check(wheel);
  // Scrolled to the top: Home in view, nothing hidden above, the rows below counted.
  EXPECT_TRUE(pane.screen_has("Home")) << screen();
  EXPECT_TRUE(pane.screen_has("\u2193")) << screen();
  EXPECT_EQ(screen().find("\u2191"), std::string::npos) << screen();
  EXPECT_FALSE(screen().find("s19") != std::string::npos && screen().find("Home") != std::string::npos &&
               screen().find("s19") < screen().find("Home"));
  tmux.check({"send-keys", "-t", "crowd", "-l", "q"});
  EXPECT_TRUE(pane.screen_has("APP-ENDED")) << screen();
}

}  // namespace
}  // namespace quorvel::tui::widgets::rosterpane
