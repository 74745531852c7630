#pragma once
// MessagePump: the UI thread's inbox. Any thread queues work (post) or runs
// a function on the UI thread and waits for it (call); the UI thread drains
// the queue (run_next) and sleeps in wait_for_work. Work queued under a
// coalesce key replaces the payload of work still queued under that key, in
// its place: a burst runs once. Work the pump thread posts (a handler's
// messages) runs before work queued from elsewhere: a click's selection
// takes effect before a key read behind it. The stopping transition refuses
// new work and releases every thread blocked in call.
// Failure: refused work returns false; call and run_next pass work's exceptions on.
//
// Threads: post, call, begin_stopping, mark_stopping, wake and the queries
// from any thread; start, finish, run_next and wait_for_work on the thread
// that drains the queue.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace termui {

class MessagePump {
 public:
  MessagePump() = default;
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;

  // The calling thread becomes the one that drains the queue.
  void adopt_thread();
  bool on_pump_thread() const;

  // Running, not stopping. start_unless_running keeps a stop asked for
  // since an earlier start.
  void start();
  void start_unless_running();
  // No longer running (after the stopping transition).
  void finish();
  bool is_running() const;
  bool is_stopping() const;

  // Queues work; never waits. False once stopping. Before start it is
  // queued for the first drain.
  bool post(std::function<void()> work, std::string_view coalesce_key = {});
  // Runs fn on the pump thread and waits until it has run; on the pump
  // thread itself it runs at once. False without running fn when not
  // running or stopping before fn could start. Rethrows fn's exception.
  bool call(std::function<void()> fn);

  // Takes the oldest queued work and runs it; false when nothing is queued
  // or the pump is stopping.
  bool run_next();
  bool empty() const;
  // Sleeps until work is queued, ready() holds (checked under the queue
  // lock), the pump stops or the monotonic time `until` has come. False
  // when stopping.
  bool wait_for_work(double until, const std::function<bool()>& ready);
  // Runs change under the queue lock (so wait_for_work cannot miss it), then
  // wakes the pump thread.
  void wake(const std::function<void()>& change = {});

  // The stopping transition: refuses new work and releases every queued
  // call. on_transition runs under the queue lock when this call made the
  // transition; true then. Later calls do nothing.
  bool begin_stopping(const std::function<void()>& on_transition = {}) noexcept;
  // Refuses call from now on without touching the queue (also from a
  // signal handler); the queue is released by begin_stopping.
  void mark_stopping() noexcept { stopping_.store(true); }

 private:
  struct CallState;
  struct Entry {
    std::function<void()> work;
    std::shared_ptr<CallState> call;
    std::string coalesce_key;
  };
  static void release_calls(std::deque<Entry>& dropped) noexcept;
  static void run_call(CallState& call);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  std::deque<Entry> follow_ups_;  // posted on the pump thread; drained first
  // Queued entries of both queues by coalesce key (deque elements stay put
  // on push_back and pop_front).
  std::map<std::string, Entry*, std::less<>> coalesced_;
  bool running_ = false;
  std::atomic<bool> stopping_{false};
  bool released_ = false;  // the stopping transition ran
  std::atomic<std::thread::id> thread_{};
};

}  // namespace termui
