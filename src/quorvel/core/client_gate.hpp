#pragma once
// Keeps tmux 3.3's server alive around our control-mode clients. Our own
// client (control_client.hpp) introduces itself so that the fault below
// cannot hit it; the gate keeps our starts and our changes apart as well,
// in case a client is ever started some other way. That server
// crashes (a null control state) when it writes a notification (a session
// made, renamed, resized or ended, a client attached, detached or gone) to a
// control client that has sent its flags but not yet finished introducing
// itself. A client's introduction is split across the server's reads (each
// passed descriptor ends one), so it takes several turns of the server's loop:
// a few microseconds on a running server, but on a server that was stopped
// every client queued meanwhile is taken in interleaved with the others. So:
//
//  - a control client of ours starts only while none of our changes is under
//    way, the server has answered a command sent after our last change, none
//    was made or seen in the last QUIET_S seconds, and no other client of
//    ours is unanswered (starting, owed a reply for more than QUIET_S, or
//    dropped while its server was silent): a running client whose command
//    is not answered may be one the server has stopped reading, and a start
//    queued beside it is taken in with everything else on resume;
//  - our changes wait while one of our control clients starts, and are not
//    made (the wait is bounded) while it has not answered: a client that has
//    not answered is never killed nor replaced, it is waited for;
//  - a client of ours dropped while its server was silent keeps new starts
//    away until it has ended by itself;
//  - a client of ours is ended (its input closed, or killed) only while it
//    holds a Change, kept until its process has exited: tmux tells the
//    others of it when it reads the closed socket, so an exit counts as an
//    unconfirmed change (the next start waits for an answer sent after it).
// A change made outside this process cannot be ordered: that window is a few
// microseconds per start on a running server.
//
//   auto start = client_gate::begin_start(deadline);   // before spawning `tmux -C`
//   if (!start.held()) return;                         // not now: try later
//   ... spawn; read its first reply ...
//   start.done();                                      // kept while it has not answered
//
// Session-changing commands go through tmux_client::Server::run_change
// (tmux_client.hpp), which holds a Change around the command; attach
// clients take one themselves.
//
// Threads: any. Failures: never throws (a gate that cannot be had by the
// deadline says so).
#include <cstdint>
#include <functional>

namespace quorvel::core::client_gate {

inline constexpr double QUIET_S = 0.25;

class Start {
 public:
  enum class Kind : std::uint8_t { None, Starting, Silent };
  Start() = default;
  explicit Start(Kind kind) : kind_(kind) {}
  Start(Start&& o) noexcept : kind_(o.kind_) { o.kind_ = Kind::None; }
  Start& operator=(Start&& o) noexcept;
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;
  ~Start() { done(); }

  bool held() const { return kind_ != Kind::None; }
  // The client has answered (or has ended): the gate is free again.
  void done() noexcept;

 private:
  Kind kind_ = Kind::None;
};

// Waits until a control client may start, or until `deadline` (steady
// seconds, as steady_now()) or `cancelled()` returns true: then not held.
Start begin_start(double deadline, const std::function<bool()>& cancelled = {});

// A client of ours that its server has not answered: a reply overdue (held
// until it comes or the client ends), or the client dropped unanswered
// (held until it has ended). No control client starts until done(); our
// changes go on. Never waits.
Start silent_client();

class Change {
 public:
  // Waits up to `deadline` while one of our control clients starts.
  explicit Change(double deadline);
  ~Change();
  // A change had on one thread may be made on another (the wait off the
  // interface thread, the change on it).
  Change(Change&& o) noexcept : held_(o.held_), confirmed_(o.confirmed_) { o.held_ = false; }
  Change& operator=(Change&&) = delete;
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
  // False: a start of ours did not answer by the deadline; make no change.
  bool held() const { return held_; }
  // tmux has carried it out (its command answered), or it was not made
  // after all: no answer is awaited before the next start.
  void confirm() noexcept { confirmed_ = true; }

 private:
  bool held_ = false;
  bool confirmed_ = false;
};

// A change we only learnt of afterwards (a client of ours that ended by
// itself): the quiet time counts from now.
void seen() noexcept;

// A client of ours has exited now: tmux tells the control clients once it
// reads the closed socket, so no start until it has answered a command sent
// after now (and the quiet time has passed).
void ended() noexcept;

// The server answered a command of ours sent at `sent_at` (steady seconds).
void answered(double sent_at) noexcept;
// True while no command sent after our last unconfirmed change was answered
// (a start asks tmux something first).
bool awaits_answer() noexcept;

// Seconds of the steady clock the deadlines are given in.
double steady_now() noexcept;

}  // namespace quorvel::core::client_gate
