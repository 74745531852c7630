// PTY connections attached to real tmux sessions on a private server.
#include "quorvel/core/masterline.hpp"


#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recorded_events.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_server.hpp"

namespace fs = std::filesystem;
namespace ml = quorvel::core::masterline;
using quorvel::testing::ByteRecorder;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;

namespace {

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class MasterlineTmux : public ::testing::Test {
 protected:
  MasterlineTmux()
      : debug_("QUORVEL_DEBUG", "1"), debug_dir_("QUORVEL_DEBUG_DIR", (tmux.dir() / "runs").string()) {
    quorvel::observability::shutdown_recorder();  // the next recorder writes under this test's dir
  }
  ~MasterlineTmux() override { quorvel::observability::shutdown_recorder(); }

  // One line per client attached to the session, in the given format.
  std::string clients(const std::string& session, const std::string& format) const {
    return tmux.run({"list-clients", "-t", "=" + session, "-F", format}).stdout_text;
  }
  bool wait_attached(const std::string& session) const {
    return wait_until([&] { return !clients(session, "#{client_pid}").empty(); });
  }

  TmuxServer tmux;

 private:
  testsupport::ScopedEnv debug_, debug_dir_;
};

TEST_F(MasterlineTmux, AttachesAsA250By50XtermClient) {
  testsupport::ScopedEnv term("TERM", "dumb");
  tmux.new_session("quorvel-sz", "sleep 1000");
  ml::PtyConnection conn("quorvel-sz");
  conn.connect();
  ASSERT_TRUE(wait_attached("quorvel-sz"));
  EXPECT_EQ(clients("quorvel-sz", "#{client_width}x#{client_height} #{client_termname}"), "250x50 xterm-256color\n");
  EXPECT_TRUE(conn.alive());
  conn.close();
  EXPECT_TRUE(wait_until([&] { return clients("quorvel-sz", "#{client_pid}").empty(); }));
}

// "quorvel-a" is a prefix of "quorvel-ab": the attach must not pick the other.
TEST_F(MasterlineTmux, AttachTargetIsExact) {
  tmux.new_session("quorvel-ab", "sleep 1000");
  ml::PtyConnection conn("quorvel-a");
  conn.connect();
  EXPECT_TRUE(wait_until([&] { return !conn.alive(); }));
  EXPECT_EQ(clients("quorvel-ab", "#{client_pid}"), "");
  conn.close();
}

// A trailing ';' must stay part of the name: "quorvel-semi;" never attaches
// to "quorvel-semi".
TEST_F(MasterlineTmux, AttachTargetKeepsATrailingSemicolon) {
  tmux.new_session("quorvel-semi", "sleep 1000");
  ml::PtyConnection conn("quorvel-semi;");
  conn.connect();
  EXPECT_TRUE(wait_until([&] { return !conn.alive(); }));
  EXPECT_EQ(clients("quorvel-semi", "#{client_pid}"), "");
  conn.close();
}

TEST_F(MasterlineTmux, KeysReachTheProgramInThePane) {
  ByteRecorder rec(tmux.dir());
  tmux.new_session("quorvel-keys", rec.command());
  ASSERT_TRUE(rec.wait_ready());
  ml::PtyConnection conn("quorvel-keys");
  conn.connect();
  ASSERT_TRUE(wait_attached("quorvel-keys"));
  // One write at a time, each waited for, so tmux never sees two keys glued
  // together (an escape followed by a letter would be Alt+letter).
  struct Step {
    const char* key;  // nullptr: raw write of bytes
    std::string bytes;
  } steps[] = {
      {nullptr, "hello"}, {"enter", "\r"}, {"ctrl+j", "\n"},       {"up", "\x1b[A"},   {"delete", "\x1b[3~"},
      {"shift+tab", "\x1b[Z"}, {"space", " "}, {"tab", "\t"}, {"backspace", "\x7f"}, {"ctrl+c", "\x03"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  std::string expected;
  for (const auto& s : steps) {
    if (s.key)
      EXPECT_TRUE(conn.send_key(s.key)) << s.key;
    else
      conn.send_raw(s.bytes);
    expected += s.bytes;
    ASSERT_TRUE(rec.wait_for(expected.size())) << (s.key ? s.key : s.bytes);
    EXPECT_EQ(rec.bytes(), expected);
  }
  conn.close();
}

// Keys written the moment the connection opens, before tmux has attached,
// reach the program whole: the terminal's line discipline never edits,
// drops or signals on them (Ctrl-\\ would flush what came before it).
TEST_F(MasterlineTmux, KeysWrittenBeforeTheClientAttachesArriveWhole) {
  ByteRecorder rec(tmux.dir());
  tmux.new_session("quorvel-early", rec.command());
  ASSERT_TRUE(rec.wait_ready());
  ml::PtyConnection conn("quorvel-early");
  conn.connect();
  const std::string early = "abc\x15" "def\x7f" "g\x1c" "hi\x03" "jk\r";
  conn.send_raw(early);
  EXPECT_TRUE(rec.wait_for(early.size())) << rec.bytes();
  EXPECT_EQ(rec.bytes(), early);
  conn.close();
}

TEST_F(MasterlineTmux, PaneOutputFiresTheCallback) {
  tmux.new_session("quorvel-out", "while :; do echo tick; sleep 0.03; done");
  std::atomic<int> calls{0};
  ml::PtyConnection conn("quorvel-out", [&] { ++calls; });
  conn.connect();
  EXPECT_TRUE(wait_until([&] { return calls >= 3; }));
  conn.close();
}

TEST_F(MasterlineTmux, CloseEndsTheClientAndReleasesEverything) {
  tmux.new_session("quorvel-cl", "sleep 1000");
  (void)quorvel::observability::get_recorder();
  std::size_t before = open_fd_count();
  ml::PtyConnection conn("quorvel-cl", [] {});
  conn.connect();
  ASSERT_TRUE(wait_attached("quorvel-cl"));
  auto pid = std::stoi(clients("quorvel-cl", "#{client_pid}"));
  conn.close();
  EXPECT_FALSE(conn.alive());
  EXPECT_EQ(conn.master_fd(), std::nullopt);
  EXPECT_TRUE(wait_until([&] { return clients("quorvel-cl", "#{client_pid}").empty(); }));
  EXPECT_EQ(tmux.session_names(), std::vector<std::string>{"quorvel-cl"});  // the session itself lives on

  auto evs = testsupport::take_recorded_events("shutdown.pty_");
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0]["session"], "quorvel-cl");
  EXPECT_EQ(evs[0]["proc_pid"], pid);
  EXPECT_EQ(evs[0]["drain_alive"], true);
  EXPECT_EQ(evs[1]["wait_path"], "terminate_wait");
  EXPECT_TRUE(evs[1]["proc_exit"].is_number_integer());
  EXPECT_GE(evs[2]["ms"].get<double>(), evs[1]["ms"].get<double>());
  (void)quorvel::observability::get_recorder();
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(MasterlineTmux, PoolKeepsOneClientPerSession) {
  tmux.new_session("quorvel-p1", "sleep 1000");
  tmux.new_session("quorvel-p2", "sleep 1000");
  ml::PtyPool pool;
  auto a = pool.get_or_create("p1", "quorvel-p1");
  auto b = pool.get_or_create("p2", "quorvel-p2");
  ASSERT_TRUE(wait_attached("quorvel-p1"));
  ASSERT_TRUE(wait_attached("quorvel-p2"));
  EXPECT_EQ(pool.get_or_create("p1", "quorvel-p1"), a);
  EXPECT_EQ(clients("quorvel-p1", "#{client_pid}").size(), clients("quorvel-p1", "#{client_pid}").find('\n') + 1);

  // The session ends: the client exits and the next request attaches anew.
  tmux.check({"kill-session", "-t", "=quorvel-p1"});
  ASSERT_TRUE(wait_until([&] { return !a->alive(); }));
  tmux.new_session("quorvel-p1", "sleep 1000");
  auto a2 = pool.get_or_create("p1", "quorvel-p1");
  EXPECT_NE(a2, a);
  EXPECT_TRUE(wait_attached("quorvel-p1"));
  EXPECT_EQ(pool.conns()[0].first, "p1");

  pool.close_all();
  EXPECT_TRUE(pool.conns().empty());
  EXPECT_FALSE(b->alive());
  auto evs = testsupport::take_recorded_events("shutdown.pty_");
  ASSERT_EQ(evs.size(), 9u);  // the dead one's close, then close_all's two
  EXPECT_EQ(evs[3]["session"], "quorvel-p1");
  EXPECT_EQ(evs[6]["session"], "quorvel-p2");
}

}  // namespace
