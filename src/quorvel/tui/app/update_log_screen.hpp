#pragma once
// The dashboard's side of the update loop (app_updates.cpp): the small modal that
// shows the tail of the updater's error log for the panel's "view_log".
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "termui/app/screen.hpp"
#include "termui/widgets/button.hpp"

namespace quorvel::tui::app {

class UpdateLogScreen : public termui::ModalScreen<bool> {
 public:
  static constexpr const char* DEFAULT_CSS =
      "UpdateLogScreen { align: center middle; }\n"
      // Bounded by its log's rows (a percentage would bound an auto height
      // to nothing): the whole box fits a 24-row terminal.
      "#update-log-container { width: 80; height: auto; padding: 1 2; "
      "border: round #c0392b; background: #1a1a1a; }\n"
      "#update-log-path { height: 1; color: #808080; }\n"
      "#update-log-reason { height: auto; color: #e0e0e0; margin: 1 0 0 0; }\n"
      "#update-log-scroll { height: auto; max-height: 14; margin: 1 0; }\n"
      "#update-log-text { height: auto; color: #c0c0c0; }\n"
      "#btn-log-close { margin: 0; }\n";

  // text: the log's tail as read (shown literally, control characters
  // replaced), shown newest record first; reason: the last failure, shown
  // above it ("" none). The arrows, PageUp/PageDown, Home and End scroll it.
  UpdateLogScreen(std::filesystem::path path, bool exists, const std::string& text, const std::string& reason = "");
  std::vector<std::unique_ptr<termui::Widget>> compose() override;

 private:
  void scroll_by(int rows);
  std::filesystem::path path_;
  bool exists_;
  std::string text_;
  std::string reason_;
};

}  // namespace quorvel::tui::app
