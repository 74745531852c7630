#pragma once
// The pane output a control client of ours takes, in one place: the state
// each pane is in for the client, and the commands that move it.
//
// tmux keeps a pane's output until every control client that holds an offset
// into it has taken it. A client holds an offset for a pane it got output of
// (or paused, or turned off), unless it has the no-output flag. Paused and off
// panes hold none; an "on" pane holds one, and it advances only while the pane
// is in the client's session: once the client switches away (or the pane is
// moved to another session), the server keeps everything the pane prints from
// then on, and a respawn of that pane (which empties its buffer but not the
// offsets) makes the server read past the buffer's end. So the rule is: no
// pane outside the client's session is ever on.
//
// Why pause rather than off: "off" keeps the output already queued for the
// client, which tmux 3.3 later writes from an offset past it (the server
// aborts); a pause drops it. Why not toggle no-output alone: it frees the
// client's offsets but strands the output queued for them, and every later
// reply of that client queues behind it for good. So a client stops taking
// output by pausing every pane it may hold first, then setting no-output.
//
// An "on" pane that prints holds output queued for the client until the
// client has read it, and a respawn of the pane meanwhile aborts the server
// just the same (a swapped or moved pane may be respawned at any time): a
// pane is on only until its first report, which pauses it, whether it came
// into the session by a switch, a split, a swap or a move, and however often.
// A resume continues every pane of the session, on or not (a continue of a
// pane that is on changes nothing; one taken for on may be paused already).
//
//   state (absent: tmux holds no offset of ours) x event -> command, next state
//
// Events are applied in this order: left (the pane is not in the session),
// stopped (the watch ends), resumed (reports wanted again), reported (the pane
// printed), listed (the pane is in the session).
//
// Threads: none of its own; its owner serialises the calls.
// Failures: none (it only plans commands).
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::core::tmux_control {

class PaneOutputs {
 public:
  enum class State { on, paused };
  enum class Event { left, stopped, resumed, reported, listed };
  enum class Action { none, pause, resume };
  struct Row {
    std::optional<State> from;  // nullopt: not held
    Event event;
    Action action;
    std::optional<State> to;
  };
  static const std::vector<Row>& table();

  struct Ask {
    bool output = false;                    // the client is to take pane output
    std::vector<std::string> session;       // the panes of its session, listed now
    std::vector<std::string> reported;      // panes reported since the last plan
    bool resume = false;                    // the session's paused panes report again
  };
  // The refresh-client lines (each ending in '\n') that bring the client to
  // `ask`; the states are taken as done once planned (the caller forgets the
  // client, ended(), when they fail).
  std::string plan(const Ask& ask);
  // Only pauses for `reported` (no listing needed: a pause is always safe).
  std::string pause(const std::vector<std::string>& reported);
  // The client ended, or it attached with (or without) output from the start.
  void ended() { panes_.clear(); output_ = false; }
  void attached(bool output) { panes_.clear(); output_ = output; }

  // The flags a client that takes output attaches with, and the command that
  // turns output on for one attached without. (Not pause-after: with it, the
  // replies to the watch's client came late or not at all under a stream.)
  static constexpr const char* OUTPUT_FLAGS = "ignore-size";
  static constexpr const char* OUTPUT_ON = "refresh-client -f '!no-output'\n";

  bool output() const { return output_; }
  // Some pane is held paused (a resume has something to continue).
  bool any_paused() const;
  std::optional<State> state(const std::string& pane) const;
  // Every pane held "on" is in `session` (the rule above).
  bool keeps_rule(const std::vector<std::string>& session) const;

 private:
  void apply(const std::string& pane, Event event, std::string& lines);
  bool output_ = false;
  std::map<std::string, State> panes_;
};

}  // namespace quorvel::core::tmux_control
