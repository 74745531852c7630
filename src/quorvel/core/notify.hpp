#pragma once
// macOS desktop notifications through `osascript`. On every other system each
// operation returns false and starts nothing.
// Failures: false when nothing was shown (not macOS, no osascript, time-out); std::system_error
// for any other failure to start or run osascript.
#include <optional>
#include <string>

namespace quorvel::core::notify {

// Shows one notification. True when osascript was started and ended within
// 5 seconds, whatever it said (not a proof the notification was shown).
// False off macOS, when osascript is not on PATH, or on time-out (the child
// is then killed and reaped). Any other failure to start or run it throws
// std::system_error.
bool send_notification(const std::string& title, const std::string& message,
                       const std::optional<std::string>& subtitle = std::nullopt,
                       const std::string& sound = "default");

// Ready-made notifications about an agent session; failures as above.
bool notify_waiting(const std::string& session_name, const std::string& reason = "");
bool notify_completed(const std::string& session_name);
bool notify_error(const std::string& session_name, const std::string& error = "");

// Module-private: makes text safe inside a double-quoted AppleScript string
// (backslashes doubled first, then double quotes escaped).
std::string _escape(const std::string& text);

namespace detail {
inline constexpr double TIMEOUT_S = 5.0;
// The full AppleScript statement send_notification runs.
std::string build_statement(const std::string& title, const std::string& message,
                            const std::optional<std::string>& subtitle, const std::string& sound);
}  // namespace detail

}  // namespace quorvel::core::notify
