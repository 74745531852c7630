// The whole app on a real terminal: this test program re-runs itself as a
// small app inside a tmux pane, types and clicks into it with send-keys and
// reads the screen with capture-pane; after the app ends (normally or by
// SIGTERM) tmux must report the terminal modes switched back off.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "termui/app/app.hpp"
#include "support/pane_app.hpp"
#include "support/tmux_server.hpp"

namespace termui {
namespace {

namespace fs = std::filesystem;

// ---- the app that runs in the pane ------------------------------------------

class DemoView : public Widget {
 public:
  DemoView() : Widget(WidgetOptions{.id = "demo"}) {}
  Text render() override {
    Text t("termui demo\nkeys: " + keys + "\nclick: " + click + "\n");
    t.append("hot", Style::parse("#ff0000 on #0000ff"));
    return t;
  }
  std::string keys;
  std::string click = "none";
};

class DemoApp : public App {
 public:
  explicit DemoApp(std::string out) : out_(std::move(out)) {
    add_binding({"q", "quit"});
    handle<events::Key>([this](events::Key& k) {
      if (k.key == "ctrl+z") {  // the suspend key, as a shell user expects
        ::kill(::getpid(), SIGTSTP);
        return;
      }
      auto& v = screen().query_one<DemoView>("#demo");
      v.keys += k.key;
      v.refresh();
    });
    handle<events::Click>([this](events::Click& c) {
      auto& v = screen().query_one<DemoView>("#demo");
      v.click = std::to_string(c.screen_x) + "," + std::to_string(c.screen_y) + " chain " + std::to_string(c.chain);
      v.refresh();
    });
  }
  std::vector<std::unique_ptr<Widget>> compose() override {
    std::vector<std::unique_ptr<Widget>> out;
    out.push_back(std::make_unique<DemoView>());
    return out;
  }
  void on_mount() override { write("pid " + std::to_string(getpid()) + "\n"); }
  void on_unmount() override { write("unmounted\n"); }
  void write(const std::string& s) {
    std::ofstream(out_, std::ios::app) << s;
  }

 private:
  std::string out_;
};

// Runs before main when the program is started as the demo app.
const int demo_hook = quorvel::testing::run_as_pane_app("TERMUI_DEMO_OUT", [](const std::string& out) {
  DemoApp app(out);
  app.run();
  app.write("exit ok\n");
});

// ---- the test side -------------------------------------------------------------

using quorvel::testing::read_file;

class RealTerminal : public ::testing::Test {
 protected:
  quorvel::testing::TmuxServer tmux;
  quorvel::testing::PaneApp pane{tmux, "TERMUI_DEMO_OUT", "demo", 60, 12};
  const fs::path& out_ = pane.out();

  // env: more of the env command's arguments (variables to set or unset).
  void start_app(const std::string& env = "") {
    pane.start(env);
    ASSERT_TRUE(pane.screen_has("termui demo")) << screen() << read_file(out_);
  }
  std::string screen() const { return pane.screen(); }
  bool screen_has(const std::string& s) const { return pane.screen_has(s); }
  std::string flags() const {
    return tmux.check({"display-message", "-p", "-t", "demo",
                       "#{alternate_on} #{mouse_any_flag} #{mouse_sgr_flag} #{mouse_all_flag} #{cursor_flag}"});
  }
};

TEST_F(RealTerminal, DrawsTakesKeysAndClicksAndRestoresTheTerminalOnExit) {
  start_app();
  EXPECT_EQ(flags(), "1 1 1 1 0\n");  // alternate screen, mouse reporting on, cursor hidden
  tmux.check({"send-keys", "-t", "demo", "-l", "xy"});
  EXPECT_TRUE(screen_has("keys: xy")) << screen();
  // An SGR press and release at column 6, row 4 (1-based).
  tmux.check({"send-keys", "-t", "demo", "-H", "1b", "5b", "3c", "30", "3b", "36", "3b", "34", "4d", "1b", "5b", "3c",
              "30", "3b", "36", "3b", "34", "6d"});
  EXPECT_TRUE(screen_has("click: 5,3 chain 1")) << screen();
  tmux.check({"send-keys", "-t", "demo", "-l", "q"});
  ASSERT_TRUE(screen_has("APP-ENDED")) << screen();
  EXPECT_EQ(flags(), "0 0 0 0 1\n");
  EXPECT_NE(read_file(out_).find("unmounted\nexit ok\n"), std::string::npos) << read_file(out_);
}

TEST_F(RealTerminal, ColoursFollowTheTerminalTheEnvironmentNames) {
  struct Case {
    const char* env;
    const char* want;  // the SGR tmux reports for the styled cells
  };
  const Case cases[] = {
      {"-u NO_COLOR -u COLORTERM TERM=xterm", "\x1b[91m\x1b[44mhot"},
      {"-u NO_COLOR -u COLORTERM TERM=xterm-256color", "\x1b[38;5;196m\x1b[48;5;21mhot"},
      {"-u NO_COLOR COLORTERM=truecolor TERM=xterm-256color", "\x1b[38;2;255;0;0m\x1b[48;2;0;0;255mhot"},
      {"NO_COLOR=1 COLORTERM=truecolor TERM=xterm-256color", "\nhot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    start_app(c.env);
    ASSERT_TRUE(screen_has("hot")) << screen();
    const std::string seen = tmux.check({"capture-pane", "-p", "-e", "-t", "demo"});
    EXPECT_NE(seen.find(c.want), std::string::npos) << seen;
    tmux.check({"send-keys", "-t", "demo", "-l", "q"});
    ASSERT_TRUE(screen_has("APP-ENDED")) << screen();
    tmux.check({"kill-session", "-t", "demo"});
  }
}

TEST_F(RealTerminal, SuspendGivesTheTerminalBackAndResumeTakesItAgain) {
  // An interactive shell with job control, the app started from it.
  const std::string exe = quorvel::testing::self_exe();
  tmux.check({"new-session", "-d", "-s", "demo", "-x", "60", "-y", "12", "env", "PS1=$ ", "bash", "--norc",
              "--noprofile", "-i"});
  ASSERT_TRUE(screen_has("$")) << screen();
  tmux.check({"send-keys", "-t", "demo", "-l", "TERMUI_DEMO_OUT='" + out_.string() + "' '" + exe + "'"});
  tmux.check({"send-keys", "-t", "demo", "Enter"});
  ASSERT_TRUE(screen_has("termui demo")) << screen();
  EXPECT_EQ(flags(), "1 1 1 1 0\n");

  tmux.check({"send-keys", "-t", "demo", "C-z"});
  ASSERT_TRUE(screen_has("Stopped")) << screen();
  EXPECT_EQ(flags(), "0 0 0 0 1\n");  // main screen, mouse off, cursor shown
  tmux.check({"send-keys", "-t", "demo", "-l", "echo shell-$((40+2))"});
  tmux.check({"send-keys", "-t", "demo", "Enter"});
  EXPECT_TRUE(screen_has("shell-42")) << screen();  // the shell reads a line again

  tmux.check({"send-keys", "-t", "demo", "-l", "fg"});
  tmux.check({"send-keys", "-t", "demo", "Enter"});
  // The fresh alternate screen shows the app only once it is drawn again.
  ASSERT_TRUE(screen_has("termui demo")) << screen();
  EXPECT_TRUE(screen_has("click: none")) << screen();
  EXPECT_EQ(flags(), "1 1 1 1 0\n");
  tmux.check({"send-keys", "-t", "demo", "-l", "ab"});  // raw again: no Enter needed
  EXPECT_TRUE(screen_has("keys: ab")) << screen();

  tmux.check({"send-keys", "-t", "demo", "-l", "q"});
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return read_file(out_).find("exit ok") != std::string::npos; }))
      << read_file(out_);
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return flags() == "0 0 0 0 1\n"; })) << flags();
}

// Started by a program that waits for it in the same process group (as
// `make run` does): Ctrl-Z stops the whole job, so the shell takes the
// terminal back; fg continues both.
TEST_F(RealTerminal, SuspendUnderAParentInItsProcessGroupStopsTheWholeJob) {
  const std::string exe = quorvel::testing::self_exe();
  tmux.check({"new-session", "-d", "-s", "demo", "-x", "60", "-y", "12", "env", "PS1=$ ", "bash", "--norc",
              "--noprofile", "-i"});
  ASSERT_TRUE(screen_has("$")) << screen();
  tmux.check({"send-keys", "-t", "demo", "-l",
              "sh -c \"TERMUI_DEMO_OUT='" + out_.string() + "' '" + exe + "'; echo parent-\\done\""});
  tmux.check({"send-keys", "-t", "demo", "Enter"});
  ASSERT_TRUE(screen_has("termui demo")) << screen();

  tmux.check({"send-keys", "-t", "demo", "C-z"});
  ASSERT_TRUE(screen_has("Stopped")) << screen();
  tmux.check({"send-keys", "-t", "demo", "-l", "echo shell-$((40+2))"});
  tmux.check({"send-keys", "-t", "demo", "Enter"});
  EXPECT_TRUE(screen_has("shell-42")) << screen();

  tmux.check({"send-keys", "-t", "demo", "-l", "fg"});
  tmux.check({"send-keys", "-t", "demo", "Enter"});
  ASSERT_TRUE(screen_has("termui demo")) << screen();
  tmux.check({"send-keys", "-t", "demo", "-l", "q"});
  EXPECT_TRUE(screen_has("parent-done")) << screen();
}

TEST_F(RealTerminal, SigtermRestoresTheTerminal) {
  start_app();
  std::string out;
  ASSERT_TRUE(quorvel::testing::wait_until([&] {
    out = read_file(out_);
    return out.find("pid ") != std::string::npos;
  }));
  const pid_t pid = static_cast<pid_t>(std::stol(out.substr(out.find("pid ") + 4)));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(screen_has("APP-ENDED")) << screen();
  EXPECT_EQ(flags(), "0 0 0 0 1\n");
}

}  // namespace
}  // namespace termui
