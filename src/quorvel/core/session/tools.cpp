/*
 * Checks a new session's name, tool and working directory in that order, then finds the tool's
 * program with `which` and returns a plan whose command is that absolute path, shell-quoted. Each
 * failed check throws LaunchError with a message ready for the user, so a bad request fails before
 * anything is created. `plan_launch` never asks tmux; `check_name_free` is the separate step that
 * does.
 */
#include "quorvel/core/session/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "quorvel/core/tmux.hpp"

namespace quorvel::core::session {

namespace fs = std::filesystem;

namespace {

// The program each enabled tool runs; the shell's is the user's own.
std::string program_of(const std::string& tool) {
  if (tool == "claude-code") return "claude";
  if (tool == "codex") return "codex";
  auto shell = base::getenv_opt("SHELL");
  // Any tool other than those two falls through here, so an unset or empty $SHELL gives "/bin/sh".
  return shell && !shell->empty() ? *shell : "/bin/sh";
}

// Turns tmux's name rule into a LaunchError, keeping tmux's reason in the message.
void check_name(const std::string& name) {
  if (name.empty()) throw LaunchError("A session name is required.");
  try {
    tmux::detail::check_user_name(name);
  } catch (const tmux::TmuxError& e) {
    throw LaunchError(std::string("Cannot use that session name: ") + e.what() + ".");
  }
}

const ToolSpec& check_tool(const std::string& tool) {
  const auto& all = tools();
  auto it = std::find_if(all.begin(), all.end(), [&](const ToolSpec& t) { return t.id == tool; });
  if (it == all.end()) throw LaunchError("Unknown tool \"" + tool + "\".");
  // A disabled tool is found but refused, so it gets a different message from an unknown id.
  if (!it->enabled) throw LaunchError(it->label + " is not available yet.");
  return *it;
}

std::string check_dir(const std::string& typed) {
  if (typed.empty()) throw LaunchError("A working directory is required.");
  fs::path dir = base::expanduser(typed);
  std::error_code ec;
  // If `absolute` fails, `dir` stays relative and the `stat` below still reports what is wrong
  // with it.
  if (dir.is_relative()) {
    fs::path abs = fs::absolute(dir, ec);
    if (!ec) dir = abs;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) throw LaunchError("The directory " + typed + " does not exist.");
    if (err == ENOTDIR) throw LaunchError(typed + " is not a directory.");
    throw LaunchError("Cannot use the directory " + typed + ": " + std::strerror(err) + ".");
  }
  if (!S_ISDIR(st.st_mode)) throw LaunchError(typed + " is not a directory.");
  // X_OK on a directory means it can be entered, which a session needs to start there.
  if (::access(dir.c_str(), X_OK) != 0)
    throw LaunchError("Cannot use the directory " + typed + ": " + std::strerror(errno) + ".");
  // Typed as "~/code/": the plan keeps no trailing "/".
  std::string out = dir.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

const std::vector<ToolSpec>& tools() {
  static const std::vector<ToolSpec> all = {
      {"claude-code", "Claude Code", true},
      {"shell", "Shell", true},
      {"open-claw", "Open Claw", false},
      {"codex", "Codex", true},
  };
  return all;
}

LaunchPlan plan_launch(const std::string& name, const std::string& working_dir, const std::string& tool) {
  check_name(name);
  const ToolSpec& spec = check_tool(tool);
  std::string dir = check_dir(working_dir);
  const std::string wanted = program_of(spec.id);
  std::optional<std::string> program = base::which(wanted);
  if (!program) {
    // A bare name was searched on PATH, while a name with '/' was checked as a path, so the
    // message differs.
    throw LaunchError(spec.label + " cannot start: " + wanted +
                      (wanted.find('/') == std::string::npos ? " was not found on PATH." : " was not found."));
  }
  // which() gives an absolute path for an absolute PATH entry or name.
  std::string command = tmux::detail::shell_quote(*program);
  return LaunchPlan{name, std::move(command), std::move(dir), spec.id, std::move(*program)};
}

void check_name_free(const std::string& name) {
  // Making a session under a name in use would end the running one.
  try {
    // This LaunchError is not a TmuxError, so it passes the catch below unchanged.
    if (tmux::session_exists(name)) throw LaunchError("A session named \"" + name + "\" is already running.");
  } catch (const tmux::TmuxError& e) {
    throw LaunchError(std::string("tmux cannot be asked about running sessions: ") + e.what());
  }
}

}  // namespace quorvel::core::session
