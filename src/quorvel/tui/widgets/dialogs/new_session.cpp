// The new-session dialog.
#include <algorithm>

#include "quorvel/tui/widgets/dialogs/internal.hpp"
#include "termui/text/unicode.hpp"

namespace quorvel::tui::widgets::dialogs {

namespace detail {

// Each row is id, label and enabled. The order here is the order of the buttons and of Left/Right
// stepping; a disabled row still gets a button, but _step_tool skips it.
const std::vector<Tool> TOOLS = {
    {"claude-code", "Claude Code", true},
    {"shell", "Shell", true},
    {"open-claw", "Open Claw", false},
    {"codex", "Codex", true},
};

// This is the starting _selected_tool; if it matched no id in TOOLS, no button would be
// highlighted.
const std::string DEFAULT_TOOL = "claude-code";

}  // namespace detail

namespace {

// A null history and an empty one both become a fresh empty History, so _history is never null
// when the suggester and the lookup dereference it.
std::shared_ptr<const History> history_or_empty(std::shared_ptr<const History> history) {
  if (history && !history->empty()) return history;
  return std::make_shared<const History>();
}

}  // namespace

NewSessionDialog::NewSessionDialog(std::shared_ptr<const History> history)
    : _selected_tool(detail::DEFAULT_TOOL), _history(history_or_empty(std::move(history))) {
  // When several records share a name, insert_or_assign keeps the last one in history order.
  for (const SessionLaunchRecord& record : *_history) _history_by_name.insert_or_assign(record.name, record);
  detail::bind_cancel_and_buttons(*this);
  handle<Input::Changed>([this](Input::Changed& e) { on_input_changed(e); });
}

NewSessionDialog::NewSessionDialog(History history)
    : NewSessionDialog(std::make_shared<const History>(std::move(history))) {}

std::vector<std::unique_ptr<Widget>> NewSessionDialog::compose() {
  auto tools = std::make_unique<Horizontal>(WidgetOptions{.id = "tool-buttons"});
  for (const Tool& tool : detail::TOOLS) {
    // Ids are "tool-<id>"; _step_tool and on_button_pressed drop the five-character prefix with
    // substr(5).
    auto button = std::make_unique<Button>(std::string(tool.label), WidgetOptions{.id = "tool-" + std::string(tool.id)});
    button->set_disabled(!tool.enabled);
    // These bindings sit on each button without priority, so they act only while that button holds
    // the focus.
    button->add_binding({"left", "tool_left", "", false, false});
    button->add_binding({"right", "tool_right", "", false, false});
    button->add_binding({"down", "tools_done", "", false, false});
    button->register_action("tool_left", [this] { _step_tool(-1); });
    button->register_action("tool_right", [this] { _step_tool(1); });
    // Down leaves the tool row straight for Create.
    button->register_action("tools_done", [this] { query_one<Button>("#create-btn").focus(); });
    tools->mount(std::move(button));
  }
  auto buttons = std::make_unique<Horizontal>(
      WidgetOptions{.id = "dialog-buttons"}, std::make_unique<Button>("Create", WidgetOptions{.id = "create-btn"}),
      std::make_unique<Button>("Cancel", WidgetOptions{.id = "cancel-btn"}));

  auto name = std::make_unique<Input>(
      InputOptions{.placeholder = "my-session",
                   .suggester = std::make_unique<SessionNameSuggester>(_history, /*use_cache=*/false)},
      WidgetOptions{.id = "session-name"});
  // Tab takes a proposed earlier name (its directory and tool follow, as
  // when it is typed); without one it moves on.
  Input* name_field = name.get();
  name->add_binding({"tab", "accept_name", "", false, false});
  name->add_binding({"down", "next_field", "", false, false});
  // The raw pointer stays valid because the field itself owns this action.
  name->register_action("next_field", [name_field] {
    if (termui::App* a = name_field->app()) a->focus_next();
  });
  name->register_action("accept_name", [name_field] {
    const std::string proposal = name_field->suggestion();
    // A proposal equal to the value gives nothing to take. Tab then moves on like Down, for
    // example once a whole earlier name has been typed.
    if (!proposal.empty() && proposal != name_field->value()) {
      name_field->set_value(proposal);
      name_field->set_cursor_position(static_cast<int>(termui::char_count(proposal)));
    } else if (termui::App* a = name_field->app()) {
      a->focus_next();
    }
  });
  // The error line stays hidden until _show_error, and error_text reports "" while it is hidden.
  auto error = std::make_unique<Label>("", WidgetOptions{.id = "dialog-error"});
  error->set_display(false);

  std::vector<std::unique_ptr<Widget>> out;
  out.push_back(std::make_unique<Vertical>(
      WidgetOptions{.id = "new-session-container"},
      std::make_unique<Label>("New Session", WidgetOptions{.id = "dialog-title"}), std::make_unique<Label>("Name:"),
      std::move(name), std::make_unique<Label>("Working Directory:"),
      std::make_unique<PathInput>(InputOptions{.placeholder = "~/projects/myproject",
                                               .suggester = std::make_unique<PathSuggester>(/*use_cache=*/false)},
                                  WidgetOptions{.id = "session-dir"}),
      std::make_unique<Label>("Tool:"), std::move(tools), std::move(buttons), std::move(error),
      std::make_unique<Label>("Tab completes \u00b7 Down moves on \u00b7 Left/Right pick a tool \u00b7 Shift+Tab back",
                              WidgetOptions{.id = "dialog-hint"})));
  return out;
}

std::string NewSessionDialog::error_text() const {
  const auto& label = query_one<Label>("#dialog-error");
  return label.display() ? label.text().plain() : "";
}

void NewSessionDialog::_show_error(const std::string& reason) {
  auto& label = query_one<Label>("#dialog-error");
  label.update(reason);
  label.set_display(true);
}

void NewSessionDialog::on_mount() {
  // The default tool is highlighted before any input, so the row shows a choice from the start.
  _highlight_tool();
  query_one<Input>("#session-name").focus();
}

void NewSessionDialog::_highlight_tool() {
  for (const Tool& tool : detail::TOOLS)
    query_one<Button>("#tool-" + std::string(tool.id)).set_class(tool.id == _selected_tool, "tool-active");
}

// Collects the enabled buttons in TOOLS order and the focused one's index among them. With the
// table above the enabled buttons are claude-code, shell and codex: from shell (1), +1 reaches
// codex (2), and from claude-code (0), -1 clamps to 0.
void NewSessionDialog::_step_tool(int step) {
  std::vector<Button*> enabled;
  int at = -1;
  for (const Tool& tool : detail::TOOLS) {
    Button& b = query_one<Button>("#tool-" + std::string(tool.id));
    if (b.disabled()) continue;
    if (b.has_focus()) at = static_cast<int>(enabled.size());
    enabled.push_back(&b);
  }
  // When no enabled tool button has the focus, there is nothing to step from.
  if (at < 0) return;
  // At an end the focused button stays, and becomes the choice too.
  const int to = std::clamp(at + step, 0, static_cast<int>(enabled.size()) - 1);
  Button& reached = *enabled[static_cast<std::size_t>(to)];
  reached.focus();
  // The choice follows the focus, so stepping both moves and selects.
  _selected_tool = reached.id().substr(5);  // "tool-<id>"
  _highlight_tool();
}

void NewSessionDialog::on_input_changed(Input::Changed& event) {
  if (!event.input || event.input->id() != "session-name") return;
  // The name is trimmed before lookup, so " api " fills in the record for "api"; a name missing
  // from history leaves the directory and tool as they are.
  const auto it = _history_by_name.find(detail::strip(event.value));
  if (it == _history_by_name.end()) return;
  const SessionLaunchRecord& record = it->second;
  // The recorded directory goes in as stored, less anything no field may hold.
  auto& dir = query_one<Input>("#session-dir");
  dir.set_value(detail::without_controls(record.working_dir));
  dir.set_cursor_position(static_cast<int>(termui::char_count(dir.value())));  // typing goes on at its end
  // The recorded tool is taken as stored; one that matches no TOOLS id leaves no button
  // highlighted.
  _selected_tool = record.tool;
  _highlight_tool();
}

void NewSessionDialog::on_button_pressed(Button::Pressed& event) {
  const std::string id = detail::button_id(event);
  if (id.starts_with("tool-")) {
    _selected_tool = id.substr(5);
    _highlight_tool();
  } else if (id == "create-btn") {
    std::string name = detail::strip(query_one<Input>("#session-name").value());
    std::string dir = detail::strip(query_one<Input>("#session-dir").value());
    // A missing name or directory keeps the dialog open with an error notice.
    if (name.empty() || dir.empty()) {
      app()->notify("Name and directory are required", termui::Severity::error);
      return;
    }
    NewSessionRequest request{std::move(name), std::move(dir), _selected_tool};
    // With a launcher set, a returned reason is shown in the dialog and the dialog stays open;
    // nullopt lets it close with the request.
    if (_launcher) {
      if (std::optional<std::string> refused = _launcher(request)) {
        _show_error(*refused);
        return;
      }
    }
    dismiss(std::move(request));
  } else if (id == "cancel-btn") {
    dismiss(std::nullopt);
  }
}

// Escape dismisses with nullopt, the same result as the Cancel button.
void NewSessionDialog::action_cancel() { dismiss(std::nullopt); }

}  // namespace quorvel::tui::widgets::dialogs
