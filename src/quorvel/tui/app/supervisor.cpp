#include "quorvel/tui/app/supervisor.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "base/best_effort.hpp"
#include "quorvel/core/notify.hpp"
#include "quorvel/core/tmux.hpp"

namespace quorvel::tui::app {

namespace cs = core::session;
using cs::SessionStatus;
using widgets::dialogs::NewSessionRequest;

namespace {

// A desktop notification; failures of the notifier are nobody's business.
void notify_desktop(const cs::Alert& alert) {
  ::base::best_effort("a desktop notification", [&] {
    if (alert.kind == cs::AlertKind::WAITING)
      core::notify::notify_waiting(alert.session, alert.description);
    else
      core::notify::notify_completed(alert.session);
  });
}

}  // namespace

Supervisor::Supervisor(cs::SessionStore& store, SessionRoster& roster, TmuxActions& actions, SessionCommands& commands,
                       std::shared_ptr<cs::SessionMonitor> monitor, Hooks hooks)
    : store_(store),
      roster_(roster),
      actions_(actions),
      commands_(commands),
      monitor_(std::move(monitor)),
      hooks_(std::move(hooks)),
      notifier_(notify_desktop) {}

void Supervisor::follow(SessionLifecycle& lifecycle) {
  lifecycle.subscribe(SessionLifecycle::Stage::state, [monitor = monitor_](const SessionEvent& event) {
    std::visit(OnSession{
                   [&](const SessionRenamed& e) { monitor->rename(e.from, e.to); },
                   [&](const SessionForgotten& e) { monitor->forget(e.name); },
               },
               event);
  });
}

std::optional<SessionStatus> Supervisor::status(const std::string& name) const {
  auto view = monitor_->view(name);
  if (!view || !view->decided) return std::nullopt;
  return view->status;
}

// ---- rounds ------------------------------------------------------------------------------------

void Supervisor::detect(std::optional<SessionRoster::Panes> panes) {
  // The names as they are now: a rename announced before the round runs is
  // followed by the monitor, never taken for a session gone.
  hooks_.background([monitor = monitor_, deliver = hooks_.deliver, this, panes = std::move(panes),
                     watched = roster_.watched(), names_at = monitor_->names_version()] {
    auto round = monitor->poll(panes, watched, names_at);
    deliver([this, round = std::move(round)] { apply(round); }, "app.detect");
  });
}

void Supervisor::apply(const cs::Round& round) {
  // Said once while it lasts: every round would say it again.
  if (round.capture_failed && !capture_failure_told_)
    hooks_.tell("tmux did not answer the screen capture; statuses may be out of date", termui::Severity::error);
  if (round.captured > 0) capture_failure_told_ = round.capture_failed;
  // The rows read the monitor now, not the round: what the user changed
  // since the round was judged (autopilot, a restart) stands.
  std::vector<std::string> judged;
  for (const cs::SessionView& v : round.sessions) judged.push_back(v.name);
  roster_.statuses_changed(judged);
  for (const cs::Alert& alert : round.alerts) {
    if (hooks_.selected() == alert.session || !notifier_) continue;  // on screen: the user sees it
    hooks_.notify_background([notifier = notifier_, alert] { notifier(alert); });
  }
  hooks_.sync_bar();
}

// ---- what the user asks ------------------------------------------------------------------------

std::optional<std::string> Supervisor::selected_or_say() {
  auto name = hooks_.selected();
  if (!name) warn("Select a session first");
  return name;
}

void Supervisor::answer(cs::Answer answer) {
  const auto name = selected_or_say();
  if (!name) return;
  auto view = monitor_->view(*name);
  if (!view || view->detected != SessionStatus::WAITING) {
    warn("'" + *name + "' is not waiting for an answer");
    return;
  }
  // send_keys runs tmux: off the interface thread.
  hooks_.background([monitor = monitor_, deliver = hooks_.deliver, this, name = *name, answer] {
    auto result = monitor->answer(name, answer);
    deliver(
        [this, name, result] {
          if (!result.sent) {
            hooks_.tell(result.error, termui::Severity::error);
            return;
          }
          roster_.statuses_changed({name});
          hooks_.sync_bar();
        },
        "");
  });
}

std::optional<std::string> Supervisor::pilot_refusal(const std::string& name) const {
  auto record = store_.record(name);
  if (!record)  // no tool known: its prompts cannot be told from anything else
    return "Autopilot answers known agents; '" + name + "' has no launch record";
  if (record->tool == "shell") return "Autopilot answers agents; '" + name + "' is a shell";
  const auto view = monitor_->view(name);
  if (!view) return "'" + name + "' is not watched yet; try again in a moment";
  if (!view->autopilot && !view->running)  // consent is for a running agent only
    return "Autopilot answers a running agent; '" + name + "' has none";
  return std::nullopt;
}

void Supervisor::toggle_pilot() {
  const auto typed_into = hooks_.typed_into();
  const auto name = typed_into ? typed_into : selected_or_say();
  if (!name) return;
  if (auto refused = pilot_refusal(*name)) {
    warn(*refused);
    return;
  }
  monitor_->toggle_autopilot(*name);
  roster_.statuses_changed({*name});
  hooks_.tell(std::string("Autopilot ") + (monitor_->autopilot(*name) ? "on" : "off") + " for '" + *name + "'",
              termui::Severity::information);
}

void Supervisor::restart() {
  const auto name = selected_or_say();
  if (!name) return;
  if (roster_.live(*name) || roster_.status_of(*name) != SessionStatus::STOPPED) {
    warn("'" + *name + "' is running; s starts a stopped session again");
    return;
  }
  auto record = store_.record(*name);
  if (!record) {
    hooks_.tell("No launch record for '" + *name + "'", termui::Severity::error);
    return;
  }
  const NewSessionRequest launch{*name, record->working_dir, record->tool};
  if (!record->tmux_session) {
    start_again(launch);
    return;
  }
  // Its tmux session may still run under another name (renamed outside the
  // dashboard, or since the last query): never a second agent beside it.
  actions_.run("looking for '" + *name + "' in tmux",
               [this, launch, find = hooks_.find, key = *record->tmux_session]() -> TmuxActions::Then {
                 const cs::SessionLookup found = find(key);
                 return [this, launch, found](bool awaited) {
                   if (awaited) after_lookup(launch, found);
                 };
               });
}

void Supervisor::after_lookup(const NewSessionRequest& launch, const cs::SessionLookup& found) {
  if (!found.answered) {
    hooks_.tell("Could not ask tmux whether '" + launch.name + "' still runs; nothing started",
                termui::Severity::error);
  } else if (found.name) {
    warn("'" + launch.name + "' still runs, renamed to '" + core::tmux::strip_managed_prefix(*found.name) +
         "' outside the dashboard; nothing started");
  } else {
    start_again(launch);
  }
}

void Supervisor::start_again(const NewSessionRequest& launch) {
  if (!commands_.create(launch)) return;  // its own message said why
  monitor_->update_status(launch.name, SessionStatus::WORKING, cs::TransitionReason::PROCESS_REVIVED);
  roster_.statuses_changed({launch.name});
}

}  // namespace quorvel::tui::app
