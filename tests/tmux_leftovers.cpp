// The watchdog of a program's tmux processes, and the suite's set-up and
// clean-up steps for tmux (CTest fixtures):
//   tmux_leftovers watch          (started by a test or bench program) waits for
//                                 that program to end, then ends what it left
//                                 and, in a suite, notes it for the check
//   tmux_leftovers reap <suite>   ends what programs that are gone left (tmux
//                                 servers, clients, temporary directories)
//   tmux_leftovers check <suite>  fails when a test program of the suite left
//                                 tmux processes running: noted by watchdogs,
//                                 or still running now (those it ends)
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

std::filesystem::path notes_of(const std::string& suite) { return std::filesystem::path(suite) / "tmux-leftovers.log"; }

std::string describe(const rp::TmuxProcess& p) {
  return "tmux pid " + std::to_string(p.id.pid) + " on " + p.socket_path + " (test program " +
         (p.owner ? p.owner->str() : std::string("unknown")) + ")";
}

int watch() {
  ::setsid();
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  // Our program has ended (the pipe's last writer is gone). Its servers and
  // clients get a moment to leave by themselves; what stays was left behind.
  const char* mark = ::getenv(rp::kOwnerVar);
  const auto owner = rp::parse_owner(mark ? mark : "");
  auto ours = [&] {
    std::vector<rp::TmuxProcess> out;
    for (auto& p : rp::tmux_processes())
      if (owner && p.owner == owner) out.push_back(p);
    return out;
  };
  std::vector<rp::ProcId> ids;
  for (const auto& p : ours()) ids.push_back(p.id);
  rp::wait_gone(ids, 5.0);
  const auto left = ours();
  const char* suite = ::getenv("QUORVEL_TEST_SUITE");
  if (!left.empty() && suite && *suite) {
    std::ofstream notes(notes_of(suite), std::ios::app);
    for (const auto& p : left) notes << describe(p) << "\n";
  }
  rp::reap_orphans();
  return 0;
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
  std::error_code ec;
  if (mode == "reap") {
    std::filesystem::remove(notes_of(suite), ec);  // an earlier run's
    std::printf("tmux processes left by programs that are gone, ended: %d\n", rp::reap_orphans());
    return 0;
  }

  // Every test program of the suite has ended: what is still running of
  // theirs is left behind (a server or client on its way out gets a moment).
  auto still = [&] {
    std::vector<rp::TmuxProcess> out;
    for (auto& p : rp::tmux_processes())
      if (p.suite == suite && !(p.owner && rp::running(*p.owner))) out.push_back(p);
    return out;
  };
  std::vector<rp::ProcId> ids;
  for (const auto& p : still()) ids.push_back(p.id);
  rp::wait_gone(ids, 5.0);
  const auto left = still();
  ids.clear();
  for (const auto& p : left) {
    std::printf("still running after the suite: %s\n", describe(p).c_str());
    ids.push_back(p.id);
  }
  rp::end_processes(ids);
  rp::reap_orphans();

  int noted = 0;
  {
    std::ifstream notes(notes_of(suite));
    for (std::string line; std::getline(notes, line); ++noted)
      std::printf("left running when its program ended (ended by its watchdog): %s\n", line.c_str());
  }
  std::filesystem::remove(notes_of(suite), ec);
  std::printf("tmux processes test programs of this suite left running: %d (ended)\n",
              noted + static_cast<int>(left.size()));
  return noted == 0 && left.empty() ? 0 : 1;
}
