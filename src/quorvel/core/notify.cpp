/*
 * Builds an AppleScript `display notification` statement and runs it with osascript under a
 * time-out. The title, message, subtitle and sound are each escaped and quoted. The three notify_
 * helpers start from a fixed text naming the session, add the reason or error when it is not
 * empty, pass the session name as the subtitle and pick the sound. Off macOS nothing is built or
 * started.
 */
#include "quorvel/core/notify.hpp"

#include <cerrno>
#include <system_error>

#include "base/platform.hpp"
#include "base/process.hpp"

namespace quorvel::core::notify {

namespace {

std::string base_message(const std::string& session_name) {
  return "Check Quorvel for session '" + session_name + "'. Notification clicks do not jump to this session.";
}

// Each text put into the statement goes through _escape first, so a quote inside it cannot end the
// AppleScript string early.
std::string quoted(const std::string& text) { return "\"" + _escape(text) + "\""; }

}  // namespace

// One pass, character by character, so the backslash added before a quote is never doubled again:
// `say "hi" \` becomes `say \"hi\" \\`.
std::string _escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

namespace detail {
std::string build_statement(const std::string& title, const std::string& message,
                            const std::optional<std::string>& subtitle, const std::string& sound) {
  std::string s = "display notification " + quoted(message) + " with title " + quoted(title);
  // An empty subtitle is left out, just like a missing one.
  if (subtitle && !subtitle->empty()) s += " subtitle " + quoted(*subtitle);
  s += " sound name " + quoted(sound);
  return s;
}
}  // namespace detail

bool send_notification(const std::string& title, const std::string& message,
                       const std::optional<std::string>& subtitle, const std::string& sound) {
  // The check comes first, so off macOS no statement is built and no process starts.
  if (!base::is_macos()) return false;
  const std::string statement = detail::build_statement(title, message, subtitle, sound);
  base::RunOptions opts;
  opts.timeout_s = detail::TIMEOUT_S;
  base::RunResult r;
  try {
    r = base::run({"osascript", "-e", statement}, opts);
  } catch (const std::system_error& e) {
    // A missing osascript counts as "not shown" and gives false; every other start or run failure
    // is rethrown to the caller.
    if (e.code() == std::errc::no_such_file_or_directory) return false;
    throw;
  }
  // The exit status and output are not looked at: only a time-out fails.
  return !r.timed_out;
}

bool notify_waiting(const std::string& session_name, const std::string& reason) {
  std::string msg = base_message(session_name);
  if (!reason.empty()) msg += " Reason: " + reason;
  // No sound is passed, so the default "default" is used; the session name becomes the subtitle.
  return send_notification("Quorvel \u2014 Attention Needed", msg, session_name);
}

bool notify_completed(const std::string& session_name) {
  return send_notification("Quorvel \u2014 Task Complete", base_message(session_name), session_name, "Glass");
}

bool notify_error(const std::string& session_name, const std::string& error) {
  std::string msg = base_message(session_name);
  if (!error.empty()) msg += " Error: " + error;
  return send_notification("Quorvel \u2014 Error", msg, session_name, "Basso");
}

}  // namespace quorvel::core::notify
