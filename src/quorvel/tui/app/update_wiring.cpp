/*
 * Owns an update loop, built only when options were given, and passes its state and notices
 * through the deliver hook to the interface thread. It also maps the update panel's action strings
 * onto loop calls through a static table. Until start() builds the loop, the accessors return
 * empty values and the actions do nothing. Restart and retry are handed to deliver, so they run
 * after the panel has closed.
 */
#include "quorvel/tui/app/update_wiring.hpp"

#include <utility>
#include <vector>

namespace quorvel::tui::app {

namespace ul = core::updater::update_loop;
using widgets::versionbay::shown_text;
using widgets::versionbay::UpdatePanelAction;

UpdateWiring::UpdateWiring(std::optional<ul::UpdateLoopOptions> options, Hooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)) {}

void UpdateWiring::start() {
  // A second call, or a call without options, returns before wiring anything, so the callbacks are
  // installed at most once.
  if (loop_ || !options_) return;
  loop_ = std::make_unique<UpdateLoop>(*options_);
  // Both callbacks come from the loop's worker or from here; the badge and
  // the toasts are the interface thread's.
  loop_->on_state([this, deliver = hooks_.deliver](const ul::UpdateState& s) {
    // The "update-state" key lets deliver coalesce a burst of state changes; notices pass "" so
    // that each one is shown.
    deliver([this, s] { hooks_.show_state(s); }, "update-state");
  });
  loop_->on_notice([this, deliver = hooks_.deliver](const ul::UpdateNotice& n) {
    deliver(
        [this, n] {
          // Error notices stay on screen for 10 seconds, other notices for 5.
          hooks_.tell(shown_text(n.text), n.error ? termui::Severity::error : termui::Severity::information,
                      n.error ? 10.0 : 5.0);
        },
        "");
  });
  loop_->set_terminal_hooks(hooks_.leave_terminal, hooks_.take_terminal_back);
  loop_->start();
}

void UpdateWiring::stop() {
  if (loop_) loop_->stop();
}

ul::UpdateState UpdateWiring::state() const { return loop_ ? loop_->state() : ul::UpdateState{}; }

std::string UpdateWiring::progress() const {
  // Without a loop, or when no pip run is reported, the progress line is empty.
  const auto p = loop_ ? loop_->pip_progress() : std::nullopt;
  if (!p) return "";
  if (p->installing) return "上次启动留下的 pip 正在安装 " + p->version + ",结束后读取其结果";
  if (p->elsewhere) return "另一个 Quorvel 正在下载 " + p->version;
  return "pip 正在下载 " + p->version + ",已用 " + std::to_string(static_cast<long>(p->seconds)) + " 秒";
}

ul::ErrorLogTail UpdateWiring::log_tail(std::size_t lines) const {
  return loop_ ? loop_->view_log(lines) : ul::ErrorLogTail{};
}

void UpdateWiring::direct_upgrade() {
  if (loop_) loop_->direct_upgrade();
}

// ---- the panel's choices ----------------------------------------------------------------------

struct UpdateWiring::Choice {
  std::string_view action;
  void (*run)(UpdateWiring&);
};

const UpdateWiring::Choice* UpdateWiring::choice(std::string_view action) {
  // Built once, on the first call; an action with no matching row yields nullptr, which carry_out
  // ignores.
  static const std::vector<Choice> table = {
      {"update_now", [](UpdateWiring& w) { w.loop_->update_now(); }},
      {"snooze", [](UpdateWiring& w) { w.loop_->snooze(); }},
      {"skip", [](UpdateWiring& w) { w.loop_->skip(); }},
      {"disable",
       [](UpdateWiring& w) {
         w.loop_->disable();
         w.hooks_.tell("Automatic update checks are off", termui::Severity::information, 5.0);
       }},
      {"enable",
       [](UpdateWiring& w) {
         w.loop_->enable();
         w.hooks_.tell("Automatic update checks are on: at start and once a day", termui::Severity::information,
                       5.0);
       }},
      {"restart_now", [](UpdateWiring& w) { w.later(&UpdateLoop::restart_now); }},
      {"next_launch", [](UpdateWiring& w) { w.loop_->next_launch(); }},
      {"undo", [](UpdateWiring& w) { w.loop_->undo(); }},
      {"retry", [](UpdateWiring& w) { w.later(&UpdateLoop::retry); }},
      {"view_log", [](UpdateWiring& w) { w.hooks_.show_log(); }},
      {"check_now", [](UpdateWiring& w) { w.loop_->check_now(); }},
  };
  for (const Choice& c : table)
    if (c.action == action) return &c;
  return nullptr;
}

void UpdateWiring::carry_out(const std::optional<UpdatePanelAction>& action) {
  // The rows call through loop_ without checking it, so this guard must come before any row runs.
  if (!action || !loop_) return;
  if (const Choice* c = choice(action->action)) c->run(*this);
}

void UpdateWiring::later(void (UpdateLoop::*step)()) {
  // After the panel has gone: a failed restart comes back to the dashboard.
  hooks_.deliver(
      [this, step] {
        // Checked when the task runs, because that happens after later() has returned.
        if (loop_) (loop_.get()->*step)();
      },
      "");
}

}  // namespace quorvel::tui::app
