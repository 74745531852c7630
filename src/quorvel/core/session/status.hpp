#pragma once
// The status of one session and how it changes.
//
// Two statuses are kept: the agent's own (`detected`: working, idle,
// waiting, ...; never AUTO) and the one shown (`status`), which is AUTO while
// autopilot is on and the agent is working or idle. A waiting or stopped
// agent shows as such even under autopilot, since then the user is needed.
//
// Every change of the shown status is recorded as one "session.status"
// event (session; payload old, new, reason) and returned to the caller.
// A status seen by detection becomes the agent's status only when the next
// observation sees it again, so a half-drawn screen never flips a session.
//
// Not thread-safe: one owner (the session monitor) serialises the calls.
// Failures: none; a status that does not change is nullopt.
#include <optional>
#include <string>

#include "quorvel/core/session.hpp"
#include "quorvel/observability/recorder.hpp"

namespace quorvel::core::session {

using observability::recorder::TransitionReason;

// One change of a session's shown status.
struct StatusChange {
  std::string session;
  SessionStatus old_status;
  SessionStatus new_status;
  TransitionReason reason;

  friend bool operator==(const StatusChange&, const StatusChange&) = default;
};

inline constexpr std::string_view STATUS_EVENT = "session.status";

// What a session with the agent's status `detected` shows.
SessionStatus shown_status(SessionStatus detected, bool autopilot);

class StatusTracker {
 public:
  explicit StatusTracker(std::string session, SessionStatus initial = SessionStatus::UNKNOWN);

  const std::string& session() const { return session_; }
  // The status shown for the session.
  SessionStatus status() const { return shown_status(detected_, autopilot_); }
  // The agent's own confirmed status (never AUTO).
  SessionStatus detected() const { return detected_; }
  bool autopilot() const { return autopilot_; }
  // A status has been set or confirmed since construction (the initial one
  // was a placeholder until then).
  bool settled() const { return settled_; }
  // The shown status is one to show: settled, or autopilot switched since
  // (the user asked for it), even on a placeholder.
  bool decided() const { return settled_ || switched_; }

  // Sets the agent's status now, without waiting for a second observation.
  // AUTO turns autopilot on instead. Returns the change of the shown status
  // (recorded as an event), or nothing when it stays the same.
  std::optional<StatusChange> update_status(SessionStatus status, TransitionReason reason);

  // One observation by detection. A status other than the agent's current one
  // is taken when the next observation sees it again (the reason of that
  // second observation goes with the change); seeing the current status again
  // drops a pending one.
  std::optional<StatusChange> observe(SessionStatus seen, TransitionReason reason);

  // Autopilot on or off (by the user: AUTO_PILOT_TOGGLED).
  std::optional<StatusChange> set_autopilot(bool on, TransitionReason reason = TransitionReason::AUTO_PILOT_TOGGLED);

  // The session's name changed; later events carry the new one.
  void rename(std::string name) { session_ = std::move(name); }

 private:
  std::optional<StatusChange> announce(SessionStatus before, TransitionReason reason);

  std::string session_;
  SessionStatus detected_;
  bool autopilot_ = false;
  bool settled_ = false;
  bool switched_ = false;
  std::optional<SessionStatus> pending_;
};

}  // namespace quorvel::core::session
