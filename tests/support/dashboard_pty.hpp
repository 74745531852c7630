#pragma once
// The real dashboard program on a PTY of the test's own: the test is its
// terminal, so it writes exact bytes at exact gaps (as a terminal or a slow
// link delivers them), kills the program any way a user's would end, or
// hangs the terminal up. Its output is read all along (a terminal that stops
// reading would stall it) and kept.
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"

namespace quorvel::testing {

class DashboardPty {
 public:
  // Starts `program` on a 120x32 terminal with this process's environment
  // (the TmuxServer fixture's HOME and socket); update checks switched off.
  explicit DashboardPty(const std::string& program, const std::vector<std::string>& extra_env = {});
  ~DashboardPty();  // kills the program if it still runs
  DashboardPty(const DashboardPty&) = delete;
  DashboardPty& operator=(const DashboardPty&) = delete;

  pid_t pid() const { return child_.pid(); }
  // One write of the terminal.
  void write(const std::string& bytes);
  // True once the output so far holds `text` (within timeout_s).
  bool wait_output(const std::string& text, double timeout_s = 20.0);
  std::string output() const;
  // The terminal goes away: its master is closed (the program gets SIGHUP).
  void hang_up();
  void signal(int sig);
  // The program's status once it ended within timeout_s.
  std::optional<int> wait_exit(double timeout_s);

 private:
  void read_loop();

  base::Child child_;
  base::UniqueFd master_;
  mutable std::mutex mu_;
  std::string out_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The live processes whose parent is `pid`, with their names (comm).
std::vector<std::pair<pid_t, std::string>> children_of(pid_t pid);
// True while a process `pid` exists and is not a zombie.
bool process_alive(pid_t pid);

}  // namespace quorvel::testing
