/*
 * Tests the macOS notification path by installing a fake osascript through FakeExec, then checking
 * the AppleScript statement it receives, the escaping rules, the session-specific wrappers, and
 * how exit status, a missing or non-executable binary and a hanging process are handled. The
 * Notify fixture forces the platform to macOS in SetUp and restores detection in TearDown, so
 * every fixture test exercises the macOS branch on any host. statement_of clears the trace, runs
 * one call, and expects exactly two recorded arguments: "-e" and the statement.
 */
#include "quorvel/core/notify.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/platform.hpp"
#include "support/fake_exec.hpp"

namespace {
namespace fs = std::filesystem;
using namespace quorvel::core::notify;
using testsupport::FakeExec;
using Opt = std::optional<std::string>;

// A fake osascript that records its arguments (NUL-separated) and exits with
// the given status.
std::string recording_script(const fs::path& trace, int status) {
  // Each argument is written followed by a NUL byte, so statements containing newlines or tabs can
  // be split back exactly by read_args.
  return "for a; do printf '%s\\0' \"$a\"; done > '" + trace.string() + "'\nexit " + std::to_string(status) + "\n";
}

// Splits the trace on NUL bytes; if the fake never ran and the file is absent, the stream fails at
// once and the result is empty.
std::vector<std::string> read_args(const fs::path& trace) {
  std::ifstream f(trace, std::ios::binary);
  std::vector<std::string> out;
  std::string a;
  while (std::getline(f, a, '\0')) out.push_back(a);
  return out;
}

class Notify : public ::testing::Test {
 protected:
  void SetUp() override { base::detail::set_platform_macos(true); }
  void TearDown() override { base::detail::reset_platform(); }
  FakeExec bin;
  fs::path trace = bin.trace("args");

  // Runs op against the recording fake; returns the statement passed with -e.
  template <class Op>
  std::string statement_of(Op op) {
    // Removing the trace first keeps a record left by an earlier case from satisfying this one
    // when op never starts osascript.
    fs::remove(trace);
    EXPECT_TRUE(op());
    auto args = read_args(trace);
    EXPECT_EQ(args.size(), 2u);
    // Bails out before args[1] is indexed when the count is wrong; the failed expectation above
    // already reports it.
    if (args.size() != 2) return "";
    EXPECT_EQ(args[0], "-e");
    return args[1];
  }
};

// Resets to real platform detection; on a non-macOS host every call must return false, and the
// "started" file proves the fake osascript was never launched.
TEST(NotifyLinux, ReturnsFalseAndStartsNothing) {
  base::detail::reset_platform();
  if (base::is_macos()) GTEST_SKIP() << "runs on macOS";
  FakeExec bin;
  bin.add("osascript", "touch '" + bin.trace("started").string() + "'\n");
  EXPECT_FALSE(send_notification("t", "m"));
  EXPECT_FALSE(send_notification("t", "m", "s", "Glass"));
  EXPECT_FALSE(notify_waiting("agent", "why"));
  EXPECT_FALSE(notify_completed("agent"));
  EXPECT_FALSE(notify_error("agent", "boom"));
  EXPECT_FALSE(fs::exists(bin.trace("started")));
}

TEST_F(Notify, StatementTextAndEscaping) {
  bin.add("osascript", recording_script(trace, 0));
  struct Case {
    std::string title, message;
    Opt subtitle;
    std::string sound, want;
  };
  // An empty subtitle is treated like nullopt and adds no subtitle clause; only backslash and
  // double quote are escaped, so newlines, tabs, apostrophes and non-ASCII text pass through as
  // is.
  const Case cases[] = {
      {"T", "M", std::nullopt, "default", R"(display notification "M" with title "T" sound name "default")"},
      {"T", "M", "", "default", R"(display notification "M" with title "T" sound name "default")"},
      {"T", "M", "S", "Glass", R"(display notification "M" with title "T" subtitle "S" sound name "Glass")"},
      {"say \"hi\"", "a\\b", "x\\\"y", "q\"",
       R"(display notification "a\\b" with title "say \"hi\"" subtitle "x\\\"y" sound name "q\"")"},
      {"it's", "line1\nline2\ttab \u00e9\u4e2d", std::nullopt, "default",
       "display notification \"line1\nline2\ttab \u00e9\u4e2d\" with title \"it's\" sound name \"default\""},
      {"", "", std::nullopt, "", R"(display notification "" with title "" sound name "")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::build_statement(c.title, c.message, c.subtitle, c.sound), c.want);
    // Each case is checked twice: on the pure builder and through the full send path, so both must
    // produce the same text.
    EXPECT_EQ(statement_of([&] { return send_notification(c.title, c.message, c.subtitle, c.sound); }), c.want);
  }
  EXPECT_EQ(statement_of([] { return send_notification("T", "M"); }),
            R"(display notification "M" with title "T" sound name "default")");
}

TEST(NotifyEscape, BackslashesFirstThenQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},   {"\"", "\\\""},         {"\\", "\\\\"},
      {"\\\"", "\\\\\\\""}, {"a\nb\x01", "a\nb\x01"}, {"'", "'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_escape(in), want) << in;
}

TEST_F(Notify, SessionNotifications) {
  bin.add("osascript", recording_script(trace, 0));
  // The session name sits inside single quotes in the body; the last case shows its double quotes
  // escaped both there and in the subtitle.
  const std::string base = "Check Quorvel for session 'agent'. Notification clicks do not jump to this session.";
  struct Case {
    std::function<bool()> op;
    std::string want;
  };
  const Case cases[] = {
      {[] { return notify_waiting("agent"); },
       "display notification \"" + base + "\" with title \"Quorvel \u2014 Attention Needed\" subtitle \"agent\" "
       "sound name \"default\""},
      {[] { return notify_waiting("agent", "permission prompt"); },
       "display notification \"" + base + " Reason: permission prompt\" with title \"Quorvel \u2014 Attention "
       "Needed\" subtitle \"agent\" sound name \"default\""},
      {[] { return notify_completed("agent"); },
       "display notification \"" + base + "\" with title \"Quorvel \u2014 Task Complete\" subtitle \"agent\" "
       "sound name \"Glass\""},
      {[] { return notify_error("agent"); },
       "display notification \"" + base + "\" with title \"Quorvel \u2014 Error\" subtitle \"agent\" sound name "
       "\"Basso\""},
      {[] { return notify_error("agent", "exit 1"); },
       "display notification \"" + base + " Error: exit 1\" with title \"Quorvel \u2014 Error\" subtitle "
       "\"agent\" sound name \"Basso\""},
      {[] { return notify_completed("it's \"x\""); },
       "display notification \"Check Quorvel for session 'it's \\\"x\\\"'. Notification clicks do not jump to "
       "this session.\" with title \"Quorvel \u2014 Task Complete\" subtitle \"it's \\\"x\\\"\" sound name "
       "\"Glass\""},
  };
  for (const auto& c : cases) EXPECT_EQ(statement_of(c.op), c.want);
}

// A nonzero exit from osascript still counts as sent; only a missing binary makes the call return
// false.
TEST_F(Notify, ExitStatusIsIgnoredMissingIsFalse) {
  bin.add("osascript", recording_script(trace, 1));
  EXPECT_TRUE(send_notification("t", "m"));
  fs::remove(bin.dir() / "osascript");
  EXPECT_FALSE(send_notification("t", "m"));
  EXPECT_FALSE(notify_completed("agent"));
}

TEST_F(Notify, PermissionErrorReachesTheCaller) {
  // A file that exists but cannot be executed surfaces as std::system_error instead of a false
  // return.
  testsupport::write_text(bin.dir() / "osascript", "#!/bin/sh\n");  // not executable
  EXPECT_THROW(send_notification("t", "m"), std::system_error);
  EXPECT_THROW(notify_waiting("agent"), std::system_error);
}

TEST_F(Notify, HangingOsascriptIsKilledAndReapedAfterFiveSeconds) {
  const fs::path pidfile = bin.trace("pid");
  // exec keeps the recorded PID, so it names the sleep process that must be killed.
  bin.add("osascript", "echo $$ > '" + pidfile.string() + "'\nexec sleep 60\n");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(notify_completed("agent"));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The lower bound allows 50 ms of timer slack; the upper bound only guards against an unbounded
  // wait.
  EXPECT_GE(took, detail::TIMEOUT_S - 0.05);
  EXPECT_LT(took, detail::TIMEOUT_S + 10.0);
  int st = 0;
  // With WNOHANG, -1 plus ECHILD means this process has no children left, so the killed osascript
  // was reaped rather than left as a zombie.
  EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);  // reaped: no child left
  EXPECT_EQ(errno, ECHILD);
  std::ifstream f(pidfile);
  pid_t pid = 0;
  f >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
