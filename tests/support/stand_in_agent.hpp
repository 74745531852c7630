#pragma once
// A stand-in agent in its own tmux session (tests/fixtures/agents/agent.sh):
// it shows one tool's fixture screens on command and logs the keys it reads
// at a prompt, one hex line per key.
//
//   quorvel::testing::StandInAgent a(tmux.dir(), "api", "claude-code");
//   a.show("permission");   // busy, idle, permission, question, menu, plan,
//                           // standing, quoted, again (one prompt twice, a line
//                           // between), exit (the tool's folder may have fewer)
//   ... send "1" ...
//   wait_until([&] { return a.keys() == "31\n"; });
#include <filesystem>
#include <string>
#include <utility>

namespace quorvel::testing {

class StandInAgent {
 public:
  // Starts the agent in a new managed session `name` (create_session),
  // showing the screens of `screens` (a folder of tests/fixtures/agents/screens).
  StandInAgent(const std::filesystem::path& dir, std::string name, const std::string& screens);
  StandInAgent(const StandInAgent&) = delete;
  StandInAgent& operator=(const StandInAgent&) = delete;

  const std::string& name() const { return name_; }
  // Its session was renamed (from outside, by the test): show() looks for the
  // screen under the new user-facing name.
  void renamed(std::string name) { name_ = std::move(name); }
  // The shell command line that runs this agent (for a restart).
  const std::string& command() const { return command_; }
  // Shows a screen and waits (up to 10 s each) until the agent has read the
  // step and the pane shows the whole screen; "exit" ends the agent (no wait
  // for its end). False when either did not happen in time.
  bool show(const std::string& step) const;
  // The keys read so far, one hex line per key ("31\n" for "1").
  std::string keys() const;

 private:
  std::string name_;
  std::filesystem::path screens_, fifo_, log_;
  std::string command_;
};

}  // namespace quorvel::testing
