// The preview road on the host's side: selection, the capture worker behind
// the feed, the output watch and the 250 ms poll. When to capture and how a
// frame is shown is the feed's (preview_feed.cpp).
#include <string>
#include <variant>

#include "quorvel/core/tmux.hpp"
#include "quorvel/tui/app/app.hpp"

namespace quorvel::tui::app {

PreviewFeed::Hooks QuorvelApp::feed_hooks() {
  return {
      .start = [this](const std::string& name) { start_capture(name, FrameCapturer::Urgency::usual); },
      .start_echo = [this](const std::string& name) { start_capture(name, FrameCapturer::Urgency::echo); },
      .show = [this](const core::tmux::Frame& frame) { show_frame(preview(), frame); },
      .typed_into = [this](const std::string& name) { return interactive_.session() == name; },
      // The output watch pauses a pane after its first report; while a
      // connection reports for the session, the watch stays paused.
      .reports_pause =
          [this](const std::string& name) {
            return watch_ && watch_->watching(name) && !interactive_.live(name);
          },
      .resume_reports =
          [this](const std::string& name) {
            if (watch_ && !interactive_.live(name)) watch_->resume();
          },
      .clock = options_.capture_clock ? options_.capture_clock : termui::monotonic,
      .set_timer = timer_hook(),
      .wall_clock = {},
  };
}

void QuorvelApp::follow_selection(SessionLifecycle& lifecycle) {
  const auto clear_if = [this](const std::string& name) {
    if (feed_.selected() != name) return;
    select_session(std::nullopt);
  };
  lifecycle.subscribe(SessionLifecycle::Stage::view, [this, clear_if](const SessionEvent& event) {
    std::visit(OnSession{
                   // A listing may have shown it before tmux's answer came:
                   // the next one would move the selection under a user who
                   // has moved on since.
                   [this](const SessionCreated& e) {
                     if (e.select) select_arrived();
                   },
                   [this](const SessionRenamed& e) {
                     if (feed_.selected() != e.from) return;
                     select_session(e.to);
                   },
                   // A stopped session's record keeps its row: still shown.
                   [&](const SessionEnded& e) {
                     if (!roster_.listed(e.name)) clear_if(e.name);
                   },
                   [&](const SessionForgotten& e) { clear_if(e.name); },
               },
               event);
  });
}

void QuorvelApp::select_arrived() {
  // A session just created is not selected under a user typing into another.
  if (auto name = roster_.take_arrived(); name && !interactive_.session()) select_session(*name);
}

void QuorvelApp::select_session(std::optional<std::string> name) {
  session_list().select(std::move(name));
  show_selection();
}

void QuorvelApp::show_selection() {
  std::optional<std::string> name = session_list().selected_session.get();
  // The keyboard never stays with a session the preview no longer shows.
  if (interactive_.session() && interactive_.session() != name) exit_interactive();
  if (name == feed_.selected() && (!name || preview().has_session())) {
    if (name) feed_.request(*name);
    return;
  }
  feed_.select(std::move(name));
  keep_watch();
  if (!feed_.selected()) {
    preview().clear();
    return;
  }
  const std::string shown = *feed_.selected();
  const auto record = store_.record(shown);
  preview().update_header(shown, record ? record->tool : "", core::session::to_string(roster_.status_of(shown)),
                          record ? record->working_dir : "");
  // Nothing of the session shown before stays under this name: the view is
  // blank until this session's own frame comes.
  preview().update_content("");
  sync_permission_bar();
  feed_.request(shown);
}

void QuorvelApp::start_capture(const std::string& name, FrameCapturer::Urgency urgency) {
  std::optional<std::string> pane_id;
  if (auto pane = roster_.pane(name)) pane_id = pane->pane_id;
  capture_worker_.post([link = link_, capturer = capturer_, this, name, pane_id, urgency] {
    const std::optional<std::string> id = pane_id ? pane_id : core::tmux::get_pane_id(name);
    std::optional<core::tmux::Frame> frame;
    if (id) frame = capturer->capture(*id, urgency);
    const bool echo = id && urgency == FrameCapturer::Urgency::echo;
    std::optional<core::tmux::Frame> sent = echo ? frame : std::nullopt;
    link->call_soon([this, name, frame = std::move(frame)] { feed_.captured(name, frame); }, "app.capture:" + name);
    // The whole capture an echo put off, once the echo is on its way: a key
    // typed meanwhile waits for it, not the one just typed.
    if (!echo) return;
    auto whole = capturer->resync(*id);
    if (whole && whole != sent)
      link->call_soon([this, name, whole = std::move(*whole)] { feed_.corrected(name, whole); },
                      "app.resync:" + name);
  });
}

bool QuorvelApp::keep_watch() {
  if (!watch_) return false;
  if (!feed_.selected()) {
    watch_->stop();
    return false;
  }
  if (watch_->watching(*feed_.selected())) return true;
  const auto pane_id = roster_.pane_id(*feed_.selected());
  return pane_id && watch_->watch(*feed_.selected(), *pane_id);
}

void QuorvelApp::poll_preview() {
  // The attach client went before the listing saw the end: the keyboard
  // lets go as the announced end would, and the listing asked for now
  // announces the end to everyone else.
  if (interactive_.session() && !interactive_.live(*interactive_.session())) {
    const std::string name = *interactive_.session();  // a copy: ended() clears it
    interactive_.ended(name);
    roster_.refresh();
  }
  if (!feed_.selected()) return;
  const std::string name = *feed_.selected();
  if (modal_open()) {
    feed_.pace(name);  // the preview behind the modal keeps following its session
    return;
  }
  // The view changed width (terminal resized, splitter, panel): the last
  // frame is folded again, no capture needed.
  if (feed_.has_frame() && preview().has_session()) {
    const int width = preview().query_one<widgets::preview::TerminalView>("#preview-log").size().width;
    if (width > 0 && width != preview().last_viewport_width()) feed_.show_again();
  }
  // A live connection reports every redraw through its output callback;
  // the watch stays as it is, paused (stopping or starting its client here
  // would wait on tmux in the middle of typing).
  if (interactive_.live(name)) return;
  const bool watched = keep_watch();
  if (auto pane = roster_.pane(name)) feed_.poll(name, signature_of(*pane), watched);
}

}  // namespace quorvel::tui::app
