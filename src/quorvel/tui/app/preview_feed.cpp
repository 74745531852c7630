#include "quorvel/tui/app/preview_feed.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/utf8.hpp"
#include "quorvel/tui/widgets/preview.hpp"
#include "termui/text/unicode.hpp"

namespace quorvel::tui::app {

namespace {

constexpr int MAX_LINES = 1000;
// The trailing capture comes this long after the throttle interval, so the
// output that interval held back has reached the pane.
constexpr double TRAILING_MARGIN = 0.02;

double system_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int count_lines(std::string_view text) {
  if (text.empty()) return 0;
  int n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

// Rows one line of a joined capture takes on a pane `width` cells wide: a
// character that does not fit moves to the next row, as tmux wraps it.
std::int64_t screen_rows(std::string_view line, std::int64_t width) {
  // No character is wider in cells than in bytes.
  if (static_cast<std::int64_t>(line.size()) <= width) return 1;
  std::int64_t rows = 1;
  std::int64_t col = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b' && i + 1 < line.size()) {
      const char kind = line[i + 1];
      i += 2;
      if (kind == '[') {
        while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
        ++i;
      } else if (kind == ']') {
        while (i < line.size() && line[i] != '\a' && !(line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '\\')) ++i;
        i += i < line.size() && line[i] == '\a' ? 1 : 2;
      }
      continue;
    }
    char32_t cp;
    i += base::utf8::decode_one(line, i, cp);
    const int w = termui::char_width(cp);
    if (w <= 0) continue;
    if (col + w > width) {
      ++rows;
      col = 0;
    }
    col += w;
  }
  return rows;
}

}  // namespace

PaneSignature signature_of(const core::session::PaneInfo& p) {
  return {p.history_size, p.width, p.height, p.cursor_x, p.cursor_y, p.activity, p.cursor_visible, p.dead};
}

// ---- the frame as shown -------------------------------------------------------------------------

PreviewText pad_frame(const core::tmux::Frame& frame) {
  // tmux counts history and cursor in screen rows while the capture joins
  // wrapped rows into one line, so the text is measured in rows too.
  const std::int64_t history = std::min<std::int64_t>(std::max<std::int64_t>(frame.history_size, 0),
                                                      core::tmux::detail::PREVIEW_HISTORY);
  const std::int64_t height = std::max<std::int64_t>(frame.pane_height, 1);
  const std::int64_t width = std::max<std::int64_t>(frame.pane_width, 1);
  PreviewText out{frame.ansi_content, 1};
  std::int64_t have = 0;
  if (!out.text.empty()) {
    for (std::size_t start = 0;;) {
      const std::size_t end = out.text.find('\n', start);
      have += screen_rows(std::string_view(out.text).substr(start, end - start), width);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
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

void show_frame(widgets::preview::PreviewPanel& preview, const core::tmux::Frame& frame) {
  PreviewText shown = pad_frame(frame);
  const int lines = count_lines(shown.text);
  // Older lines than the preview keeps: history beyond the capture (rows)
  // and captured lines past the limit.
  const std::int64_t uncaptured = std::max<std::int64_t>(frame.history_size - core::tmux::detail::PREVIEW_HISTORY, 0);
  const int truncated = static_cast<int>(uncaptured + std::max(lines - MAX_LINES, 0));
  widgets::preview::PreviewCursor cursor{frame.cursor.visible, static_cast<int>(frame.cursor.x),
                                         static_cast<int>(frame.cursor.y), shown.visible_rows};
  preview.update_content(std::move(shown.text), cursor, MAX_LINES, truncated, static_cast<int>(frame.pane_width));
}

// ---- the feed -----------------------------------------------------------------------------------

PreviewFeed::PreviewFeed(FeedTiming timing, Hooks hooks) : timing_(timing), hooks_(std::move(hooks)) {
  if (!hooks_.wall_clock) hooks_.wall_clock = system_now;
}

PreviewFeed::~PreviewFeed() {
  for (auto& [name, st] : captures_)
    if (st.deferred) st.deferred();
  for (auto& [name, cancel] : trailing_)
    if (cancel) cancel();
}

void PreviewFeed::select(std::optional<std::string> name) {
  selected_ = std::move(name);
  last_frame_.reset();
}

void PreviewFeed::request(const std::string& name) {
  CaptureState& st = captures_[name];
  st.gone = false;  // a session of that name again
  if (st.in_flight) {
    st.again = true;
    return;
  }
  if (st.deferred) return;
  // A streaming pane would otherwise be captured back to back: inside the
  // spacing, one capture at its end stands for every request.
  const double gap = spacing(name, st);
  const double since = st.started ? hooks_.clock() - *st.started : gap;
  if (since >= 0 && since < gap) {
    st.deferred = hooks_.set_timer(gap - since, [this, name] {
      auto it = captures_.find(name);
      if (it == captures_.end() || !it->second.deferred) return;  // forgotten meanwhile
      it->second.deferred = nullptr;
      start(name);
    });
    return;
  }
  start(name);
}

double PreviewFeed::spacing(const std::string& name, CaptureState& st) const {
  const double now = hooks_.clock();
  // Nothing asked for a while: a new run of output, shown at once.
  if (!st.started || now - *st.started > timing_.busy_gap + timing_.spacing) st.busy_since = now;
  return run_spacing(name, st, now);
}

double PreviewFeed::run_spacing(const std::string& name, const CaptureState& st, double now) const {
  if (now - st.busy_since < timing_.busy_after) return timing_.spacing;
  // A steady stream is shown at a steady pace, quicker while typed into
  // (a key starts a new run at the quick one).
  if (hooks_.typed_into && hooks_.typed_into(name)) return std::max(timing_.typed_busy_spacing, timing_.spacing);
  return std::max(timing_.busy_spacing, timing_.spacing);
}

void PreviewFeed::start(const std::string& name, bool echo) {
  CaptureState& st = captures_[name];
  if (st.in_flight) {
    st.again = true;
    return;
  }
  st.in_flight = true;
  st.paced = false;
  st.held_for_tick = false;
  st.started = hooks_.clock();
  ++captures_started_;
  // Output after this point is reported again; what came before, this capture shows.
  if (!st.following && hooks_.resume_reports) hooks_.resume_reports(name);
  if (echo && hooks_.start_echo)
    hooks_.start_echo(name);
  else
    hooks_.start(name);
}

void PreviewFeed::corrected(const std::string& name, core::tmux::Frame frame) {
  if (selected_ != name) return;
  // A capture under way shows what is newer.
  if (auto it = captures_.find(name); it != captures_.end() && it->second.in_flight) return;
  if (last_frame_ == frame) return;
  hooks_.show(frame);
  last_frame_ = std::move(frame);
}

void PreviewFeed::captured(const std::string& name, std::optional<core::tmux::Frame> frame) {
  auto it = captures_.find(name);
  // Forgotten meanwhile: nothing of it is kept.
  if (it == captures_.end() || it->second.gone) {
    if (it != captures_.end()) captures_.erase(it);
    if (frame && selected_ == name) {
      hooks_.show(*frame);
      last_frame_ = std::move(frame);
    }
    return;
  }
  CaptureState& st = it->second;
  st.in_flight = false;
  const bool on_screen = selected_ == name;
  bool moved = false;
  if (frame && on_screen) {
    moved = last_frame_.has_value() && *last_frame_ != *frame;
    hooks_.show(*frame);
    last_frame_ = std::move(frame);
  }
  // Reports that pause after each would cost a pause and a resume per
  // capture of a streaming session: while its frames move, the next capture
  // comes from here; after the first still one, a capture that resumes them.
  const bool follow = moved && hooks_.reports_pause && hooks_.reports_pause(name);
  const bool was_following = std::exchange(st.following, follow);
  st.paced = on_screen && follow && !st.again && timing_.poll_interval > 0 &&
             spacing(name, st) >= timing_.poll_interval;
  if (st.paced) return;  // the next poll starts it
  if (on_screen && (follow || was_following)) st.again = true;
  if (std::exchange(st.again, false)) {
    if (std::exchange(st.again_now, false))
      request_now(name);
    else
      request(name);
  }
}

void PreviewFeed::request_now(const std::string& name) {
  CaptureState& st = captures_[name];
  st.gone = false;
  if (st.in_flight) {
    st.again_now = true;  // start() asks for the one more
  } else if (st.deferred) {
    st.deferred();
    st.deferred = nullptr;
  }
  start(name, true);
}

double PreviewFeed::report_spacing(const std::string& name) const {
  auto it = captures_.find(name);
  if (it == captures_.end()) return timing_.spacing;
  const CaptureState& st = it->second;
  const double now = hooks_.clock();
  // After a quiet spell the next capture starts a new run.
  if (!st.started || now - *st.started > timing_.busy_gap + timing_.spacing) return timing_.spacing;
  const double gap = run_spacing(name, st, now);
  // At the steady pace a report is asked a little past the spacing: the
  // capture it follows started a little after the report before it, so one
  // exactly a spacing later would hold its capture on a timer.
  return gap > timing_.spacing ? gap + REPORT_PHASE : gap;
}

void PreviewFeed::output(const std::string& name, Report kind) {
  // A connection outlives Interactive Mode: a session not on screen is
  // captured when it is selected again, not on every burst of output.
  if (selected_ != name) return;
  // A key's echo is what the typist waits for.
  if (std::exchange(captures_[name].keyed, false))
    request_now(name);
  else
    request(name);
  if (kind == Report::ends_reported) return;
  // Past the throttle interval every later output has either reported
  // itself or reached the pane before this capture; a capture that
  // started past that interval (one held back by the spacing) showed it.
  const double throttle = timing_.output_throttle;
  const double reported = hooks_.clock();
  Cancel& trailing = trailing_[name];
  if (trailing) trailing();
  trailing = hooks_.set_timer(throttle + TRAILING_MARGIN, [this, name, throttle, reported] {
    if (selected_ != name) return;
    auto it = captures_.find(name);
    if (it != captures_.end() && it->second.started && *it->second.started >= reported + throttle) return;
    request(name);
  });
}

void PreviewFeed::keystroke(const std::string& name) {
  CaptureState& st = captures_[name];
  st.busy_since = hooks_.clock();
  st.keyed = true;
}

bool PreviewFeed::recently_active(const PaneSignature& sig) const {
  // window_activity counts whole seconds, so an unchanged signature may
  // still hide new output.
  return static_cast<double>(sig.activity) >= hooks_.wall_clock() - 3.0;
}

void PreviewFeed::pace(const std::string& name) {
  auto it = captures_.find(name);
  if (it == captures_.end() || !std::exchange(it->second.paced, false)) return;
  CaptureState& st = it->second;
  // Held at the last tick for this one: due now (no spacing asked again,
  // which would take the wait for a pause in the stream).
  const bool held = std::exchange(st.held_for_tick, false);
  if (st.in_flight || st.deferred || !st.started) {
    request(name);
    return;
  }
  if (held) {
    start(name);
    return;
  }
  // Ticks are a poll interval apart give or take how late each timer fired
  // (much, on a loaded machine): a capture due within half an interval of
  // this tick starts at it, one due within half an interval of the next
  // waits for that one, rather than for a timer of its own a few
  // milliseconds off the ticks, and so forever off them.
  const double slack = timing_.poll_interval / 2;
  const double since = hooks_.clock() - *st.started;
  const double gap = spacing(name, st);
  if (since + slack >= gap) {
    start(name);
  } else if (std::abs(since + timing_.poll_interval - gap) <= slack) {
    st.paced = true;
    st.held_for_tick = true;
  } else {
    request(name);
  }
}

void PreviewFeed::poll(const std::string& name, const PaneSignature& signature, bool watched) {
  CaptureState& st = captures_[name];
  if (st.paced) {
    st.seen = signature;  // the capture started now shows it
    pace(name);
    return;
  }
  // The watch reports output; what it cannot see (a resize) the pane query shows.
  if (st.seen == signature && (watched || !recently_active(signature))) return;
  st.seen = signature;
  request(name);
}

bool PreviewFeed::show_again() {
  if (!last_frame_) return false;
  hooks_.show(*last_frame_);
  return true;
}

void PreviewFeed::follow(SessionLifecycle& lifecycle) {
  lifecycle.subscribe(SessionLifecycle::Stage::state, [this](const SessionEvent& event) {
    std::visit(OnSession{
                   [this](const SessionRenamed& e) { forget(e.from); },
                   [this](const SessionEnded& e) {
                     forget_unless([&](const std::string& name) { return name != e.name; });
                   },
                   [this](const SessionForgotten& e) { forget(e.name); },
               },
               event);
  });
}

void PreviewFeed::drop(std::map<std::string, CaptureState>::iterator it) {
  drop_output(it->first);
  CaptureState& st = it->second;
  if (st.deferred) st.deferred();
  if (!st.in_flight) {
    captures_.erase(it);
    return;
  }
  // Kept until its capture ends: one capture in flight per session.
  st = CaptureState{.in_flight = true, .gone = true};
}

void PreviewFeed::forget(const std::string& name) {
  drop_output(name);
  if (auto it = captures_.find(name); it != captures_.end()) drop(it);
}

void PreviewFeed::forget_unless(const std::function<bool(const std::string&)>& live) {
  for (auto it = captures_.begin(); it != captures_.end();) {
    auto next = std::next(it);
    if (!live(it->first)) drop(it);
    it = next;
  }
  for (auto it = trailing_.begin(); it != trailing_.end();) {
    auto next = std::next(it);
    if (!live(it->first)) drop_output(it->first);
    it = next;
  }
}

void PreviewFeed::drop_output(const std::string& name) {
  auto it = trailing_.find(name);
  if (it == trailing_.end()) return;
  if (it->second) it->second();
  trailing_.erase(it);
}

std::vector<std::string> PreviewFeed::held() const {
  std::vector<std::string> out;
  for (const auto& [name, st] : captures_) out.push_back(name);
  for (const auto& [name, cancel] : trailing_)
    if (!captures_.contains(name)) out.push_back(name);
  return out;
}

}  // namespace quorvel::tui::app
