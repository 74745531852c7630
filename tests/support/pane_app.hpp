#pragma once
// The test program run again as an app inside a tmux pane, the pane being
// its real terminal: the test types and clicks with send-keys and reads the
// screen with capture-pane.
//
//   const int hook = quorvel::testing::run_as_pane_app("MY_DEMO_OUT", [](const std::string& out) {
//     MyApp app(out);   // writes what the test should see to the file `out`
//     app.run();
//   });
//   TEST(MyTerminal, X) {
//     quorvel::testing::TmuxServer tmux;
//     quorvel::testing::PaneApp pane(tmux, "MY_DEMO_OUT", "demo", 60, 12);
//     pane.start();
//     ASSERT_TRUE(pane.screen_has("ready"));
//     tmux.check({"send-keys", "-t", "demo", "-l", "q"});
//     EXPECT_TRUE(pane.screen_has("APP-ENDED"));
//   }
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/tmux_server.hpp"

namespace quorvel::testing {

// When the environment variable `var` is set (the program started by a
// PaneApp), runs app with its value (the output file) and ends the process:
// status 0, or 1 with "error <what>" appended to the file when app throws.
// Otherwise returns 0 at once. Call it from a namespace-scope initialiser,
// so it runs before main.
int run_as_pane_app(const char* var, const std::function<void(const std::string& out)>& app);

// This test program's own executable.
std::string self_exe();

// Bytes as the hex arguments of `send-keys -H`.
std::vector<std::string> hex_bytes(std::string_view bytes);
// An SGR mouse report: button code, cell x and y (1-based), press or release.
std::string sgr_mouse(int code, int x, int y, bool release = false);

// The program in a detached session `session` (width x height) of tmux,
// with `var` naming out() in its environment.
class PaneApp {
 public:
  PaneApp(const TmuxServer& tmux, std::string var, std::string session, int width, int height);
  // Starts it in a new session (again, once the last one was killed). env:
  // more arguments for env(1) (variables to set or unset). Once the app
  // ends the pane shows "APP-ENDED" and stays open.
  void start(const std::string& env = "");

  // The app's output file (in the server's scratch directory).
  const std::filesystem::path& out() const { return out_; }
  std::string screen() const;
  // True once the screen shows text (within wait_until's time).
  bool screen_has(const std::string& text) const;

 private:
  const TmuxServer& tmux_;
  std::string var_, session_;
  int width_, height_;
  std::filesystem::path out_;
};

}  // namespace quorvel::testing
