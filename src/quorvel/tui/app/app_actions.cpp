// The dialogs (new session, rename, stop, bug report) and what they lead to:
// the rename here, create and stop through SessionCommands; copy, resize to
// fit and the panel's width.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <system_error>

#include "base/env.hpp"
#include "base/version.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/observability/recorder.hpp"
#include "quorvel/tui/app/app.hpp"
#include "quorvel/tui/clipboard.hpp"

namespace quorvel::tui::app {

using widgets::dialogs::BugReportDialog;
using widgets::dialogs::NewSessionDialog;
using widgets::dialogs::NewSessionRequest;
using widgets::dialogs::RenameDialog;
using widgets::dialogs::StopConfirmDialog;

namespace {

std::string base64(std::string_view in) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
    out += A[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += i + 1 < in.size() ? A[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string utc_now_iso() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The last lines of the current run's event log; nullopt when recording is off.
std::optional<std::vector<std::string>> event_log_tail(std::size_t max_lines = 200) {
  auto rec = observability::get_recorder();
  if (!rec->enabled()) return std::nullopt;
  auto dir = rec->run_dir();
  if (!dir) return std::nullopt;
  std::ifstream in(*dir / "events.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::move(line));
    if (lines.size() > max_lines) lines.erase(lines.begin());
  }
  return lines;
}

}  // namespace

// ---- new session --------------------------------------------------------------------------------

void QuorvelApp::action_new_session() {
  auto dialog = std::make_unique<NewSessionDialog>(store_.launch_history());
  // Launched while the dialog is open: a refusal keeps the form for a fix.
  dialog->set_launcher([this](const NewSessionRequest& request) { return commands_.launch(request); });
  push_screen<std::optional<NewSessionRequest>>(std::move(dialog), [](std::optional<NewSessionRequest>) {});
}

// ---- rename ---------------------------------------------------------------------------------------

void QuorvelApp::action_rename_session() {
  if (!selected_session()) {
    notify("Select a session first", termui::Severity::warning);
    return;
  }
  const std::string old_name = *selected_session();
  push_screen<std::optional<std::string>>(std::make_unique<RenameDialog>(old_name),
                                          [this, old_name](std::optional<std::string> new_name) {
                                            if (new_name) rename_session(old_name, *new_name);
                                          });
}

bool QuorvelApp::rename_session(const std::string& old_name, const std::string& new_name) {
  if (new_name == old_name) return true;
  if (roster_.live(new_name)) {
    error_toast("A session named '" + new_name + "' already exists");
    return false;
  }
  const std::string what = "renaming '" + old_name + "' to '" + new_name + "'";
  // As for a new session: the record must follow the session, or the list
  // would keep a stopped row under the old name and the renamed session
  // none. Tried on the action worker before tmux is touched.
  auto trial = store_.rename_trial(old_name, new_name, roster_.tmux_session(old_name));
  return actions_.run(what, [this, old_name, new_name, trial]() -> std::function<void(bool)> {
    if (auto why = trial()) {
      return [this, refusal = "Did not rename '" + old_name + "': " + *why +
                              ". Without its record a session has no restart, no tool and no autopilot."](bool) {
        error_toast(refusal);
      };
    }
    bool unanswered = false;  // tmux did not answer in time: the rename may still happen
    const std::string error = failure_of([&] {
      try {
        return core::tmux::rename_session(old_name, new_name);
      } catch (const core::tmux::TmuxError& e) {
        unanswered = e.cause() == std::errc::timed_out;
        throw;
      }
    });
    return [this, old_name, new_name, error, unanswered](bool awaited) {
      if (!error.empty()) {
        // tmux refused or is gone: it did not happen, said also when the wait
        // was given up (that said tmux might still do it).
        if (!unanswered)
          error_toast("Renaming '" + old_name + "' to '" + new_name + "' did not happen: " + error);
        else if (awaited)
          error_toast("Could not rename '" + old_name + "': " + error);
        return;
      }
      // The connection is keyed by the old name: out of Interactive Mode, the
      // old connection closed, and a new one under the new name if needed.
      const bool was_interactive = interactive_.session() == old_name;
      lifecycle_.announce(SessionRenamed{old_name, new_name, roster_.tmux_session(old_name)});
      if (was_interactive && awaited) enter_interactive();
      roster_.refresh();
    };
  });
}

// ---- stop -------------------------------------------------------------------------------------------

void QuorvelApp::action_stop_session() {
  if (!selected_session()) {
    notify("Select a session first", termui::Severity::warning);
    return;
  }
  const std::string name = *selected_session();
  push_screen<bool>(std::make_unique<StopConfirmDialog>(name, core::session::to_string(roster_.status_of(name))),
                    [this, name](bool yes) {
                      if (yes) commands_.stop(name);
                    });
}

// ---- actions waiting for tmux -----------------------------------------------------------------------

TmuxActions::Hooks QuorvelApp::action_hooks() {
  TmuxActions::Hooks hooks{
      .background = {},  // without workers the work runs inline
      .deliver = [link = link_](TmuxActions::Task task) { link->call_soon(std::move(task)); },
      .set_timer = timer_hook(),
      .tell = [this](const std::string& message, termui::Severity severity) { tell(message, severity); },
      .changed = [this] { refresh_footer(); },
  };
  if (options_.start_workers)
    hooks.background = [this](TmuxActions::Task task) { action_worker_.post(std::move(task)); };
  return hooks;
}

// ---- bug report ---------------------------------------------------------------------------------------

observability::snapshot::BugReportSnapshot QuorvelApp::take_snapshot() const {
  observability::snapshot::BugReportSnapshot s;
  s.program_version = base::QUORVEL_VERSION;
  s.captured_at = utc_now_iso();
  s.tmux_version = tmux_version_;
  s.terminal = base::getenv_opt("TERM").value_or("");
  for (const SessionInfo& info : roster_.sessions()) s.sessions.push_back({info.name, core::session::to_string(info.status)});
  s.selected_session = selected_session();
  if (selected_session() && preview().has_session()) s.screen_text = termui::Text::from_ansi(preview().last_content()).plain();
  s.event_log_tail = event_log_tail();
  return s;
}

void QuorvelApp::action_bug_report() {
  push_screen<std::optional<std::filesystem::path>>(std::make_unique<BugReportDialog>(take_snapshot()),
                                                    [this](std::optional<std::filesystem::path> dir) {
                                                      if (dir) notify("Bug report saved to " + dir->string());
                                                    });
}

// ---- copy, fit, panel ------------------------------------------------------------------------------------

void QuorvelApp::action_copy() {
  std::optional<std::string> text = screen_stack().front()->get_selected_text();
  if (!text || text->empty()) {
    notify("Nothing selected to copy", termui::Severity::warning, 3.0);
    return;
  }
  // The terminal's own clipboard (OSC 52) and the system's, where there is
  // a tool for it; whichever works takes effect.
  if (termui::LinuxDriver* d = driver()) d->write("\x1b]52;c;" + base64(*text) + "\x07");
  clipboard::write_native_clipboard(*text);
  notify("Copied " + std::to_string(text->size()) + " bytes", termui::Severity::information, 2.0);
}

void QuorvelApp::action_fit_width() {
  if (!selected_session()) {
    notify("Select a session first", termui::Severity::warning);
    return;
  }
  const auto& view = preview().query_one<widgets::preview::TerminalView>("#preview-log");
  const int width = std::max(view.size().width, 1);
  const std::int64_t height = std::max(view.size().height, 1);
  const std::string name = *selected_session();
  actions_.run("fitting '" + name + "' to the preview", [this, name, width, height]() -> std::function<void(bool)> {
    const std::string error = failure_of([&] { return core::tmux::resize_window(name, width, height); });
    return [this, name, error](bool awaited) {
      if (!awaited) return;
      if (error.empty())
        feed_.request(name);
      else
        error_toast("Could not resize '" + name + "': " + error);
    };
  });
}

void QuorvelApp::toggle_panel() {
  panel_hidden_ = !panel_hidden_;
  session_list().set_display(!panel_hidden_);
  drag_handle().set_display(!panel_hidden_);
}

namespace {
constexpr int MIN_PANEL = 12;
constexpr int MIN_PREVIEW = 20;
}  // namespace

int QuorvelApp::shown_panel_width() const {
  return std::clamp(panel_width_, MIN_PANEL, std::max(MIN_PANEL, size().width - MIN_PREVIEW));
}

void QuorvelApp::apply_panel_width() {
  session_list().styles().width = termui::Scalar::cells(shown_panel_width());
  session_list().refresh(true);
}

void QuorvelApp::resize_panel(int delta_x) {
  const int max_width = std::max(MIN_PANEL, size().width - MIN_PREVIEW);
  panel_width_ = std::clamp(shown_panel_width() + delta_x, MIN_PANEL, max_width);
  apply_panel_width();
}

}  // namespace quorvel::tui::app
