/*
 * Keeps the UI thread's timers as shared handles in one vector. add creates and appends a timer,
 * next_due tells the loop how long it may wait, and run_due fires what is due and then drops
 * finished timers. Timer's stop, pause and resume only flip flags, which the queue reads on its
 * next pass.
 */
#include "termui/app/timers.hpp"

#include <algorithm>
#include <cmath>

#include "termui/event/message.hpp"

namespace termui {

void Timer::stop() { active_ = false; }
void Timer::pause() { paused_ = true; }
void Timer::resume() {
  if (!paused_) return;
  paused_ = false;
  // A due time that passed during the pause becomes now, so the timer fires on the next run.
  due_ = std::max(due_, monotonic());
}

std::shared_ptr<Timer> TimerQueue::add(double seconds, bool repeat, std::function<void()> callback, Widget* owner) {
  auto t = std::make_shared<Timer>();
  // A negative delay counts as zero, so the timer is due at once.
  t->interval_ = std::max(seconds, 0.0);
  t->due_ = monotonic() + t->interval_;
  t->repeat_ = repeat;
  t->callback_ = std::move(callback);
  if (owner) {
    t->owner_ = WidgetRef<>(owner);
    t->has_owner_ = true;
  }
  timers_.push_back(t);
  return t;
}

double TimerQueue::next_due() const {
  double due = NEVER;
  for (const auto& t : timers_)
    if (t->active_ && !t->paused_) due = std::min(due, t->due_);
  return due;
}

void TimerQueue::run_due(double now, const std::function<bool()>& stop_after) {
  // A callback may add timers: those wait for the next round.
  const std::size_t n = timers_.size();
  // n limits the pass to timers present on entry; the size check ends the loop if a callback
  // shrank the vector.
  for (std::size_t i = 0; i < n && i < timers_.size(); ++i) {
    // This copy of the shared pointer keeps the timer alive while its callback runs.
    std::shared_ptr<Timer> t = timers_[i];
    if (!t->active_ || t->paused_) continue;
    // When the owner is gone, the timer is only marked inactive; the erase below removes it.
    if (t->has_owner_ && !t->owner_.get()) {
      t->active_ = false;
      continue;
    }
    if (t->due_ > now) continue;
    if (t->repeat_) {
      // The 1 ms floor keeps a zero-interval repeating timer from staying due at the same instant.
      const double step = std::max(t->interval_, 1e-3);
      // Example: due 10.0, step 0.5, now 11.2 gives 10.5, which is still past, so
      // (floor(0.7/0.5)+1)*0.5 = 1.0 is added for 11.5: one call for the whole stall.
      t->due_ += step;
      // No burst after a stall, and the ticks stay on their grid: timers
      // started together keep waking the thread together.
      if (t->due_ <= now) t->due_ += (std::floor((now - t->due_) / step) + 1) * step;
    } else {
      // A one-shot timer is marked finished before its callback runs.
      t->active_ = false;
    }
    auto cb = t->callback_;
    if (cb) cb();
    if (stop_after()) break;
  }
  // This also removes timers stopped by callbacks or by the owner check, not only those that ran.
  std::erase_if(timers_, [](const auto& t) { return !t->active_; });
}

void TimerQueue::clear() {
  // Handles still held elsewhere report inactive once the queue forgets them.
  for (auto& t : timers_) t->stop();
  timers_.clear();
}

}  // namespace termui
