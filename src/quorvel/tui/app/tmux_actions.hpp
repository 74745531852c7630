#pragma once
// quorvel.tui.app: the actions that wait for tmux (create, rename, stop, fit
// width, the look-up before a restart). One at a time: while one is
// awaited another is refused with a warning. An action's tmux part runs off
// the interface thread; what it returns runs back on it, told whether the
// action was still awaited. The wait ends when the work ends, when the time
// limit passes (an error: tmux may still do it) or when the user stops
// waiting (Esc); what tmux does after that shows with the next listing.
//
// Where the work runs, the timers and the messages are given to it, so these
// rules run without tmux. Threads: the interface thread; only the work runs
// where `background` puts it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "termui/app/app.hpp"

namespace quorvel::tui::app {

class TmuxActions {
 public:
  using Task = std::function<void()>;
  // What runs on the interface thread once the work ended.
  using Then = std::function<void(bool awaited)>;
  // tmux only, no app state; returns what to do after.
  using Work = std::function<Then()>;
  using Cancel = std::function<void()>;

  struct Hooks {
    // Runs the work off the interface thread; empty: inline, and nothing
    // is awaited.
    std::function<void(Task)> background;
    // Brings a task back to the interface thread.
    std::function<void(Task)> deliver;
    // Runs `fire` once, `seconds` from now, on the interface thread.
    std::function<Cancel(double seconds, Task fire)> set_timer;
    // A message for the user.
    std::function<void(const std::string& message, termui::Severity)> tell;
    // The action awaited changed (the footer shows it).
    std::function<void()> changed;
  };

  // limit: seconds an action is awaited at most.
  TmuxActions(double limit, Hooks hooks);
  TmuxActions(const TmuxActions&) = delete;
  TmuxActions& operator=(const TmuxActions&) = delete;

  // Starts an action; false (with a warning) while another is awaited.
  bool run(std::string what, Work work);
  // Esc: stops waiting (a warning says for what).
  void stop_waiting();
  // The action awaited, if any.
  std::optional<std::string> pending() const;

 private:
  void end();
  void ended(std::uint64_t id, const Then& then);
  void timed_out(std::uint64_t id);

  struct Pending {
    std::uint64_t id = 0;
    std::string what;
    Cancel limit;
  };
  double limit_;
  Hooks hooks_;
  std::optional<Pending> pending_;
  std::uint64_t seq_ = 0;
};

// Runs a tmux call of a session-changing action: what went wrong, or empty.
// false from the call means the session is gone; an exception's text is the
// reason (a time-out says tmux did not answer).
std::string failure_of(const std::function<bool()>& call);

}  // namespace quorvel::tui::app
