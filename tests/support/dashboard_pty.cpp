/*
 * Runs the dashboard on a fresh pseudo-terminal whose master side the test holds, and keeps a
 * reader thread draining that master into out_. read_loop, output and hang_up share master_ and
 * out_ under mu_. hang_up and the destructor stop and join the reader before anything else, so the
 * reader is no longer polling the master when hang_up closes it. The destructor first kills the
 * program if it has no exit status yet. children_of and process_alive read /proc, so tests can
 * check which processes the program leaves behind.
 */
#include "support/dashboard_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/pty.hpp"
#include "quorvel/core/updater/state.hpp"
#include "support/tmux_server.hpp"

// The process environment, copied into the child's.
extern char** environ;

namespace quorvel::testing {

namespace fs = std::filesystem;

DashboardPty::DashboardPty(const std::string& program, const std::vector<std::string>& extra_env) {
  core::updater::state::UpdateState updates;
  updates.auto_check = false;  // a test never reaches the network
  core::updater::state::save_state(updates);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Every entry except TERM is kept, so the single TERM below is the one the program sees;
    // extra_env follows it.
    if (!entry.starts_with("TERM=")) env.push_back(entry);
  }
  env.emplace_back("TERM=xterm-256color");
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  base::PtyPair pty = base::open_pty(32, 120);
  child_ = base::spawn({program}, {.controlling_tty = pty.slave_path, .setsid = true, .env = env});
  // Closing the test's copy of the slave means the master sees end of input once the program and
  // its children close the terminal, which ends read_loop.
  pty.slave.reset();
  master_ = std::move(pty.master);
  // Started last, once master_ holds the open descriptor.
  reader_ = std::thread([this] { read_loop(); });
}

DashboardPty::~DashboardPty() {
  // Kills only a program that has not reported an exit status yet.
  if (child_.valid() && !child_.returncode()) {
    child_.kill();
    child_.wait(10.0);
  }
  // The reader notices stop_ within one 50 ms poll, so the join returns soon after.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

void DashboardPty::read_loop() {
  char buf[8192];
  while (!stop_) {
    int fd;
    {
      // The descriptor is copied under the lock, so poll and read run without it and output() is
      // never kept waiting.
      std::lock_guard lk(mu_);
      fd = master_.get();
    }
    // A negative descriptor ends the loop.
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit makes the loop check stop_ at least that often; poll errors are simply
    // retried.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // the program and its children closed the terminal
    }
    std::lock_guard lk(mu_);
    out_.append(buf, static_cast<std::size_t>(n));
  }
}

void DashboardPty::write(const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // Partial writes continue with the rest; EINTR retries, and zero or any other error throws.
    const ssize_t n = ::write(master_.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("writing to the dashboard's terminal");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string DashboardPty::output() const {
  std::lock_guard lk(mu_);
  // Returns a copy, taken under the lock while the reader may still be appending.
  return out_;
}

bool DashboardPty::wait_output(const std::string& text, double timeout_s) {
  return wait_until([&] { return output().find(text) != std::string::npos; }, timeout_s);
}

void DashboardPty::hang_up() {
  // The reader is stopped and joined first, so it never polls a descriptor that is being closed.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  std::lock_guard lk(mu_);
  master_.reset();
}

void DashboardPty::signal(int sig) { child_.send_signal(sig); }

std::optional<int> DashboardPty::wait_exit(double timeout_s) { return child_.wait(timeout_s); }

std::vector<std::pair<pid_t, std::string>> children_of(pid_t pid) {
  std::vector<std::pair<pid_t, std::string>> out;
  std::error_code ec;
  // With an error code, an unreadable /proc yields an empty list instead of throwing.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    // Zombies are left out: they have ended and only wait to be reaped.
    if (ppid == pid && state != 'Z') out.emplace_back(static_cast<pid_t>(std::stol(name)), line.substr(open + 1, close - open - 1));
  }
  return out;
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  // The state letter sits two characters past the last ')'; a missing stat file means no such
  // process.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace quorvel::testing
