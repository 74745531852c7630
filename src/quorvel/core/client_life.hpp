#pragma once
// The life of the control client a Connection (tmux_control.hpp) keeps, in
// one place: its states, the events that move it, and what each move does.
//
//   none      no client (a start may be tried once the retry time is past,
//             and once a client of this connection left to end has ended)
//   starting  spawned; its attach is read
//   attached  answering: commands are sent in this state (and the rest of
//             one the server had not read in time, once it reads again)
//   owed      a reply not in by its caller's deadline; nothing new is sent,
//             no second client is started, and the client is kept until the
//             reply comes: a server that does not answer is waited for,
//             never swarmed with new clients
//   ending    handed to a background thread that ends it; none again then
//
// A client owed a reply is never killed by us: dropped (close(), disabled),
// its input is closed and it is left to end by itself, and this connection
// starts no other client until it has. One that failed (it ended, or its
// reply could not be trusted) has answered in its way and is ended at once.
// Our clients introduce themselves so that no notice of tmux's can reach one
// half set up (control_client.hpp): a client ended or killed at any moment
// costs the server nothing.
//
// Threads: none of its own (the table is constant).
// Failures: an event with no row for the state it comes in is a fault of
// ours: step() aborts a debug build and records it in a release one.
#include <optional>
#include <span>

namespace quorvel::core::tmux_control {

class ClientLife {
 public:
  enum class State { none, starting, attached, owed, ending };
  enum class Event {
    spawned,      // a client process runs; its attach is read next
    answered,     // the reply awaited came (the attach's, a command's, an owed one)
    timed_out,    // its caller's deadline passed first (or the server stopped reading)
    failed,       // the client ended, or its reply was refused
    dropped,      // we end it (close, disabled, a client we cannot use)
    handed_over,  // its ender (or reaper) has it
  };
  enum class Action {
    none,
    answered,      // the client answers: the start back-off is reset
    end_now,       // close its input in the background, killed if it outlasts the wait
    kill_now,      // as end_now, and killed at once (a start that failed)
    leave_to_end,  // input closed and reaped in the background, never killed; no start meanwhile
  };
  struct Row {
    State from;
    Event event;
    Action action;
    State to;
  };
  static std::span<const Row> table();
  // The row for (from, event); nullopt when the event cannot happen there.
  static std::optional<Row> next(State from, Event event);
  // The row to take. An event with no row there is a fault of ours: a debug
  // build aborts; a release one records it (tmux_control.life.no_row) and
  // nothing moves (nullopt).
  static std::optional<Row> step(State from, Event event);

  // A command may be written to the client.
  static bool may_send(State s) { return s == State::attached; }
  // A reply is owed: nothing is sent and no process started until it comes.
  static bool waits(State s) { return s == State::owed; }
};

// When a start may be tried again: not for RETRY_S after a failed start,
// doubled after each failure up to the maximum, reset once a client answers.
class Retry {
 public:
  Retry(double first_s, double max_s) : first_s_(first_s), max_s_(max_s), backoff_s_(first_s) {}
  bool allows(double now) const { return now >= after_ && now >= refused_until_; }
  void failed(double now);
  // Refused by the server (another protocol, a tmux not checked): no start
  // for wait_s, whatever ends meanwhile.
  void refused(double now, double wait_s) { refused_until_ = now + wait_s; }
  void answered() { backoff_s_ = first_s_; }
  // The next start is not held back (the client it waited for is gone).
  void clear() { after_ = 0; }

 private:
  double first_s_;
  double max_s_;
  double backoff_s_;
  double after_ = 0;
  double refused_until_ = 0;
};

// Seconds of the steady clock the connection's deadlines are given in.
double steady_now() noexcept;

}  // namespace quorvel::core::tmux_control
