#pragma once
// The dashboard's modal dialogs: a new session (name and directory with
// completion, the tool to run, the launch history filling the form),
// renaming, stop confirmation and the bug report. Each hands one result back
// through dismiss; the host carries it out. They start nothing themselves;
// the only thing on disk they touch is the directory completion's listing
// and the bug report the snapshot writes.
//
// Text typed or pasted into the fields never holds control characters (the
// framework's inputs leave them out); text the dialogs put into a field
// themselves (history, disk names, the current name) is kept free of them
// too. Everything else passes unchanged: the host checks what tmux can take.
//
// UI thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvel/core/session.hpp"
#include "quorvel/observability/snapshot.hpp"
#include "termui/app/screen.hpp"
#include "termui/widgets/widgets.hpp"

namespace quorvel::tui::widgets::dialogs {

using core::session::SessionLaunchRecord;
// The launch history, in the host's order; shared with the name suggester,
// which reads it afresh at every proposal.
using History = std::vector<SessionLaunchRecord>;

// One agent tool the new-session dialog offers.
struct Tool {
  std::string_view id;
  std::string_view label;
  bool enabled;
};

namespace detail {
// The tool buttons, in screen order.
extern const std::vector<Tool> TOOLS;
// "claude-code"
extern const std::string DEFAULT_TOOL;
}  // namespace detail

// ---- completion -------------------------------------------------------------------

// Visible subdirectories of parent (links followed) whose lower-cased names
// begin with the lower-cased prefix, sorted by code point (capitals first).
// A failure to list parent or examine an entry throws
// std::filesystem::filesystem_error.
std::vector<std::string> _match_case_insensitive_name(const std::filesystem::path& parent, std::string_view prefix);

// Proposes the rest of a directory path from what is on disk ("~" expanded
// for the look-up, kept as typed in the proposal). Never throws: anything it
// cannot examine gives no proposal.
class PathSuggester : public termui::Suggester {
 public:
  explicit PathSuggester(bool use_cache = true) : Suggester(use_cache) {}
  std::optional<std::string> get_suggestion(const std::string& value) override;
};

// Proposes the first history name that begins with the typed text, ignoring
// case.
class SessionNameSuggester : public termui::Suggester {
 public:
  explicit SessionNameSuggester(std::shared_ptr<const History> history, bool use_cache = true);
  std::optional<std::string> get_suggestion(const std::string& value) override;

 private:
  std::shared_ptr<const History> _history;
};

// The directory field: Tab takes the current proposal (a directory with a
// "/" after it) and keeps the focus; Down moves on to the next field.
class PathInput : public termui::Input {
 public:
  explicit PathInput(termui::InputOptions input = {}, termui::WidgetOptions options = {});
  void action_accept_completion();
};

// ---- new session ----------------------------------------------------------------------

struct NewSessionRequest {
  std::string name;         // stripped, never empty
  std::string working_dir;  // stripped, never empty; "~" not expanded
  std::string tool;
  friend bool operator==(const NewSessionRequest&, const NewSessionRequest&) = default;
};

class NewSessionDialog : public termui::ModalScreen<std::optional<NewSessionRequest>> {
 public:
  // Null or empty: no history.
  explicit NewSessionDialog(std::shared_ptr<const History> history = nullptr);
  explicit NewSessionDialog(History history);

  std::vector<std::unique_ptr<termui::Widget>> compose() override;
  void on_mount() override;

  void on_input_changed(termui::Input::Changed& event);
  void on_button_pressed(termui::Button::Pressed& event);
  void action_cancel();

  const std::string& selected_tool() const { return _selected_tool; }

  // Carries a request out before the dialog closes: the reason it was
  // refused, or none. A refusal keeps the dialog open, the form as it was
  // and the reason shown under it.
  using Launcher = std::function<std::optional<std::string>(const NewSessionRequest&)>;
  void set_launcher(Launcher launcher) { _launcher = std::move(launcher); }
  // The refusal shown ("" for none).
  std::string error_text() const;

 private:
  void _highlight_tool();
  void _show_error(const std::string& reason);
  // Left/Right among the enabled tool buttons (no wrap): the one reached
  // takes the focus and becomes the tool chosen, so Create starts the one
  // marked.
  void _step_tool(int step);
  Launcher _launcher;

  std::string _selected_tool;
  std::shared_ptr<const History> _history;
  // The last record of each name wins.
  std::unordered_map<std::string, SessionLaunchRecord> _history_by_name;
};

// ---- rename and stop ---------------------------------------------------------------------

// Result: the new name (stripped), or none when cancelled, blank or unchanged
// (the field as it opened counts as unchanged, control characters and all).
class RenameDialog : public termui::ModalScreen<std::optional<std::string>> {
 public:
  explicit RenameDialog(std::string current_name);

  std::vector<std::unique_ptr<termui::Widget>> compose() override;
  void on_button_pressed(termui::Button::Pressed& event);
  void action_cancel();

 private:
  std::string _current_name;
};

// Result: true to stop the session.
class StopConfirmDialog : public termui::ModalScreen<bool> {
 public:
  StopConfirmDialog(std::string session_name, std::string status_label);

  std::vector<std::unique_ptr<termui::Widget>> compose() override;
  void on_button_pressed(termui::Button::Pressed& event);
  void action_cancel();

 private:
  std::string _session_name;
  std::string _status_label;
};

// ---- bug report -------------------------------------------------------------------------

// Result: the report directory the snapshot wrote, or none when cancelled.
// A write that fails leaves the dialog open with the form as it was and
// shows an error toast.
class BugReportDialog : public termui::ModalScreen<std::optional<std::filesystem::path>> {
 public:
  explicit BugReportDialog(observability::snapshot::BugReportSnapshot snapshot);

  std::vector<std::unique_ptr<termui::Widget>> compose() override;
  void on_mount() override;

  // The radio set holding the focus (the focused widget or an ancestor).
  termui::RadioSet* _focused_radio_set() const;
  void action_focus_radio_prev();
  void action_focus_radio_next();
  void on_radio_set_changed(termui::RadioSet::Changed& event);
  void _rebuild_detail_set(const std::string& cat_slug);
  void on_button_pressed(termui::Button::Pressed& event);
  void action_submit();
  void action_cancel();

  const std::optional<std::string>& selected_category() const { return _selected_category; }
  const std::optional<std::string>& selected_subcategory() const { return _selected_subcategory; }

 private:
  observability::snapshot::BugReportSnapshot _snapshot;
  std::optional<std::string> _selected_category;
  std::optional<std::string> _selected_subcategory;
};

}  // namespace quorvel::tui::widgets::dialogs
