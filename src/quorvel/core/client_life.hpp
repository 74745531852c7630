#pragma once
// The life of the control client a Connection (tmux_control.hpp) keeps, in
// one place: its states, the events that move it, and what each move does.
//
//   none      no client (a start may be tried once the retry time is past)
//   starting  spawned; its attach is read (the gate's start is held)
//   attached  answering: the only state a command is sent in
//   owed      a reply not in by its caller's deadline; nothing is sent, and
//             the client is kept until the reply comes
//   silent    owed, and past the quiet time: its server may have stopped
//             reading, so the gate keeps starts of ours away meanwhile
//   ending    handed to a background thread that ends it; none again then
//
// A client whose server is silent is never killed nor ended by us: dropped
// (close(), disabled), it is left to end by itself, holding the gate until it
// has (a killed client that had not answered is one more the resumed server
// takes in with the others). One that failed (it ended, or its reply could
// not be trusted) has answered in its way and is ended at once.
//
// Threads: none of its own (the table is constant).
// Failures: none.
#include <optional>
#include <span>

namespace quorvel::core::tmux_control {

class ClientLife {
 public:
  enum class State { none, starting, attached, owed, silent, ending };
  enum class Event {
    spawned,      // a client process runs; its attach is read next
    answered,     // the reply awaited came (the attach's, a command's, an owed one)
    timed_out,    // its caller's deadline passed first (or the server stopped reading)
    late,         // the reply awaited is past the quiet time
    failed,       // the client ended, or its reply was refused
    dropped,      // we end it (close, disabled, a client we cannot use)
    handed_over,  // its ender (or reaper) has it
  };
  enum class Action {
    none,
    hold_gate,     // the gate keeps starts of ours away (client_gate::silent_client)
    free_gate,     // the gate is let go: the client answered; the start back-off is reset
    end_now,       // close its input, under a gate change, in the background
    kill_now,      // as end_now, and killed (a start that failed)
    leave_to_end,  // closed and reaped in the background, never killed; the gate kept until it exits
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

  // A command may be written to the client.
  static bool may_send(State s) { return s == State::attached; }
  // A reply is owed: nothing is sent and no process started until it comes.
  static bool waits(State s) { return s == State::owed || s == State::silent; }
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

}  // namespace quorvel::core::tmux_control
