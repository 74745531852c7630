#pragma once
// Supervision of every session: one detection round per pane query, the
// answers the user gives, and autopilot.
//
// A round costs at most one capture call (one tmux process per batch of
// panes, see capture_batch.hpp): the panes whose cheap signature
// (pane id, size, history size, cursor, window activity) changed since their
// last capture are captured together with capture_panes_plain; a quiet pane
// is judged again from the screen captured before, and costs nothing. Its
// window activity being as recent as the last capture also counts as a
// change, since tmux keeps that time in whole seconds.
//
// A session of the list with no pane is STOPPED (its agent exited and took
// the tmux session with it); a dead pane likewise. No pane list at all (tmux
// did not answer): UNKNOWN.
//
// Autopilot is consent for one running agent: it is bound to the tmux
// session, pane and pane process seen when it was switched on, and ends as
// soon as a round finds that agent gone (pane ended, session replaced under
// the same name, tmux server restarted) or the host restarts the session.
// It cannot be switched on while no agent runs. A rename keeps it: the entry
// follows the session's new name, and so does a round whose list was taken
// before the rename (see poll's `names_at`).
//
// Thread-safe: poll() runs on a worker; answer(), set_autopilot() and the
// rest may come from the interface thread. tmux is never run under the lock.
// Failures: tmux failures are results (Round::capture_failed, AnswerResult::error), never
// exceptions of their own.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/core/session/answers.hpp"
#include "quorvel/core/session/detect.hpp"
#include "quorvel/core/session/panes.hpp"
#include "quorvel/core/session/status.hpp"
#include "quorvel/core/tmux.hpp"

namespace quorvel::core::session {

// A session the dashboard shows: its user-facing name and tool id ("" when
// not known: the generic patterns are used).
struct WatchedSession {
  std::string name;
  std::string tool;
  friend bool operator==(const WatchedSession&, const WatchedSession&) = default;
};

// One running agent: its tmux session, its pane and the pane's process.
struct AgentId {
  SessionKey session;
  std::string pane_id;
  std::int64_t pid = 0;
  friend bool operator==(const AgentId&, const AgentId&) = default;
};
AgentId agent_of(const PaneInfo& pane);

// Where one session stands after a round.
struct SessionView {
  std::string name;
  SessionStatus status = SessionStatus::UNKNOWN;    // shown
  SessionStatus detected = SessionStatus::UNKNOWN;  // the agent's own
  bool autopilot = false;
  bool running = false;  // the last round found its agent running (a live pane)
  bool settled = false;  // seen twice alike at least once (before that `status` is a placeholder)
  bool decided = false;  // `status` is one to show: settled, or autopilot switched since
  // While detected is WAITING: what it asks (kind, description, choices).
  Observation prompt;
  friend bool operator==(const SessionView&, const SessionView&) = default;
};

// Something worth telling the user about.
enum class AlertKind : std::uint8_t {
  WAITING,   // started waiting for the user (and autopilot did not answer)
  FINISHED,  // went from working to idle
};
struct Alert {
  std::string session;
  AlertKind kind;
  std::string description;  // WAITING: the prompt's question line
  friend bool operator==(const Alert&, const Alert&) = default;
};

struct Round {
  std::vector<StatusChange> changes;  // in the order they happened
  std::vector<Alert> alerts;
  std::vector<SessionView> sessions;  // every watched session, in the order given
  std::size_t captured = 0;           // panes captured (0 or 1 capture call)
  bool capture_failed = false;        // tmux did not answer the capture (refused, hung)
};

struct AnswerResult {
  bool sent = false;
  std::string error;  // why nothing (or not everything) was sent
  std::optional<StatusChange> change;
};

class SessionMonitor {
 public:
  using CaptureFn =
      std::function<std::optional<std::map<std::string, std::string>>(const std::vector<std::string>& pane_ids)>;
  using SendFn = std::function<tmux::KeySendResult(const std::string& session, const std::string& key)>;
  using ClockFn = std::function<std::int64_t()>;  // wall-clock seconds, as tmux's activity
  // The pane send_keys would type into for a session now (its active pane).
  using PaneFn = std::function<std::optional<std::string>(const std::string& session)>;

  struct Options {
    CaptureFn capture;  // default capture_panes_plain
    SendFn send;        // default tmux::send_keys by key name
    ClockFn now;        // default time()
    PaneFn pane_of;     // default the session's active pane, found as send_keys finds it
  };

  SessionMonitor();
  explicit SessionMonitor(Options options);

  // One detection round: `panes` from the pane query (nullopt: tmux did not
  // answer), `sessions` the list shown. Sessions no longer listed are forgotten.
  // `names_at`: names_version() when `panes` and `sessions` were taken, when
  // that may be before renames made since (the round posted to a worker):
  // such a round follows those renames (a pane listed under a name renamed
  // since is judged for the session under its new name) and forgets nothing,
  // since its list may lack the new names. Renames too old to follow (more
  // than RENAMES_KEPT since): the round judges nothing.
  Round poll(const std::optional<std::vector<PaneInfo>>& panes, const std::vector<WatchedSession>& sessions,
             std::optional<std::uint64_t> names_at = std::nullopt);
  // Counts the renames so far.
  std::uint64_t names_version() const;
  static constexpr std::size_t RENAMES_KEPT = 256;

  std::optional<SessionView> view(const std::string& name) const;

  // The user's answer to a waiting session's prompt (PERMISSION_RESOLVED).
  // Sent only while the session's pane is still the one detection saw and
  // still shows that prompt: keys meant for one prompt never reach another.
  AnswerResult answer(const std::string& name, Answer answer);
  // Autopilot on or off for one session, on for the agent the last round
  // found running (never when none runs); nullopt when the shown status does
  // not change (or the session is not known).
  std::optional<StatusChange> set_autopilot(const std::string& name, bool on);
  std::optional<StatusChange> toggle_autopilot(const std::string& name);
  bool autopilot(const std::string& name) const;
  // A status decided by the host (e.g. PROCESS_REVIVED after a restart,
  // which also ends autopilot: the new agent has not been consented to).
  // A session not watched yet is watched from now: the monitor holds every
  // status shown.
  std::optional<StatusChange> update_status(const std::string& name, SessionStatus status, TransitionReason reason);

  void rename(const std::string& old_name, const std::string& new_name);
  void forget(const std::string& name);
  // The sessions it keeps an entry of.
  std::vector<std::string> names() const;

 private:
  struct Entry {
    explicit Entry(const std::string& name) : tracker(name) {}
    StatusTracker tracker;
    std::string tool;
    std::string pane_id;
    std::optional<AgentId> agent;        // running at the last round that saw the panes
    std::optional<AgentId> pilot_agent;  // the agent autopilot was switched on for
    std::optional<PaneInfo> signature;  // pane as it was at the last capture
    std::int64_t captured_at = 0;       // clock seconds of that capture
    std::optional<std::string> screen;  // last captured screen
    Observation prompt;                 // the prompt while WAITING
    // The appearance of a prompt last answered (appearance_of), until a look
    // sees no prompt or autopilot is switched on again: autopilot answers
    // each appearance once, however long it stays on screen. The same prompt
    // drawn again under more conversation is a new appearance.
    std::optional<std::string> answered_prompt;
  };

  // What tells one appearance of a prompt from the next: its region and the
  // transcript above it.
  static std::string appearance_of(const Observation& prompt);

  struct Plan;
  struct Approval;
  using Screens = std::optional<std::map<std::string, std::string>>;  // by pane id

  // A round's steps, in order: plan under the lock, capture without it,
  // observe and judge under it, then send autopilot's keys.
  std::vector<Plan> plan_round(const std::optional<std::vector<PaneInfo>>& panes,
                               const std::vector<WatchedSession>& sessions, std::optional<std::uint64_t> names_at,
                               Round& round);
  // listed: the round has a listing; pane: the session's pane in it.
  Plan plan_session(const WatchedSession& s, bool listed, const PaneInfo* pane, Round& round);
  Screens capture_planned(const std::vector<Plan>& plans, Round& round) const;
  std::vector<Approval> observe_round(bool panes_known, const std::vector<Plan>& plans, const Screens& screens,
                                      std::int64_t now, Round& round);
  // What the session's pane shows; nullopt when there is nothing to judge.
  static std::optional<Observation> look(Entry& e, const Plan& p, bool panes_known, const Screens& screens,
                                         std::int64_t now);
  // Keeps the pane's new capture, when it came; true when the screen moved.
  static bool take_capture(Entry& e, const PaneInfo& pane, const Screens& screens, std::int64_t now);
  // The observation's changes and alerts; the keys autopilot sends, if any.
  static std::optional<Approval> judge(Entry& e, const std::string& name, const Observation& seen, Round& round);
  void approve(const Approval& a, Round& round);

  SessionView view_of(const Entry& e) const;
  static bool needs_capture(const Entry& e, const PaneInfo& pane);
  // Autopilot on for the agent now running, or off (lock held).
  static std::optional<StatusChange> switch_autopilot(Entry& e, bool on, TransitionReason reason);
  // The session's keys would go to `pane_id` (not replaced, no other pane made active).
  bool keys_reach(const std::string& name, const std::string& pane_id) const;

  // A rename, numbered in the order taken.
  struct Renamed {
    std::uint64_t at = 0;
    std::string from, to;
  };

  Options opt_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::uint64_t names_version_ = 0;
  std::deque<Renamed> renames_;  // the last RENAMES_KEPT, oldest first
};

}  // namespace quorvel::core::session
