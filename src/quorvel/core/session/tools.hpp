#pragma once
// The agent tools a new session can run, and the plan for launching one:
// which program, in which directory, under which name. Checked before
// anything is created, so a launch that cannot work fails with a message the
// user can act on and leaves no half-made session behind.
// Failures: a launch that cannot work throws LaunchError with a message for the user.
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::core::session {

// One tool the new-session dialog offers; `id` is what launch records keep.
struct ToolSpec {
  std::string id;
  std::string label;
  bool enabled;

  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

// claude-code, shell, open-claw (not available: disabled), codex.
const std::vector<ToolSpec>& tools();

// Why a launch cannot go ahead; the message is meant to be shown as it is.
class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LaunchPlan {
  std::string name;         // user-facing session name, as given
  std::string command;      // shell command line for the session's shell
  std::string working_dir;  // absolute, "~" expanded, an existing directory
  std::string tool;
  std::string program;      // absolute path of the program the command runs

  friend bool operator==(const LaunchPlan&, const LaunchPlan&) = default;
};

// What to run for a new session. claude-code runs `claude` and codex `codex`
// as found on PATH; shell runs $SHELL (else /bin/sh). The command names the
// program by the absolute path found, so the session's shell runs exactly the
// program checked here whatever its own PATH. "~" and "~user" at the start of
// the directory are expanded, a relative directory is taken from the current
// one. Throws LaunchError for an empty name, a name tmux cannot keep, an
// unknown or disabled tool, a directory that is missing, not a directory or
// not accessible, and a program not found. Asks tmux nothing.
LaunchPlan plan_launch(const std::string& name, const std::string& working_dir, const std::string& tool);
// LaunchError when a running managed session already has the name (making it
// would end that session), or tmux cannot be asked. Asks tmux: off the
// interface thread.
void check_name_free(const std::string& name);

}  // namespace quorvel::core::session
