#pragma once
// One tmux command answers for every managed session: the active pane of each
// session's active window, with what the dashboard polls about it (alive,
// size, cursor, history, activity). Sessions the dashboard does not manage
// are left out.
// Failures: never throws for tmux failures; query_panes returns nullopt, find_session
// answered=false.
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::core::session {

// One tmux session whatever it is called: tmux keeps its id ($N) through a
// rename. A new server numbers its sessions from $0 again; the creation time
// tells them apart.
struct SessionKey {
  std::string id;
  std::int64_t created = 0;  // session_created (seconds)
  friend auto operator<=>(const SessionKey&, const SessionKey&) = default;
};

struct PaneInfo {
  std::string name;          // user-facing (prefix stripped)
  std::string managed_name;  // as tmux has it
  std::string session_id;    // $N
  std::int64_t session_created = 0;
  std::string pane_id;       // %N, the active pane of the active window
  bool dead = false;         // pane_dead
  std::int64_t pid = 0;      // pane_pid
  std::string current_command;
  std::int64_t history_size = 0, width = 0, height = 0, cursor_x = 0, cursor_y = 0;
  bool cursor_visible = true;
  std::int64_t activity = 0;  // window_activity (seconds)

  SessionKey session_key() const { return {session_id, session_created}; }
  friend bool operator==(const PaneInfo&, const PaneInfo&) = default;
};

// One `tmux list-panes -a`, over the tmux module's control connection (which
// it starts attached to a session the last listing found), else a process. Managed
// sessions only ("quorvel-" names, and legacy "wyk-" ones whose user-facing
// name no "quorvel-" session has), in tmux's order. std::nullopt when tmux
// cannot answer; empty when no server runs.
std::optional<std::vector<PaneInfo>> query_panes();

// Pure parser of that output. A line that is not what the format gives is
// skipped.
std::vector<PaneInfo> parse_panes(std::string_view out);

// query_panes for a caller that asks again and again (the session list, each
// second), at a fraction of the cost for panes that did not change: each
// query lists the sessions' active panes with the fields that show a change
// (names, ids, process, size, history, activity), and asks for the rest
// (cursor, the session's creation, the current command: the dear one) only
// for panes that changed or may still change. A pane whose activity second
// has passed before it was asked keeps those: tmux moves the activity with
// every output, a resize shows in the size, and the shell changes the
// current command as it starts or ends a job, which prints (its echo, its
// prompt); every ten seconds the whole query runs all the same. The result
// is what query_panes gives; when the answer cannot be pieced together (a
// pane went between two commands), the whole query runs.
// Thread-safe (one query at a time).
class PaneQuery {
 public:
  using Clock = std::function<double()>;  // wall-clock seconds, as tmux's activity
  explicit PaneQuery(Clock wall_clock = {});
  std::optional<std::vector<PaneInfo>> operator()();

  // What the last query cost: tmux runs (1 when the change fields sufficed,
  // or the panes that may still change were asked with them) and panes asked
  // for all their fields.
  struct Cost {
    int runs = 0;
    int panes_asked = 0;
    friend bool operator==(const Cost&, const Cost&) = default;
  };
  Cost last_cost() const;

 private:
  struct Known {
    PaneInfo pane;
    bool legacy = false;
    double asked_at = 0;      // wall-clock seconds before the run that gave it
    std::uint64_t query = 0;  // the query that asked
  };
  // The reply of a query that asked no pane for more, and its panes: the same
  // reply again gives the same panes.
  struct Unchanged {
    std::string reply;
    std::vector<PaneInfo> panes;
  };
  std::optional<std::vector<PaneInfo>> query_locked();
  std::optional<std::vector<PaneInfo>> whole();
  // Adds to args the command that asks one pane for every field.
  void ask_whole(std::vector<std::string>& args, const std::string& pane_id);
  // Keeps the panes answered whole in out (the rest of its lines go to
  // changes); false when one cannot be read.
  bool take_whole(std::string_view out, double asked_at, std::vector<std::string_view>* changes);

  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, Known> known_;  // by pane id
  std::optional<double> whole_at_;      // the last whole listing
  std::uint64_t queries_ = 0;
  std::optional<Unchanged> unchanged_;
  Cost cost_;
};

// What tmux says of one session, managed or not (a session renamed outside
// the dashboard may have left the managed names).
struct SessionLookup {
  bool answered = false;            // false: tmux could not be asked
  std::optional<std::string> name;  // as tmux names it now; nullopt: no such session
};
SessionLookup find_session(const SessionKey& key);

namespace detail {
// Separates the fields of a line. A tab: tmux 3.4 and later print the other
// control characters of a command's output as octal escapes (0x1f arrives as
// the four characters `\037`), never a tab or a newline; and tmux stores a
// tab in a session name escaped (3.8 refuses it), so no name holds one.
inline constexpr char PANE_FIELD_SEP = '\t';
// The fields, in order: session_name, session_id, window_active, pane_active,
// pane_id, pane_dead, pane_pid, history_size, pane_width, pane_height,
// cursor_x, cursor_y, cursor_flag, window_activity, session_created,
// pane_current_command (last: a separator inside a program's name cannot
// shift the others).
extern const std::string PANE_FORMAT;
// The fields of a pane that show it changed (list-sessions, the active pane of
// each session's active window): session_name, session_id, pane_id,
// pane_dead, pane_pid, history_size, pane_width, pane_height, window_activity.
extern const std::string CHANGE_FORMAT;
// `list-sessions` lines of session_id, session_created and session_name
// (last), split as the pane lines are; malformed lines skipped.
extern const std::string SESSION_FORMAT;
std::vector<std::pair<SessionKey, std::string>> parse_sessions(std::string_view out);
}  // namespace detail

}  // namespace quorvel::core::session
