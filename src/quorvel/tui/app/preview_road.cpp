// The preview road: selection, captures off the interface thread (one in
// flight per session, a burst coalesced into one more, starts spaced so a
// streaming pane is not captured back to back), the 250 ms poll that
// captures only what the pane query shows changed or active, and the frame
// handed to the preview padded to its cursor row.
#include <chrono>
#include <string>

#include "quorvel/core/tmux.hpp"
#include "quorvel/tui/app/app.hpp"

namespace quorvel::tui::app {

namespace {

constexpr int MAX_LINES = 1000;

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The pane wrote something in the last seconds: window_activity counts
// whole seconds, so an unchanged signature may still hide new output.
bool recently_active(const PaneSignature& sig) { return static_cast<double>(sig.activity) >= wall_now() - 3.0; }

bool live_connection(const core::masterline::PtyPool& pool, const std::string& name) {
  for (const auto& [n, conn] : pool.conns())
    if (n == name) return conn && conn->alive();
  return false;
}

int count_lines(std::string_view text) {
  if (text.empty()) return 0;
  int n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace

QuorvelApp::PreviewText QuorvelApp::pad_frame(const core::tmux::Frame& frame) {
  const std::int64_t history = std::min<std::int64_t>(std::max<std::int64_t>(frame.history_size, 0),
                                                      core::tmux::detail::PREVIEW_HISTORY);
  const std::int64_t height = std::max<std::int64_t>(frame.pane_height, 1);
  PreviewText out{frame.ansi_content, 1};
  const std::int64_t have = count_lines(out.text);
  std::int64_t rows = std::max<std::int64_t>(have - history, 1);
  if (frame.cursor.visible) rows = std::max<std::int64_t>(rows, frame.cursor.y + 1);
  rows = std::min(rows, height);
  out.visible_rows = static_cast<int>(rows);
  const std::int64_t want = history + rows;
  if (have >= want) return out;
  // An empty text is no line at all; each line feed adds one.
  out.text.append(static_cast<std::size_t>(out.text.empty() ? want - 1 : want - have), '\n');
  return out;
}

void QuorvelApp::show_header(const std::string& name) {
  auto record = store_.record(name);
  preview().update_header(name, record ? record->tool : "", core::session::to_string(status_of(name)),
                          record ? record->working_dir : "");
}

void QuorvelApp::on_session_selected(widgets::rosterpane::SessionList::SessionSelected& message) {
  select_session(message.session_name);
}

void QuorvelApp::select_session(std::optional<std::string> name) {
  // The keyboard never stays with a session the preview no longer shows.
  if (interactive_session_ && interactive_session_ != name) exit_interactive();
  if (name == selected_ && (!name || preview().has_session())) {
    if (name) request_capture(*name);
    return;
  }
  selected_ = std::move(name);
  last_frame_.reset();
  if (!selected_) {
    preview().clear();
    return;
  }
  show_header(*selected_);
  sync_permission_bar();
  request_capture(*selected_);
}

double QuorvelApp::capture_now() const {
  return options_.capture_clock ? options_.capture_clock() : termui::monotonic();
}

void QuorvelApp::request_capture(const std::string& name) {
  CaptureState& st = captures_[name];
  if (st.in_flight) {
    st.again = true;
    return;
  }
  if (st.deferred) return;
  // A streaming pane would otherwise be captured back to back: inside the
  // spacing, one capture at its end stands for every request.
  const double since = st.started ? capture_now() - *st.started : options_.capture_spacing;
  if (since >= 0 && since < options_.capture_spacing) {
    st.deferred = set_timer(options_.capture_spacing - since, [this, name] {
      auto it = captures_.find(name);
      if (it == captures_.end() || !it->second.deferred) return;  // forgotten meanwhile
      it->second.deferred.reset();
      start_capture(name);
    });
    return;
  }
  start_capture(name);
}

void QuorvelApp::start_capture(const std::string& name) {
  CaptureState& st = captures_[name];
  if (st.in_flight) {
    st.again = true;
    return;
  }
  st.in_flight = true;
  st.started = capture_now();
  ++captures_started_;
  std::optional<std::string> pane_id;
  if (auto it = panes_.find(name); it != panes_.end()) pane_id = it->second.pane_id;
  capture_worker_.post([link = link_, this, name, pane_id] {
    const std::optional<std::string> id = pane_id ? pane_id : core::tmux::get_pane_id(name);
    std::optional<core::tmux::Frame> frame;
    if (id) frame = core::tmux::capture_frame(*id);
    link->call_soon([this, name, frame = std::move(frame)] { apply_capture(name, frame); }, "app.capture:" + name);
  });
}

void QuorvelApp::apply_capture(const std::string& name, std::optional<core::tmux::Frame> frame) {
  CaptureState& st = captures_[name];
  st.in_flight = false;
  if (frame && selected_ == name) {
    show_frame(*frame);
    last_frame_ = std::move(frame);
  }
  if (std::exchange(st.again, false)) request_capture(name);
}

void QuorvelApp::show_frame(const core::tmux::Frame& frame) {
  PreviewText shown = pad_frame(frame);
  const int lines = count_lines(shown.text);
  // Older lines than the preview keeps, history beyond the capture included.
  const std::int64_t total = std::max<std::int64_t>(frame.history_size, 0) + shown.visible_rows;
  const int truncated = static_cast<int>(std::max<std::int64_t>(total - std::min(lines, MAX_LINES), 0));
  widgets::preview::PreviewCursor cursor{frame.cursor.visible, static_cast<int>(frame.cursor.x),
                                         static_cast<int>(frame.cursor.y), shown.visible_rows};
  preview().update_content(std::move(shown.text), cursor, MAX_LINES, truncated, static_cast<int>(frame.pane_width));
}

void QuorvelApp::poll_preview() {
  if (interactive_session_) {
    if (!live_connection(pool_, *interactive_session_)) {
      const std::string name = *interactive_session_;
      interactive_lost("Session '" + name + "' ended; left Interactive Mode");
      drop_connection(name);
      refresh_sessions();
    }
  }
  if (!selected_ || modal_open()) return;
  // The view changed width (terminal resized, splitter, panel): the last
  // frame is folded again, no capture needed.
  if (last_frame_ && preview().has_session()) {
    const int width = preview().query_one<widgets::preview::TerminalView>("#preview-log").size().width;
    if (width > 0 && width != preview().last_viewport_width()) show_frame(*last_frame_);
  }
  // A live connection reports every redraw through its output callback.
  if (live_connection(pool_, *selected_)) return;
  auto it = panes_.find(*selected_);
  if (it == panes_.end()) return;
  const PaneSignature sig = signature_of(it->second);
  CaptureState& st = captures_[*selected_];
  if (st.seen == sig && !recently_active(sig)) return;
  st.seen = sig;
  request_capture(*selected_);
}

}  // namespace quorvel::tui::app
