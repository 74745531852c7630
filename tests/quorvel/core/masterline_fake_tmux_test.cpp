// PTY connections whose attach child is a fake tmux: a shell script that acts
// by the session it is asked to attach to, so tests get children that ignore
// SIGTERM, exit at once with a known status, echo their input or spew output.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/core/masterline.hpp"
#include "quorvel/core/tmux.hpp"
#include "support/recorded_events.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace ml = quorvel::core::masterline;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kFakeTmux = R"SH(#!/bin/sh
dir=$(dirname "$0")
for last; do :; done
name=${last#=}
printf '%s\n' "$@" > "$dir/argv-$name"
case "$name" in
  term-ok*) exec sleep 1000 ;;
  exit-3*) exit 3 ;;
  ignore-term*) trap '' TERM; : > "$dir/ready-$name"; exec sleep 1000 ;;
  size*) { stty size; echo "$TERM"; echo "$QUORVEL_FAKE_MARK"; cut -d' ' -f5,6 /proc/$$/stat; } > "$dir/size-$name.tmp"
         mv "$dir/size-$name.tmp" "$dir/size-$name"; exec sleep 1000 ;;
  echo*) stty raw -echo; : > "$dir/ready-$name"; exec cat > "$dir/bytes-$name" ;;
  spew*) while :; do echo spew; sleep 0.005; done ;;
  burst*) stty raw -echo; : > "$dir/ready-$name"
          while IFS= read -r line; do echo "$line"; sleep 0.2; i=0; while [ $i -lt 100 ]; do echo "$line $i"; i=$((i+1)); done; : > "$dir/done-$name-$line"; done ;;
  closes-terminal*) exec sleep 1000 </dev/null >/dev/null 2>&1 ;;
  draw-cut*) printf '\033[?1049h\033[H\033[2J\033[?1003l\033[?2004l\033[1;1H'
             while [ ! -e "$dir/go-$name" ]; do sleep 0.02; done
             case "$name" in *-on*) printf '\033[1;24r\033[1;1H\033[?2004h\033[?25l\033[K$ ' ;;
                             *) printf '\033[1;24r\033[1;1H\033[?25l\033[K$ ' ;; esac
             : > "$dir/drawn-$name"; exec sleep 1000 ;;
  *) exit 1 ;;
esac
)SH";

// Set up before main: the tmux module settles its executable on first use.
struct FakeTmuxEnv {
  fs::path root;
  FakeTmuxEnv() {
    std::string templ = (fs::temp_directory_path() / "quorvel-ml-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    root = templ;
    {
      std::ofstream(root / "tmux") << kFakeTmux;
    }
    fs::permissions(root / "tmux", fs::perms::owner_all);
    ::setenv("QUORVEL_TMUX_BIN", (root / "tmux").c_str(), 1);
    ::setenv("QUORVEL_DEBUG", "1", 1);
    ::setenv("QUORVEL_DEBUG_DIR", (root / "runs").c_str(), 1);
    for (const char* n : {"QUORVEL_TMUX_SOCKET", "WYK_TMUX_SOCKET", "WYK_TMUX_BIN", "QUORVEL_OUTPUT_DEBOUNCE_MS",
                          "WYK_OUTPUT_DEBOUNCE_MS"})
      ::unsetenv(n);
  }
  ~FakeTmuxEnv() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path file(const std::string& name) const { return root / name; }
};

FakeTmuxEnv& fake() {
  static FakeTmuxEnv env;
  return env;
}
const bool kFakeReady = (fake(), true);

bool wait_until(const std::function<bool()>& pred, double timeout_s = 10.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A unique session name per use, so files of one test never meet another's.
std::string unique(const std::string& kind) {
  static std::atomic<int> n{0};
  return kind + "-" + std::to_string(n++);
}

class FakeTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kFakeReady);
    // Settle the tmux executable now, while the fake is in place.
    ASSERT_EQ(quorvel::core::tmux::_tmux_cmd().at(0), fake().file("tmux").string());
    (void)pty_events();  // start each test on a fresh run
  }
  void TearDown() override { quorvel::observability::shutdown_recorder(); }

  // The events since the last call; every run gets a runs directory of its own.
  static std::vector<json> pty_events() {
    return testsupport::take_recorded_events("shutdown.pty_", fake().file("runs-" + unique("r")).string());
  }
};

// --- throttle setting -------------------------------------------------------------

TEST(OutputDebounce, ParsesWholeNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<long long> ms;
  } cases[] = {
      {"16", 16},     {" +7 ", 7},      {"-5", -5},     {"\t250\n", 250},  {"0", 0},
      {"", {}},       {"   ", {}},      {"abc", {}},    {"1.5", {}},       {"12ms", {}},
      {"+", {}},      {"--1", {}},      {"1 2", {}},    {"0x10", {}},      {"99999999999999999999", {}},
      {"9223372036854775807", 9223372036854775807LL},   {"-9223372036854775809", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ml::detail::parse_debounce_ms(c.text), c.ms) << '"' << c.text << '"';
}

TEST(OutputDebounce, IntervalFromText) {
  std::string warning;
  EXPECT_DOUBLE_EQ(ml::detail::debounce_secs_from("16", "V", &warning), 0.016);
  EXPECT_TRUE(warning.empty());
  EXPECT_DOUBLE_EQ(ml::detail::debounce_secs_from("0", "V", &warning), 0.001);
  EXPECT_DOUBLE_EQ(ml::detail::debounce_secs_from("-5", "V", &warning), 0.001);
  EXPECT_TRUE(warning.empty());
  EXPECT_DOUBLE_EQ(ml::detail::debounce_secs_from("soon", "SOME_VAR", &warning), 0.016);
  EXPECT_NE(warning.find("SOME_VAR"), std::string::npos);
  EXPECT_EQ(warning.find('\n'), std::string::npos);
}

// The setting is read once per process, so each case runs in a fresh one and
// reports the interval in milliseconds as its exit code.
TEST(OutputDebounce, ReadOncePerProcessFromEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::optional<std::string> current, legacy;
    int ms;
    const char* stderr_re;
  } cases[] = {
      {std::nullopt, std::nullopt, 16, "^$"},
      {"250", "40", 250, "^$"},
      {"0", std::nullopt, 1, "^$"},
      {"-5", std::nullopt, 1, "^$"},
      {std::nullopt, "40", 40, "WYK_OUTPUT_DEBOUNCE_MS"},
      {"abc", std::nullopt, 16, "QUORVEL_OUTPUT_DEBOUNCE_MS is not a whole number"},
      {"", std::nullopt, 16, "QUORVEL_OUTPUT_DEBOUNCE_MS"},
      {"99999999999999999999", std::nullopt, 16, "QUORVEL_OUTPUT_DEBOUNCE_MS"},
      {std::nullopt, "x", 16, "WYK_OUTPUT_DEBOUNCE_MS is not a whole number"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          if (c.current) ::setenv("QUORVEL_OUTPUT_DEBOUNCE_MS", c.current->c_str(), 1);
          if (c.legacy) ::setenv("WYK_OUTPUT_DEBOUNCE_MS", c.legacy->c_str(), 1);
          double first = ml::output_debounce_secs();
          ::setenv("QUORVEL_OUTPUT_DEBOUNCE_MS", "77", 1);  // too late: settled
          std::exit(ml::output_debounce_secs() == first ? static_cast<int>(std::lround(first * 1000)) : 200);
        },
        ::testing::ExitedWithCode(c.ms), c.stderr_re)
        << c.current.value_or("<unset>") << " / " << c.legacy.value_or("<unset>");
  }
}

// --- attach -----------------------------------------------------------------------

TEST_F(FakeTmuxTest, ChildGetsExactTargetSizeAndXtermTerm) {
  testsupport::ScopedEnv term("TERM", "dumb");
  testsupport::ScopedEnv mark("QUORVEL_FAKE_MARK", "kept as is");
  auto name = unique("size");
  ml::PtyConnection conn(name);
  conn.connect();
  ASSERT_TRUE(wait_until([&] { return fs::exists(fake().file("size-" + name)); }));
  // Process group and session: the child stays in ours.
  const std::string group = std::to_string(::getpgrp()) + " " + std::to_string(::getsid(0));
  EXPECT_EQ(read_file(fake().file("size-" + name)), "50 250\nxterm-256color\nkept as is\n" + group + "\n");
  EXPECT_EQ(read_file(fake().file("argv-" + name)), "attach-session\n-t\n=" + name + "\n");
  EXPECT_TRUE(conn.alive());
  ASSERT_TRUE(conn.master_fd());
  EXPECT_GE(*conn.master_fd(), 0);
  ASSERT_TRUE(conn.master_handle());
  EXPECT_EQ(conn.master_handle()->get(), conn.master_fd());
  conn.close();
}

TEST_F(FakeTmuxTest, NewConnectionHoldsNothing) {
  ml::PtyConnection conn("never");
  EXPECT_FALSE(conn.alive());
  EXPECT_EQ(conn.master_fd(), std::nullopt);
  EXPECT_FALSE(conn.master_handle());
  EXPECT_EQ(conn.last_callback_time(), 0.0);
  EXPECT_EQ(conn.session_name(), "never");
}

TEST_F(FakeTmuxTest, ChildThatExitsAtOnceLeavesDescriptorUntilClose) {
  ml::PtyConnection conn(unique("exit-3"));
  conn.connect();
  ASSERT_TRUE(wait_until([&] { return !conn.alive(); }));
  ASSERT_TRUE(conn.master_fd());
  EXPECT_GE(*conn.master_fd(), 0);
  conn.close();
  EXPECT_EQ(conn.master_fd(), std::nullopt);
}

TEST_F(FakeTmuxTest, SecondConnectIsRefusedAndChangesNothing) {
  ml::PtyConnection conn(unique("term-ok"));
  conn.connect();
  int fd = conn.master_fd().value();
  EXPECT_THROW(conn.connect(), std::logic_error);
  EXPECT_EQ(conn.master_fd(), fd);
  EXPECT_TRUE(conn.alive());
  conn.close();
}

// The executable path stops naming a file (a dangling link): connect fails,
// nothing stays open and the connection is still new.
TEST_F(FakeTmuxTest, ConnectFailureReleasesEverything) {
  (void)quorvel::observability::get_recorder();
  fs::path exe = fake().file("tmux"), kept = fake().file("tmux.kept");
  fs::rename(exe, kept);
  fs::create_symlink(fake().file("missing"), exe);
  std::size_t before = open_fd_count();
  ml::PtyConnection conn(unique("term-ok"));
  EXPECT_THROW(conn.connect(), std::system_error);
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_FALSE(conn.alive());
  EXPECT_EQ(conn.master_fd(), std::nullopt);
  fs::remove(exe);
  fs::rename(kept, exe);
}

// --- key writes -------------------------------------------------------------------

TEST(KeyTable, HoldsTheThirtySixNamedKeysInOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"enter", "\x0d"},        {"escape", "\x1b"},       {"tab", "\x09"},           {"backspace", "\x7f"},
      {"delete", "\x1b[3~"},    {"up", "\x1b[A"},         {"down", "\x1b[B"},        {"right", "\x1b[C"},
      {"left", "\x1b[D"},       {"home", "\x1b[H"},       {"end", "\x1b[F"},         {"pageup", "\x1b[5~"},
      {"pagedown", "\x1b[6~"},  {"space", "\x20"},        {"shift+tab", "\x1b[Z"},   {"ctrl+a", "\x01"},
      {"ctrl+b", "\x02"},       {"ctrl+c", "\x03"},       {"ctrl+d", "\x04"},        {"ctrl+e", "\x05"},
      {"ctrl+f", "\x06"},       {"ctrl+g", "\x07"},       {"ctrl+h", "\x08"},        {"ctrl+j", "\x0a"},
      {"ctrl+k", "\x0b"},       {"ctrl+l", "\x0c"},       {"ctrl+n", "\x0e"},        {"ctrl+o", "\x0f"},
      {"ctrl+p", "\x10"},       {"ctrl+r", "\x12"},       {"ctrl+t", "\x14"},        {"ctrl+u", "\x15"},
      {"ctrl+v", "\x16"},       {"ctrl+w", "\x17"},       {"ctrl+y", "\x19"},        {"ctrl+z", "\x1a"},
  };
  const auto& t = ml::key_sequences();
  ASSERT_EQ(t.size(), expected.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].first, expected[i].first) << i;
    EXPECT_EQ(t[i].second, expected[i].second) << t[i].first;
  }
}

TEST_F(FakeTmuxTest, KeysReachTheChildAsExactBytes) {
  auto name = unique("echo");
  ml::PtyConnection conn(name);
  conn.connect();
  ASSERT_TRUE(wait_until([&] { return fs::exists(fake().file("ready-" + name)); }));
  struct Case {
    const char* key;
    bool known;
    std::string bytes;
  } cases[] = {
      {"enter", true, "\r"},
      {"ctrl+j", true, "\n"},
      {"up", true, "\x1b[A"},
      {"delete", true, "\x1b[3~"},
      {"shift+tab", true, "\x1b[Z"},
      {"space", true, " "},
      {" ", true, " "},
      {"a", true, "a"},
      {"\xc3\xa9", true, "\xc3\xa9"},
      {"\x1b", true, "\x1b"},
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
      {"ctrl+z", true, "\x1a"},
      {"Enter", false, ""},
      {"ctrl+x", false, ""},
      {"ctrl+s", false, ""},
      {"alt+a", false, ""},
      {"f1", false, ""},
      {"ab", false, ""},
      {"", false, ""},
      {"\xff", false, ""},
  };
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_EQ(conn.send_key(c.key), c.known) << c.key;
    expected += c.bytes;
  }
  conn.send_raw(std::string("raw\0bytes", 9));
  expected += std::string("raw\0bytes", 9);
  auto out = fake().file("bytes-" + name);
  EXPECT_TRUE(wait_until([&] { return read_file(out).size() >= expected.size(); }));
  EXPECT_EQ(read_file(out), expected);
  conn.close();
}

// The client's first draw cut into two reads between tmux's reset of the
// modes and the pane's own: a paste meanwhile keeps its markers; once the
// draw is whole the mode is the pane's.
TEST_F(FakeTmuxTest, APasteKeepsItsMarkersUntilACutFirstDrawEnds) {
  for (const char* name : {"draw-cut-on", "draw-cut-off"}) {
    SCOPED_TRACE(name);
    ml::PtyConnection conn(name);
    conn.connect();
    ASSERT_TRUE(wait_until([&] { return conn.drawn(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // quiet, inside the cut
    EXPECT_TRUE(conn.bracketed_paste()->load());
    std::ofstream(fake().file(std::string("go-") + name)).flush();
    const bool on = std::string(name).ends_with("-on");
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake().file(std::string("drawn-") + name)); }));
    EXPECT_TRUE(wait_until([&] { return conn.bracketed_paste()->load() == on; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(conn.bracketed_paste()->load(), on);
    conn.close();
  }
}

TEST_F(FakeTmuxTest, WritesWithoutDescriptorDoNothing) {
  ml::PtyConnection fresh("never");
  fresh.send_raw("x");
  EXPECT_TRUE(fresh.send_key("enter"));
  ml::PtyConnection closed(unique("term-ok"));
  closed.connect();
  closed.close();
  (void)pty_events();
  closed.send_raw("x");
  EXPECT_TRUE(closed.send_key("enter"));
  EXPECT_TRUE(pty_events().empty());
}

// A child that never reads its input, and a master that is non-blocking as
// the connection opens it: a full terminal refuses a write (EAGAIN), which is
// no end of the connection.
TEST_F(FakeTmuxTest, AFullTerminalKeepsTheConnection) {
  ml::PtyConnection conn(unique("term-ok"));
  conn.connect();
  // Non-blocking from the start, whoever writes first.
  const int fd = conn.master_fd().value();
  ASSERT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  (void)pty_events();
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 64; ++i) conn.send_raw(chunk);  // far more than a PTY holds
  EXPECT_NE(conn.master_fd(), std::nullopt);
  EXPECT_TRUE(conn.alive());
  EXPECT_TRUE(pty_events().empty());
  conn.close();
}

// --- output callback --------------------------------------------------------------

// The throttle clock's stamps of the first reports (at least five) of a
// client that keeps printing, reports asked no closer than `spacing`, and the
// connection's last callback time once closed.
std::pair<std::vector<double>, double> report_stamps(double spacing) {
  std::atomic<ml::PtyConnection*> self{nullptr};
  std::mutex mu;
  std::vector<double> stamps;
  ml::PtyConnection conn(unique("spew"), [&] {
    std::lock_guard lk(mu);
    stamps.push_back(self.load()->last_callback_time());
  });
  self = &conn;
  conn.set_report_spacing(spacing);
  conn.connect();
  const bool five = wait_until([&] {
    std::lock_guard lk(mu);
    return stamps.size() >= 5;
  });
  conn.close();
  EXPECT_TRUE(five);
  std::lock_guard lk(mu);
  return {stamps, conn.last_callback_time()};
}

TEST_F(FakeTmuxTest, CallbackFiresAtMostOncePerInterval) {
  const auto [stamps, last] = report_stamps(0.0);
  ASSERT_FALSE(stamps.empty());
  for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GE(stamps[i] - stamps[i - 1], ml::output_debounce_secs());
  EXPECT_EQ(last, stamps.back());
}

// A clock standing at whole multiples of the interval: the first read fires
// when the clock is exactly one interval past 0.0 (the comparison is greater
// or equal), reads in between fire nothing, the next exact boundary fires again.
std::atomic<double> g_fake_now{0.0};

// A connection counting its reports (no closer than `spacing`), attached to
// a fake client that is ready for input.
struct CountingConnection {
  explicit CountingConnection(double spacing = 0.0) : conn(name, [this] { ++calls; }) {
    conn.set_report_spacing(spacing);
    conn.connect();
  }
  bool ready() const { return fs::exists(fake().file("ready-" + name)); }
  const std::string name = unique("burst");
  std::atomic<int> calls{0};
  ml::PtyConnection conn;
};

// The throttle clock reads g_fake_now, from `start` on, until the scope ends.
struct FakeClock {
  explicit FakeClock(double start) {
    g_fake_now = start;
    ml::detail::set_mono_clock([] { return g_fake_now.load(); });
  }
  ~FakeClock() { ml::detail::set_mono_clock(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
};

TEST_F(FakeTmuxTest, CallbackFiresAtExactIntervalBoundaries) {
  const double interval = ml::output_debounce_secs();
  const FakeClock clock(0.0);
  std::atomic<int> calls{0};
  ml::PtyConnection conn(unique("spew"), [&] { ++calls; });
  struct Step {
    double now;  // in intervals
    int calls;
  } steps[] = {{0.5, 0}, {1.0, 1}, {1.5, 1}, {1.999, 1}, {2.0, 2}, {2.0, 2}, {3.0, 3}};
  g_fake_now = steps[0].now * interval;
  conn.connect();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now);
    g_fake_now = s.now * interval;
    if (s.calls > calls) {
      ASSERT_TRUE(wait_until([&] { return calls >= s.calls; }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));  // several reads at this time
    }
    EXPECT_EQ(calls.load(), s.calls);
  }
  EXPECT_EQ(conn.last_callback_time(), 3.0 * interval);
  EXPECT_TRUE(conn.alive());
  conn.close();
}

TEST_F(FakeTmuxTest, ThrowingCallbackIsSwallowed) {
  std::atomic<int> calls{0};
  ml::PtyConnection conn(unique("spew"), [&] {
    ++calls;
    throw std::runtime_error("boom");
  });
  conn.connect();
  EXPECT_TRUE(wait_until([&] { return calls >= 3; }));
  EXPECT_TRUE(conn.alive());
  EXPECT_GT(conn.last_callback_time(), 0.0);
  conn.close();
}

TEST_F(FakeTmuxTest, WithoutCallbackNothingFires) {
  auto name = unique("size");
  ml::PtyConnection conn(name);
  conn.connect();
  ASSERT_TRUE(wait_until([&] { return fs::exists(fake().file("size-" + name)); }));
  EXPECT_EQ(conn.last_callback_time(), 0.0);
  conn.close();
}

// Leading edge only: with the clock standing still, well past the first
// interval, steady output gives exactly one call.
TEST_F(FakeTmuxTest, LeadingEdgeOnly) {
  ml::detail::set_mono_clock([] { return 1000.0 * ml::output_debounce_secs() + 1.0; });
  struct RestoreClock {
    ~RestoreClock() { ml::detail::set_mono_clock(nullptr); }
  } restore;
  std::atomic<int> calls{0};
  ml::PtyConnection conn(unique("spew"), [&] { ++calls; });
  conn.connect();
  ASSERT_TRUE(wait_until([&] { return calls > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // many more reads, no more calls
  EXPECT_TRUE(conn.alive());
  conn.close();
  EXPECT_EQ(calls.load(), 1);
}

// Each report comes no closer than the spacing asked for (the throttle
// interval when none, or a smaller one), by the throttle clock's own stamps.
TEST_F(FakeTmuxTest, ReportsComeNoCloserThanTheSpacingAskedFor) {
  const double interval = ml::output_debounce_secs();
  for (double spacing : {0.0, interval / 2, 0.1}) {
    SCOPED_TRACE(spacing);
    const std::vector<double> stamps = report_stamps(spacing).first;
    for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GE(stamps[i] - stamps[i - 1], std::max(interval, spacing));
  }
}

// A burst shorter than the spacing (a line, then a hundred more 0.2 s
// later): its first output is reported at once, the rest is read once the
// spacing is over and reported then, and nothing is left unread.
TEST_F(FakeTmuxTest, TheEndOfABurstIsReportedAfterTheSpacing) {
  CountingConnection c(0.5);
  auto& calls = c.calls;
  auto& conn = c.conn;
  ASSERT_TRUE(wait_until([&] { return c.ready(); }));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const int before = calls.load();
    conn.send_raw("line\n");
    ASSERT_TRUE(wait_until([&] { return calls >= before + 2; })) << "the burst's end went unreported";
    auto fd = conn.master_fd();
    ASSERT_TRUE(fd);
    int unread = -1;
    ASSERT_TRUE(wait_until([&] { return ::ioctl(*fd, FIONREAD, &unread) == 0 && unread == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past the spacing: quiet, nothing to report
  }
  EXPECT_TRUE(conn.alive());
  conn.close();
}

// A report made at a hold's end (of output read during the hold) starts a
// hold of its own: output one interval after it waits for the spacing too.
// The clock stands still between the steps, so nothing but the spacing rule
// decides; the spacing is far longer than the test. (A burst is a line, then
// a hundred more 0.2 s later.)
TEST_F(FakeTmuxTest, AReportAtAHoldsEndIsFollowedByAnotherHold) {
  const double interval = ml::output_debounce_secs();
  const double spacing = 1000.0;
  const FakeClock clock(100.0);
  CountingConnection c(spacing);
  auto& calls = c.calls;
  auto& conn = c.conn;
  ASSERT_TRUE(wait_until([&] { return c.ready(); }));
  auto fd = conn.master_fd();
  ASSERT_TRUE(fd);
  // The whole burst read (a report, if one is due, follows a read at once).
  auto burst_read = [&](const std::string& line) {
    const bool read = wait_until([&] {
      int unread = -1;
      return fs::exists(fake().file("done-" + c.name + "-" + line)) && ::ioctl(*fd, FIONREAD, &unread) == 0 &&
             unread == 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return read;
  };
  conn.send_raw("one\n");  // after a quiet spell: at once
  ASSERT_TRUE(burst_read("one"));
  EXPECT_EQ(calls.load(), 1);
  conn.send_raw("two\n");  // inside the hold: owed
  ASSERT_TRUE(burst_read("two"));
  EXPECT_EQ(calls.load(), 1);
  g_fake_now = 100.0 + spacing;  // the hold is over: what it read is reported with the next line
  conn.send_raw("three\n");
  ASSERT_TRUE(wait_until([&] { return calls.load() >= 2; }));
  g_fake_now = 100.0 + spacing + 2 * interval;  // the rest of the burst: past the throttle, inside the new hold
  ASSERT_TRUE(burst_read("three"));
  EXPECT_EQ(calls.load(), 2);
  g_fake_now = 100.0 + 2 * spacing;  // that hold's end
  conn.send_raw("four\n");
  EXPECT_TRUE(wait_until([&] { return calls.load() >= 3; }));
  EXPECT_TRUE(burst_read("four"));
  conn.close();
}

// A key typed ends the hold of a wide spacing: its echo is reported as the
// throttle interval allows. The clock stands still past that interval, so
// without the key the spacing (1000 s) would hold the echo for the whole test.
TEST_F(FakeTmuxTest, AKeyTypedEndsTheHoldForItsEcho) {
  const double interval = ml::output_debounce_secs();
  const FakeClock clock(100.0);
  CountingConnection c(1000.0);
  auto& calls = c.calls;
  auto& conn = c.conn;
  ASSERT_TRUE(wait_until([&] { return c.ready(); }));
  conn.send_raw("one\n");
  ASSERT_TRUE(wait_until([&] { return calls >= 1; }));
  g_fake_now = 100.0 + 2 * interval;
  conn.expedite();
  const int before = calls.load();
  conn.send_raw("two\n");
  EXPECT_TRUE(wait_until([&] { return calls > before; }));
  conn.close();
}

// Output read while the interval forbids a report is reported once it
// allows one, with no more output to bring it: the clock stands still while
// a burst is read, then steps past the interval.
TEST_F(FakeTmuxTest, OutputReadInsideTheIntervalIsReportedAtItsEnd) {
  const double interval = ml::output_debounce_secs();
  const FakeClock clock(100.0);
  CountingConnection c;
  auto& calls = c.calls;
  auto& conn = c.conn;
  ASSERT_TRUE(wait_until([&] { return c.ready(); }));
  auto fd = conn.master_fd();
  ASSERT_TRUE(fd);
  auto burst_read = [&](const std::string& line) {
    int unread = -1;
    return fs::exists(fake().file("done-" + c.name + "-" + line)) && ::ioctl(*fd, FIONREAD, &unread) == 0 &&
           unread == 0;
  };
  conn.send_raw("one\n");
  ASSERT_TRUE(wait_until([&] { return burst_read("one") && calls >= 1; }));
  const int before = calls.load();
  conn.send_raw("two\n");
  ASSERT_TRUE(wait_until([&] { return burst_read("two"); }));
  EXPECT_EQ(calls.load(), before);  // the clock stands still: no report yet
  g_fake_now = 100.0 + 2 * interval;
  EXPECT_TRUE(wait_until([&] { return calls > before; }));
  conn.close();
}

// Liveness is the client's terminal: one that closed it cannot take keys
// any more, running or not.
TEST_F(FakeTmuxTest, AChildThatClosedItsTerminalIsNotAlive) {
  ml::PtyConnection conn(unique("closes-terminal"));
  conn.connect();
  EXPECT_TRUE(wait_until([&] { return !conn.alive(); }));
  ASSERT_TRUE(conn.master_fd());
  conn.close();
}

// --- close ------------------------------------------------------------------------

TEST_F(FakeTmuxTest, CloseRecordsHowEachKindOfChildEnded) {
  (void)quorvel::observability::get_recorder();
  std::size_t before = open_fd_count();
  struct Case {
    std::string kind;
    std::string wait_path;
    int exit;
  } cases[] = {
      {"term-ok", "terminate_wait", -15},
      {"exit-3", "terminate_wait", 3},
      {"ignore-term", "kill_after_timeout", -9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto name = unique(c.kind);
    ml::PtyConnection conn(name, [] {});
    conn.connect();
    if (c.kind == "exit-3") {
      ASSERT_TRUE(wait_until([&] { return !conn.alive(); }));
    }
    if (c.kind == "ignore-term") {
      ASSERT_TRUE(wait_until([&] { return fs::exists(fake().file("ready-" + name)); }));
    }
    conn.close();
    EXPECT_FALSE(conn.alive());
    EXPECT_EQ(conn.master_fd(), std::nullopt);
    EXPECT_FALSE(conn.master_handle());
    auto evs = pty_events();
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[0]["kind"], "shutdown.pty_close_begin");
    EXPECT_EQ(evs[0]["session"], name);
    EXPECT_TRUE(evs[0]["proc_pid"].is_number_integer());
    EXPECT_EQ(evs[1]["kind"], "shutdown.pty_proc_done");
    EXPECT_EQ(evs[1]["wait_path"], c.wait_path);
    EXPECT_EQ(evs[1]["proc_exit"], c.exit);
    EXPECT_EQ(evs[2]["kind"], "shutdown.pty_fd_closed");
    EXPECT_GE(evs[2]["ms"].get<double>(), evs[1]["ms"].get<double>());
    if (c.kind == "ignore-term") {
      EXPECT_GE(evs[1]["ms"].get<double>(), 2000.0);
    }
    // Payload keys in their order, after the five base keys.
    const std::vector<std::vector<std::string>> payload_keys = {
        {"proc_pid", "drain_alive"}, {"ms", "wait_path", "proc_exit"}, {"ms"}};
    for (std::size_t i = 0; i < 3; ++i) {
      std::vector<std::string> keys;
      for (auto it = evs[i].begin(); it != evs[i].end(); ++it) keys.push_back(it.key());
      ASSERT_GE(keys.size(), 5u);
      EXPECT_EQ(std::vector<std::string>(keys.begin() + 5, keys.end()), payload_keys[i]);
    }
  }
  (void)quorvel::observability::get_recorder();
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(FakeTmuxTest, SecondCloseAndNeverConnectedCloseRecordNoProc) {
  ml::PtyConnection used(unique("term-ok"));
  used.connect();
  used.close();
  (void)pty_events();
  ml::PtyConnection never("never-connected");
  for (ml::PtyConnection* c : {&used, &never}) {
    c->close();
    auto evs = pty_events();
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_TRUE(evs[0]["proc_pid"].is_null());
    EXPECT_EQ(evs[0]["drain_alive"], false);
    EXPECT_EQ(evs[1]["wait_path"], "no_proc");
    EXPECT_TRUE(evs[1]["proc_exit"].is_null());
    EXPECT_EQ(evs[2]["kind"], "shutdown.pty_fd_closed");
  }
}

// A callback still running when close waits for the drain thread: close gives
// up after its bound and the thread finishes on its own later, releasing its
// descriptors whether or not the connection object is still around.
TEST_F(FakeTmuxTest, CloseDoesNotWaitForeverForABusyDrainThread) {
  for (bool drop_connection_first : {true, false}) {
    SCOPED_TRACE(drop_connection_first);
    (void)quorvel::observability::get_recorder();
    std::size_t before = open_fd_count();
    std::atomic<bool> entered{false}, release{false}, finished{false};
    auto conn = std::make_unique<ml::PtyConnection>(unique("spew"), [&] {
      entered = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      finished = true;
    });
    conn->connect();
    ASSERT_TRUE(wait_until([&] { return entered.load(); }));
    conn->close();
    EXPECT_FALSE(finished);
    if (drop_connection_first) conn.reset();  // the thread keeps what it shares alive
    release = true;
    EXPECT_TRUE(wait_until([&] { return finished.load(); }));
    EXPECT_TRUE(wait_until([&] { return open_fd_count() == before; }));
    conn.reset();
    auto evs = pty_events();
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[0]["drain_alive"], true);
  }
}

TEST_F(FakeTmuxTest, CloseFromTheOutputCallbackItself) {
  std::atomic<ml::PtyConnection*> self{nullptr};
  std::atomic<bool> closed{false};
  ml::PtyConnection conn(unique("spew"), [&] {
    if (auto* c = self.load(); c && !closed.exchange(true)) c->close();
  });
  self = &conn;
  conn.connect();
  ASSERT_TRUE(wait_until([&] { return closed.load() && !conn.master_fd(); }));
  EXPECT_FALSE(conn.alive());
  conn.close();
}

TEST_F(FakeTmuxTest, DestructorClosesWhatIsLeft) {
  (void)quorvel::observability::get_recorder();
  std::size_t before = open_fd_count();
  {
    ml::PtyConnection conn(unique("term-ok"));
    conn.connect();
  }
  EXPECT_EQ(open_fd_count(), before);
  auto evs = pty_events();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[1]["wait_path"], "terminate_wait");
}

// --- pool -------------------------------------------------------------------------

std::vector<std::string> pool_names(const ml::PtyPool& pool) {
  std::vector<std::string> names;
  for (const auto& [name, conn] : pool.conns()) names.push_back(name);
  return names;
}

TEST_F(FakeTmuxTest, PoolReusesALiveConnectionAndReplacesItsCallback) {
  ml::PtyPool pool;
  std::atomic<int> a{0}, b{0}, a_at_b{-1};
  auto spew = unique("spew");
  auto first = pool.get_or_create("s", spew, [&] { ++a; });
  ASSERT_TRUE(wait_until([&] { return a > 0; }));
  auto again = pool.get_or_create("s", "other-name", [&] {
    if (a_at_b < 0) a_at_b = a.load();
    ++b;
  });
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->session_name(), spew);
  ASSERT_TRUE(wait_until([&] { return b >= 2; }));
  EXPECT_EQ(a.load(), a_at_b.load());  // the old callback never ran after the new one

  auto none = pool.get_or_create("s", spew);
  EXPECT_EQ(none, first);
  int b_now = b;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(b.load(), b_now + 1);  // at most a call already under way
  EXPECT_EQ(pool_names(pool), std::vector<std::string>{"s"});
  pool.close_all();
}

TEST_F(FakeTmuxTest, PoolReplacesADeadConnectionInPlace) {
  ml::PtyPool pool;
  pool.get_or_create("a", unique("term-ok"));
  auto dead = pool.get_or_create("b", unique("exit-3"));
  pool.get_or_create("c", unique("term-ok"));
  ASSERT_TRUE(wait_until([&] { return !dead->alive(); }));
  (void)pty_events();
  auto fresh_name = unique("term-ok");
  auto fresh = pool.get_or_create("b", fresh_name);
  EXPECT_NE(fresh, dead);
  EXPECT_TRUE(fresh->alive());
  EXPECT_EQ(fresh->session_name(), fresh_name);
  EXPECT_EQ(dead->master_fd(), std::nullopt);
  EXPECT_EQ(pool_names(pool), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(pool.conns()[1].second, fresh);
  auto evs = pty_events();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[1]["wait_path"], "terminate_wait");
  EXPECT_EQ(evs[1]["proc_exit"], 3);
  pool.close_all();
}

TEST_F(FakeTmuxTest, PoolKeepsTheClosedDeadEntryWhenConnectFails) {
  ml::PtyPool pool;
  auto dead = pool.get_or_create("b", unique("exit-3"));
  ASSERT_TRUE(wait_until([&] { return !dead->alive(); }));
  (void)pty_events();
  fs::path exe = fake().file("tmux"), kept = fake().file("tmux.kept");
  fs::rename(exe, kept);
  fs::create_symlink(fake().file("missing"), exe);
  EXPECT_THROW(pool.get_or_create("b", unique("term-ok")), std::system_error);
  EXPECT_THROW(pool.get_or_create("new", unique("term-ok")), std::system_error);
  fs::remove(exe);
  fs::rename(kept, exe);
  ASSERT_EQ(pool_names(pool), std::vector<std::string>{"b"});
  EXPECT_EQ(pool.conns()[0].second, dead);
  EXPECT_EQ(dead->master_fd(), std::nullopt);
  auto evs = pty_events();
  ASSERT_EQ(evs.size(), 3u);  // the dead one's close; the failed connects record nothing
  EXPECT_EQ(evs[1]["proc_exit"], 3);

  auto fresh = pool.get_or_create("b", unique("term-ok"));
  EXPECT_TRUE(fresh->alive());
  evs = pty_events();
  ASSERT_EQ(evs.size(), 3u);  // closed once more: nothing left to end
  EXPECT_EQ(evs[1]["wait_path"], "no_proc");
  pool.close_all();
}

TEST_F(FakeTmuxTest, PoolRemoveAndCloseAllInOrder) {
  ml::PtyPool pool;
  pool.remove("absent");
  pool.close_all();
  EXPECT_TRUE(pty_events().empty());

  std::vector<std::string> managed;
  for (const char* n : {"z", "a", "m", "gone"}) {
    managed.push_back(unique("term-ok"));
    pool.get_or_create(n, managed.back());
  }
  auto gone = pool.conns().back().second;
  pool.remove("gone");
  EXPECT_EQ(gone->master_fd(), std::nullopt);
  EXPECT_EQ(pool_names(pool), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(pty_events().size(), 3u);

  pool.close_all();
  EXPECT_TRUE(pool.conns().empty());
  auto evs = pty_events();
  ASSERT_EQ(evs.size(), 9u);
  const char* kinds[] = {"shutdown.pty_close_begin", "shutdown.pty_proc_done", "shutdown.pty_fd_closed"};
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(evs[i]["kind"], kinds[i % 3]);
    EXPECT_EQ(evs[i]["session"], managed[i / 3]);
  }

  auto again = pool.get_or_create("z", unique("term-ok"));
  EXPECT_TRUE(again->alive());
  EXPECT_EQ(pool_names(pool), std::vector<std::string>{"z"});
  pool.close_all();
}

}  // namespace
