#pragma once
// The dashboard's stylesheet: the layout and a dark theme for every id and
// class of the preview, the session list, the dialogs and the update panel
// (none of which carries styling of its own).
#include <string_view>

namespace quorvel::tui::app {

extern const std::string_view STYLESHEET;

}  // namespace quorvel::tui::app
