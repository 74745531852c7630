#pragma once
// quorvel.tui.app: the supervisor. It runs a detection round after each pane
// query, brings the round's alerts and capture failures to the dashboard,
// tells the roster when statuses changed (the monitor owns them), and carries out what the user asks of a session's agent: the
// answer keys, autopilot, and starting a stopped session again.
//  - a failed screen capture is said once while it lasts;
//  - an alert about the session on screen is not sent (the user sees it);
//  - an answer goes only to a session waiting for one;
//  - autopilot is for a running agent of a known tool, never a shell;
//  - a restart never starts a second agent beside its tmux session still
//    running under another name.
//
// Its collaborators (the monitor, where work runs, what the host shows) are
// given to it, so these rules run without tmux. Threads: the interface
// thread; rounds, answers and the look-up before a restart run where the
// hooks put them, and come back through `deliver`.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/core/session/monitor.hpp"
#include "quorvel/core/session/panes.hpp"
#include "quorvel/core/session/store.hpp"
#include "quorvel/tui/app/session_commands.hpp"
#include "quorvel/tui/app/session_lifecycle.hpp"
#include "quorvel/tui/app/session_roster.hpp"
#include "quorvel/tui/app/tmux_actions.hpp"
#include "quorvel/tui/widgets/dialogs.hpp"
#include "termui/app/app.hpp"

namespace quorvel::tui::app {

class Supervisor {
 public:
  using Task = std::function<void()>;
  using Notifier = std::function<void(const core::session::Alert&)>;

  struct Hooks {
    // Runs a task off the interface thread (rounds, answers).
    std::function<void(Task)> background;
    // Brings a task back to the interface thread; a key coalesces ("" none).
    std::function<void(Task, std::string_view key)> deliver;
    // Runs a notifier off the interface thread.
    std::function<void(Task)> notify_background;
    // The session shown, and the one typed into.
    std::function<std::optional<std::string>()> selected;
    std::function<std::optional<std::string>()> typed_into;
    // A message for the user.
    std::function<void(const std::string& message, termui::Severity)> tell;
    // The permission bar follows the selected session's state.
    std::function<void()> sync_bar;
    // Asks tmux for the session `key` names now.
    std::function<core::session::SessionLookup(const core::session::SessionKey&)> find;
  };

  // The look-up before a restart is an action awaited from tmux (`actions`);
  // the restart itself is a create of `commands`.
  Supervisor(core::session::SessionStore& store, SessionRoster& roster, TmuxActions& actions,
             SessionCommands& commands, std::shared_ptr<core::session::SessionMonitor> monitor, Hooks hooks);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  core::session::SessionMonitor& monitor() { return *monitor_; }
  // The status the monitor decided for a session; nullopt while it has
  // only a placeholder (the roster's `status` hook).
  std::optional<core::session::SessionStatus> status(const std::string& name) const;
  // Takes renames and removals from the lifecycle: a session's status and
  // autopilot follow a rename; a removed one's go (autopilot never passes
  // to a new session of that name).
  void follow(SessionLifecycle& lifecycle);
  // What is done with an alert about a session not on screen (default: a
  // desktop notification).
  void set_notifier(Notifier notifier) { notifier_ = std::move(notifier); }

  // Starts a round (nullopt: tmux did not answer: UNKNOWN).
  void detect(std::optional<SessionRoster::Panes> panes);
  // A finished round, on the interface thread.
  void apply(const core::session::Round& round);
  // a, d, 1-9: answers the selected waiting session.
  void answer(core::session::Answer answer);
  // Autopilot of the session typed into, else the selected one.
  void toggle_pilot();
  // Starts the selected stopped session again from its launch record.
  void restart();

 private:
  // The selected session; a warning and nullopt when there is none.
  std::optional<std::string> selected_or_say();
  void warn(const std::string& message) { hooks_.tell(message, termui::Severity::warning); }
  // Why autopilot cannot switch for the session; nullopt when it can.
  std::optional<std::string> pilot_refusal(const std::string& name) const;
  void start_again(const widgets::dialogs::NewSessionRequest& launch);
  // What the look-up before a restart found, once the action ends.
  void after_lookup(const widgets::dialogs::NewSessionRequest& launch, const core::session::SessionLookup& found);

  core::session::SessionStore& store_;
  SessionRoster& roster_;
  TmuxActions& actions_;
  SessionCommands& commands_;
  std::shared_ptr<core::session::SessionMonitor> monitor_;
  Hooks hooks_;
  Notifier notifier_;
  bool capture_failure_told_ = false;  // the failed capture said, not yet recovered
};

}  // namespace quorvel::tui::app
