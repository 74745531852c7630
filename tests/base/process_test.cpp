/*
 * Tests for base::run, base::spawn with base::Child, and base::which. They run real programs and
 * check the results: returncode (negative for a signal death), captured stdout_text and
 * stderr_text, timed_out and input_broken. Start failures must throw std::system_error carrying
 * the errno. Several tests change process-wide state (signal dispositions and mask, fd 1, the
 * working directory, an interval timer) and put it back before returning. The helpers process_dead
 * and no_children_left confirm that children were killed and reaped.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/pty.hpp"
#include "support/fake_exec.hpp"
#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;
using base::run;
using base::RunOptions;
using namespace std::chrono_literals;

// Elapsed steady-clock time in seconds, used to bound how long the deadline tests take.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// True once the process is gone or a zombie (orphans may wait for PID 1).
bool process_dead(pid_t pid) {
  // Polls up to 500 times, 10 ms apart, so it gives up and returns false after about five seconds.
  for (int i = 0; i < 500; ++i) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    // A missing stat file means the pid no longer exists.
    if (!f) return true;
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself contain ')' or spaces, so the state
    // letter is taken two characters after the last ')'; for "123 (sleep) Z 1 ..." that is 'Z'.
    auto close = s.rfind(')');
    if (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// waitpid(-1, WNOHANG) fails with ECHILD only when this process has no children at all; a running
// or unreaped child makes it return 0 or that child's pid instead.
bool no_children_left() {
  int st = 0;
  return ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
}

// Covers NUL bytes in output, plain exit codes, deaths by SIGTERM and SIGKILL reported as the
// negated signal number, and exit 255 staying positive.
TEST(Run, ExitStatusSignalsAndCapture) {
  struct Case {
    const char* script;
    int rc;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"printf 'a\\0b'; printf 'E' >&2", 0, "a\0b", "E"},
      {"exit 3", 3, "", ""},
      {"echo x; kill -TERM $$", -SIGTERM, "x\n", ""},
      {"kill -KILL $$", -SIGKILL, "", ""},
      {"exit 255", 255, "", ""},
  };
  for (const auto& c : cases) {
    auto r = run({"sh", "-c", c.script});
    EXPECT_EQ(r.returncode, c.rc) << c.script;
    // Only the first case has rc 0, and its output holds a NUL, so its length is fixed at 3
    // ("a\0b"); strlen would stop at the NUL.
    EXPECT_EQ(r.stdout_text, std::string(c.out, c.rc == 0 ? 3 : std::char_traits<char>::length(c.out)))
        << c.script;
    EXPECT_EQ(r.stderr_text, c.err) << c.script;
    EXPECT_FALSE(r.timed_out);
  }
  // Every child started above must already have been reaped by run.
  EXPECT_TRUE(no_children_left());
}

// ENOENT for an unknown name or a missing path, EACCES for a file without the execute bit or a
// directory, ENOEXEC for an executable without "#!".
TEST(Run, StartFailuresThrowWithTheCause) {
  testsupport::TempDir d;
  testsupport::write_text(d / "not-exec", "#!/bin/sh\n");
  // Executable text without "#!": never handed to a shell instead.
  testsupport::write_text(d / "no-shebang", "touch '" + (d / "ran").string() + "'\n");
  fs::permissions(d / "no-shebang", fs::perms::owner_all);
  struct Case {
    std::vector<std::string> argv;
    int err;
  };
  const Case cases[] = {
      {{"no-such-program-q7"}, ENOENT},
      {{(d / "missing").string()}, ENOENT},
      {{(d / "not-exec").string()}, EACCES},
      {{d.path().string()}, EACCES},
      {{(d / "no-shebang").string()}, ENOEXEC},
  };
  for (const auto& c : cases) {
    try {
      run(c.argv);
      ADD_FAILURE() << c.argv[0] << " started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.err) << c.argv[0];
    }
    // spawn must fail the same way as run.
    EXPECT_THROW(base::spawn(c.argv), std::system_error);
  }
  EXPECT_THROW(run({}), std::system_error);
  // No "ran" file shows the no-shebang script was never interpreted.
  EXPECT_FALSE(fs::exists(d / "ran"));
}

TEST(Run, ArgumentsAreNeverShellText) {
  // printf reuses "%s|" for each argument, so every string arrives verbatim and the empty last
  // argument yields "||".
  auto r = run({"printf", "%s|", "$(echo hi)", "a b", "*", ";", ""});
  EXPECT_EQ(r.stdout_text, "$(echo hi)|a b|*|;||");
}

TEST(Run, OnlyStandardDescriptorsReachTheChild) {
  // Descriptors opened without O_CLOEXEC, as a careless library might.
  int leaky = ::open("/dev/null", O_RDONLY);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // A number of 3 or more keeps the leaky descriptor apart from the standard ones.
  ASSERT_GE(leaky, 3);
  // The script prints "leak n" for any extra descriptor that survived exec and "missing n" for any
  // absent standard one, so empty output means exactly 0, 1 and 2 arrived.
  const std::string script = "for n in " + std::to_string(leaky) + " " + std::to_string(p[0]) + " " +
                             std::to_string(p[1]) + "; do [ -e /proc/self/fd/$n ] && echo leak $n; done; " +
                             "for n in 0 1 2; do [ -e /proc/self/fd/$n ] || echo missing $n; done";
  auto r = run({"sh", "-c", script}, {.stdin_mode = base::StdinMode::DevNull});
  EXPECT_EQ(r.stdout_text, "");

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Our copy of the write end is closed right after spawn, so the read loop reaches end-of-file
  // once the child exits.
  auto c = base::spawn({"sh", "-c", script}, {.stdout_fd = out[1]});
  ::close(out[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(got, "");
  for (int fd : {leaky, p[0], p[1], out[0]}) ::close(fd);
}

// Parses a hex mask line ("SigIgn:\t0000000000001000") from /proc/<pid>/status.
unsigned long long status_mask(const std::string& status, const std::string& key) {
  auto pos = status.find(key + ":");
  // A missing key gives all bits set, so the zero checks fail instead of passing by accident.
  if (pos == std::string::npos) return ~0ull;
  // stoull skips the tab after the colon and stops at the newline; for "0000000000001000" it
  // returns 0x1000.
  return std::stoull(status.substr(pos + key.size() + 1), nullptr, 16);
}

// The parent ignores SIGPIPE and SIGXFSZ and blocks SIGUSR1 and SIGTERM; cat then reports its own
// status, which must show both dispositions reset and an empty mask.
TEST(Run, ChildGetsDefaultSignalsAndEmptyMask) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  // The old mask and dispositions are restored straight after run, so later tests see the
  // defaults.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto r = run({"cat", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  ASSERT_EQ(r.returncode, 0);
  const auto ign = status_mask(r.stdout_text, "SigIgn");
  // Bit n-1 of the SigIgn mask stands for signal n.
  EXPECT_EQ(ign & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(ign & (1ull << (SIGXFSZ - 1)), 0u);
  EXPECT_EQ(status_mask(r.stdout_text, "SigBlk"), 0u);
}

TEST(Run, BothPipesFullNeverDeadlock) {
  // stderr first: a runner that drains stdout before stderr would hang here.
  auto r = run({"sh", "-c", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero"}, {.timeout_s = 60});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stderr_text.size(), 3'000'000u);
  EXPECT_EQ(r.stdout_text.size(), 2'000'000u);

  // Input and output at once: cat writes back while we are still writing.
  std::string big(4'000'000, 'q');
  big[123] = '\n';
  // cat echoes 4,000,000 bytes back while they are still being written; input_broken false means
  // all of them were delivered.
  auto c = run({"cat"}, {.timeout_s = 60, .input = big});
  EXPECT_FALSE(c.timed_out);
  EXPECT_EQ(c.stdout_text, big);
  EXPECT_FALSE(c.input_broken);
}

TEST(Run, InputModes) {
  // Empty input, NUL bytes (length 5 given explicitly), DevNull and Pipe with no input all end
  // cat's stdin, so it prints exactly what it was given.
  EXPECT_EQ(run({"cat"}, {.input = std::string("")}).stdout_text, "");
  EXPECT_EQ(run({"cat"}, {.input = std::string("a\nb\0c", 5)}).stdout_text, std::string("a\nb\0c", 5));
  EXPECT_EQ(run({"cat"}, {.stdin_mode = base::StdinMode::DevNull}).stdout_text, "");
  EXPECT_EQ(run({"cat"}, {.stdin_mode = base::StdinMode::Pipe}).stdout_text, "");
}

TEST(Run, ChildThatIgnoresItsInputDoesNotHurtUs) {
  // SIGPIPE at its default: the runner itself must keep a dead reader from
  // killing the process.
  ::signal(SIGPIPE, SIG_DFL);
  // The shell exits without reading 8,000,000 bytes; the failed write shows as input_broken, while
  // returncode stays the child's 4.
  auto r = run({"sh", "-c", "exit 4"}, {.timeout_s = 30, .input = std::string(8'000'000, 'x')});
  EXPECT_EQ(r.returncode, 4);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.input_broken);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // No SIGPIPE is left pending for the process after the broken write.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  // Reads part, then exits: the rest of the input is dropped.
  auto h = run({"head", "-c", "10"}, {.timeout_s = 30, .input = std::string(8'000'000, 'y')});
  EXPECT_EQ(h.returncode, 0);
  EXPECT_EQ(h.stdout_text, std::string(10, 'y'));
}

TEST(Run, DeadlineKillsAndReaps) {
  auto t0 = std::chrono::steady_clock::now();
  // The deadline leaves the shell time to print even on a loaded machine.
  auto r = run({"sh", "-c", "echo started; exec sleep 30"}, {.timeout_s = 2});
  // 10 seconds bounds both the 2-second deadline and the reaping, far below the 30-second sleep.
  EXPECT_LT(seconds_since(t0), 10.0);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.returncode, -SIGKILL);
  // Output written before the kill is kept.
  EXPECT_EQ(r.stdout_text, "started\n");
  EXPECT_TRUE(no_children_left());

  // A child that never stops writing still meets its deadline.
  auto y = run({"yes"}, {.timeout_s = 0.3});
  EXPECT_TRUE(y.timed_out);
  EXPECT_TRUE(no_children_left());
}

TEST(Run, DeadlineDoesNotWaitForGrandchildrenHoldingThePipes) {
  auto t0 = std::chrono::steady_clock::now();
  // exec: the killed child is the last sleep itself, so only the background
  // one outlives the run, and the test ends it.
  auto r = run({"sh", "-c", "sleep 30 & echo $!; exec sleep 30"}, {.timeout_s = 2});
  EXPECT_LT(seconds_since(t0), 10.0);
  EXPECT_TRUE(r.timed_out);
  ASSERT_FALSE(r.stdout_text.empty());
  // stoi reads the leading digits and stops at the newline.
  pid_t orphan = std::stoi(r.stdout_text);
  ::kill(orphan, SIGKILL);
}

TEST(Run, DeadlineKillsTheWholeGroup) {
  // Without exec the shell stays the leader; with new_process_group the deadline kill must reach
  // the background sleep too.
  auto r = run({"sh", "-c", "sleep 30 & echo $!; sleep 30"}, {.timeout_s = 2, .new_process_group = true});
  EXPECT_TRUE(r.timed_out);
  ASSERT_FALSE(r.stdout_text.empty());
  pid_t grandchild = std::stoi(r.stdout_text);
  EXPECT_TRUE(process_dead(grandchild));
}

// Does nothing; it exists only so that SIGALRM interrupts blocking calls instead of killing the
// process.
extern "C" void on_alarm(int) {}

TEST(Run, InterruptedSystemCallsAreRetried) {
  struct sigaction sa {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: every blocking call sees EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &sa, nullptr), 0);
  // Interval and first expiry are both 500 µs, so SIGALRM fires every half millisecond through
  // run, spawn and both waits.
  struct itimerval it {{0, 500}, {0, 500}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &it, nullptr), 0);
  auto r = run({"sh", "-c", "sleep 0.2; head -c 300000 /dev/zero; sleep 0.1"});
  auto c = base::spawn({"sleep", "0.2"});
  auto rc = c.wait();
  auto c2 = base::spawn({"sleep", "0.2"});
  // A timed wait interrupted many times must still return the exit code.
  auto rc2 = c2.wait(10.0);
  // The timer is stopped before the checks; the SIGALRM handler stays installed.
  struct itimerval off {};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.stdout_text.size(), 300'000u);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(rc2, 0);
}

// A NUL inside an argument or the program name is rejected with EINVAL rather than cutting the
// string short.
TEST(Run, NulBytesAreRefusedNotTruncated) {
  for (const auto& argv : {std::vector<std::string>{"echo", std::string("a\0b", 3)},
                           std::vector<std::string>{std::string("ec\0ho", 5)}}) {
    try {
      run(argv);
      ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EINVAL);
    }
  }
  // A NUL inside an environment entry is refused as well.
  EXPECT_THROW(run({"true"}, {.env = std::vector<std::string>{std::string("A=\0", 3)}}), std::system_error);
}

TEST(Run, UncapturedOutputGoesToOurs) {
  testsupport::TempDir d;
  const fs::path f = d / "out";
  // fd is close-on-exec, but dup2 clears that flag on the copy at 1, so the child inherits the
  // file as stdout.
  int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int saved = ::dup(1);
  ::dup2(fd, 1);
  // With capture_output false the child writes straight into our fd 1 and the result text stays
  // empty.
  auto r = run({"sh", "-c", "echo to-our-stdout"}, {.capture_output = false});
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(testsupport::read_text(f), "to-our-stdout\n");
}

TEST(Run, EnvironmentAndWorkingDirectory) {
  testsupport::TempDir d;
  // HOME prints empty, so env replaces the environment instead of adding to it.
  auto r = run({"sh", "-c", "echo \"$A|$HOME\"; pwd"},
               {.env = std::vector<std::string>{"A=x y", "PATH=/usr/bin:/bin"}, .cwd = d.path().string()});
  // PWD is not in the given environment, so pwd prints the resolved directory; canonical strips
  // any symlinks in the temp path.
  EXPECT_EQ(r.stdout_text, "x y|\n" + fs::canonical(d.path()).string() + "\n");
  EXPECT_THROW(run({"true"}, {.cwd = (d / "missing").string()}), std::system_error);
}

// While the child runs, poll, a short wait and returncode all give nullopt; after terminate they
// all give -SIGTERM, and later calls return the stored code.
TEST(Child, PollWaitSignal) {
  auto c = base::spawn({"sleep", "30"});
  ASSERT_TRUE(c.valid());
  EXPECT_EQ(c.poll(), std::nullopt);
  EXPECT_EQ(c.wait(0.05), std::nullopt);
  EXPECT_EQ(c.returncode(), std::nullopt);
  c.terminate();
  EXPECT_EQ(c.wait(10.0), -SIGTERM);
  EXPECT_EQ(c.returncode(), -SIGTERM);
  EXPECT_EQ(c.poll(), -SIGTERM);
  c.kill();  // already reaped: nothing happens
  EXPECT_EQ(c.wait(), -SIGTERM);

  auto quick = base::spawn({"sh", "-c", "exit 7"});
  base::Child moved = std::move(quick);
  // A moved-from Child is no longer valid; the new one owns the wait.
  EXPECT_FALSE(quick.valid());
  EXPECT_EQ(moved.wait(), 7);
}

TEST(Child, GroupAndSession) {
  auto g = base::spawn({"sleep", "30"}, {.new_process_group = true});
  // new_process_group makes the child lead its own group but not its own session; setsid makes it
  // a session leader.
  EXPECT_EQ(::getpgid(g.pid()), g.pid());
  EXPECT_NE(::getsid(g.pid()), g.pid());
  g.kill();
  EXPECT_EQ(g.wait(10.0), -SIGKILL);

  auto s = base::spawn({"sleep", "30"}, {.setsid = true});
  EXPECT_EQ(::getsid(s.pid()), s.pid());
  s.kill();
  EXPECT_EQ(s.wait(10.0), -SIGKILL);
}

TEST(Child, ControllingTerminal) {
  auto pty = base::open_pty(24, 80);
  // Prints its session id, its controlling terminal number and its own tty.
  auto c = base::spawn({"sh", "-c", "read -r a b c d e f g rest < /proc/$$/stat; echo \"$$ $f $g\"; tty"},
                       {.controlling_tty = pty.slave_path});
  // Our slave copy is dropped so the master read fails once the child closes its end, ending the
  // loop.
  pty.slave.reset();
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(pty.master.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the slave
    }
  }
  EXPECT_EQ(c.wait(10.0), 0);
  std::istringstream is(out);
  std::string pid, sid, tty_nr, tty;
  is >> pid >> sid >> tty_nr >> tty;
  EXPECT_EQ(pid, std::to_string(c.pid()));
  EXPECT_EQ(sid, pid);  // session leader
  // A nonzero tty_nr means the child got a controlling terminal.
  EXPECT_NE(tty_nr, "0");
  EXPECT_EQ(tty, pty.slave_path);
}

TEST(Which, FindsExecutablesOnPath) {
  testsupport::FakeExec bin;
  bin.add("q7-fake", "exit 0\n");
  testsupport::write_text(bin.dir() / "q7-plain", "not executable");
  // which gives the full path of an executable, passes an executable absolute path through, and
  // returns nullopt for a non-executable file, an unknown or empty name, a missing path and a
  // directory.
  EXPECT_EQ(base::which("q7-fake"), (bin.dir() / "q7-fake").string());
  EXPECT_EQ(base::which("q7-plain"), std::nullopt);
  EXPECT_EQ(base::which("no-such-program-q7"), std::nullopt);
  EXPECT_EQ(base::which(""), std::nullopt);
  EXPECT_EQ(base::which("/bin/sh"), "/bin/sh");
  EXPECT_EQ(base::which("/no/such/q7"), std::nullopt);
  EXPECT_EQ(base::which("/tmp"), std::nullopt);
}

// A program in the current directory is never picked up through an empty or
// relative PATH entry.
TEST(Which, IgnoresEmptyAndRelativePathEntries) {
  testsupport::FakeExec here;
  here.add("q7-cwd", "exit 0\n");
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  // The fake program now sits in the current directory, so any lookup relative to it would find
  // it.
  ASSERT_EQ(::chdir(here.dir().c_str()), 0);
  // The empty string, ":", a trailing ':' and the relative entries "." and "./" each name the
  // current directory under shell lookup.
  for (const char* path : {"", ":", "/no/such:", ".", "./"}) {
    SCOPED_TRACE(path);
    testsupport::ScopedEnv env("PATH", path);
    EXPECT_EQ(base::which("q7-cwd"), std::nullopt);
  }
  ASSERT_EQ(::chdir(old_cwd), 0);
}

}  // namespace

namespace {

// With our own 0 and 1 closed, a pipe lands on exactly those numbers (and is
// close-on-exec): handing its write end to the child as its stdout must still
// work, as the PTY attach child relies on when the program runs without stdio.
TEST(Spawn, SourcesAmongTheStandardDescriptorsReachTheChild) {
  // Runs in a forked child so that closing 0 and 1 leaves the test runner alone; exit codes 10 to
  // 13 name the step that failed.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(1);
    int p[2];
    // pipe2 takes the lowest free numbers, so with 0 and 1 closed the read end must be 0 and the
    // write end 1.
    if (::pipe2(p, O_CLOEXEC) != 0 || p[0] != 0 || p[1] != 1) ::_exit(10);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    base::SpawnOptions opts;
    opts.stdin_fd = devnull;
    // The source descriptor is already at the target number 1 and is close-on-exec; spawn must
    // still hand it to the child.
    opts.stdout_fd = 1;
    try {
      base::Child c = base::spawn({"/bin/sh", "-c", "echo hi"}, opts);
      if (c.wait(10.0) != 0) ::_exit(11);
    } catch (...) {
      ::_exit(12);
    }
    ::close(1);
    // Our write end was closed just before, so if the child wrote nothing the read returns
    // end-of-file instead of blocking.
    char buf[16] = {};
    ssize_t n = ::read(0, buf, sizeof buf);
    ::_exit(n == 3 && std::string(buf, 3) == "hi\n" ? 0 : 13);
  }
  // The forked child must exit normally with 0.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
