/*
 * Derives the status a session shows from the agent's confirmed status and the autopilot flag, and
 * tracks changes to it. StatusTracker keeps the confirmed status, a pending sighting and the
 * flags; observe() confirms a sighting only on its second consecutive sighting, then goes through
 * update_status(). update_status() and set_autopilot() both finish in announce(), which compares
 * the shown status before and after and records an event only when they differ.
 */
#include "quorvel/core/session/status.hpp"

namespace quorvel::core::session {

namespace rec = observability::recorder;

// Under autopilot only WAITING and STOPPED pass through; every other status, UNKNOWN included,
// shows as AUTO.
SessionStatus shown_status(SessionStatus detected, bool autopilot) {
  if (!autopilot) return detected;
  switch (detected) {
    case SessionStatus::WAITING:
    case SessionStatus::STOPPED:
      return detected;
    default:
      return SessionStatus::AUTO;
  }
}

StatusTracker::StatusTracker(std::string session, SessionStatus initial)
    : session_(std::move(session)), detected_(initial == SessionStatus::AUTO ? SessionStatus::UNKNOWN : initial) {
  if (initial == SessionStatus::AUTO) autopilot_ = true;
}

std::optional<StatusChange> StatusTracker::announce(SessionStatus before, TransitionReason reason) {
  const SessionStatus after = status();
  if (after == before) return std::nullopt;
  rec::get_recorder()->emit(
      STATUS_EVENT, {{"old", to_string(before)}, {"new", to_string(after)}, {"reason", reason}}, session_);
  return StatusChange{session_, before, after, reason};
}

// Even when the status is unchanged, settled_ becomes true and a pending sighting is dropped; the
// return is then nullopt.
std::optional<StatusChange> StatusTracker::update_status(SessionStatus status, TransitionReason reason) {
  if (status == SessionStatus::AUTO) {
    if (autopilot_) return std::nullopt;
    const auto before = this->status();
    autopilot_ = true;
    switched_ = true;
    return announce(before, reason);
  }
  pending_.reset();
  const auto before = this->status();
  detected_ = status;
  settled_ = true;
  return announce(before, reason);
}

std::optional<StatusChange> StatusTracker::observe(SessionStatus seen, TransitionReason reason) {
  if (seen == SessionStatus::AUTO) seen = detected_;  // detection never sees autopilot
  // Before the first confirmation even the initial status needs two sightings.
  if (seen == detected_ && settled_) {
    pending_.reset();
    return std::nullopt;
  }
  // A different sighting in between restarts the count: WORKING, IDLE, WORKING leaves WORKING
  // pending, not taken.
  if (pending_ != seen) {
    pending_ = seen;
    return std::nullopt;
  }
  // Before the first confirmation an UNKNOWN tracker seeing UNKNOWN twice settles here, with no
  // change to announce.
  return update_status(seen, reason);
}

std::optional<StatusChange> StatusTracker::set_autopilot(bool on, TransitionReason reason) {
  if (autopilot_ == on) return std::nullopt;
  const auto before = status();
  autopilot_ = on;
  switched_ = true;
  return announce(before, reason);
}

}  // namespace quorvel::core::session
