// The dashboard on a real terminal: this test program re-runs itself as the
// dashboard inside a tmux pane and reads tmux's screen: the footer holds whole
// hints only, a dialog's keys while it is open, and toasts stay off it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quorvel/tui/app/app.hpp"
#include "support/pane_app.hpp"
#include "support/tmux_server.hpp"

namespace quorvel::tui::app {
namespace {

const int app_hook = quorvel::testing::run_as_pane_app("QUORVEL_DASHBOARD_OUT", [](const std::string& out) {
  AppOptions o;
  o.store_path = std::filesystem::path(out).parent_path() / "sessions.json";
  o.start_workers = false;
  QuorvelApp app(std::move(o));
  app.run();
});

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The screen's last row: the footer.
std::string footer_of(const std::string& screen) {
  std::string s = screen;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  const std::size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

TEST(DashboardTerminal, TheFooterHoldsWholeHintsTheDialogsKeysAndNoToast) {
  quorvel::testing::TmuxServer tmux;
  quorvel::testing::PaneApp pane(tmux, "QUORVEL_DASHBOARD_OUT", "dash", 120, 30);
  pane.start("-u TMUX -u TMUX_PANE");
  ASSERT_TRUE(pane.screen_has("i/Enter interactive")) << pane.screen();
  // Whole hints only, most important first: what fit_hints gives for 120 columns.
  const std::string want = QuorvelApp::fit_hints(QuorvelApp::footer_hints(Mode::NORMAL), 120);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(rtrim(footer_of(pane.screen())), want) << pane.screen();

  // A key that needs a session says so in a toast: above the footer.
  tmux.check({"send-keys", "-t", "dash", "-l", "r"});
  ASSERT_TRUE(pane.screen_has("Select a session first")) << pane.screen();
  EXPECT_EQ(footer_of(pane.screen()).find("Select a session"), std::string::npos) << pane.screen();
  EXPECT_EQ(rtrim(footer_of(pane.screen())), want) << pane.screen();

  // The new-session dialog's own keys.
  tmux.check({"send-keys", "-t", "dash", "-l", "n"});
  ASSERT_TRUE(pane.screen_has("New Session")) << pane.screen();
  EXPECT_TRUE(quorvel::testing::wait_until([&] {
    const std::string f = footer_of(pane.screen());
    return f.find("Esc cancel") != std::string::npos && f.find("q quit") == std::string::npos;
  })) << pane.screen();
  tmux.check({"send-keys", "-t", "dash", "Escape"});
  EXPECT_TRUE(quorvel::testing::wait_until(
      [&] { return footer_of(pane.screen()).find("q quit") != std::string::npos; }))
      << pane.screen();
  tmux.check({"send-keys", "-t", "dash", "-l", "q"});
  EXPECT_TRUE(pane.screen_has("APP-ENDED")) << pane.screen();
}

}  // namespace
}  // namespace quorvel::tui::app
