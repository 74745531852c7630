#include "termui/term/driver.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/pty.hpp"

namespace termui {
namespace {

using namespace std::chrono_literals;

// Collects what the driver posts, as short descriptions.
class Collector : public DriverTarget {
 public:
  void post_driver_event(events::EventPtr event) override {
    std::string d;
    if (auto* k = dynamic_cast<events::Key*>(event.get())) {
      d = "key:" + k->key;
    } else if (auto* m = dynamic_cast<events::MouseDown*>(event.get())) {
      d = "down:" + std::to_string(m->screen_x) + "," + std::to_string(m->screen_y);
    } else if (auto* r = dynamic_cast<events::Resize*>(event.get())) {
      d = "resize:" + std::to_string(r->size.width) + "x" + std::to_string(r->size.height);
    } else {
      d = event->name();
    }
    std::lock_guard lock(m_);
    seen_.push_back(d);
    cv_.notify_all();
  }
  void driver_stopping() noexcept override { stopping = true; }
  std::atomic<bool> stopping{false};
  void driver_input_failed(std::exception_ptr) override {
    std::lock_guard lock(m_);
    failed_ = true;
    cv_.notify_all();
  }
  // Waits until n events arrived (or 5 s passed); returns them.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 5s, [&] { return seen_.size() >= n; });
    return seen_;
  }
  bool failed() {
    std::lock_guard lock(m_);
    return failed_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  bool failed_ = false;
};

// Reads from the PTY master until `want` bytes came or 5 s passed.
std::string read_master(int fd, std::size_t want) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write_master(int fd, std::string_view s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

struct Termios {
  termios t{};
  explicit Termios(int fd) { EXPECT_EQ(::tcgetattr(fd, &t), 0); }
  bool canonical_echo() const { return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG); }
};

TEST(ColorSystemTest, DetectedFromTheEnvironment) {
  struct Case {
    const char* term;
    const char* colorterm;
    const char* no_color;
    ColorSystem want;
  };
  const Case cases[] = {
      {"xterm-256color", "truecolor", nullptr, ColorSystem::truecolor},
      {"xterm", "24bit", nullptr, ColorSystem::truecolor},
      {"xterm", nullptr, nullptr, ColorSystem::standard},
      {"xterm", "yes", nullptr, ColorSystem::standard},
      {"xterm-256color", nullptr, nullptr, ColorSystem::eight_bit},
      {"tmux-256color", nullptr, nullptr, ColorSystem::eight_bit},
      {"screen-256color", "", nullptr, ColorSystem::eight_bit},
      {"screen", nullptr, nullptr, ColorSystem::standard},
      {"linux", nullptr, nullptr, ColorSystem::standard},
      {nullptr, nullptr, nullptr, ColorSystem::standard},
      {"dumb", nullptr, nullptr, ColorSystem::none},
      {"dumb", "truecolor", nullptr, ColorSystem::none},
      {"unknown", nullptr, nullptr, ColorSystem::none},
      {"xterm-256color", "truecolor", "1", ColorSystem::none},
      {"xterm-256color", nullptr, "", ColorSystem::eight_bit},  // set but empty: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.term ? c.term : "(unset)") + " / " + (c.colorterm ? c.colorterm : "(unset)") + " / " +
                 (c.no_color ? c.no_color : "(unset)"));
    const auto env = [&](const char* name) -> const char* {
      const std::string_view n(name);
      if (n == "TERM") return c.term;
      if (n == "COLORTERM") return c.colorterm;
      if (n == "NO_COLOR") return c.no_color;
      return nullptr;
    };
    EXPECT_EQ(detect_color_system(env), c.want);
  }
}

class DriverTest : public ::testing::Test {
 protected:
  // For tests that run the input thread without application mode.
  void make_slave_raw() {
    termios t{};
    ASSERT_EQ(::tcgetattr(slave(), &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(slave(), TCSANOW, &t), 0);
  }
  base::PtyPair pty = base::open_pty(24, 80);
  int master() const { return pty.master.get(); }
  int slave() const { return pty.slave.get(); }
};

TEST_F(DriverTest, SetupAndRestoreAreWrittenExactly) {
  ASSERT_TRUE(Termios(slave()).canonical_echo());
  const std::string_view setup = LinuxDriver::setup_sequence();
  const std::string_view restore = LinuxDriver::restore_sequence();
  EXPECT_NE(setup.find("\x1b[>1u"), std::string_view::npos);
  EXPECT_NE(setup.find("\x1b[?2026$p\x1b[?2048$p"), std::string_view::npos);
  EXPECT_NE(restore.find("\x1b[<u"), std::string_view::npos);
  for (const char* mode : {"1049", "1000", "1003", "1006", "1004", "2004"}) {
    EXPECT_NE(setup.find(std::string("\x1b[?") + mode + "h"), std::string_view::npos) << mode;
    EXPECT_NE(restore.find(std::string("\x1b[?") + mode + "l"), std::string_view::npos) << mode;
  }
  // The kitty flags are popped while still on the alternate screen (each
  // screen keeps its own stack).
  EXPECT_LT(restore.find("\x1b[<u"), restore.find("\x1b[?1049l"));

  Collector app;
  {
    LinuxDriver driver(&app, false, slave(), slave());
    driver.start_application_mode();
    EXPECT_EQ(read_master(master(), setup.size()), setup);
    const Termios raw(slave());
    EXPECT_FALSE(raw.t.c_lflag & (ICANON | ECHO | ISIG));
    driver.write("frame");
    EXPECT_EQ(read_master(master(), 5), "frame");
    EXPECT_FALSE(app.stopping);
    driver.stop_application_mode();
    EXPECT_TRUE(app.stopping);  // the app is told, first
    EXPECT_EQ(read_master(master(), restore.size()), restore);
    EXPECT_TRUE(Termios(slave()).canonical_echo());
    driver.stop_application_mode();  // a second stop does nothing
  }
  // Nor does the destructor write the restore again.
  write_master(master(), "");
  pollfd p{master(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0);
}

TEST_F(DriverTest, TerminalReleasedForAWhileAndTakenBack) {
  const std::string_view setup = LinuxDriver::setup_sequence();
  const std::string_view restore = LinuxDriver::restore_sequence();
  Collector app;
  LinuxDriver driver(&app, false, slave(), slave());
  driver.release_terminal();  // not in application mode: nothing
  driver.start_application_mode();
  EXPECT_EQ(read_master(master(), setup.size()), setup);

  driver.release_terminal();
  EXPECT_EQ(read_master(master(), restore.size()), restore);
  EXPECT_TRUE(Termios(slave()).canonical_echo());
  EXPECT_FALSE(app.stopping);  // the driver goes on
  EXPECT_TRUE(driver.in_application_mode());

  driver.take_terminal_back();
  EXPECT_EQ(read_master(master(), setup.size()), setup);
  EXPECT_FALSE(Termios(slave()).t.c_lflag & (ICANON | ECHO | ISIG));

  driver.stop_application_mode();
  EXPECT_EQ(read_master(master(), restore.size()), restore);
  EXPECT_TRUE(Termios(slave()).canonical_echo());
}

TEST_F(DriverTest, WhatIsTypedWhileReleasedNeverReachesTheApp) {
  Collector app;
  LinuxDriver driver(&app, false, slave(), slave());
  driver.start_application_mode();
  (void)read_master(master(), LinuxDriver::setup_sequence().size());

  driver.release_terminal();
  // A whole line, which the input thread reads while the terminal is not
  // ours, then a size report ended by EOF (no key after it): a resize still
  // reaches the app, and once it has, the line has been dealt with.
  write_master(master(), "ls\r");
  write_master(master(), "\x1b[48;24;80;0;0t\x04");
  EXPECT_EQ(app.wait_for(1), (std::vector<std::string>{"resize:80x24"}));
  write_master(master(), "n");  // left unread in the line buffer

  driver.take_terminal_back();
  write_master(master(), "x");
  EXPECT_EQ(app.wait_for(2), (std::vector<std::string>{"resize:80x24", "key:x"}));
  driver.stop_application_mode();
}

TEST_F(DriverTest, InputThreadDeliversEventsAndEndsAfterExitEvent) {
  Collector app;
  LinuxDriver driver(&app, false, slave(), slave());
  driver.start_application_mode();
  (void)read_master(master(), LinuxDriver::setup_sequence().size());
  write_master(master(), "a\x1b[A\x1b[<0;3;4M");
  write_master(master(), "\xe4\xb8");  // a character split between reads
  std::this_thread::sleep_for(30ms);
  write_master(master(), "\xad");
  write_master(master(), "\x1b");      // a lone escape is released by the tick
  const auto seen = app.wait_for(5);
  EXPECT_EQ(seen, (std::vector<std::string>{"key:a", "key:up", "down:2,3", "key:中", "key:escape"}));

  driver.exit_event.set();
  EXPECT_TRUE(driver.join_input_thread(2.0));
  EXPECT_FALSE(app.failed());
  driver.stop_application_mode();
}

// A loop that ignores the exit event until the test lets it go, then tries
// to reach the app.
class StubbornDriver : public LinuxDriver {
 public:
  struct Gate {
    std::promise<void> release;
    std::promise<bool> finished;  // the exit event the loop saw
  };
  StubbornDriver(DriverTarget* app, int fd, std::shared_ptr<Gate> gate) : LinuxDriver(app, false, fd, fd), gate_(std::move(gate)) {}
  InputLoop input_loop() override {
    return [gate = gate_](InputContext& ctx) {
      gate->release.get_future().wait();
      ctx.process_message(std::make_shared<events::Key>("x", "x"));
      gate->finished.set_value(ctx.exit_event.is_set());
    };
  }

 private:
  std::shared_ptr<Gate> gate_;
};

TEST_F(DriverTest, AnInputThreadGivenUpOnOutlivesTheDriverAndNeverReachesTheApp) {
  auto gate = std::make_shared<StubbornDriver::Gate>();
  std::future<bool> finished = gate->finished.get_future();
  auto app = std::make_unique<Collector>();
  auto driver = std::make_unique<StubbornDriver>(app.get(), slave(), gate);
  driver->start_input_thread();
  driver->exit_event.set();
  EXPECT_FALSE(driver->join_input_thread(0.05));
  // A new thread gets its own exit event: clearing it for the next start
  // does not revive the old one.
  driver->exit_event.clear();
  driver.reset();
  app.reset();
  gate->release.set_value();  // the loop now runs on with the driver and app gone
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(finished.get());
}

TEST_F(DriverTest, StandaloneInputThreadStopsOnExitEvent) {
  Collector app;
  make_slave_raw();
  LinuxDriver driver(&app, false, slave(), slave());
  driver.start_input_thread();
  write_master(master(), "z");
  EXPECT_EQ(app.wait_for(1), std::vector<std::string>{"key:z"});
  driver.exit_event.set();
  EXPECT_TRUE(driver.join_input_thread(2.0));
}

TEST_F(DriverTest, ModeRepliesSwitchFeaturesOn) {
  Collector app;
  LinuxDriver driver(&app, false, slave(), slave());
  driver.start_application_mode();
  (void)read_master(master(), LinuxDriver::setup_sequence().size());
  EXPECT_FALSE(driver.synchronized_output());
  EXPECT_FALSE(driver.in_band_resize());
  write_master(master(), "\x1b[?2026;2$y\x1b[?2048;2$y");
  EXPECT_EQ(app.wait_for(2).size(), 2u);
  EXPECT_TRUE(driver.synchronized_output());
  EXPECT_TRUE(driver.in_band_resize());
  EXPECT_EQ(read_master(master(), 8), "\x1b[?2048h");
  driver.stop_application_mode();
}

TEST_F(DriverTest, UnsupportedModesStayOff) {
  Collector app;
  make_slave_raw();
  LinuxDriver driver(&app, false, slave(), slave());
  driver.start_input_thread();
  write_master(master(), "\x1b[?2026;0$y\x1b[?2048;0$y");
  EXPECT_EQ(app.wait_for(2).size(), 2u);
  EXPECT_FALSE(driver.synchronized_output());
  EXPECT_FALSE(driver.in_band_resize());
  driver.exit_event.set();
  EXPECT_TRUE(driver.join_input_thread(2.0));
}

TEST_F(DriverTest, WindowSizeChangePostsResize) {
  Collector app;
  LinuxDriver driver(&app, false, slave(), slave());
  EXPECT_EQ(driver.get_terminal_size(), (Size{80, 24}));
  driver.start_application_mode();
  base::set_window_size(slave(), 30, 100);
  ::raise(SIGWINCH);
  EXPECT_EQ(app.wait_for(1), std::vector<std::string>{"resize:100x30"});
  driver.stop_application_mode();
}

TEST_F(DriverTest, OnlyOneDriverInApplicationMode) {
  LinuxDriver a(nullptr, false, slave(), slave());
  LinuxDriver b(nullptr, false, slave(), slave());
  a.start_application_mode();
  EXPECT_THROW(b.start_application_mode(), std::logic_error);
  a.stop_application_mode();
  b.start_application_mode();
  b.stop_application_mode();
}

TEST_F(DriverTest, ExceptionUnwindingRestoresTheTerminal) {
  try {
    LinuxDriver driver(nullptr, false, slave(), slave());
    driver.start_application_mode();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  const std::string out = read_master(master(), LinuxDriver::setup_sequence().size() +
                                                    LinuxDriver::restore_sequence().size());
  EXPECT_TRUE(out.ends_with(LinuxDriver::restore_sequence()));
  EXPECT_TRUE(Termios(slave()).canonical_echo());
}

// A child process puts the PTY into application mode and then dies in one
// of the ways below; the terminal must be restored and the death must stay
// what it was.
TEST_F(DriverTest, FatalSignalsRestoreTheTerminal) {
  enum class Death { sigterm, sigint, sigsegv, uncaught_exception };
  struct Case {
    Death death;
    int signal;
  };
  for (const Case c : {Case{Death::sigterm, SIGTERM}, Case{Death::sigint, SIGINT}, Case{Death::sigsegv, SIGSEGV},
                       Case{Death::uncaught_exception, SIGABRT}}) {
    SCOPED_TRACE(c.signal);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer owns SIGSEGV and ends the process its own way.
    if (c.death == Death::sigsegv) continue;
#endif
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Marks on the terminal where the app was told it is stopping.
      struct Marker : DriverTarget {
        int fd;
        explicit Marker(int f) : fd(f) {}
        void post_driver_event(events::EventPtr) override {}
        void driver_stopping() noexcept override { [[maybe_unused]] auto n = ::write(fd, "!", 1); }
      } marker(slave());
      LinuxDriver driver(&marker, false, slave(), slave());
      driver.start_application_mode();
      switch (c.death) {
        case Death::sigterm: ::raise(SIGTERM); break;
        case Death::sigint: ::kill(::getpid(), SIGINT); break;
        case Death::sigsegv: ::raise(SIGSEGV); break;
        case Death::uncaught_exception:
          std::thread([] { throw std::runtime_error("escaped"); }).join();
          break;
      }
      // A signal sent to the process may be handled on another thread: wait
      // for it to end the process instead of racing it to a clean exit.
      ::sleep(30);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    const std::string out = read_master(master(), LinuxDriver::setup_sequence().size() + 1 +
                                                      LinuxDriver::restore_sequence().size());
    // The app is told first, then the terminal is restored.
    EXPECT_EQ(out, std::string(LinuxDriver::setup_sequence()) + "!" + std::string(LinuxDriver::restore_sequence()));
    EXPECT_TRUE(Termios(slave()).canonical_echo());
  }
}

}  // namespace
}  // namespace termui
