// The watchdog of a program's tmux processes, and the suite's set-up and
// clean-up steps for tmux (CTest fixtures):
//   tmux_leftovers watch         (started by a test or bench program) waits for
//                                that program to end, then ends what it left
//   tmux_leftovers reap          ends what test programs that are gone left
//                                (tmux servers, clients, temporary directories)
//   tmux_leftovers check <suite> also counts the tmux processes of this suite
//                                (QUORVEL_TEST_SUITE=<suite>) still running
//                                after it, ends them and fails if there were any.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/tmux_reaping.hpp"

namespace rp = quorvel::testing::reaping;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "watch" && argc == 2) {
    // Started by a program that marks itself the owner of its tmux processes
    // (reaping::mark_owner); standard input is a pipe only it holds open.
    ::setsid();
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    char buf[64];
    while (true) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    rp::reap_orphans();
    return 0;
  }
  if (mode == "reap" && argc == 2) {
    std::printf("tmux processes left by earlier test programs, ended: %d\n", rp::reap_orphans());
    return 0;
  }
  if (mode != "check" || argc != 3) {
    std::fprintf(stderr, "usage: %s watch | reap | check <suite>\n", argv[0]);
    return 2;
  }
  const std::string suite = argv[2];
  // Every test program of the suite has ended: what is still running of
  // theirs is left behind (a server or client on its way out gets a moment).
  auto leftovers = [&] {
    std::vector<rp::TmuxProcess> out;
    for (auto& p : rp::tmux_processes())
      if (p.suite == suite && !(p.owner && rp::running(*p.owner))) out.push_back(p);
    return out;
  };
  std::vector<rp::Owner> ids;
  for (const auto& p : leftovers()) ids.push_back(p.id);
  rp::wait_gone(ids, 5.0);
  const auto left = leftovers();
  for (const auto& p : left) {
    std::printf("left running: tmux pid %d on %s (test program %s)\n", static_cast<int>(p.id.pid),
                p.socket_path.c_str(), p.owner ? p.owner->str().c_str() : "unknown");
  }
  const int others = rp::reap_orphans();
  std::printf("tmux processes of this suite left running: %zu (ended); of other programs that are gone, ended: %d\n",
              left.size(), others - static_cast<int>(left.size()) > 0 ? others - static_cast<int>(left.size()) : 0);
  return left.empty() ? 0 : 1;
}
