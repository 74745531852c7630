#pragma once
// What the dialogs' sources share.
#include "quorvel/tui/widgets/dialogs.hpp"
#include "termui/app/app.hpp"

namespace quorvel::tui::widgets::dialogs {

using termui::Button;
using termui::Horizontal;
using termui::Input;
using termui::InputOptions;
using termui::Label;
using termui::Vertical;
using termui::Widget;
using termui::WidgetOptions;

namespace detail {

// Python's str.strip(): white space removed at both ends.
std::string strip(std::string_view text);
// The text without the characters no field may hold.
std::string without_controls(std::string_view text);
// The pressed button's id; "" for a button without one (or gone).
std::string button_id(const termui::Button::Pressed& event);

// The Escape binding every dialog has (whatever holds the focus) and the
// button handler, both running the dialog's own members.
template <class D>
void bind_cancel_and_buttons(D& dialog) {
  dialog.add_binding({"escape", "cancel", "Cancel"});
  dialog.register_action("cancel", [&dialog] { dialog.action_cancel(); });
  dialog.template handle<Button::Pressed>([&dialog](Button::Pressed& e) { dialog.on_button_pressed(e); });
}

}  // namespace detail
}  // namespace quorvel::tui::widgets::dialogs
