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
  int changes = 0;            // our changes under way
  int waiting = 0;            // changes waiting for a start to end: no new start meanwhile
  std::uint64_t starting = 0;  // the start holding the gate, 0 when none
  std::uint64_t last_id = 0;
  double start_until = 0;  // a start not marked done frees the gate then
  double quiet_until = 0;
};

Gate& gate() {
  static Gate g;
  return g;
}

// A short wait step: deadlines and the quiet time pass without a notify.
constexpr auto STEP = std::chrono::milliseconds(5);

bool starting(const Gate& g, double now) { return g.starting != 0 && now < g.start_until; }

}  // namespace

double steady_now() noexcept {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Start& Start::operator=(Start&& o) noexcept {
  if (this != &o) {
    done();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Start::done() noexcept {
  if (!id_) return;
  Gate& g = gate();
  {
    std::lock_guard lk(g.mu);
    if (g.starting == id_) g.starting = 0;
  }
  id_ = 0;
  g.cv.notify_all();
}

Start begin_start(double deadline, const std::function<bool()>& cancelled) {
  Gate& g = gate();
  std::unique_lock lk(g.mu);
  for (;;) {
    const double now = steady_now();
    if (g.changes == 0 && g.waiting == 0 && !starting(g, now) && now >= g.quiet_until) {
      g.starting = ++g.last_id;
      g.start_until = now + START_BOUND_S;
      return Start(g.starting);
    }
    if (now >= deadline || (cancelled && cancelled())) return Start();
    g.cv.wait_for(lk, STEP);
  }
}

Change::Change() {
  Gate& g = gate();
  std::unique_lock lk(g.mu);
  ++g.waiting;
  while (starting(g, steady_now())) g.cv.wait_for(lk, STEP);
  --g.waiting;
  ++g.changes;
}

Change::~Change() {
  Gate& g = gate();
  {
    std::lock_guard lk(g.mu);
    --g.changes;
    g.quiet_until = std::max(g.quiet_until, steady_now() + QUIET_S);
  }
  g.cv.notify_all();
}

void seen() noexcept {
  Gate& g = gate();
  std::lock_guard lk(g.mu);
  g.quiet_until = std::max(g.quiet_until, steady_now() + QUIET_S);
}

}  // namespace quorvel::core::client_gate
