/*
 * Builds dashboard options that use a test tmux server's directory, and polls the app until its
 * roster or interactive mode reaches a wanted state, pausing the pilot 0.02 s between checks.
 */
#include "support/dashboard_app.hpp"

namespace quorvel::testing {

tui::app::AppOptions dashboard_options(const TmuxServer& tmux, bool workers) {
  tui::app::AppOptions o;
  o.store_path = tmux.dir() / "sessions.json";
  o.start_workers = workers;
  // With workers on, listing runs every 0.05 s so that waits finish quickly.
  if (workers) o.list_interval = 0.05;
  return o;
}

bool wait_listed(tui::app::QuorvelApp& app, termui::Pilot& pilot, std::size_t count, double timeout_s) {
  return wait_until(
      [&] {
        pilot.pause(0.02);
        return app.roster().sessions().size() == count;
      },
      timeout_s);
}

bool enter_interactive_now(tui::app::QuorvelApp& app, termui::Pilot& pilot, double timeout_s) {
  if (!app.enter_interactive()) return false;
  return wait_until(
      [&] {
        pilot.pause(0.02);
        return app.interactive() && !app.actions().pending();
      },
      timeout_s);
}

}  // namespace quorvel::testing
