// The launch guard's support routines: the diagnostic line, the auto-apply
// setting, the terminal reset on a real PTY and the re-execution argv.
#include "quorvel/core/updater/relauncher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "base/pty.hpp"
#include "quorvel/core/compat.hpp"
#include "support/capture_stderr.hpp"
#include "support/pip_env.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_server.hpp"

namespace {
namespace fs = std::filesystem;
namespace rl = quorvel::core::updater::relauncher;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Points one of our standard descriptors elsewhere while alive.
class Redirect {
 public:
  // The saved copy gets a descriptor of at least 10 with close-on-exec, so it cannot land on 0-2
  // and is not inherited; a negative fd closes the target, which is how a closed standard stream
  // is simulated.
  Redirect(int target, int fd) : target_(target) {
    // Buffered stdout is flushed first so it reaches the old destination, not the new one.
    std::fflush(stdout);
    saved_ = ::fcntl(target, F_DUPFD_CLOEXEC, 10);
    if (fd >= 0) {
      ::dup2(fd, target);
    } else {
      ::close(target);
    }
  }
  // Flushes again so output written while redirected goes there, then puts the original descriptor
  // back and frees the copy.
  ~Redirect() {
    std::fflush(stdout);
    ::dup2(saved_, target_);
    ::close(saved_);
  }

 private:
  // The standard descriptor (0, 1 or 2) that is redirected.
  int target_;
  // Duplicate of the original target, restored by the destructor.
  int saved_;
};

// _stderr must append one newline per call, return normally with fd 2 closed, and survive a pipe
// without a reader; _terminal_cleanup must survive the same pipe on fd 1.
TEST(RelaunchSupport, StderrLine) {
  {
    testsupport::CaptureStderr cap;
    rl::_stderr("x");
    rl::_stderr("quorvel: updated to 1.2.3, relaunching\u2026");
    EXPECT_EQ(cap.text(), "x\nquorvel: updated to 1.2.3, relaunching\u2026\n");
  }
  {
    Redirect closed(2, -1);
    rl::_stderr("nowhere");  // returns normally
  }
  // A pipe nobody reads any more: no SIGPIPE ends the process.
  int p[2];
  // The read end is closed at once, so any write to p[1] meets a pipe nobody reads.
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  {
    Redirect err(2, p[1]);
    rl::_stderr("into a broken pipe");
  }
  {
    Redirect out(1, p[1]);
    rl::_terminal_cleanup();
  }
  ::close(p[1]);
}

// A non-empty current name wins and the legacy one is not consulted, even when empty ("" with
// legacy "auto" gives "prompt"). Values are lowercased ("AUTO" gives "auto"), while " auto" comes
// back as it stands, blank included. None of these rows writes a warning.
TEST(RelaunchSupport, AutoApplySettingTable) {
  struct Case {
    std::optional<std::string> current;
    std::optional<std::string> legacy;
    std::string mode;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "prompt"},
      {"AUTO", "off", "auto"},
      {"", "auto", "prompt"},
      {" auto", std::nullopt, " auto"},
      {"Off", "auto", "off"},
      {"prompt", std::nullopt, "prompt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current.value_or("<unset>") + " / " + c.legacy.value_or("<unset>"));
    // An empty optional unsets the variable for the scope.
    ScopedEnv cur("QUORVEL_AUTO_APPLY", c.current);
    ScopedEnv old("WYK_AUTO_APPLY", c.legacy);
    testsupport::CaptureStderr cap;
    EXPECT_EQ(rl::_auto_apply_setting(), c.mode);
    EXPECT_EQ(cap.text(), "");
  }
  // Only the legacy name: its value, with the one-time warning.
  ScopedEnv cur("QUORVEL_AUTO_APPLY", std::nullopt);
  {
    ScopedEnv old("WYK_AUTO_APPLY", "Auto");
    testsupport::CaptureStderr cap;
    EXPECT_EQ(rl::_auto_apply_setting(), "auto");
    EXPECT_THAT(cap.text(), testing::HasSubstr("WYK_AUTO_APPLY is deprecated; use QUORVEL_AUTO_APPLY instead."));
  }
  // This must run after the warning block above: that warning is recorded per process, so the
  // legacy name now gives no second warning.
  ScopedEnv old("WYK_AUTO_APPLY", "");
  testsupport::CaptureStderr cap;
  EXPECT_EQ(rl::_auto_apply_setting(), "prompt");
  EXPECT_EQ(cap.text(), "");  // warned once per process
  EXPECT_THAT(quorvel::core::compat::detail::warned_names(), testing::Contains("WYK_AUTO_APPLY"));
}

// Polls with a zero timeout and reads until nothing is ready or read returns 0 or -1, so it never
// blocks and returns "" when nothing waits.
std::string read_available(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Bytes queued for reading on fd via FIONREAD; stays -1 if the ioctl fails.
int pending_input(int fd) {
  int n = -1;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

// The slave is put in raw mode so the typed bytes are readable at once, not held until a newline.
TEST(RelaunchSupport, TerminalCleanupOnARealPty) {
  auto pty = base::open_pty(24, 80);
  struct termios tio {};
  ::tcgetattr(pty.slave.get(), &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(pty.slave.get(), TCSANOW, &tio);

  // Input the user typed (a mouse report) is waiting on the terminal.
  const std::string typed = "\x1b[<0;10;5M";
  // Bytes written to the master arrive as input on the slave.
  ASSERT_EQ(::write(pty.master.get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  struct pollfd p {pty.slave.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  // poll reports readiness at the first byte, so this waits up to about a second (1000 x 1 ms)
  // until all 10 typed bytes are queued.
  for (int i = 0; i < 1000 && pending_input(pty.slave.get()) < static_cast<int>(typed.size()); ++i) ::usleep(1000);
  ASSERT_EQ(pending_input(pty.slave.get()), static_cast<int>(typed.size()));
  {
    // Both stdin and stdout point at the terminal, the way a program run in it sees it.
    Redirect in(0, pty.slave.get());
    Redirect out(1, pty.slave.get());
    rl::_terminal_cleanup();
  }
  // The pending input was discarded.
  EXPECT_EQ(pending_input(pty.slave.get()), 0);
  struct pollfd m {pty.master.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&m, 1, 10000), 1);
  // The reset may arrive in pieces, so reading goes on until at least its length has come or about
  // a second has passed.
  const std::size_t want = rl::detail::TERMINAL_RESET.size();
  std::string got;
  for (int i = 0; i < 1000 && got.size() < want; ++i) {
    got += read_available(pty.master.get());
    if (got.size() < want) ::usleep(1000);
  }
  // The cursor saved around the reset, so it stays where our lines end.
  EXPECT_EQ(got, "\x1b" "7\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?1049l\x1b[?25h\x1b" "8");

  // Standard output closed: the input is still dropped.
  ASSERT_EQ(::write(pty.master.get(), "abc", 3), 3);
  for (int i = 0; i < 1000 && pending_input(pty.slave.get()) < 3; ++i) ::usleep(1000);
  ASSERT_EQ(pending_input(pty.slave.get()), 3);
  {
    Redirect in(0, pty.slave.get());
    // Only stdout is closed; discarding input goes through stdin.
    Redirect out(1, -1);
    rl::_terminal_cleanup();
  }
  EXPECT_EQ(pending_input(pty.slave.get()), 0);
}

// Terminal control goes to a terminal only, never into a file or a pipe.
TEST(RelaunchSupport, TerminalCleanupWithPipes) {
  // Stdin reads from one pipe and stdout writes into another, so neither is a terminal.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  {
    Redirect i(0, in[0]);
    Redirect o(1, out[1]);
    rl::_terminal_cleanup();
  }
  ::close(out[1]);
  // With the only write end closed, read_available stops at end of file, and "" means the cleanup
  // wrote nothing.
  EXPECT_EQ(read_available(out[0]), "");
  for (int fd : {in[0], in[1], out[0]}) ::close(fd);
}

// On a real terminal (a tmux pane) where a full-screen program ran before:
// the guard's lines stay where they were written and the relaunched program
// and the shell go on below them, overwriting nothing.
TEST(RelaunchSupport, TheGuardsLinesStayOnScreenAfterTheRelaunch) {
  // The script enters and leaves the alternate screen, prints "before" and runs the probe with
  // "/bin/echo relaunched" as the command to re-execute. It then prints "after" and ends in exec
  // cat, so the pane stays open for capture.
  quorvel::testing::TmuxServer tmux;
  const fs::path probe = fs::path(QUORVEL_TEST_BINARY_DIR) / "tests" / "quorvel_core_updater_relauncher_probe";
  const std::string script = "printf '\\033[?1049hfull screen\\033[?1049l'; echo before; " + probe.string() +
                             " /bin/echo relaunched; echo after; exec cat";
  tmux.new_session("t", "/bin/sh -c \"" + script + "\"");
  std::string screen;
  // Waits up to 60 s for "after", which is printed only once the probe's re-executed command has
  // ended.
  ASSERT_TRUE(quorvel::testing::wait_until(
      [&] {
        screen = tmux.check({"capture-pane", "-p", "-t", "t"});
        return screen.find("after") != std::string::npos;
      },
      60.0))
      << screen;
  std::vector<std::string> lines;
  // Splits the captured pane on newlines; with no newline left, the rest of the text is the last
  // line.
  for (std::size_t at = 0; at < screen.size();) {
    const auto nl = screen.find('\n', at);
    lines.push_back(screen.substr(at, nl - at));
    at = nl == std::string::npos ? screen.size() : nl + 1;
  }
  ASSERT_GE(lines.size(), 5u) << screen;
  EXPECT_EQ("before", lines[0]) << screen;
  EXPECT_THAT(lines[1], testing::StartsWith("quorvel: installing 9.9.9 with pip")) << screen;
  EXPECT_THAT(lines[2], testing::StartsWith("quorvel: updated to 9.9.9, relaunching")) << screen;
  EXPECT_EQ("relaunched", lines[3]) << screen;
  EXPECT_EQ("after", lines[4]) << screen;
}

// argv[0] is kept when it names an executable file or a link to one, and a bare name is resolved
// through PATH. A plain file, a directory, a missing path, an empty name or an empty argv falls
// back to the real executable. The later arguments are kept in every case.
TEST(RelaunchSupport, ArgvForExecTable) {
  TempDir d;
  const fs::path exe = testsupport::write_script(d / "quorvel", "exit 0\n");
  testsupport::write_text(d / "plain", "");
  fs::create_directories(d / "dir");
  fs::create_symlink(exe, d / "link");
  const fs::path onpath = d / "bin";
  fs::create_directories(onpath);
  testsupport::write_script(onpath / "qv-on-path", "exit 0\n");
  // Only onpath, /usr/bin and /bin are searched, so qv-on-path resolves to onpath.
  ScopedEnv path("PATH", onpath.string() + ":/usr/bin:/bin");
  const std::string real = "/env/bin/quorvel";  // the real executable captured at start

  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{exe.string(), "--opt"}, {exe.string(), "--opt"}},
      {{exe.string()}, {exe.string()}},
      {{(d / "plain").string(), "--opt"}, {real, "--opt"}},
      {{(d / "dir").string(), "--opt"}, {real, "--opt"}},
      {{(d / "missing").string(), "--opt"}, {real, "--opt"}},
      {{"", "--opt"}, {real, "--opt"}},
      {{(d / "link").string(), "--opt"}, {(d / "link").string(), "--opt"}},
      {{"qv-on-path", "-x"}, {(onpath / "qv-on-path").string(), "-x"}},
      {{}, {real}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "<none>" : c.argv[0]);
    EXPECT_EQ(rl::detail::argv_for_exec(c.argv, real), c.want);
  }
  // A bare name is never looked up in the current directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(d.path());
  EXPECT_EQ(rl::detail::argv_for_exec({"quorvel", "--opt"}, real), (std::vector<std::string>{real, "--opt"}));
  EXPECT_EQ(rl::detail::argv_for_exec({"./quorvel", "--opt"}, real),
            (std::vector<std::string>{"./quorvel", "--opt"}));
  // EXPECT failures do not return, so the working directory is restored even after one.
  fs::current_path(cwd);
}

// The type name is followed by the message in single quotes, or in double quotes when it contains
// a single quote; newline and backslash are escaped.
TEST(RelaunchSupport, Representation) {
  EXPECT_EQ(rl::detail::representation(std::runtime_error("boom")), "runtime_error('boom')");
  EXPECT_EQ(rl::detail::representation(std::invalid_argument("it's")), "invalid_argument(\"it's\")");
  EXPECT_EQ(rl::detail::representation(std::runtime_error("a\nb\\")), "runtime_error('a\\nb\\\\')");
}

}  // namespace
