// The watchdog of a program's tmux processes, and the suite's set-up and
// clean-up steps for tmux (CTest fixtures):
//   tmux_leftovers watch          (started by a test or bench program) waits for
//                                 that program to end, then ends what it left
//                                 and, in a suite, notes it for the check
//   tmux_leftovers reap <suite>   ends what programs that are gone left (tmux
//                                 servers, clients, temporary directories)
//   tmux_leftovers check <suite>  fails when a test program of the suite left
//                                 tmux processes or clients of ours running:
//                                 noted by whoever ended them (watchdogs,
//                                 fixtures of any program), or still running
//                                 now (those it ends)
// "tmux processes" counts our own control client (quorvel-tmux-c) too.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/tmux_reaping.hpp"

namespace rp = quorvel::testing::reaping;

namespace {

int watch() {
  ::setsid();
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  const char* mark = ::getenv(rp::kOwnerVar);
  const auto owner = rp::parse_owner(mark ? mark : "");
  // Clients the program forks itself carry no mark: they run its executable
  // with its command line, read now while it runs.
  std::string exe, program, name;
  if (owner) {
    exe = rp::exe_of(owner->pid);
    program = rp::program_of(owner->pid);
    name = rp::owner_name(*owner);
    if (!rp::running(*owner)) exe.clear();  // gone already: whatever runs under its pid is not it
  }
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  // Our program has ended (the pipe's last writer is gone). Its servers and
  // clients get a moment to leave by themselves; what stays was left behind.
  auto ours = [&] {
    std::vector<rp::TmuxProcess> out;
    for (auto& p : rp::tmux_processes())
      if ((owner && p.owner == owner) || (p.orphan && rp::forked_by(p, exe, program))) out.push_back(p);
    return out;
  };
  std::vector<rp::ProcId> ids;
  for (const auto& p : ours()) ids.push_back(p.id);
  rp::wait_gone(ids, 5.0);
  const auto left = ours();
  const char* suite = ::getenv("QUORVEL_TEST_SUITE");
  ids.clear();
  for (const auto& p : left) {
    std::string what = rp::describe(p);
    if (!p.owner && !name.empty()) what += " (test program " + name + ")";
    // An unmarked client shows the environment its program was started
    // with; the suite the program ran under is ours (it started us).
    rp::note_leftover(p.owner ? p.suite : std::string(suite ? suite : ""), what + ": running when its program ended");
    ids.push_back(p.id);
  }
  rp::end_processes(ids);
  if (owner) ::unlink(owner->watch_path().c_str());  // before the lock goes with us
  rp::reap_orphans();
  return 0;
}

// Every test program of the suite has ended: what is still running of
// theirs is left behind (a server or client on its way out gets a moment).
std::vector<rp::TmuxProcess> still_running(const std::string& suite) {
  std::vector<rp::TmuxProcess> out;
  for (auto& p : rp::tmux_processes()) {
    if (p.suite != suite) continue;
    const bool owner_runs = p.owner && rp::running(*p.owner);
    if (p.client ? !owner_runs && (p.owner || p.orphan) : !owner_runs) out.push_back(p);
  }
  return out;
}

int check(const std::string& suite) {
  // Watchdogs of programs that ended a moment ago note what those left.
  for (int i = 0; i < 3000 && !rp::ended_watched_owners().empty(); ++i) ::usleep(10000);
  std::vector<rp::ProcId> ids;
  for (const auto& p : still_running(suite)) ids.push_back(p.id);
  rp::wait_gone(ids, 5.0);
  const auto left = still_running(suite);
  ids.clear();
  for (const auto& p : left) {
    std::printf("still running after the suite: %s\n", rp::describe(p).c_str());
    ids.push_back(p.id);
  }
  rp::end_processes(ids);
  rp::reap_orphans(false);  // what it finds was noted already, or is not this suite's

  int noted = 0;
  {
    std::ifstream notes(rp::leftovers_log(suite));
    for (std::string line; std::getline(notes, line); ++noted)
      std::printf("left running: %s\n", line.c_str());
  }
  std::error_code ec;
  std::filesystem::remove(rp::leftovers_log(suite), ec);
  std::printf("tmux processes test programs of this suite left running: %d (ended)\n",
              noted + static_cast<int>(left.size()));
  return noted == 0 && left.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "watch" && argc == 2) return watch();
  if ((mode != "reap" && mode != "check") || argc != 3) {
    std::fprintf(stderr, "usage: %s watch | reap <suite> | check <suite>\n", argv[0]);
    return 2;
  }
  const std::string suite = argv[2];
  if (mode == "check") return check(suite);
  std::error_code ec;
  std::filesystem::remove(rp::leftovers_log(suite), ec);  // an earlier run's
  // Clients of ours an earlier run of this suite left (their forker's mark
  // is not in their environment, so only the suite tells whose they are).
  std::vector<rp::ProcId> old;
  for (const auto& p : rp::tmux_processes())
    if (p.client && !p.owner && p.orphan && p.suite == suite) old.push_back(p.id);
  rp::end_processes(old);
  std::printf("tmux processes left by programs that are gone, ended: %d\n",
              rp::reap_orphans(false) + static_cast<int>(old.size()));
  return 0;
}
