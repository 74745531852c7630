#include "quorvel/tui/app/session_commands.hpp"

#include <utility>

#include "quorvel/core/session/tools.hpp"
#include "quorvel/core/tmux.hpp"

namespace quorvel::tui::app {

namespace sess = core::session;
using widgets::dialogs::NewSessionRequest;

SessionCommands::SessionCommands(sess::SessionStore& store, SessionRoster& roster, SessionLifecycle& lifecycle,
                                 TmuxActions& actions, Tell error)
    : store_(store), roster_(roster), lifecycle_(lifecycle), actions_(actions), error_(std::move(error)) {}

bool SessionCommands::create(const NewSessionRequest& request) {
  if (auto refused = launch(request)) {
    error_(*refused);
    return false;
  }
  return true;
}

std::optional<std::string> SessionCommands::launch(const NewSessionRequest& request) {
  if (roster_.live(request.name)) return "A session named '" + request.name + "' already exists";
  sess::LaunchPlan plan;
  try {
    plan = sess::plan_launch(request.name, request.working_dir, request.tool);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  const sess::SessionLaunchRecord launch{request.name, request.working_dir, request.tool};
  if (auto waiting = actions_.pending()) return "Still waiting for tmux: " + *waiting;
  // On the action worker, so neither tmux nor a slow disk holds the
  // interface; refusals arrive as toasts. Without its record a session would
  // have no restart, no tool and no autopilot: the record is written once as
  // a trial, and on failure nothing is made.
  auto trial = store_.save_trial(launch);
  actions_.run("creating '" + plan.name + "'", [this, plan, launch, trial]() -> TmuxActions::Then {
    if (auto why = trial()) {
      return [this, refusal = "Did not create '" + plan.name + "': " + *why +
                              ". Without its record a session has no restart, no tool and no autopilot."](bool) {
        error_(refusal);
      };
    }
    std::string error;
    try {
      sess::check_name_free(plan.name);
      core::tmux::create_session(plan.name, plan.command, plan.working_dir);
    } catch (const std::exception& e) {
      error = e.what();
    }
    return [this, name = plan.name, launch, error](bool awaited) {
      if (!error.empty()) {
        if (awaited) error_("Could not create '" + name + "': " + error);
        return;
      }
      // Selected once listed, unless the user gave up waiting.
      lifecycle_.announce(SessionCreated{launch, awaited});
      roster_.refresh();
    };
  });
  return std::nullopt;
}

bool SessionCommands::stop(const std::string& name) {
  if (actions_.pending()) return actions_.run("", {});  // refused: one action at a time
  // Its connection goes first (its pair cleared before it closes).
  lifecycle_.announce(SessionStopped{name});
  auto forget = [this, name] {
    lifecycle_.announce(SessionForgotten{name});
    roster_.refresh();
  };
  // A stopped session has no tmux session left: removing its row is all.
  if (!roster_.live(name)) {
    forget();
    return true;
  }
  return actions_.run("stopping '" + name + "'", [this, name, forget]() -> TmuxActions::Then {
    const std::string error = failure_of([&] { return core::tmux::kill_session(name); });
    return [this, name, forget, error](bool awaited) {
      if (!error.empty()) {
        if (awaited) error_("Could not stop '" + name + "': " + error);
        return;
      }
      forget();
    };
  });
}

}  // namespace quorvel::tui::app
