#pragma once
// Keeps tmux 3.3's server alive around our control-mode clients. That server
// crashes when it writes a notification (a session made, renamed or ended, a
// client detached) to a control client that has connected but not yet
// finished introducing itself. So our control clients start only while none
// of our own such changes is under way and none was made or seen in the last
// QUIET_S seconds, and our changes wait while one of them starts. A change
// made outside this process cannot be ordered: that window is a few
// milliseconds per start, and starts are rare (a client runs until its
// session ends).
//
//   auto start = client_gate::begin_start(deadline);   // before spawning `tmux -C`
//   if (!start.held()) return;                         // not now: try later
//   ... spawn; read its first reply ...
//   start.done();
//
//   { auto change = client_gate::change(); run("kill-session", ...); }
//
// Threads: any. A start not marked done frees the gate after START_BOUND_S.
// Failures: never throws (a gate that cannot be had by the deadline says so).
#include <cstdint>
#include <functional>

namespace quorvel::core::client_gate {

inline constexpr double QUIET_S = 0.25;
inline constexpr double START_BOUND_S = 1.0;

class Start {
 public:
  Start() = default;
  explicit Start(std::uint64_t id) : id_(id) {}
  Start(Start&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  Start& operator=(Start&& o) noexcept;
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;
  ~Start() { done(); }

  bool held() const { return id_ != 0; }
  // The client has answered (or will never start): the gate is free again.
  void done() noexcept;

 private:
  std::uint64_t id_ = 0;
};

// Waits until a control client may start, or until `deadline` (steady
// seconds, as steady_now()) or `cancelled()` returns true: then not held.
Start begin_start(double deadline, const std::function<bool()>& cancelled = {});

class Change {
 public:
  Change();
  ~Change();
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
};

// Before a change tmux tells control clients about: waits while one of our
// control clients starts; the quiet time counts from the Change's end.
inline Change change() { return {}; }

// A change we only learnt of afterwards (a client of ours that ended by
// itself): the quiet time counts from now.
void seen() noexcept;

// Seconds of the steady clock the deadlines are given in.
double steady_now() noexcept;

}  // namespace quorvel::core::client_gate
