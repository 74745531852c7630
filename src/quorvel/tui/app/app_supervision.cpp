// Status detection on the host's side: the supervisor's collaborators and
// the permission bar it keeps in step with the selected session. The rules
// are the Supervisor's (supervisor.cpp).
#include <string>

#include "quorvel/tui/app/app.hpp"

namespace quorvel::tui::app {

namespace cs = core::session;

namespace {

constexpr std::string_view STOPPED_NOTICE = "The agent of this session has exited.\n"
                                            "Press s to start it again from its launch record, x to remove it.";

}  // namespace

Supervisor::Hooks QuorvelApp::supervisor_hooks() {
  return {
      .background = [this](Supervisor::Task task) { list_worker_.post(std::move(task)); },
      .deliver = [link = link_](Supervisor::Task task, std::string_view key) { link->call_soon(std::move(task), key); },
      .notify_background = [this](Supervisor::Task task) { notify_worker_.post(std::move(task)); },
      .selected = [this] { return selected_session(); },
      .typed_into = [this] { return interactive_.session(); },
      .tell = [this](const std::string& message, termui::Severity severity) { tell(message, severity); },
      .sync_bar = [this] { sync_permission_bar(); },
      .find = sess::find_session,
  };
}

void QuorvelApp::sync_permission_bar() {
  if (!selected_session()) return;  // the welcome view has no bar
  auto view = supervisor_.monitor().view(*selected_session());
  if (view && view->detected == SessionStatus::WAITING) {
    preview().show_waiting(view->prompt.description, view->prompt.prompt == cs::PromptKind::PERMISSION,
                           static_cast<int>(view->prompt.choices.size()));
    return;
  }
  preview().hide_permission();
  // Nothing to capture: the last screen of another session must not stay.
  if (roster_.status_of(*selected_session()) == SessionStatus::STOPPED && !roster_.live(*selected_session())) {
    preview().update_content(std::string(STOPPED_NOTICE));
    feed_.drop_frame();
  }
}

}  // namespace quorvel::tui::app
