// A row drag on a real terminal: this test program re-runs itself as a small
// app holding the session list inside a tmux pane of a private server, sends
// SGR mouse reports (press, moves, release) into the pane and waits for the
// order the list proposes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorvel/tui/widgets/rosterpane_fixture.hpp"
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

const int app_hook = [] {
  if (const char* out = std::getenv("ROSTERPANE_DEMO_OUT")) {
    int code = 0;
    try {
      ReorderApp app(out);
      app.run();
    } catch (const std::exception& e) {
      std::ofstream(out, std::ios::app) << "error " << e.what() << "\n";
      code = 1;
    }
    std::_Exit(code);
  }
  return 0;
}();

// ---- the test side -------------------------------------------------------------

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The bytes of an SGR mouse report as send-keys -H arguments (x, y 1-based).
std::vector<std::string> sgr(int code, int x, int y, bool release = false) {
  const std::string text = "\x1b[<" + std::to_string(code) + ";" + std::to_string(x) + ";" + std::to_string(y) +
                           (release ? "m" : "M");
  std::vector<std::string> out;
  for (unsigned char c : text) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    out.emplace_back(hex);
  }
  return out;
}

TEST(RosterpaneTerminal, ARowDraggedWithTheMouseProposesTheNewOrder) {
  quorvel::testing::TmuxServer tmux;
  const fs::path out = tmux.dir() / "list.out";
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string cmd = "env ROSTERPANE_DEMO_OUT='" + out.string() + "' '" + exe + "'; echo APP-ENDED; sleep 60";
  tmux.check({"new-session", "-d", "-s", "list", "-x", "40", "-y", "12", "sh", "-c", cmd});
  auto screen = [&] { return tmux.run({"capture-pane", "-p", "-t", "list"}).stdout_text; };
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return screen().find("web") != std::string::npos; }))
      << screen() << read_file(out);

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
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return screen().find("APP-ENDED") != std::string::npos; }))
      << screen();
}

}  // namespace
}  // namespace quorvel::tui::widgets::rosterpane
