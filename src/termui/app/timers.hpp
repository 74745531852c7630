#pragma once
// Timers of the UI thread: Timer is the handle a caller keeps, TimerQueue
// the app's list of them (what is due next, running what is due).
// Failure: only a callback throws; its exception leaves run_due.
//
// Threads: the UI thread only.
#include <functional>
#include <memory>
#include <vector>

#include "termui/app/widget.hpp"

namespace termui {

// A repeating or one-shot timer; callbacks run on the UI thread. A timer
// created through a widget stops when that widget is unmounted.
class Timer {
 public:
  void stop();
  void pause();
  void resume();
  bool active() const { return active_ && !paused_; }
  double interval() const { return interval_; }

 private:
  friend class TimerQueue;
  double interval_ = 0.0;
  double due_ = 0.0;
  bool repeat_ = false;
  bool active_ = true;
  bool paused_ = false;
  std::function<void()> callback_;
  WidgetRef<> owner_;
  bool has_owner_ = false;
};

class TimerQueue {
 public:
  // A timer due `seconds` after now (monotonic()); with an owner it stops
  // once the owner has left the tree.
  std::shared_ptr<Timer> add(double seconds, bool repeat, std::function<void()> callback, Widget* owner);
  // When the next active timer is due (monotonic seconds); NEVER when none is.
  double next_due() const;
  // Runs the callbacks of the timers due at `now`, in the order they were
  // added; stops early once stop_after() says so. Finished timers leave.
  void run_due(double now, const std::function<bool()>& stop_after);
  // Stops and forgets every timer.
  void clear();

  static constexpr double NEVER = 1e308;

 private:
  std::vector<std::shared_ptr<Timer>> timers_;
};

}  // namespace termui
