// The update loop wired into the dashboard: the badge follows the update
// state, Ctrl+U and a click on the badge open the update panel, the panel's
// choice is carried out, failures become toasts and the error log is shown
// in a small modal.
#include "quorvel/tui/app/updates.hpp"

#include <utility>

#include "quorvel/core/updater/update_loop.hpp"
#include "quorvel/tui/app/app.hpp"
#include "quorvel/tui/widgets/versionbay_requests.hpp"
#include "termui/widgets/containers.hpp"
#include "termui/widgets/static.hpp"

namespace quorvel::tui::app {

using widgets::versionbay::DirectUpgrade;
using widgets::versionbay::OpenUpdatePanel;
using widgets::versionbay::shown_text;
using widgets::versionbay::UpdatePanel;
using widgets::versionbay::UpdatePanelAction;

namespace {

constexpr std::size_t LOG_LINES = 40;

// Each line made fit to show, the line breaks kept.
std::string shown_lines(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto nl = text.find('\n', at);
    out += shown_text(std::string_view(text).substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    out += '\n';
    at = nl + 1;
  }
  return out;
}

}  // namespace

// ---- the log modal ----------------------------------------------------------------------------

UpdateLogScreen::UpdateLogScreen(std::filesystem::path path, bool exists, const std::string& text)
    : path_(std::move(path)), exists_(exists), text_(shown_lines(text)) {
  set_css_type("UpdateLogScreen", DEFAULT_CSS);
  add_binding({"escape", "close", "Close"});
  register_action("close", [this] { dismiss(true); });
  handle<termui::Button::Pressed>([this](termui::Button::Pressed&) { dismiss(true); });
}

std::vector<std::unique_ptr<termui::Widget>> UpdateLogScreen::compose() {
  auto box = std::make_unique<termui::Vertical>(termui::WidgetOptions{.id = "update-log-container"});
  box->mount(std::make_unique<termui::Label>("Updater error log", termui::WidgetOptions{.id = "dialog-title"}));
  box->mount(std::make_unique<termui::Label>(shown_text(path_.string()), termui::WidgetOptions{.id = "update-log-path"}));
  auto scroll = std::make_unique<termui::VerticalScroll>(termui::WidgetOptions{.id = "update-log-scroll"});
  scroll->mount(std::make_unique<termui::Static>(exists_ ? text_ : "No failed installer run has been logged.",
                                                 termui::WidgetOptions{.id = "update-log-text"}));
  box->mount(std::move(scroll));
  box->mount(std::make_unique<termui::Button>("Close", termui::WidgetOptions{.id = "btn-log-close"}));
  std::vector<std::unique_ptr<termui::Widget>> out;
  out.push_back(std::move(box));
  return out;
}

// ---- the wiring -------------------------------------------------------------------------------

void QuorvelApp::install_update_wiring() {
  handle<OpenUpdatePanel>([this](OpenUpdatePanel&) {
    if (!modal_open()) open_update_panel();
  });
  handle<DirectUpgrade>([this](DirectUpgrade&) {
    if (!modal_open() && update_loop_) update_loop_->direct_upgrade();
  });
}

void QuorvelApp::start_updates() {
  if (update_loop_ || !options_.updates) return;
  update_loop_ = std::make_unique<UpdateLoop>(*options_.updates);
  // Both callbacks come from the loop's worker or from here; the badge and
  // the toasts are the UI thread's.
  update_loop_->on_state([this, link = link_](const UpdateState& s) {
    link->call_soon([this, s] { update_badge().apply_state(s); }, "update-state");
  });
  update_loop_->on_notice([this, link = link_](const UpdateNotice& n) {
    link->call_soon([this, n] {
      notify(shown_text(n.text), n.error ? termui::Severity::error : termui::Severity::information,
             n.error ? 10.0 : 5.0);
    });
  });
  update_loop_->set_terminal_hooks([this] { leave_terminal_for_update(); },
                                   [this] { take_terminal_back_after_update(); });
  update_loop_->start();
}

void QuorvelApp::stop_updates() {
  if (update_loop_) update_loop_->stop();
}

void QuorvelApp::open_update_panel() {
  const UpdateState state = update_loop_ ? update_loop_->state() : UpdateState{};
  // The pip run of a download, told every second while the panel is open.
  auto progress = [this]() -> std::string {
    const auto p = update_loop_ ? update_loop_->pip_progress() : std::nullopt;
    if (!p) return "";
    return "pip 正在下载 " + p->version + ",已用 " + std::to_string(static_cast<long>(p->seconds)) + " 秒";
  };
  push_screen<std::optional<UpdatePanelAction>>(
      std::make_unique<UpdatePanel>(state, progress),
      [this](std::optional<UpdatePanelAction> action) { carry_out_update_action(action); });
}

void QuorvelApp::carry_out_update_action(const std::optional<UpdatePanelAction>& action) {
  if (!action || !update_loop_) return;
  UpdateLoop& loop = *update_loop_;
  const std::string& a = action->action;
  if (a == "update_now") {
    loop.update_now();
  } else if (a == "snooze") {
    loop.snooze();
  } else if (a == "skip") {
    loop.skip();
  } else if (a == "disable") {
    loop.disable();
    notify("Automatic update checks are off", termui::Severity::information);
  } else if (a == "enable") {
    loop.enable();
    notify("Automatic update checks are on: at start and once a day", termui::Severity::information);
  } else if (a == "restart_now") {
    // After the panel has gone: a failed restart comes back to the dashboard.
    link_->call_soon([this] {
      if (update_loop_) update_loop_->restart_now();
    });
  } else if (a == "next_launch") {
    loop.next_launch();
  } else if (a == "undo") {
    loop.undo();
  } else if (a == "retry") {
    link_->call_soon([this] {
      if (update_loop_) update_loop_->retry();
    });
  } else if (a == "view_log") {
    show_update_log();
  } else if (a == "check_now") {
    loop.check_now();
  }
}

void QuorvelApp::show_update_log() {
  const ErrorLogTail tail = update_loop_ ? update_loop_->view_log(LOG_LINES) : ErrorLogTail{};
  push_screen<bool>(std::make_unique<UpdateLogScreen>(tail.path, tail.exists, tail.text), [](bool) {});
}

void QuorvelApp::leave_terminal_for_update() {
  // As at quit: nothing types into a session, our attach clients end.
  if (interactive()) exit_interactive();
  interactive_.close_all();
  if (auto* d = driver()) d->release_terminal();
}

void QuorvelApp::take_terminal_back_after_update() {
  if (auto* d = driver()) d->take_terminal_back();
  force_full_repaint();
  refresh(true);
}

}  // namespace quorvel::tui::app
