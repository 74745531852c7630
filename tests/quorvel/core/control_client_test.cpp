// Our control-mode client against a real tmux server. tmux 3.3's server
// crashes when it tells a control client of a change (a session made or
// killed anywhere) while that client is still introducing itself; tmux's own
// client gives the server that chance on every start. A client of ours may
// take as long as it likes to introduce itself while sessions come and go,
// and otherwise does what tmux's own client does.
#include "quorvel/core/control_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/pty.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/core/tmux_control.hpp"
#include "support/refusing_tmux.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_server.hpp"

namespace {

namespace cc = quorvel::core::control_client;
namespace qc = quorvel::core::tmux_control;
namespace qt = quorvel::core::tmux;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;

class ControlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt::create_session("keep", "sleep 600");
    const auto pane = qt::get_pane_id("keep");
    ASSERT_TRUE(pane);
    keep_ = *pane;
    server_pid_ = std::stoi(server_.check({"display-message", "-p", "#{pid}"}));
  }

  // The same server (not one a command started again), answering.
  bool alive() const {
    const auto r = server_.run({"display-message", "-p", "#{pid}"});
    return r.returncode == 0 && r.stdout_text == std::to_string(server_pid_) + "\n";
  }

  // Sessions made and killed, one tmux command at a time, until stopped: a
  // notice to every control client each time.
  class Churn {
   public:
    explicit Churn(const TmuxServer& server)
        : thread_([this, &server] {
            for (int i = 0; !stop_; ++i) {
              const std::string name = "churn" + std::to_string(i);
              if (server.run({"new-session", "-d", "-s", name, "sleep 600"}).returncode != 0) break;
              server.run({"kill-session", "-t", "=" + name});
              ++rounds_;
            }
          }) {}
    ~Churn() {
      stop_ = true;
      thread_.join();
    }
    int rounds() const { return rounds_; }

   private:
    std::atomic<bool> stop_{false};
    std::atomic<int> rounds_{0};
    std::thread thread_;
  };

  TmuxServer server_;
  std::string keep_;
  pid_t server_pid_ = -1;
};

// Reads what fd gives until `want` is in it, fd ends, or timeout_s passes.
std::string read_until(int fd, const std::string& want, double timeout_s) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (got.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A client of ours and its pipes.
struct Ours {
  base::Child child;
  base::UniqueFd in;   // what it is told (tmux reads it)
  base::UniqueFd out;  // what tmux writes it

  static Ours start(const std::string& socket, const std::vector<std::string>& command, double pause_s = 0) {
    int a[2], b[2];
    if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    base::UniqueFd in_read(a[0]), out_write(b[1]);
    Ours o;
    o.in.reset(a[1]);
    o.out.reset(b[0]);
    o.child = cc::start(socket, command, in_read.get(), out_write.get(), pause_s);
    return o;
  }
};

// With tmux's own client slowed down in the middle of its introduction (as a
// loaded machine may), a connection's start while sessions come and go used
// to crash the server.
TEST_F(ControlClientTest, AConnectionStartingWhileSessionsComeAndGoLeavesTheServerRunning) {
  ::setenv("LD_PRELOAD", QUORVEL_SLOW_INTRODUCTION, 1);
  ::setenv("QUORVEL_TEST_SLOW_INTRO_MS", "400", 1);
  qc::Connection::Status status;
  {
    Churn churn(server_);
    ASSERT_TRUE(wait_until([&] { return churn.rounds() >= 2; }, 30.0));
    qc::Connection conn(qt::_tmux_cmd({}));
    status = conn.run({"display-message", "-p", "x"}, 20.0, keep_).status;
    conn.close();
  }
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("QUORVEL_TEST_SLOW_INTRO_MS");
  ASSERT_TRUE(alive()) << "the server crashed";
  EXPECT_EQ(status, qc::Connection::Status::Ok);
}

// However long our client's introduction takes, at each of its parts.
TEST_F(ControlClientTest, AClientOfOursIntroducingItselfSlowlyWhileSessionsComeAndGoLeavesTheServerRunning) {
  const auto socket = cc::socket_path(qt::_tmux_cmd({}), 10.0);
  ASSERT_TRUE(socket);
  Churn churn(server_);
  ASSERT_TRUE(wait_until([&] { return churn.rounds() >= 2; }, 30.0));
  for (int round = 0; round < 3; ++round) {
    Ours ours = Ours::start(*socket, {"attach-session", "-f", "no-output", "-t", keep_}, 0.3);
    EXPECT_NE(read_until(ours.out.get(), "%session-changed", 20.0).find("%session-changed"), std::string::npos);
    ours.in.reset();
    EXPECT_TRUE(ours.child.wait(20.0));
    ASSERT_TRUE(alive()) << "the server crashed in round " << round;
  }
}

// What tmux's own control client does: it is named after its pid, answers
// commands, and exits (saying so on its output) when its input ends, when
// its session or server goes, or when its command fails.
TEST_F(ControlClientTest, ItLivesAndEndsAsTmuxsOwnClient) {
  const auto socket = cc::socket_path(qt::_tmux_cmd({}), 10.0);
  ASSERT_TRUE(socket);
  EXPECT_EQ(*socket, server_.check({"display-message", "-p", "#{socket_path}"}).substr(0, socket->size()));

  Ours ours = Ours::start(*socket, {"attach-session", "-f", "ignore-size,no-output", "-t", keep_});
  ASSERT_NE(read_until(ours.out.get(), "%session-changed", 20.0).find("%session-changed"), std::string::npos);
  const std::string ask = "display-message -p 'is #{client_name} #{client_pid} #{client_control_mode} #{session_name}'\n";
  ASSERT_EQ(::write(ours.in.get(), ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  const std::string pid = std::to_string(ours.child.pid());
  const std::string want = "is client-" + pid + " " + pid + " 1 quorvel-keep\n";
  EXPECT_NE(read_until(ours.out.get(), want, 20.0).find(want), std::string::npos);
  const std::string flags = server_.check({"list-clients", "-F", "#{client_pid} #{client_flags}"});
  EXPECT_NE(flags.find(pid + " "), std::string::npos) << flags;
  EXPECT_NE(flags.find("no-output"), std::string::npos) << flags;
  ours.in.reset();
  EXPECT_NE(read_until(ours.out.get(), "%exit\n", 20.0).find("%exit\n"), std::string::npos);
  EXPECT_EQ(ours.child.wait(20.0), 0);

  struct Case {
    const char* name;
    std::string target;
    std::function<void()> end;
    bool ok;
  };
  qt::create_session("gone", "sleep 600");
  const auto gone = qt::get_pane_id("gone");
  ASSERT_TRUE(gone);
  qt::create_session("left", "sleep 600");
  const auto left = qt::get_pane_id("left");
  ASSERT_TRUE(left);
  const std::vector<Case> cases = {
      {"it is detached", *left, [&] { server_.check({"detach-client", "-s", "=quorvel-left"}); }, true},
      {"its session killed", *gone, [&] { server_.check({"kill-session", "-t", "=quorvel-gone"}); }, true},
      {"a pane that is not there", "%9999", [] {}, false},
      {"its server killed", keep_, [&] { server_.run({"kill-server"}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ours o = Ours::start(*socket, {"attach-session", "-f", "no-output", "-t", c.target});
    if (c.ok) {
      ASSERT_NE(read_until(o.out.get(), "%session-changed", 20.0).find("%session-changed"), std::string::npos);
    }
    c.end();
    EXPECT_NE(read_until(o.out.get(), "%exit", 20.0).find("%exit"), std::string::npos);
    const auto status = o.child.wait(20.0);
    ASSERT_TRUE(status);
    if (!c.ok) {
      EXPECT_NE(*status, 0);
    }
  }
}

// Six clients of ours queued at a stopped server while sessions are made,
// renamed and killed and attach clients come, some of ours killed before the
// server resumes: the server takes them all in, round after round, and
// lives. (tmux's own client crashes the server here nearly every round.)
TEST_F(ControlClientTest, ClientsQueuedAtAStoppedServerBesideChangesLeaveItRunning) {
  const auto socket = cc::socket_path(qt::_tmux_cmd({}), 10.0);
  ASSERT_TRUE(socket);
  const std::vector<std::string> tmux = server_.argv({});
  auto later = [&](std::vector<std::string> args, std::vector<base::Child>& into) {
    std::vector<std::string> argv = tmux;
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions opts;
    opts.stdin_fd = opts.stdout_fd = opts.stderr_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    into.push_back(base::spawn(argv, opts));
    ::close(opts.stdin_fd);
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string n = std::to_string(round);
    ASSERT_EQ(0, ::kill(server_pid_, SIGSTOP));
    std::vector<Ours> ours;
    std::vector<base::Child> changes;
    std::vector<base::PtyPair> ptys;
    for (int i = 0; i < 6; ++i) {
      ours.push_back(Ours::start(*socket, {"attach-session", "-f", "no-output", "-t", keep_}));
      switch (i) {
        case 0: later({"new-session", "-d", "-s", "made" + n, "sleep 600"}, changes); break;
        case 1: later({"rename-session", "-t", "=made" + n, "named" + n}, changes); break;
        case 2: {
          // An attach client on a terminal of its own.
          ptys.push_back(base::open_pty(24, 80));
          std::vector<std::string> argv = tmux;
          argv.insert(argv.end(), {"attach-session", "-t", "=quorvel-keep"});
          base::SpawnOptions opts;
          opts.stdin_fd = opts.stdout_fd = opts.stderr_fd = ptys.back().slave.get();
          changes.push_back(base::spawn(argv, opts));
          break;
        }
        case 3: later({"kill-session", "-t", "=named" + n}, changes); break;
        default: later({"new-session", "-d", "-s", "more" + n + "_" + std::to_string(i), "sleep 600"}, changes);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Some of ours go before the server reads them.
    ours[1].child.kill();
    ours[4].child.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(0, ::kill(server_pid_, SIGCONT));
    for (std::size_t i = 0; i < ours.size(); ++i) {
      if (i == 1 || i == 4) continue;
      const std::string got = read_until(ours[i].out.get(), "%session-changed", 20.0);
      EXPECT_NE(got.find("%session-changed"), std::string::npos) << i;
    }
    ASSERT_TRUE(alive()) << "the server crashed";
    // The changes' own clients ended; the attach client is detached.
    server_.run({"detach-client", "-s", "=quorvel-keep"});
    for (auto& c : changes)
      if (!c.wait(20.0)) {
        c.kill();
        c.wait();
      }
    for (auto& o : ours) {
      o.in.reset();
      if (!o.child.wait(20.0)) {
        o.child.kill();
        o.child.wait();
      }
    }
    ASSERT_TRUE(alive()) << "the server crashed as the clients ended";
  }
}

// A client of ours whose process (ours) is gone leaves at once, even while
// its server is stopped: tmux would otherwise keep it attached until the
// output it owes it is written to a pipe nobody reads any more (here a long
// reply the dashboard had not read yet), and the server could not exit. The
// client's parent here is a child of the test that then dies.
TEST_F(ControlClientTest, AClientWhoseDashboardIsGoneLeavesTheServer) {
  const auto socket = cc::socket_path(qt::_tmux_cmd({}), 10.0);
  ASSERT_TRUE(socket);
  {
    std::ofstream big(server_.dir() / "big");
    for (int i = 0; i < 40000; ++i) big << "a line of a long reply, number " << i << "\n";
  }
  server_.check({"load-buffer", "-b", "big", (server_.dir() / "big").string()});
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "server stopped" : "server running");
    int report[2];
    ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
    const pid_t parent = ::fork();
    if (parent == 0) {
      // A stand-in dashboard: it starts a client, says its pid, and waits to be killed.
      ::close(report[0]);
      int a[2], b[2];
      if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) ::_exit(1);
      base::Child c = cc::start(*socket, {"attach-session", "-f", "no-output", "-t", keep_}, a[0], b[1]);
      const pid_t pid = c.pid();
      // A long reply asked for and never read.
      const std::string ask = "show-buffer -b big\n";
      if (::write(a[1], ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) ::_exit(1);
      if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t client = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof client), ::read(report[0], &client, sizeof client));
    ::close(report[0]);
    ASSERT_TRUE(wait_until([&] {
      return server_.check({"list-clients", "-F", "#{client_pid}"}).find(std::to_string(client)) != std::string::npos;
    }, 20.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reply fills the pipe
    if (stopped) {
      ASSERT_EQ(0, ::kill(server_pid_, SIGSTOP));
    }
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    if (stopped) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_EQ(0, ::kill(server_pid_, SIGCONT));
    }
    EXPECT_TRUE(wait_until([&] { return ::kill(client, 0) != 0 || ::waitpid(client, nullptr, WNOHANG) == client; }, 10.0))
        << "our client outlived its dashboard";
    EXPECT_TRUE(wait_until([&] {
      return server_.check({"list-clients", "-F", "#{client_pid}"}).find(std::to_string(client)) == std::string::npos;
    }, 10.0));
    ASSERT_TRUE(alive());
  }
  // Nothing of ours keeps the server: it ends.
  server_.run({"kill-server"});
  EXPECT_TRUE(wait_until([&] { return ::kill(server_pid_, 0) != 0; }, 10.0)) << "the server stays";
}

// A server of another protocol refuses our client as it refuses tmux's own:
// the client says so as tmux's would, the refusal is told once, and no
// client of ours is started again for minutes (the process path serves).
TEST(ControlClientRefusedTest, ARefusalIsToldOnceAndNoClientStartsAgainSoon) {
  testsupport::TempDir dir;
  quorvel::testing::RefusingTmux server(dir.path());
  Ours ours = Ours::start(server.path(), {"attach-session", "-f", "no-output"});
  const std::string said = read_until(ours.out.get(), "\n", 20.0);
  EXPECT_EQ(said, "%exit protocol version mismatch (client 8, server 9)\n");
  EXPECT_EQ(ours.child.wait(20.0), 1);
  EXPECT_EQ(server.clients_of_ours(), 1);

  const int told = qc::refusal_notices();
  qc::Connection conn({"tmux", "-S", server.path()});
  EXPECT_EQ(conn.run({"display-message", "-p", "x"}, 10.0, "%0").status, qc::Connection::Status::NotThere);
  EXPECT_EQ(server.clients_of_ours(), 2);
  EXPECT_EQ(qc::refusal_notices(), told + 1);
  // Past the back-off of a failed start (1 s, then 2 s): nothing more starts.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
  while (std::chrono::steady_clock::now() < end) {
    EXPECT_EQ(conn.run({"display-message", "-p", "x"}, 10.0, "%0").status, qc::Connection::Status::NotThere);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(server.clients_of_ours(), 2);
  // Another connection refused for the same reason: not told again.
  qc::Connection other({"tmux", "-S", server.path()});
  EXPECT_EQ(other.run({"display-message", "-p", "x"}, 10.0, "%0").status, qc::Connection::Status::NotThere);
  EXPECT_EQ(server.clients_of_ours(), 3);
  EXPECT_EQ(qc::refusal_notices(), told + 1);
}

// Framing and sizes: what each tmux release reads a header as, and what a
// message from the server may be.
TEST(ControlClientMessages, HeadersAndSizes) {
  using Framing = cc::Framing;
  for (const Framing f : {Framing::classic, Framing::marked}) {
    const cc::Introduction intro = cc::introduction({"attach-session"}, true, f);
    ASSERT_EQ(intro.parts.size(), 5u);
    // The input descriptor's message alone: 16 bytes, marked as carrying one.
    ASSERT_EQ(intro.parts[1].size(), 16u);
    std::uint32_t word = 0;
    std::memcpy(&word, intro.parts[1].data() + 4, 4);
    EXPECT_EQ(word, f == Framing::classic ? 0x10010u : 0x80000010u);
    std::memcpy(&word, intro.parts[1].data() + 8, 4);
    EXPECT_EQ(word, 8u);  // the protocol version
  }
  auto message = [](std::uint32_t len_word, std::size_t data) {
    std::string m(16 + data, '\0');
    const std::uint32_t type = 203;
    std::memcpy(m.data(), &type, 4);
    std::memcpy(m.data() + 4, &len_word, 4);
    return m;
  };
  struct Case {
    const char* what;
    std::string buf;
    cc::Read want;
  };
  const std::vector<Case> cases = {
      {"whole", message(20, 4), cc::Read::message},
      {"marked length", message(0x80000014u, 4), cc::Read::message},
      {"not all there", message(40, 4), cc::Read::more},
      {"shorter than a header", message(8, 4), cc::Read::bad},
      {"longer than tmux sends", message(16 + 16385, 0), cc::Read::oversize},
      {"a 3.5a flag above a 16-bit length", message(0x10014u, 4), cc::Read::oversize},
  };
  for (const Case& c : cases) {
    cc::Message m;
    std::size_t used = 0;
    EXPECT_EQ(cc::read_message(c.buf, m, used), c.want) << c.what;
  }
  for (const char* v : {"tmux 3.3a", "tmux 3.4", "tmux 3.5a\n", "tmux 3.8", "tmux 3.6a"})
    EXPECT_TRUE(cc::checked_version(v)) << v;
  for (const char* v : {"tmux 3.2a", "tmux 3.9", "tmux next-3.9", "tmux master", "tmux openbsd-7.6", "tmux 3.3ab", "3.5a", ""})
    EXPECT_FALSE(cc::checked_version(v)) << v;
}


}  // namespace
