#pragma once
// quorvel.tui.app: the commands that make and end sessions in tmux: create
// (from the new-session dialog, and a stopped session started again) and
// stop. Each runs as the one action awaited from tmux (TmuxActions) and is
// announced through the lifecycle once tmux has done it:
//  - a session is not created without its record written first as a trial
//    (without it there is no restart, no tool and no autopilot);
//  - a name in use, or an action still awaited, is refused at once;
//  - a stopped session's connection goes before its tmux session is killed.
//
// Threads: the interface thread; the tmux part runs where TmuxActions puts
// it.
#include <functional>
#include <optional>
#include <string>

#include "quorvel/core/session/store.hpp"
#include "quorvel/tui/app/session_lifecycle.hpp"
#include "quorvel/tui/app/session_roster.hpp"
#include "quorvel/tui/app/tmux_actions.hpp"
#include "quorvel/tui/widgets/dialogs.hpp"

namespace quorvel::tui::app {

class SessionCommands {
 public:
  // An error for the user (a refusal, or what tmux answered).
  using Tell = std::function<void(const std::string& message)>;

  SessionCommands(core::session::SessionStore& store, SessionRoster& roster, SessionLifecycle& lifecycle,
                  TmuxActions& actions, Tell error);
  SessionCommands(const SessionCommands&) = delete;
  SessionCommands& operator=(const SessionCommands&) = delete;

  // Creates the session; the reason when it is refused at once (nothing
  // created). Later refusals are errors told.
  std::optional<std::string> launch(const widgets::dialogs::NewSessionRequest& request);
  // launch(), a refusal told; false when refused at once.
  bool create(const widgets::dialogs::NewSessionRequest& request);
  // Stops the session and forgets it; false when refused at once.
  bool stop(const std::string& name);

 private:
  core::session::SessionStore& store_;
  SessionRoster& roster_;
  SessionLifecycle& lifecycle_;
  TmuxActions& actions_;
  Tell error_;
};

}  // namespace quorvel::tui::app
