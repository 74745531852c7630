/*
 * Queues work for one pump thread and runs it there, one entry at a time. Other threads post work
 * without waiting, or make a blocking call that waits on a per-call state until the pump runs it
 * or cancels it. Work posted from the pump thread goes to a follow-up queue that run_next drains
 * before the main queue. A coalesce key keeps at most one queued entry per key, and that entry
 * takes the newest payload. begin_stopping sets the stop flag once, drops both queues and releases
 * every still-pending caller as cancelled.
 */
#include "termui/app/message_pump.hpp"

#include <algorithm>
#include <chrono>

#include "termui/event/message.hpp"

namespace termui {

// The blocked caller and the queued entry each hold this through a shared_ptr, so it lives until
// both sides are done with it.
struct MessagePump::CallState {
  enum class State { pending, running, done, cancelled };
  std::function<void()> fn;
  State state = State::pending;
  std::exception_ptr error;
  std::mutex m;
  std::condition_variable cv;

  // The state is set under the lock, and waiters are woken after the lock is released.
  void finish(State s) {
    {
      std::lock_guard lk(m);
      state = s;
    }
    cv.notify_all();
  }
};

void MessagePump::adopt_thread() { thread_.store(std::this_thread::get_id()); }

bool MessagePump::on_pump_thread() const { return std::this_thread::get_id() == thread_.load(); }

void MessagePump::start() {
  std::lock_guard lk(mu_);
  running_ = true;
  stopping_.store(false);
  released_ = false;
}

void MessagePump::start_unless_running() {
  std::lock_guard lk(mu_);
  if (running_) return;
  running_ = true;
  stopping_.store(false);
  released_ = false;
}

void MessagePump::finish() {
  std::lock_guard lk(mu_);
  running_ = false;
}

bool MessagePump::is_running() const {
  std::lock_guard lk(mu_);
  return running_;
}

bool MessagePump::is_stopping() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

bool MessagePump::empty() const {
  std::lock_guard lk(mu_);
  return queue_.empty() && follow_ups_.empty();
}

bool MessagePump::post(std::function<void()> work, std::string_view coalesce_key) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    Entry entry{std::move(work), nullptr, {}};
    if (!coalesce_key.empty()) {
      auto it = coalesced_.find(coalesce_key);
      if (it != coalesced_.end()) {
        // Still queued: the queued entry keeps its place and takes the
        // newest payload, so a burst runs once.
        it->second->work = std::move(entry.work);
        return true;
      }
      entry.coalesce_key = std::string(coalesce_key);
    }
    // Work posted by the pump thread goes to follow_ups_, which run_next takes first, so it runs
    // before anything queued by other threads.
    std::deque<Entry>& into = on_pump_thread() ? follow_ups_ : queue_;
    into.push_back(std::move(entry));
    // The map holds a pointer to the deque element; push_back and pop_front on a deque keep other
    // elements' addresses, and the key is erased when the entry runs or is dropped.
    if (!coalesce_key.empty()) coalesced_.emplace(into.back().coalesce_key, &into.back());
  }
  cv_.notify_all();
  return true;
}

bool MessagePump::call(std::function<void()> fn) {
  // On the pump thread the call runs inline, because waiting here would wait on itself forever.
  if (on_pump_thread()) {
    if (is_stopping() || !is_running()) return false;
    fn();
    return true;
  }
  auto call = std::make_shared<CallState>();
  call->fn = std::move(fn);
  {
    std::lock_guard lk(mu_);
    if (!running_ || stopping_) return false;
    queue_.push_back(Entry{{}, call, {}});
  }
  cv_.notify_all();
  // Waits until the pump marks the call done or begin_stopping cancels it; an exception thrown by
  // fn is rethrown here.
  std::unique_lock lk(call->m);
  call->cv.wait(lk, [&] {
    return call->state == CallState::State::done || call->state == CallState::State::cancelled;
  });
  if (call->state == CallState::State::cancelled) return false;
  if (call->error) std::rethrow_exception(call->error);
  return true;
}

bool MessagePump::run_next() {
  Entry entry;
  {
    std::lock_guard lk(mu_);
    std::deque<Entry>& from = follow_ups_.empty() ? queue_ : follow_ups_;
    // Once stopping, nothing more runs even if entries remain.
    if (from.empty() || stopping_) return false;
    entry = std::move(from.front());
    from.pop_front();
    if (!entry.coalesce_key.empty()) coalesced_.erase(entry.coalesce_key);
  }
  if (entry.call) run_call(*entry.call);
  else if (entry.work) entry.work();
  return true;
}

void MessagePump::run_call(CallState& call) {
  {
    std::lock_guard lk(call.m);
    // A call that was already cancelled is not run.
    if (call.state != CallState::State::pending) return;
    call.state = CallState::State::running;
  }
  try {
    call.fn();
  } catch (...) {
    call.error = std::current_exception();  // rethrown to the caller
  }
  call.finish(CallState::State::done);
}

bool MessagePump::wait_for_work(double until, const std::function<bool()>& ready) {
  std::unique_lock lk(mu_);
  auto woken = [&] { return stopping_ || !queue_.empty() || !follow_ups_.empty() || ready(); };
  // An until of 1e300 or more means no deadline; otherwise it is an absolute time on the
  // monotonic() clock.
  if (until >= 1e300) cv_.wait(lk, woken);
  else cv_.wait_for(lk, std::chrono::duration<double>(std::max(0.0, until - monotonic())), woken);
  return !stopping_;
}

void MessagePump::wake(const std::function<void()>& change) {
  if (change) {
    std::lock_guard lk(mu_);
    // change runs under the queue lock, so a ready() predicate checked in wait_for_work sees it
    // whole.
    change();
  }
  cv_.notify_all();
}

bool MessagePump::begin_stopping(const std::function<void()>& on_transition) noexcept {
  std::deque<Entry> dropped;
  {
    std::lock_guard lk(mu_);
    // A signal handler may have set the flag already (mark_stopping); the
    // queue is still released here, once.
    if (released_) return false;
    // released_ makes this happen once per start; start and start_unless_running clear it again.
    released_ = true;
    stopping_.store(true);
    if (on_transition) on_transition();
    dropped.swap(queue_);
    for (Entry& e : follow_ups_) dropped.push_back(std::move(e));
    follow_ups_.clear();
    coalesced_.clear();
  }
  cv_.notify_all();
  // Callers are released after the queue lock is dropped and the queues are detached.
  release_calls(dropped);
  return true;
}

void MessagePump::release_calls(std::deque<Entry>& dropped) noexcept {
  for (auto& e : dropped) {
    if (!e.call) continue;
    bool cancel = false;
    {
      std::lock_guard lk(e.call->m);
      // Only pending calls are cancelled; a call already running is left to finish as done.
      cancel = e.call->state == CallState::State::pending;
    }
    if (cancel) e.call->finish(CallState::State::cancelled);
  }
}

}  // namespace termui
