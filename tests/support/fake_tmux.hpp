#pragma once
// A fake tmux executable for tests that need canned tmux output: point
// QUORVEL_TMUX_BIN at path() before the first tmux call of the process.
//
//   quorvel::testing::FakeTmux fake(dir);
//   fake.on("list-sessions", "$1\tquorvel-a\n");
//   fake.on("#{pane_id}", "%1\n");
//   ::setenv("QUORVEL_TMUX_BIN", fake.path().c_str(), 1);
//   ... later: fake.calls() -> every argv it was run with (argv[0] excluded)
//
// Each invocation answers with the first rule whose needle equals one of its
// arguments (an empty needle matches every call); with no rule it prints
// nothing and exits 0. Written in python3.
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::testing {

class FakeTmux {
 public:
  explicit FakeTmux(const std::filesystem::path& dir);
  const std::filesystem::path& path() const { return exe_; }
  // Adds a rule: stdout, stderr and exit status for calls holding needle;
  // sleep_s makes it hang first (for time-outs).
  FakeTmux& on(const std::string& needle, const std::string& out, int rc = 0, const std::string& err = "",
               double sleep_s = 0.0);
  std::vector<std::vector<std::string>> calls() const;
  // Drops every rule and recorded call (one fake serving several tests of a
  // process, as the tmux module settles its executable once).
  void reset();

 private:
  void write_rules() const;
  struct Rule {
    std::string needle, out, err;
    int rc;
    double sleep_s;
  };
  std::vector<Rule> rules_;
  std::filesystem::path exe_, rules_file_, log_;
};

}  // namespace quorvel::testing
