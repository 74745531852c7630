// The suite's leftover check (tests/tmux_leftovers) names what a test
// program left running, tmux's processes and our own control client alike,
// whoever ended it: the program's watchdog, its fixture or the fixture of the
// next program. Each case leaves things on purpose under a scratch suite of
// its own (QUORVEL_TEST_SUITE), whose check must fail naming them; the real
// suite's check sees none of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "quorvel/core/control_client.hpp"
#include "support/tmux_reaping.hpp"
#include "support/tmux_server.hpp"

namespace fs = std::filesystem;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;
using ::testing::HasSubstr;
namespace rp = quorvel::testing::reaping;

namespace {

const std::string kBin = QUORVEL_TEST_BINARY_DIR "/tests/";

// QUORVEL_TEST_SUITE names a scratch suite while in scope.
class ScratchSuite {
 public:
  ScratchSuite() : dir_(rp::owned_temp_dir("suite")) {
    if (const char* s = ::getenv("QUORVEL_TEST_SUITE")) saved_ = s;
    ::setenv("QUORVEL_TEST_SUITE", dir_.c_str(), 1);
  }
  ~ScratchSuite() {
    if (saved_) ::setenv("QUORVEL_TEST_SUITE", saved_->c_str(), 1);
    else ::unsetenv("QUORVEL_TEST_SUITE");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The suite's final check: its exit status and report.
  base::RunResult check() const { return base::run({kBin + "tmux_leftovers", "check", dir_.string()}); }

 private:
  fs::path dir_;
  std::optional<std::string> saved_;
};

bool running(pid_t pid) {
  const auto st = rp::proc_stat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

std::string socket_path(const TmuxServer& tmux) { return tmux.argv({}).at(2); }

bool attached(const TmuxServer& tmux, pid_t client) {
  return wait_until([&] {
    return tmux.run({"list-clients", "-F", "#{client_pid}"}).stdout_text.find(std::to_string(client)) !=
           std::string::npos;
  });
}

// Our client on the server, reading a FIFO that never ends (it stays until
// the server goes); its pid.
pid_t start_client(const TmuxServer& tmux) {
  const fs::path fifo = tmux.dir() / "client-in";
  ::mkfifo(fifo.c_str(), 0600);
  const int in = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto child = quorvel::core::control_client::start(socket_path(tmux), {"attach-session", "-f", "no-output"}, in, out);
  ::close(in);
  ::close(out);
  return child.pid();
}

// A dashboard program ends with its client attached: the test's fixture
// finds the client orphaned, notes it and ends it.
TEST(TmuxLeftoversTest, NamesOurClientThatOutlivedItsDashboard) {
  ScratchSuite suite;
  pid_t client = 0;
  {
    TmuxServer tmux;
    tmux.new_session("a", "sleep 100000");
    const fs::path fifo = tmux.dir() / "probe-in";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto r = base::run({kBin + "harness_tmux_leftovers_probe", socket_path(tmux), fifo.string()});
    ASSERT_EQ(r.returncode, 0) << r.stderr_text;
    client = std::stoi(r.stdout_text);
    ASSERT_TRUE(attached(tmux, client));
  }
  EXPECT_FALSE(running(client));
  const auto r = suite.check();
  EXPECT_EQ(r.returncode, 1) << r.stdout_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("(quorvel-tmux-c) pid " + std::to_string(client) + " started by " + kBin +
                                       "harness_tmux_leftovers_probe"));
  EXPECT_THAT(r.stdout_text, HasSubstr("in TmuxLeftoversTest.NamesOurClientThatOutlivedItsDashboard"));
}

// A test program ends (without its destructors) with its fixture's server,
// a server it started by hand and a client it forked itself: its watchdog
// notes them even when the next program's fixture starts at once. A program
// that ends cleanly leaves nothing to report.
TEST(TmuxLeftoversTest, NamesWhatAProgramLeftWhoeverEndsIt) {
  for (const bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "leaves" : "clean");
    ScratchSuite suite;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // the watchdog the child starts must not hold it
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      std::string report;
      {
        TmuxServer tmux;
        tmux.new_session("a", "sleep 100000");
        const pid_t server = std::stoi(tmux.check({"display-message", "-p", "#{pid}"}));
        const std::vector<std::string> hand{"tmux", "-S", (tmux.dir() / "qtest-hand").string(), "-f", "/dev/null"};
        auto cmd = [&](std::vector<std::string> args) {
          args.insert(args.begin(), hand.begin(), hand.end());
          return base::run(args).stdout_text;
        };
        cmd({"start-server", ";", "set-option", "-s", "exit-empty", "off"});
        const pid_t by_hand = std::stoi(cmd({"display-message", "-p", "#{pid}"}));
        const pid_t client = start_client(tmux);
        if (!attached(tmux, client)) ::_exit(3);
        // A client of ours leaves with the program that started it unless
        // it is stuck: a stopped one stays.
        if (leave) ::kill(client, SIGSTOP);
        report = std::to_string(server) + " " + std::to_string(by_hand) + " " + std::to_string(client) + "\n";
        if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(3);
        if (leave) ::_exit(0);
        cmd({"kill-server"});
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    pid_t server = 0, by_hand = 0, client = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "%d %d %d", &server, &by_hand, &client), 3) << report;
    { TmuxServer next; }  // the next program, at once
    for (const pid_t pid : {server, by_hand, client})
      EXPECT_TRUE(wait_until([&] { return !running(pid); }, 30.0)) << pid;
    const auto r = suite.check();
    if (!leave) {
      EXPECT_EQ(r.returncode, 0) << r.stdout_text;
      continue;
    }
    EXPECT_EQ(r.returncode, 1) << r.stdout_text;
    EXPECT_THAT(r.stdout_text, HasSubstr("tmux pid " + std::to_string(server) + " on "));
    EXPECT_THAT(r.stdout_text, HasSubstr("tmux pid " + std::to_string(by_hand) + " on "));
    EXPECT_THAT(r.stdout_text, HasSubstr("(quorvel-tmux-c) pid " + std::to_string(client)));
    EXPECT_THAT(r.stdout_text, HasSubstr("harness_tmux_leftovers_test"));
  }
}

}  // namespace
