// The private tmux server fixture leaves no server behind, however its
// program ends: a kill-server that does not work, a program that dies
// without running destructors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/tmux_server.hpp"

namespace fs = std::filesystem;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;

namespace {

// True while pid runs (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return false;
  return s[close + 2] != 'Z' && s[close + 2] != 'X';
}

pid_t server_pid(const TmuxServer& tmux) { return std::stoi(tmux.check({"display-message", "-p", "#{pid}"})); }

// The socket path the fixture's own commands name (tmux -S <path> ...).
std::string socket_path(const TmuxServer& tmux) { return tmux.argv({}).at(2); }

TEST(TmuxServerFixtureTest, EndsItsServerWhenKillServerDoesNotWork) {
  struct Case {
    const char* what;
    void (*spoil)(const TmuxServer&, pid_t);
  } cases[] = {
      {"socket gone", [](const TmuxServer& t, pid_t) { fs::remove(socket_path(t)); }},
      {"server stopped", [](const TmuxServer&, pid_t pid) { ::kill(pid, SIGSTOP); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t pid = 0;
    fs::path root;
    {
      TmuxServer tmux;
      tmux.new_session("a", "sleep 100000");
      pid = server_pid(tmux);
      root = tmux.dir().parent_path();
      c.spoil(tmux, pid);
    }
    EXPECT_TRUE(wait_until([&] { return !running(pid); }, 30.0)) << "server " << pid << " still runs";
    EXPECT_FALSE(fs::exists(root));
    if (running(pid)) ::kill(pid, SIGKILL);
  }
}

// What a program that dies leaves (its server, its directories) is ended by
// the next fixture; a server whose program still runs is left alone.
TEST(TmuxServerFixtureTest, NextFixtureEndsWhatADeadProgramLeft) {
  TmuxServer mine;
  const pid_t my_server = server_pid(mine);
  for (const char* how : {"_exit", "SIGKILL"}) {
    SCOPED_TRACE(how);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      TmuxServer tmux;
      tmux.new_session("a", "sleep 100000");
      const std::string report = std::to_string(server_pid(tmux)) + " " + tmux.dir().parent_path().string() + "\n";
      if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(3);
      if (std::string(how) == "SIGKILL") ::kill(::getpid(), SIGKILL);
      ::_exit(0);  // no destructors
    }
    ::close(fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    pid_t left = 0;
    char dir[400] = {};
    ASSERT_EQ(std::sscanf(report.c_str(), "%d %399s", &left, dir), 2) << report;
    ASSERT_TRUE(running(left));

    TmuxServer next;  // a later run
    EXPECT_TRUE(wait_until([&] { return !running(left); }, 30.0)) << "server " << left << " still runs";
    EXPECT_FALSE(fs::exists(dir)) << dir;
    if (running(left)) ::kill(left, SIGKILL);
  }
  EXPECT_TRUE(running(my_server));
  EXPECT_EQ(mine.session_names(), std::vector<std::string>{});
}

}  // namespace
