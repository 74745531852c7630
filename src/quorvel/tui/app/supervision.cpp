// Status detection in the dashboard: a detection round after each pane query
// (on the list worker, so it never delays the interface), the statuses and
// permission bar it yields, the answer keys, autopilot, restarting a stopped
// session and desktop notifications about sessions not on screen.
#include <algorithm>
#include <exception>
#include <string>

#include "quorvel/core/notify.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/tui/app/app.hpp"

namespace quorvel::tui::app {

namespace cs = core::session;

namespace {

// A desktop notification; failures of the notifier are nobody's business.
void notify_desktop(const cs::Alert& alert) {
  try {
    if (alert.kind == cs::AlertKind::WAITING)
      core::notify::notify_waiting(alert.session, alert.description);
    else
      core::notify::notify_completed(alert.session);
  } catch (const std::exception&) {
  }
}

constexpr std::string_view STOPPED_NOTICE = "The agent of this session has exited.\n"
                                            "Press s to start it again from its launch record, x to remove it.";

}  // namespace

void QuorvelApp::install_supervision() {
  monitor_ = std::make_shared<cs::SessionMonitor>();
  alert_notifier_ = notify_desktop;
}

void QuorvelApp::set_alert_notifier(std::function<void(const cs::Alert&)> notifier) {
  alert_notifier_ = std::move(notifier);
}

void QuorvelApp::run_detection(std::optional<std::vector<sess::PaneInfo>> panes) {
  run_in_background([monitor = monitor_, link = link_, this, panes = std::move(panes), watched = roster_.watched()] {
    auto round = monitor->poll(panes, watched);
    link->call_soon([this, round = std::move(round)] { apply_round(round); }, "app.detect");
  });
}

void QuorvelApp::apply_round(const cs::Round& round) {
  // Said once while it lasts: every round would say it again.
  if (round.capture_failed && !capture_failure_told_)
    error_toast("tmux did not answer the screen capture; statuses may be out of date");
  if (round.captured > 0) capture_failure_told_ = round.capture_failed;
  for (const cs::SessionView& v : round.sessions)
    if (v.settled) set_status(v.name, v.status);
  for (const cs::Alert& alert : round.alerts) {
    if (selected() == alert.session || !alert_notifier_) continue;  // on screen: the user sees it
    notify_worker_.post([notifier = alert_notifier_, alert] { notifier(alert); });
  }
  sync_permission_bar();
}

void QuorvelApp::sync_permission_bar() {
  if (!selected()) return;  // the welcome view has no bar
  auto view = monitor_->view(*selected());
  if (view && view->detected == SessionStatus::WAITING) {
    preview().show_waiting(view->prompt.description, view->prompt.prompt == cs::PromptKind::PERMISSION,
                           static_cast<int>(view->prompt.choices.size()));
    return;
  }
  preview().hide_permission();
  // Nothing to capture: the last screen of another session must not stay.
  if (status_of(*selected()) == SessionStatus::STOPPED && !roster_.live(*selected()))
    preview().update_content(std::string(STOPPED_NOTICE));
}

void QuorvelApp::answer_selected(cs::Answer answer) {
  if (!selected()) {
    notify("Select a session first", termui::Severity::warning);
    return;
  }
  const std::string name = *selected();
  auto view = monitor_->view(name);
  if (!view || view->detected != SessionStatus::WAITING) {
    notify("'" + name + "' is not waiting for an answer", termui::Severity::warning);
    return;
  }
  // send_keys runs tmux: off the interface thread.
  run_in_background([monitor = monitor_, link = link_, this, name, answer] {
    auto result = monitor->answer(name, answer);
    link->call_soon([this, name, result] {
      if (!result.sent) {
        error_toast(result.error);
        return;
      }
      if (result.change) set_status(name, result.change->new_status);
      sync_permission_bar();
    });
  });
}

void QuorvelApp::toggle_pilot() {
  const std::optional<std::string> target = interactive_.session() ? interactive_.session() : selected();
  if (!target) {
    notify("Select a session first", termui::Severity::warning);
    return;
  }
  const std::string name = *target;
  auto record = store_.record(name);
  if (!record) {  // no tool known: its prompts cannot be told from anything else
    notify("Autopilot answers known agents; '" + name + "' has no launch record", termui::Severity::warning);
    return;
  }
  if (record->tool == "shell") {
    notify("Autopilot answers agents; '" + name + "' is a shell", termui::Severity::warning);
    return;
  }
  const auto view = monitor_->view(name);
  if (!view) {
    notify("'" + name + "' is not watched yet; try again in a moment", termui::Severity::warning);
    return;
  }
  if (!view->autopilot && !view->running) {  // consent is for a running agent only
    notify("Autopilot answers a running agent; '" + name + "' has none", termui::Severity::warning);
    return;
  }
  if (auto change = monitor_->toggle_autopilot(name)) set_status(name, change->new_status);
  notify(std::string("Autopilot ") + (monitor_->autopilot(name) ? "on" : "off") + " for '" + name + "'",
         termui::Severity::information);
}

void QuorvelApp::restart_selected() {
  if (!selected()) {
    notify("Select a session first", termui::Severity::warning);
    return;
  }
  const std::string name = *selected();
  if (roster_.live(name) || status_of(name) != SessionStatus::STOPPED) {
    notify("'" + name + "' is running; s starts a stopped session again", termui::Severity::warning);
    return;
  }
  auto record = store_.record(name);
  if (!record) {
    error_toast("No launch record for '" + name + "'");
    return;
  }
  auto start = [this, name, launch = widgets::dialogs::NewSessionRequest{name, record->working_dir, record->tool}] {
    if (!create_session(launch)) return;  // its own toast said why
    auto change = monitor_->update_status(name, SessionStatus::WORKING, cs::TransitionReason::PROCESS_REVIVED);
    set_status(name, change ? change->new_status : SessionStatus::WORKING);
  };
  if (!record->tmux_session) {
    start();
    return;
  }
  // Its tmux session may still run under another name (renamed outside the
  // dashboard, or since the last query): never a second agent beside it.
  run_tmux_action("looking for '" + name + "' in tmux",
                  [this, name, key = *record->tmux_session, start]() -> std::function<void(bool)> {
                    const sess::SessionLookup found = sess::find_session(key);
                    return [this, name, found, start](bool awaited) {
                      if (!awaited) return;
                      if (!found.answered) {
                        error_toast("Could not ask tmux whether '" + name + "' still runs; nothing started");
                      } else if (found.name) {
                        notify("'" + name + "' still runs, renamed to '" +
                                   core::tmux::strip_managed_prefix(*found.name) +
                                   "' outside the dashboard; nothing started",
                               termui::Severity::warning);
                      } else {
                        start();
                      }
                    };
                  });
}

}  // namespace quorvel::tui::app
