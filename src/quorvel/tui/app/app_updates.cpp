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

constexpr std::size_t LOG_LINES = 200;  // it scrolls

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

namespace {

// The log's records newest first (a record begins with its "--- " line), so
// the modal opens at the last run's header and its reason, not inside an
// older traceback. Text before the first header stays last.
std::string newest_first(const std::string& text) {
  std::vector<std::string> records;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = text.find("\n--- ", at + 1);
    if (next == std::string::npos) next = text.size();
    std::string r = text.substr(at, next - at);
    while (!r.empty() && r.front() == '\n') r.erase(0, 1);
    while (!r.empty() && r.back() == '\n') r.pop_back();
    if (!r.empty()) records.push_back(std::move(r));
    at = next;
  }
  std::string out;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (!out.empty()) out += "\n\n";
    out += *it;
  }
  return out;
}

}  // namespace

UpdateLogScreen::UpdateLogScreen(std::filesystem::path path, bool exists, const std::string& text,
                                 const std::string& reason)
    : path_(std::move(path)), exists_(exists), text_(shown_lines(newest_first(text))), reason_(shown_lines(reason)) {
  set_css_type("UpdateLogScreen", DEFAULT_CSS);
  add_binding({"escape", "close", "Close"});
  register_action("close", [this] { dismiss(true); });
  handle<termui::Button::Pressed>([this](termui::Button::Pressed&) { dismiss(true); });
  // The log scrolls from the keyboard too: the close button has the focus.
  const struct {
    const char* key;
    const char* action;
    int rows;
  } keys[] = {{"up", "log_up", -1},         {"down", "log_down", 1},         {"pageup", "log_page_up", -12},
              {"pagedown", "log_page_down", 12}, {"home", "log_home", -1'000'000}, {"end", "log_end", 1'000'000}};
  for (const auto& k : keys) {
    add_binding({k.key, k.action, "Scroll", false});
    register_action(k.action, [this, rows = k.rows] { scroll_by(rows); });
  }
}

void UpdateLogScreen::scroll_by(int rows) {
  auto& scroll = query_one<termui::VerticalScroll>("#update-log-scroll");
  scroll.scroll_relative(0, rows);
}

std::vector<std::unique_ptr<termui::Widget>> UpdateLogScreen::compose() {
  auto box = std::make_unique<termui::Vertical>(termui::WidgetOptions{.id = "update-log-container"});
  box->mount(std::make_unique<termui::Label>("Updater error log", termui::WidgetOptions{.id = "dialog-title"}));
  box->mount(std::make_unique<termui::Label>(shown_text(path_.string()), termui::WidgetOptions{.id = "update-log-path"}));
  if (!reason_.empty())
    box->mount(std::make_unique<termui::Static>("Reason: " + reason_, termui::WidgetOptions{.id = "update-log-reason"}));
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
            const UpdateState s = updates_.state();
            const std::string reason = s.last_error ? s.last_error->msg : "";
            push_screen<bool>(std::make_unique<UpdateLogScreen>(tail.path, tail.exists, tail.text, reason),
                              [](bool) {});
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
