// The update loop on the host's side: the update panel and the error log's
// modal, the terminal given up for a restart (the badge's requests: app.cpp).
// The loop and the panel's choices are the UpdateWiring's (update_wiring.cpp).
#include "quorvel/tui/app/update_log_screen.hpp"

#include <utility>

#include "quorvel/core/updater/update_loop.hpp"
#include "quorvel/tui/app/app.hpp"
#include "quorvel/tui/widgets/versionbay_requests.hpp"
#include "termui/widgets/containers.hpp"
#include "termui/widgets/static.hpp"

namespace quorvel::tui::app {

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

UpdateWiring::Hooks QuorvelApp::update_hooks() {
  return {
      .deliver = [link = link_](UpdateWiring::Task task, std::string_view key) { link->call_soon(std::move(task), key); },
      .show_state = [this](const UpdateState& s) { update_badge().apply_state(s); },
      .tell = [this](const std::string& message, termui::Severity severity,
                     double seconds) { notify(message, severity, seconds); },
      .leave_terminal =
          [this] {
            // As at quit: nothing types into a session, our attach clients end.
            if (interactive()) exit_interactive();
            interactive_.close_all();
            if (auto* d = driver()) d->release_terminal();
          },
      .take_terminal_back =
          [this] {
            if (auto* d = driver()) d->take_terminal_back();
            force_full_repaint();
            refresh(true);
          },
      .show_log =
          [this] {
            const ErrorLogTail tail = updates_.log_tail(LOG_LINES);
            push_screen<bool>(std::make_unique<UpdateLogScreen>(tail.path, tail.exists, tail.text), [](bool) {});
          },
  };
}

void QuorvelApp::open_update_panel() {
  // The pip run of a download, told every second while the panel is open.
  push_screen<std::optional<UpdatePanelAction>>(
      std::make_unique<UpdatePanel>(updates_.state(), [this] { return updates_.progress(); }),
      [this](std::optional<UpdatePanelAction> action) { updates_.carry_out(action); });
}

}  // namespace quorvel::tui::app
