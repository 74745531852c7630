// Interactive Mode on the host's side: the driver's callbacks, the PTY
// connections' output callbacks, the footer and the "session ended" notice.
// The pair and the connections are the InteractiveController's, and so is
// its rule: the pair is cleared before the connection it names goes.
#include <memory>
#include <string>
#include <vector>

#include "quorvel/core/tmux.hpp"
#include "quorvel/core/tmux_client.hpp"
#include "quorvel/observability/recorder.hpp"
#include "quorvel/tui/app/app.hpp"
#include "termui/event/events.hpp"
#include "termui/widgets/containers.hpp"
#include "termui/widgets/static.hpp"

namespace quorvel::tui::app {

namespace {

// Shown when Interactive Mode ended without the user asking: whatever was
// typed for the session meanwhile is dropped here, so none of it runs as a
// dashboard key. Only Ctrl-] or a click give the keyboard back: typing meant
// for an agent holds neither, while Esc is the key agents are most often
// sent (it interrupts them).
class SessionEndedScreen : public termui::ModalScreen<bool> {
 public:
  explicit SessionEndedScreen(std::string message) : message_(std::move(message)) {
    handle<termui::events::Key>([this](termui::events::Key& key) {
      key.stop();
      // Esc and Ctrl-] in one read (or Ctrl-] within Esc's hold) come as
      // one key, Alt held: it leaves all the same.
      if (key.key == "ctrl+right_square_bracket" || key.key == "ctrl+alt+right_square_bracket") dismiss(true);
    });
    handle<termui::events::Paste>([](termui::events::Paste& paste) { paste.stop(); });
    handle<termui::events::Click>([this](termui::events::Click& click) {
      click.stop();
      dismiss(true);
    });
  }
  std::vector<std::unique_ptr<termui::Widget>> compose() override {
    auto box = std::make_unique<termui::Vertical>(termui::WidgetOptions{.id = "session-ended-container"});
    box->mount(std::make_unique<termui::Label>(message_, termui::WidgetOptions{.id = "dialog-title"}));
    box->mount(std::make_unique<termui::Static>(
        "Keys typed now are dropped.\nPress Ctrl-] or click here to go back to the dashboard.",
        termui::WidgetOptions{.id = "session-ended-hint"}));
    std::vector<std::unique_ptr<termui::Widget>> out;
    out.push_back(std::move(box));
    return out;
  }

 private:
  std::string message_;
};

}  // namespace

void QuorvelApp::install_callbacks() {
  for (const InteractiveHotkey& h : interactive_hotkeys())
    if (h.slot) this->*h.slot = [this, run = h.run] { run(*this); };
  // The echo reaches the preview through the connection's output report;
  // a key only starts a new run, so that echo is shown at the quick pace.
  _notify_keystroke = [this] {
    if (!interactive_.session()) return;
    feed_.keystroke(*interactive_.session());
    interactive_.expedite(*interactive_.session());
  };
  _on_input_dropped = [this](const std::string& pane_id, std::size_t bytes) {
    std::string who = "the session";
    for (const std::string& name : session_list().names())
      if (roster_.pane_id(name) == pane_id) who = "'" + name + "'";
    notify("Keys typed into " + who + " were dropped (" + std::to_string(bytes) +
               " bytes): it is not reading its input",
           termui::Severity::warning, 10.0);
  };
}

InteractiveController::Hooks QuorvelApp::interactive_hooks() {
  return {
      // Drain thread: hand over, never wait. The connection reports the end
      // of a burst itself, and no closer than the feed captures.
      .output =
          [this](const std::string& name) -> core::masterline::OutputCallback {
            return [link = link_, this, name, key = "app.pty:" + name] {
              link->call_soon(
                  [this, name] {
                    feed_.output(name, PreviewFeed::Report::ends_reported);
                    interactive_.space_reports(name, feed_.report_spacing(name));
                  },
                  key);
            };
          },
      .dropped = [this](const std::string& name) { feed_.drop_output(name); },
      .left =
          [this] {
            screen().clear_selections();
            refresh_footer();
          },
      .lost = [this](const std::string& message) { interactive_lost(message); },
  };
}

bool QuorvelApp::enter_interactive() {
  if (interactive()) return true;
  if (!selected_session()) {
    notify("Select a session first", termui::Severity::warning);
    return false;
  }
  const std::string name = *selected_session();
  return entered(name, interactive_.enter(name));
}

bool QuorvelApp::entered(const std::string& name, InteractiveController::Entry entry) {
  using Outcome = InteractiveController::Entry::Outcome;
  switch (entry.outcome) {
    case Outcome::refused:
      error_toast(entry.reason);
      return false;
    case Outcome::entered:
      break;
  }
  refresh_footer();
  feed_.request(name);
  return true;
}

void QuorvelApp::exit_interactive(std::optional<std::string> toast) {
  interactive_.leave();
  if (toast) notify(*toast, termui::Severity::warning);
}

void QuorvelApp::interactive_lost(const std::string& message) {
  exit_interactive(message);
  if (!interactive_.show_lost()) return;
  push_screen<bool>(std::make_unique<SessionEndedScreen>(message), [this](bool) { interactive_.lost_closed(); });
}

void QuorvelApp::interactive_step(int delta) {
  const std::vector<std::string> names = session_list().names();
  // A switch that does not happen leaves the keys behind it with the
  // session typed into: the record says why.
  auto note = [&](const char* outcome, const std::string& target) {
    auto rec = observability::get_recorder();
    if (!rec->enabled()) return;
    observability::recorder::List listed(names.begin(), names.end());
    rec->emit("interactive.step", {{"delta", delta},
                                   {"from", interactive_.session() ? *interactive_.session() : std::string()},
                                   {"to", target},
                                   {"listed", std::move(listed)},
                                   {"outcome", outcome}});
  };
  if (!interactive_.session()) return note("not_interactive", "");
  auto it = std::find(names.begin(), names.end(), *interactive_.session());
  if (it == names.end()) return note("not_listed", "");
  const auto index = (it - names.begin()) + delta;
  if (index < 0 || index >= static_cast<long>(names.size())) return note("at_end", "");
  const std::string target = names[static_cast<std::size_t>(index)];
  note("switch", target);
  // select_session leaves Interactive Mode on the old session (pair
  // cleared); then the new pair is published.
  select_session(target);
  // The keys behind the switch were meant for a session: none of them may
  // run as a dashboard key.
  if (!enter_interactive()) interactive_lost("Cannot type into '" + target + "'");
}


}  // namespace quorvel::tui::app
