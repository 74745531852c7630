#pragma once
// The session model the dashboard shares between the session list and the
// dialogs: what a managed session is called and what state it is in, and what
// an earlier launch looked like. Plain values only; the store that keeps and
// updates them lives with the dashboard.
// Failures: none.
#include <cstdint>
#include <map>
#include <string>

namespace quorvel::core::session {

// State of one agent session. The text value (to_string) is the status text
// the session list shows.
enum class SessionStatus : std::uint8_t {
    WORKING,
    IDLE,
    WAITING,
    STOPPED,
    UNKNOWN,
    AUTO,
    SHELL,
};

// The status text of a member; a value outside the members gives its number,
// so nothing that draws a status can fail.
inline std::string to_string(SessionStatus status) {
    switch (status) {
        case SessionStatus::WORKING: return "working";
        case SessionStatus::IDLE: return "idle";
        case SessionStatus::WAITING: return "waiting";
        case SessionStatus::STOPPED: return "stopped";
        case SessionStatus::UNKNOWN: return "unknown";
        case SessionStatus::AUTO: return "auto";
        case SessionStatus::SHELL: return "shell";
    }
    return std::to_string(static_cast<int>(status));
}

// Icon shown before a session's name. Single-cell glyphs only, so a row's
// width never depends on the terminal's idea of emoji width.
inline const std::map<SessionStatus, std::string> STATUS_ICONS = {
    {SessionStatus::WORKING, "●"},
    {SessionStatus::IDLE, "○"},
    {SessionStatus::WAITING, "◆"},
    {SessionStatus::STOPPED, "■"},
    {SessionStatus::UNKNOWN, "?"},
    {SessionStatus::AUTO, "▶"},
    {SessionStatus::SHELL, "$"},
};

// One managed session. `name` is the user-facing name: unique within a list
// and stable across refreshes, so it is the session's identity.
struct SessionInfo {
    std::string name;
    SessionStatus status = SessionStatus::UNKNOWN;

    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// One earlier launch from the launch history. `working_dir` is as typed (may
// begin with "~"); `tool` is a tool identifier such as "claude-code", kept as
// text so a record naming a tool this build does not know still round-trips.
struct SessionLaunchRecord {
    std::string name;
    std::string working_dir;
    std::string tool;

    friend bool operator==(const SessionLaunchRecord&, const SessionLaunchRecord&) = default;
};

}  // namespace quorvel::core::session
