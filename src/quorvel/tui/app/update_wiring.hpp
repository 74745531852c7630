#pragma once
// quorvel.tui.app: the update loop as the dashboard runs it. It owns the
// loop (none without its settings), brings its state and notices to the
// interface thread, and carries out the update panel's choices: one row per
// choice in a table, two of them (restart, retry) only once the panel has
// gone, so a failure comes back to the dashboard.
//
// What the dashboard shows (the badge, toasts, the log modal) and how it
// gives up the terminal are given to it, so its rules run without a
// terminal. Threads: the interface thread; the loop's worker only calls the
// callbacks installed by start(), which hand over through `deliver`.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/core/updater/update_loop.hpp"
#include "quorvel/tui/widgets/versionbay.hpp"
#include "termui/app/app.hpp"

namespace quorvel::tui::app {

class UpdateWiring {
 public:
  using Task = std::function<void()>;
  using UpdateLoop = core::updater::update_loop::UpdateLoop;

  struct Hooks {
    // Brings a task to the interface thread; a key coalesces ("" none).
    std::function<void(Task, std::string_view key)> deliver;
    // The badge follows the state.
    std::function<void(const core::updater::update_loop::UpdateState&)> show_state;
    // A message for the user, shown for `seconds`.
    std::function<void(const std::string& message, termui::Severity, double seconds)> tell;
    // The terminal given up for an update's restart, and taken back.
    std::function<void()> leave_terminal;
    std::function<void()> take_terminal_back;
    // The panel's "view_log": the log modal.
    std::function<void()> show_log;
  };

  UpdateWiring(std::optional<core::updater::update_loop::UpdateLoopOptions> options, Hooks hooks);
  UpdateWiring(const UpdateWiring&) = delete;
  UpdateWiring& operator=(const UpdateWiring&) = delete;

  // Makes and starts the loop once (nothing without settings).
  void start();
  void stop();
  // Null when no loop runs.
  UpdateLoop* loop() const { return loop_.get(); }

  // The state the panel opens on.
  core::updater::update_loop::UpdateState state() const;
  // The pip run of a download ("" when none runs).
  std::string progress() const;
  core::updater::update_loop::ErrorLogTail log_tail(std::size_t lines) const;
  void direct_upgrade();
  // The panel's choice (nullopt: closed without one).
  void carry_out(const std::optional<widgets::versionbay::UpdatePanelAction>& action);

 private:
  struct Choice;
  static const Choice* choice(std::string_view action);
  void later(void (UpdateLoop::*step)());

  std::optional<core::updater::update_loop::UpdateLoopOptions> options_;
  Hooks hooks_;
  std::unique_ptr<UpdateLoop> loop_;
};

}  // namespace quorvel::tui::app
