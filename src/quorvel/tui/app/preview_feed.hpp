#pragma once
// quorvel.tui.app: the preview feed. It owns which session the preview shows
// and decides when that session's pane is captured:
//  - one capture in flight per session; requests meanwhile make one more
//    afterwards;
//  - two captures of a session start at least a spacing apart: a request
//    inside it becomes one capture at its end, a request after a quiet spell
//    starts at once; the spacing widens while the session keeps printing;
//  - an output report captures now and once more a little after the last
//    report (the output watch reports at most once per throttle interval, so
//    the end of a burst would otherwise stay unshown); a PTY connection
//    reports the end of a burst itself, so its reports need no trailing
//    capture, and it is asked for reports no closer than the spacing
//    (report_spacing: closer ones would only be held; at the steady pace a
//    little more, so each lands just past the spacing, not on a timer);
//  - the first output report after a keystroke (its echo) is captured at
//    once, not held by the spacing (after the capture in flight, if any),
//    through its own start hook;
//  - the poll captures only when the pane query shows a change or recent
//    activity;
//  - reports that pause after each (the output watch) stay paused while
//    the selected session's frames keep moving: the feed captures at the
//    pace itself until a frame shows no change, and the capture after that
//    resumes the reports as it starts (it shows what came before them);
//    at a pace no quicker than the poll's, the poll starts those captures
//    (no timer of their own: one wakeup less per frame); one that falls
//    between two ticks starts at the nearer, up to half an interval early
//    or late, and stays on the ticks from then on;
// It also shapes a frame for the preview (padded down to the cursor row).
//
// The capture itself, the clock and the timers are given to it, so these
// rules run without tmux. Threads: the interface thread only; the injected
// start function puts the capture where it likes and hands the frame back
// through captured() on the interface thread.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/core/session/panes.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/tui/app/session_lifecycle.hpp"

namespace quorvel::tui::widgets::preview {
class PreviewPanel;
}

namespace quorvel::tui::app {

// The change signature of a pane, from the pane query: when it is the same
// as when the pane was last captured and the pane saw no recent activity,
// nothing new can be shown.
struct PaneSignature {
  std::int64_t history_size = 0, width = 0, height = 0, cursor_x = 0, cursor_y = 0, activity = 0;
  bool cursor_visible = true, dead = false;
  friend bool operator==(const PaneSignature&, const PaneSignature&) = default;
};
PaneSignature signature_of(const core::session::PaneInfo& pane);

// Seconds between the starts of two captures of one session. A session that
// keeps printing for busy_after seconds is captured at a steadier pace:
// typed_busy_spacing while typed into, busy_spacing otherwise; a pause of
// busy_gap, or a key typed, ends that. output_throttle: the longest the
// output watch leaves output unreported after a report.
// poll_interval: the period of poll() (0: never paced by it).
struct FeedTiming {
  double spacing = 0.033;
  double busy_after = 0.5;
  double busy_gap = 0.3;
  double busy_spacing = 0.25;
  double output_throttle = 0.0;
  double typed_busy_spacing = 0.1;
  double poll_interval = 0.0;
};

// How far past the steady spacing a connection's reports are asked for.
inline constexpr double REPORT_PHASE = 0.005;

// What the preview is given of a frame: its text padded down to the cursor's
// row (tmux drops trailing empty lines, which would move the cursor up) and
// the rows of the visible area that text holds. Blank rows below both the
// text and the cursor stay out, so a tall pane does not push what it shows
// out of a shorter view.
struct PreviewText {
  std::string text;
  int visible_rows = 1;
  friend bool operator==(const PreviewText&, const PreviewText&) = default;
};
PreviewText pad_frame(const core::tmux::Frame& frame);

// Hands a frame to the preview: padded, its cursor placed, the lines beyond
// what the preview keeps counted as cut off.
void show_frame(widgets::preview::PreviewPanel& preview, const core::tmux::Frame& frame);

class PreviewFeed {
 public:
  using Clock = std::function<double()>;
  // Stops a timer that has not fired yet.
  using Cancel = std::function<void()>;
  // Runs `fire` once, `seconds` from now, on the interface thread.
  using SetTimer = std::function<Cancel(double seconds, std::function<void()> fire)>;

  struct Hooks {
    // Starts a capture of the session; its frame comes back through captured().
    std::function<void(const std::string& name)> start;
    // Starts the capture of a key's echo (the same, and nothing that can
    // wait may delay it); empty: start.
    std::function<void(const std::string& name)> start_echo;
    // Shows a frame of the selected session.
    std::function<void(const core::tmux::Frame&)> show;
    // Whether the session is being typed into (a quicker steady pace).
    std::function<bool(const std::string& name)> typed_into;
    // Whether the session's output reports stop after each until resumed;
    // empty: they never do.
    std::function<bool(const std::string& name)> reports_pause;
    // Output from now on is reported again (called as a capture starts).
    std::function<void(const std::string& name)> resume_reports;
    Clock clock;  // seconds, for the spacing and the trailing capture
    SetTimer set_timer;
    // Seconds since the epoch, against the pane's activity time; empty: the
    // system clock.
    Clock wall_clock;
  };

  PreviewFeed(FeedTiming timing, Hooks hooks);
  ~PreviewFeed();
  PreviewFeed(const PreviewFeed&) = delete;
  PreviewFeed& operator=(const PreviewFeed&) = delete;

  // The session the preview shows (nullopt: Home).
  const std::optional<std::string>& selected() const { return selected_; }
  // Shows another session: its last frame is forgotten; nothing captured.
  void select(std::optional<std::string> name);
  // Asks for a capture of the session, under the rules above.
  void request(const std::string& name);
  // A capture ended (nullopt: tmux gave no frame).
  void captured(const std::string& name, std::optional<core::tmux::Frame> frame);
  // A later frame taken after a capture ended, outside the feed's count (the
  // whole capture put off by an echo): shown unless a capture is under way.
  void corrected(const std::string& name, core::tmux::Frame frame);
  // Whether a report's source reports the end of a burst itself.
  enum class Report { may_miss_end, ends_reported };
  // The session's output was reported.
  void output(const std::string& name, Report kind = Report::may_miss_end);
  // How far apart reports of the session's output are of use: the spacing
  // its captures keep now (a key typed starts a new run at the quick one),
  // at the steady pace REPORT_PHASE more.
  double report_spacing(const std::string& name) const;
  // A key was typed into the session: its echo is a new run, shown quickly.
  void keystroke(const std::string& name);
  // The poll, for the selected session: its signature in the last pane query,
  // and whether an output watch reports for it (which sees all but a resize).
  void poll(const std::string& name, const PaneSignature& signature, bool watched);
  // The poll's turn when the rest of it is skipped (a modal open): only
  // the capture that waits for the poll's pace starts.
  void pace(const std::string& name);
  // The last frame of the selected session shown again (the view changed
  // width); false when there is none.
  bool show_again();
  bool has_frame() const { return last_frame_.has_value(); }
  // The preview shows something else now (a notice): no last frame, so the
  // next one is shown whatever it is.
  void drop_frame() { last_frame_.reset(); }
  // Takes renames, ends and removals from the lifecycle: the state of a
  // session gone (renamed away, ended, removed) goes too; a capture still
  // running keeps its state until it ends, and only until then.
  void follow(SessionLifecycle& lifecycle);
  // The session is gone (stopped, renamed away): its state goes too.
  void forget(const std::string& name);
  // Keeps the state of live sessions only (the host sweeps with each
  // listing: a report or a capture's end that came after a session's end
  // keeps nothing of it).
  void forget_unless(const std::function<bool(const std::string&)>& live);
  // The session's connection closed: no trailing capture for it.
  void drop_output(const std::string& name);

  int captures_started() const { return captures_started_; }
  // The sessions it keeps state of (capture state or a trailing capture).
  std::vector<std::string> held() const;

 private:
  struct CaptureState {
    bool in_flight = false;
    bool again = false;
    bool again_now = false;         // the one more is an echo's: not held by the spacing
    bool keyed = false;             // a key typed since the last output report
    bool following = false;         // reports paused: captured at the pace until a still frame
    bool paced = false;             // following: the next capture starts at the poll
    bool held_for_tick = false;     // paced, and due at the next tick: started there
    std::optional<double> started;  // the last capture's start
    double busy_since = 0;          // start of the current run of captures
    Cancel deferred;                // the capture at the spacing's end
    std::optional<PaneSignature> seen;  // at the last capture the poll asked for
    bool gone = false;  // forgotten while its capture ran: dropped when it ends
  };
  // A session's state goes (its capture's end drops it, when one runs).
  void drop(std::map<std::string, CaptureState>::iterator it);
  double spacing(const std::string& name, CaptureState& st) const;
  // The spacing within the session's current run of captures.
  double run_spacing(const std::string& name, const CaptureState& st, double now) const;
  void start(const std::string& name, bool echo = false);
  void request_now(const std::string& name);
  bool recently_active(const PaneSignature& sig) const;

  FeedTiming timing_;
  Hooks hooks_;
  std::optional<std::string> selected_;
  std::map<std::string, CaptureState> captures_;
  // The trailing capture of each session whose output was reported.
  std::map<std::string, Cancel> trailing_;
  std::optional<core::tmux::Frame> last_frame_;
  int captures_started_ = 0;
};

}  // namespace quorvel::tui::app
