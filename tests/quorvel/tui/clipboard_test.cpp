/*
 * Tests write_native_clipboard against a fake pbcopy script that FakeExec puts on the search path,
 * with the platform forced to macOS for every fixture test. The script's body sets each outcome:
 * what it reads from stdin, how it exits, whether it reads at all, or whether it hangs. Each check
 * looks at the result, at what the script saw, and at whether waitpid still finds a child.
 * TearDown restores the real platform detection so later tests are not affected.
 */
#include "quorvel/tui/clipboard.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/platform.hpp"
#include "support/capture_stderr.hpp"
#include "support/fake_exec.hpp"

namespace {
namespace fs = std::filesystem;
using quorvel::tui::clipboard::write_native_clipboard;
using testsupport::FakeExec;

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forcing macOS makes write_native_clipboard take its pbcopy path on any host that runs the
    // suite.
    base::detail::set_platform_macos(true);
    // As hostile as it gets: a write to a gone reader would kill us.
    ::signal(SIGPIPE, SIG_DFL);
  }
  void TearDown() override { base::detail::reset_platform(); }
  FakeExec bin;
  // This initialiser uses bin, so it relies on bin being declared, and therefore constructed,
  // before it. Scripts write what they read to this path.
  fs::path got = bin.trace("clip");

  static bool no_children_left() {
    int st = 0;
    // waitpid(-1, WNOHANG) returns 0 while a child is still running and returns a pid for an
    // unreaped zombie. Only when no child of any kind remains does it fail with ECHILD, so true
    // means every started process was reaped.
    return ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
  }
};

TEST(ClipboardLinux, ReturnsFalseAndStartsNothing) {
  // The platform is reset to real detection here because this plain TEST does not use the fixture
  // that forces macOS.
  base::detail::reset_platform();
  if (base::is_macos()) GTEST_SKIP() << "runs on macOS";
  FakeExec bin;
  // The fake pbcopy creates a marker file if it is ever started, so the marker's absence shows no
  // process was launched.
  bin.add("pbcopy", "touch '" + bin.trace("started").string() + "'\n");
  EXPECT_FALSE(write_native_clipboard("text"));
  EXPECT_FALSE(fs::exists(bin.trace("started")));
}

TEST_F(Clipboard, TextReachesPbcopyUnchanged) {
  // The script exits 9 if it gets any argument, so the text must arrive on stdin alone and
  // unchanged.
  bin.add("pbcopy", "[ $# -eq 0 ] || exit 9\ncat > '" + got.string() + "'\n");
  const std::string texts[] = {
      "",
      "hello",
      "line1\r\nline2\n\ttab \u00e9 \u4e2d\u6587 \U0001F600",
      std::string("nul\0inside", 10),
      std::string(1'000'000, 'z'),
  };
  for (const auto& t : texts) {
    // Removing the file first stops an earlier iteration's output from satisfying the check, which
    // matters for the empty-text case.
    fs::remove(got);
    EXPECT_TRUE(write_native_clipboard(t)) << t.size();
    EXPECT_EQ(testsupport::read_text(got), t);
  }
  EXPECT_TRUE(no_children_left());
}

TEST_F(Clipboard, ResultFollowsExitStatus) {
  struct Case {
    const char* body;
    bool want;
  };
  const Case cases[] = {
      {"cat >/dev/null; exit 0\n", true},
      {"cat >/dev/null; exit 1\n", false},
      {"cat >/dev/null; kill -TERM $$\n", false},
  };
  for (const auto& c : cases) {
    bin.add("pbcopy", c.body);
    EXPECT_EQ(write_native_clipboard("x"), c.want) << c.body;
  }
}

TEST_F(Clipboard, EveryStartFailureIsFalse) {
  EXPECT_FALSE(write_native_clipboard("x"));  // not on PATH
  // The file is found on the path but has no execute permission, so starting it must fail.
  testsupport::write_text(bin.dir() / "pbcopy", "#!/bin/sh\n");  // not executable
  EXPECT_FALSE(write_native_clipboard("x"));
}

TEST_F(Clipboard, DeadPbcopyDoesNotKillUs) {
  // Exits at once without reading: our writes hit a closed pipe.
  bin.add("pbcopy", "exit 0\n");
  // The payload is far more than the script ever reads, and it exits at once. Writing then hits a
  // closed pipe, and with SIGPIPE at its default this would end the test process.
  EXPECT_FALSE(write_native_clipboard(std::string(8'000'000, 'x')));
  EXPECT_TRUE(no_children_left());
}

TEST_F(Clipboard, OutputIsNotCaptured) {
  bin.add("pbcopy", "cat >/dev/null; echo from-pbcopy >&2\n");
  testsupport::CaptureStderr cap;
  EXPECT_TRUE(write_native_clipboard("x"));
  // stderr of the child is inherited rather than piped, so its line shows up in the captured
  // stream.
  EXPECT_EQ(cap.text(), "from-pbcopy\n");
}

TEST_F(Clipboard, HangingPbcopyIsKilledAndReapedAfterTwoSeconds) {
  const fs::path pidfile = bin.trace("pid");
  // exec keeps the recorded pid, because sleep replaces the shell in the same process.
  bin.add("pbcopy", "echo $$ > '" + pidfile.string() + "'\nexec sleep 60\n");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(write_native_clipboard("never read"));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The lower bound allows up to 50 ms of early return. The upper bound only catches a wait that
  // never ends.
  EXPECT_GE(took, quorvel::tui::clipboard::detail::TIMEOUT_S - 0.05);
  EXPECT_LT(took, quorvel::tui::clipboard::detail::TIMEOUT_S + 10.0);
  EXPECT_TRUE(no_children_left());
  std::ifstream f(pidfile);
  pid_t pid = 0;
  f >> pid;
  ASSERT_GT(pid, 0);
  // kill with signal 0 fails once the process no longer exists, which shows the hung child was
  // both killed and reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
