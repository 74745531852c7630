#pragma once
// A private tmux server for one test, and a program to run in a pane that
// records exactly the bytes it reads.
//
//   class MyTest : public ::testing::Test {
//    protected:
//     quorvel::testing::TmuxServer tmux;   // constructed before any tmux call
//   };
//   TEST_F(MyTest, X) {
//     quorvel::testing::ByteRecorder rec(tmux.dir());
//     quorvel::core::tmux::create_session("a", rec.command());
//     ASSERT_TRUE(rec.wait_ready());
//     ... send keys ...
//     ASSERT_TRUE(rec.wait_for(3));
//     EXPECT_EQ(rec.bytes(), "\x1b[A");
//   }
//
// The constructor makes a temp directory, points TMUX_TMPDIR and HOME into it,
// sets QUORVEL_TMUX_SOCKET to this process's socket name (the same for every
// fixture of a process: the module reads its settings once; the fixture's own
// TMUX_TMPDIR keeps its server apart), clears TMUX/TMUX_PANE and the legacy
// WYK_TMUX_* names, and (unless start is false) starts the server with
// -f /dev/null, /bin/sh as default shell and exit-empty off, so it keeps
// running with no session. With start false the first session the module makes
// starts a server on tmux's defaults (exit-empty on: it exits with its last
// session). The destructor runs kill-server, ends by pid whatever of that
// server and its clients is still running, and only then removes the
// directory. The constructor first ends what test programs that died left
// (support/tmux_reaping.hpp) and marks this process as the owner of the tmux
// processes it starts.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace quorvel::testing {

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// Polls pred every 10 ms until it holds or timeout_s passes; returns its last value.
bool wait_until(const std::function<bool()>& pred, double timeout_s = 10.0);

class TmuxServer {
 public:
  // socket_suffix is appended to the process's socket name (to try awkward
  // names); only the first fixture of a process can choose it.
  explicit TmuxServer(bool start = true, const std::string& socket_suffix = "");
  ~TmuxServer();
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  const std::string& socket() const { return socket_; }
  // Scratch directory for the test's own files (removed in teardown).
  const std::filesystem::path& dir() const { return dir_; }
  // argv of the real tmux on this server: tmux -S <socket path> -f /dev/null args...
  std::vector<std::string> argv(const std::vector<std::string>& args) const;
  // Runs tmux on this server directly (not through the module under test).
  base::RunResult run(const std::vector<std::string>& args) const;
  // Ends the server and returns once it has exited. kill-server answers
  // before that: the server waits for its clients to leave, and meanwhile it
  // turns new clients away ("server exited unexpectedly"), so a test that
  // starts the next server must wait.
  void kill_server() const;
  // Like run(); a non-zero exit fails the current test. Returns stdout.
  std::string check(const std::vector<std::string>& args) const;
  // Session names in the server's order ("list-sessions"); empty when none.
  std::vector<std::string> session_names() const;
  // A session made behind the module's back (e.g. legacy "wyk-" or "plain").
  void new_session(const std::string& name, const std::string& command = "") const;

 private:
  std::filesystem::path root_;
  std::filesystem::path dir_;
  std::string socket_;
  std::string socket_path_;
  std::string tmux_;
};

// A python3 program for a pane: sets its terminal raw, appends every byte it
// reads to a file and echoes it as hex to the pane. With bracketed_paste it
// asks for pastes bracketed (as agents do), so tmux hands on the markers.
class ByteRecorder {
 public:
  explicit ByteRecorder(const std::filesystem::path& dir, bool bracketed_paste = false);
  // Shell command line that runs it (give it to create_session or a pane).
  std::string command() const;
  // True once the terminal is raw and reading.
  bool wait_ready(double timeout_s = 10.0) const;
  // Everything read so far.
  std::string bytes() const;
  // True once at least n bytes have been read.
  bool wait_for(std::size_t n, double timeout_s = 10.0) const;

 private:
  std::filesystem::path script_, out_, ready_;
  bool bracketed_paste_;
};

}  // namespace quorvel::testing
