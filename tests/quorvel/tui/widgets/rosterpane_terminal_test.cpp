// A row drag on a real terminal: this test program re-runs itself as a small
// app holding the session list inside a tmux pane of a private server, sends
// SGR mouse reports (press, moves, release) into the pane and waits for the
// order the list proposes.
#include <gtest/gtest.h>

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
      list().apply_order(m.order);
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

}  // namespace
}  // namespace quorvel::tui::widgets::rosterpane
