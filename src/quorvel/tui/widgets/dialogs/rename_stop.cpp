// The rename and stop-confirm dialogs. Names and status labels are shown as
// plain text (labels never read markup).
#include "quorvel/tui/widgets/dialogs/internal.hpp"

namespace quorvel::tui::widgets::dialogs {

// ---- rename -----------------------------------------------------------------------

RenameDialog::RenameDialog(std::string current_name) : _current_name(std::move(current_name)) {
  // Escape and the buttons both go to this dialog's own members.
  detail::bind_cancel_and_buttons(*this);
}

// The heading shows the current name as given, while the field opens with its control characters
// removed.
std::vector<std::unique_ptr<Widget>> RenameDialog::compose() {
  std::vector<std::unique_ptr<Widget>> out;
  out.push_back(std::make_unique<Vertical>(
      WidgetOptions{.id = "rename-container"}, std::make_unique<Label>("Rename: " + _current_name),
      std::make_unique<Input>(InputOptions{.value = detail::without_controls(_current_name)},
                              WidgetOptions{.id = "new-name"}),
      std::make_unique<Button>("Rename", WidgetOptions{.id = "rename-btn"}),
      std::make_unique<Button>("Cancel", WidgetOptions{.id = "cancel-btn"})));
  return out;
}

void RenameDialog::on_button_pressed(Button::Pressed& event) {
  const std::string id = detail::button_id(event);
  if (id == "rename-btn") {
    std::string name = detail::strip(query_one<Input>("#new-name").value());
    // The field opens without the name's control characters: left as it
    // opened, it names the same session.
    if (name.empty() || name == _current_name || name == detail::without_controls(_current_name)) {
      // An empty field, the unchanged name and the name as it opened all give nullopt, the same
      // result as Cancel, so the host renames nothing.
      dismiss(std::nullopt);
    } else {
      // The host gets the trimmed new name.
      dismiss(std::move(name));
    }
  } else if (id == "cancel-btn") {
    dismiss(std::nullopt);
  }
}

void RenameDialog::action_cancel() { dismiss(std::nullopt); }

// ---- stop confirmation ---------------------------------------------------------------

StopConfirmDialog::StopConfirmDialog(std::string session_name, std::string status_label)
    : _session_name(std::move(session_name)), _status_label(std::move(status_label)) {
  // Escape runs action_cancel, which dismisses with false like the Cancel button.
  detail::bind_cancel_and_buttons(*this);
}

// The status label is set into a sentence, so "api" and "running" read "Session 'api' is
// running.".
std::vector<std::unique_ptr<Widget>> StopConfirmDialog::compose() {
  std::vector<std::unique_ptr<Widget>> out;
  out.push_back(std::make_unique<Vertical>(
      WidgetOptions{.id = "stop-confirm-container"},
      std::make_unique<Label>("Session '" + _session_name + "' is " + _status_label + "."),
      std::make_unique<Label>("Stop this session?"),
      std::make_unique<Horizontal>(WidgetOptions{.id = "dialog-buttons"},
                                   std::make_unique<Button>("Stop", WidgetOptions{.id = "stop-yes-btn"}),
                                   std::make_unique<Button>("Cancel", WidgetOptions{.id = "cancel-btn"}))));
  return out;
}

void StopConfirmDialog::on_button_pressed(Button::Pressed& event) {
  const std::string id = detail::button_id(event);
  if (id == "stop-yes-btn") {
    // The dialog answers true only for Stop; Cancel and Escape both give false.
    dismiss(true);
  } else if (id == "cancel-btn") {
    dismiss(false);
  }
}

void StopConfirmDialog::action_cancel() { dismiss(false); }

}  // namespace quorvel::tui::widgets::dialogs
