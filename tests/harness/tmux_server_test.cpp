// The private tmux server fixture leaves no server behind, however its
// program ends: a kill-server that does not work, a program that dies
// without running destructors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "support/tmux_reaping.hpp"
#include "support/tmux_server.hpp"

namespace fs = std::filesystem;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;
namespace rp = quorvel::testing::reaping;

namespace {

// True while pid runs (a zombie has ended).
bool running(pid_t pid) {
  char s[512] = {};
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, s, sizeof s - 1);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view stat(s, static_cast<std::size_t>(n));
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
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

// What a program that dies leaves (its server, its directory) is ended: by
// the watchdog the fixture starts, or else by the next fixture of any
// program. A server whose program still runs is left alone.
TEST(TmuxServerFixtureTest, WhatADeadProgramLeftIsEnded) {
  TmuxServer mine;
  const pid_t my_server = server_pid(mine);
  struct Case {
    const char* what;
    bool fixture;  // else a marked server started by hand, with no watchdog
    bool sigkill;  // else _exit: no destructors either way
  } cases[] = {
      {"fixture, _exit", true, false},
      {"fixture, SIGKILL", true, true},
      {"by hand, next fixture", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      ::unsetenv("QUORVEL_TEST_SUITE");  // left behind on purpose: not the suite's fault to report
      std::string report;
      if (c.fixture) {
        TmuxServer tmux;
        tmux.new_session("a", "sleep 100000");
        report = std::to_string(server_pid(tmux)) + " " + tmux.dir().parent_path().string() + "\n";
      } else {
        rp::mark_owner();
        const fs::path dir = rp::owned_temp_dir("tmux");
        const std::vector<std::string> tmux{"tmux", "-S", (dir / "qtest-hand").string(), "-f", "/dev/null"};
        auto cmd = [&](std::vector<std::string> args) {
          args.insert(args.begin(), tmux.begin(), tmux.end());
          return base::run(args).stdout_text;
        };
        cmd({"start-server", ";", "set-option", "-s", "exit-empty", "off"});
        report = cmd({"display-message", "-p", "#{pid}"});
        report = report.substr(0, report.find('\n')) + " " + dir.string() + "\n";
      }
      if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(3);
      if (c.sigkill) ::kill(::getpid(), SIGKILL);
      ::_exit(0);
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
    if (!c.fixture) {
      ASSERT_TRUE(running(left));
      TmuxServer next;  // a later run
    }
    EXPECT_TRUE(wait_until([&] { return !running(left); }, 30.0)) << "server " << left << " still runs";
    EXPECT_TRUE(wait_until([&] { return !fs::exists(dir); }, 30.0)) << dir;
    if (running(left)) ::kill(left, SIGKILL);
  }
  EXPECT_TRUE(running(my_server));
  EXPECT_EQ(mine.session_names(), std::vector<std::string>{});
}

// A server told to go stays until its clients have left, turning new clients
// away meanwhile: kill_server() returns only once it is gone, so the next
// server can start at once.
TEST(TmuxServerFixtureTest, KillServerReturnsOnceTheServerHasGone) {
  TmuxServer tmux;
  tmux.new_session("a", "sleep 100000");
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  base::SpawnOptions opts;
  opts.stdin_fd = in[0];
  opts.stdout_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::Child client = base::spawn(tmux.argv({"-C", "attach-session", "-t", "=a"}), opts);
  ::close(in[0]);
  ::close(opts.stdout_fd);
  ASSERT_TRUE(wait_until([&] {
    return tmux.check({"list-clients", "-F", "#{client_pid}"}).find(std::to_string(client.pid())) != std::string::npos;
  }));
  client.send_signal(SIGSTOP);  // a client slow to leave
  std::thread wake([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    client.send_signal(SIGCONT);
  });
  tmux.kill_server();
  tmux.new_session("b", "sleep 100000");
  EXPECT_EQ(tmux.session_names(), std::vector<std::string>{"b"});
  wake.join();
  ::close(in[1]);
  EXPECT_TRUE(client.wait(10.0).has_value());
}

}  // namespace
