#include "quorvel/core/client_gate.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel::core::client_gate {

namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;   // our changes under way
  int waiting = 0;   // changes waiting for a start to end: no new start meanwhile
  int starting = 0;  // our control clients starting (not answered yet)
  int silent = 0;    // our clients owed a reply, or dropped unanswered and not ended yet
  double quiet_until = 0;
  double last_change = -1;  // when our last change ended
  double last_answer = -1;  // when the last command answered was sent
};

// Never destroyed: a background wait may outlive static destruction at exit.
Gate& gate() {
  static Gate* g = new Gate;
  return *g;
}

// A short wait step: deadlines and the quiet time pass without a notify.
constexpr auto STEP = std::chrono::milliseconds(5);

}  // namespace

double steady_now() noexcept {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Start& Start::operator=(Start&& o) noexcept {
  if (this != &o) {
    done();
    kind_ = o.kind_;
    o.kind_ = Kind::None;
  }
  return *this;
}

void Start::done() noexcept {
  if (kind_ == Kind::None) return;
  Gate& g = gate();
  {
    std::lock_guard lk(g.mu);
    if (kind_ == Kind::Starting) --g.starting;
    if (kind_ == Kind::Silent) --g.silent;
  }
  kind_ = Kind::None;
  g.cv.notify_all();
}

Start begin_start(double deadline, const std::function<bool()>& cancelled) {
  Gate& g = gate();
  std::unique_lock lk(g.mu);
  for (;;) {
    const double now = steady_now();
    if (g.changes == 0 && g.waiting == 0 && g.starting == 0 && g.silent == 0 && now >= g.quiet_until &&
        g.last_answer >= g.last_change) {
      ++g.starting;
      return Start(Start::Kind::Starting);
    }
    if (now >= deadline || (cancelled && cancelled())) return Start();
    g.cv.wait_for(lk, STEP);
  }
}

Start silent_client() {
  Gate& g = gate();
  std::lock_guard lk(g.mu);
  ++g.silent;
  return Start(Start::Kind::Silent);
}

Change::Change(double deadline) {
  Gate& g = gate();
  std::unique_lock lk(g.mu);
  ++g.waiting;
  while (g.starting > 0 && steady_now() < deadline) g.cv.wait_for(lk, STEP);
  --g.waiting;
  held_ = g.starting == 0;
  if (held_) ++g.changes;
  lk.unlock();
  g.cv.notify_all();
}

Change::~Change() {
  if (!held_) return;
  Gate& g = gate();
  {
    std::lock_guard lk(g.mu);
    --g.changes;
    const double now = steady_now();
    g.quiet_until = std::max(g.quiet_until, now + QUIET_S);
    if (!confirmed_) g.last_change = std::max(g.last_change, now);
  }
  g.cv.notify_all();
}

void seen() noexcept {
  Gate& g = gate();
  std::lock_guard lk(g.mu);
  g.quiet_until = std::max(g.quiet_until, steady_now() + QUIET_S);
}

void ended() noexcept {
  Gate& g = gate();
  {
    std::lock_guard lk(g.mu);
    const double now = steady_now();
    g.quiet_until = std::max(g.quiet_until, now + QUIET_S);
    g.last_change = std::max(g.last_change, now);
  }
  g.cv.notify_all();
}

bool awaits_answer() noexcept {
  Gate& g = gate();
  std::lock_guard lk(g.mu);
  return g.last_answer < g.last_change;
}

void answered(double sent_at) noexcept {
  Gate& g = gate();
  {
    std::lock_guard lk(g.mu);
    g.last_answer = std::max(g.last_answer, sent_at);
  }
  g.cv.notify_all();
}

}  // namespace quorvel::core::client_gate
