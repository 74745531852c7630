// RawBypassDriver's input thread with a PTY standing in for the user's
// terminal and a second PTY standing in for the session.
#include "quorvel/tui/keyfunnel.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "quorvel/core/masterline.hpp"
#include "quorvel/core/tmux.hpp"
#include "support/keyfunnel_notation.hpp"
#include "support/keyfunnel_pty.hpp"
#include "support/recorded_events.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_server.hpp"

namespace kf = quorvel::tui::keyfunnel;
using keyfunnel_test::RawPty;
using quorvel::testing::wait_until;

namespace {

class TestApp : public termui::DriverTarget, public kf::BypassHost {
 public:
  TestApp() {
    _on_exit_interactive = [this] { add("cb:exit"); };
    _on_toggle_panel = [this] { add("cb:panel"); };
    _notify_keystroke = [this] { add("notify"); };
  }
  void post_driver_event(termui::events::EventPtr event) override {
    if (auto* key = dynamic_cast<termui::events::Key*>(event.get())) {
      add("key:" + key->key);
    } else {
      add(event->name());
    }
  }
  void driver_input_failed(std::exception_ptr) override { failed = true; }
  bool call_from_thread(std::function<void()> fn) override {
    fn();
    return true;
  }
  bool post_from_thread(std::function<void()> fn) override {
    fn();
    return true;
  }
  void add(std::string s) {
    std::lock_guard lock(m);
    log.push_back(std::move(s));
  }
  bool has(const std::string& s) {
    std::lock_guard lock(m);
    return std::find(log.begin(), log.end(), s) != log.end();
  }
  std::size_t count(const std::string& s) {
    std::lock_guard lock(m);
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), s));
  }

  std::mutex m;
  std::vector<std::string> log;
  std::atomic<bool> failed{false};
};

class KeyfunnelDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devnull_, 0);
  }
  void TearDown() override {
    resume();  // a test that failed while the thread was stopped
    if (driver) {
      driver->exit_event.set();
      EXPECT_TRUE(driver->join_input_thread(3.0));
      driver.reset();
    }
    ::close(devnull_);
  }
  void start(int input_fd, kf::InputPipeline::SendKeysHex send = {}) {
    kf::DriverOptions opts;
    opts.clock = [this] { return clock(); };
    // Never the real tmux here: no server of these tests' own runs.
    opts.send_keys_hex = send ? std::move(send) : recorded_send();
    driver = std::make_unique<kf::RawBypassDriver>(&app, false, input_fd, devnull_, std::move(opts));
    driver->start_input_thread();
  }
  void type(std::string_view bytes) { RawPty::write_all(term.master(), bytes); }
  // Key reports noted in the app's log, as tmux would be asked.
  kf::InputPipeline::SendKeysHex recorded_send() {
    return [this](const std::string& pane, std::string_view seq) {
      app.add("send:" + pane + ":" + std::string(seq));
      return true;
    };
  }
  void interactive(const char* pane = "%5") { app.publish_bypass(session.session_end(), pane); }
  // Waits until the input thread has read and routed `bytes` bytes in all.
  bool handled(std::uint64_t bytes) {
    return wait_until([&] { return driver->bytes_read() >= bytes; }, 5);
  }
  void stop() {
    driver->exit_event.set();
    EXPECT_TRUE(driver->join_input_thread(3.0));
    driver.reset();
  }

  // The input thread's clock. late() stops the thread in its next look at
  // the clock, as a machine under load deschedules it, until resume().
  double clock() {
    if (late_.exchange(false)) {
      std::unique_lock lock(late_m_);
      stopped_ = true;
      late_cv_.notify_all();
      late_cv_.wait(lock, [&] { return !stopped_; });
    }
    return now.load();
  }
  bool late() {
    late_ = true;
    std::unique_lock lock(late_m_);
    return late_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return stopped_; });
  }
  void resume() {
    std::lock_guard lock(late_m_);
    stopped_ = false;
    late_cv_.notify_all();
  }

  TestApp app;
  RawPty term;
  RawPty session;
  std::atomic<double> now{500.0};
  std::atomic<bool> late_{false};
  std::mutex late_m_;
  std::condition_variable late_cv_;
  bool stopped_ = false;
  int devnull_ = -1;
  std::unique_ptr<kf::RawBypassDriver> driver;
};

TEST_F(KeyfunnelDriver, NormalModeFeedsTheParserAndHoldsSplitCharacters) {
  start(term.slave());
  type("a");
  ASSERT_TRUE(wait_until([&] { return app.has("key:a"); }, 5));
  type("\xc3");
  ASSERT_TRUE(handled(2));  // its own read: only the start of a character
  type("\xa9");
  ASSERT_TRUE(wait_until([&] { return app.has("key:\xc3\xa9"); }, 5));
  EXPECT_EQ(RawPty::drain(session.slave()), "");
}

// Keys read with the one that enters Interactive Mode are the session's:
// the interface takes that key before the rest of the read is routed.
TEST_F(KeyfunnelDriver, KeysInTheReadOfTheKeyThatEntersGoToTheSession) {
  struct Entering : TestApp {
    RawPty* session = nullptr;
    void post_driver_event(termui::events::EventPtr event) override {
      auto* key = dynamic_cast<termui::events::Key*>(event.get());
      if (key && key->key == "i" && !_raw_bypass.load())
        publish_bypass(session->session_end(), "%5");
      TestApp::post_driver_event(std::move(event));
    }
  };
  Entering entering;
  entering.session = &session;
  kf::DriverOptions opts;
  opts.clock = [this] { return now.load(); };
  driver = std::make_unique<kf::RawBypassDriver>(&entering, false, term.slave(), devnull_, std::move(opts));
  driver->start_input_thread();
  type("abihello\rthere");
  EXPECT_EQ(RawPty::read_n(session.slave(), 11), "hello\rthere");
  EXPECT_TRUE(handled(14));
  EXPECT_TRUE(entering.has("key:a") && entering.has("key:b") && entering.has("key:i"));
  for (const char* k : {"key:h", "key:e", "key:enter", "key:t"}) EXPECT_FALSE(entering.has(k)) << k;
  // A read whose i or Enter enters nothing stays the interface's.
  driver->exit_event.set();
  EXPECT_TRUE(driver->join_input_thread(3.0));
  driver.reset();
  start(term.slave());
  type("xiy\rz");
  ASSERT_TRUE(wait_until([&] { return app.has("key:z"); }, 5));
  EXPECT_TRUE(app.has("key:y") && app.has("key:enter"));
}

TEST_F(KeyfunnelDriver, InteractiveTypingReachesTheSessionThenNotifies) {
  start(term.slave());
  interactive();
  type("hello");
  EXPECT_EQ(RawPty::read_n(session.slave(), 5), "hello");
  ASSERT_TRUE(wait_until([&] { return app.has("notify"); }, 5));
  EXPECT_FALSE(app.has("key:h"));
}

TEST_F(KeyfunnelDriver, CtrlBracketLeavesAndTheRestIsNormalInput) {
  app._on_exit_interactive = [this] {
    app.add("cb:exit");
    app.clear_bypass();  // as the host does
  };
  start(term.slave());
  interactive();
  type("x\x1dy");
  EXPECT_EQ(RawPty::read_n(session.slave(), 1), "x");
  ASSERT_TRUE(wait_until([&] { return app.has("cb:exit") && app.has("key:y"); }, 5));
  type("z");
  ASSERT_TRUE(wait_until([&] { return app.has("key:z"); }, 5));
  EXPECT_EQ(RawPty::drain(session.slave()), "");
  EXPECT_EQ(app.count("notify"), 0u);
}

// Ctrl-], then `i` and text, all in one read (a stalled input thread reads
// them together): the `i` enters again before the text behind it is routed,
// so the text reaches the session entered, not the interface.
TEST_F(KeyfunnelDriver, KeysBehindALeaveAndANewEntryInOneReadGoToTheSession) {
  struct Reentering : TestApp {
    RawPty* session = nullptr;
    void post_driver_event(termui::events::EventPtr event) override {
      auto* key = dynamic_cast<termui::events::Key*>(event.get());
      if (key && key->key == "i" && !_raw_bypass.load()) publish_bypass(session->session_end(), "%5");
      TestApp::post_driver_event(std::move(event));
    }
  };
  Reentering again;
  again.session = &session;
  again._on_exit_interactive = [&again] { again.add("cb:exit"); };
  kf::DriverOptions opts;
  opts.clock = [this] { return now.load(); };
  driver = std::make_unique<kf::RawBypassDriver>(&again, false, term.slave(), devnull_, std::move(opts));
  again.publish_bypass(session.session_end(), "%5");
  driver->start_input_thread();
  type("ab\x1dihello");
  EXPECT_EQ(RawPty::read_n(session.slave(), 7), "abhello");
  ASSERT_TRUE(wait_until([&] { return again.has("key:i"); }, 5));
  for (const char* k : {"key:h", "key:e", "key:o"}) EXPECT_FALSE(again.has(k)) << k;
}

// A session whose PTY nobody reads (its tmux stopped, say) takes a paste
// only in part: the hotkey behind the paste still acts while the stall
// lasts, and the paste reaches the session whole once it reads again.
TEST_F(KeyfunnelDriver, AHotkeyActsWhileTheSessionTakesNoInput) {
  app._on_exit_interactive = [this] {
    app.add("cb:exit");
    app.clear_bypass();
  };
  start(term.slave());
  interactive();
  std::string paste = "\x1b[200~";
  for (int i = 0; paste.size() < 200 * 1024; ++i) paste += "line " + std::to_string(i) + " \x1d\x1c d\r";
  paste += "\x1b[201~";
  std::thread typist([&] { type(paste + "\x1d" + "q"); });
  // The stall lasts until the hotkey acted, or 30 s: a generous bound for
  // a loaded machine, and far beyond "at once".
  const bool left_during_stall = wait_until([&] { return app.has("cb:exit") && app.has("key:q"); }, 30);
  const std::string got = RawPty::read_n(session.slave(), paste.size(), 30);
  typist.join();
  EXPECT_TRUE(left_during_stall);
  EXPECT_EQ(got.size(), paste.size());
  EXPECT_TRUE(got == paste);
  EXPECT_EQ(app.count("cb:exit"), 1u);
}

// The interface thread is busy (a long handler, a stalled wait): typing
// still reaches the session, the input thread waiting for nothing, and
// Ctrl-] leaves at once: what follows goes to the interface, not the session.
TEST_F(KeyfunnelDriver, TypingAndCtrlBracketActWhileTheInterfaceIsBusy) {
  struct Busy : TestApp {
    std::mutex m;
    std::condition_variable cv;
    bool busy = true;
    std::vector<std::function<void()>> posted;
    bool call_from_thread(std::function<void()> fn) override {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return !busy; });
      lock.unlock();
      fn();
      return true;
    }
    bool post_from_thread(std::function<void()> fn) override {
      std::lock_guard lock(m);
      if (busy) {
        posted.push_back(std::move(fn));
        return true;
      }
      fn();
      return true;
    }
    void free() {
      std::vector<std::function<void()>> run;
      {
        std::lock_guard lock(m);
        busy = false;
        run.swap(posted);
      }
      cv.notify_all();
      for (auto& fn : run) fn();
    }
  } busy_app;
  busy_app._on_exit_interactive = [&] { busy_app.add("cb:exit"); };
  busy_app._notify_keystroke = [&] { busy_app.add("notify"); };
  kf::DriverOptions opts;
  opts.clock = [this] { return clock(); };
  opts.send_keys_hex = recorded_send();
  driver = std::make_unique<kf::RawBypassDriver>(&busy_app, false, term.slave(), devnull_, std::move(opts));
  driver->start_input_thread();
  busy_app.publish_bypass(session.session_end(), "%5");

  type("ab");
  EXPECT_EQ(RawPty::read_n(session.slave(), 2, 5.0), "ab");
  type("c");
  EXPECT_EQ(RawPty::read_n(session.slave(), 1, 5.0), "c");
  type("\x1dq");
  EXPECT_TRUE(wait_until([&] { return busy_app.has("key:q"); }, 5));
  type("z");
  EXPECT_TRUE(wait_until([&] { return busy_app.has("key:z"); }, 5));
  EXPECT_EQ(RawPty::drain(session.slave()), "");
  EXPECT_FALSE(busy_app._raw_bypass.load());
  EXPECT_FALSE(busy_app.has("cb:exit"));  // still waiting for the interface

  busy_app.free();
  EXPECT_TRUE(busy_app.has("cb:exit"));
  EXPECT_EQ(busy_app.count("notify"), 2u);
  stop();
}

// A lone Esc goes to the session as a key through tmux once its hold ends.
TEST_F(KeyfunnelDriver, HeldEscapeGoesToTheSessionOnceStale) {
  start(term.slave(), recorded_send());
  interactive();
  type("\x1b");
  ASSERT_TRUE(handled(1));
  EXPECT_EQ(RawPty::drain(session.slave()), "");  // held, the clock has not moved
  EXPECT_FALSE(app.has("send:%5:\x1b"));
  now = now + kf::detail::ESC_HOLD + 0.01;
  EXPECT_TRUE(wait_until([&] { return app.has("send:%5:\x1b"); }, 5));
  EXPECT_EQ(RawPty::drain(session.slave()), "");
  EXPECT_EQ(app.count("notify"), 0u);
}

// An input thread that runs late, past the hold of an escape whose rest is
// already waiting to be read, reads that rest first: the key comes out
// whole, never a lone Esc and text. In both modes.
TEST_F(KeyfunnelDriver, ALateThreadReadsTheRestOfAKeyBeforeItsHoldEnds) {
  app._on_interactive_next_session = [this] { app.add("cb:next"); };
  for (const bool in_session : {true, false}) {
    SCOPED_TRACE(in_session ? "Interactive Mode" : "normal mode");
    {
      std::lock_guard lock(app.m);
      app.log.clear();
    }
    start(term.slave());
    if (in_session) interactive();
    type("\x1b");
    ASSERT_TRUE(handled(1));
    ASSERT_TRUE(late());
    type("[1;3Bx");
    pollfd ready{term.slave(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    now = now + 1.0;  // past every hold by the time the thread runs again
    resume();
    if (in_session) {
      EXPECT_EQ(RawPty::read_n(session.slave(), 1), "x");
      EXPECT_TRUE(wait_until([&] { return app.has("cb:next"); }, 5));
    } else {
      EXPECT_TRUE(wait_until([&] { return app.has("key:x"); }, 5));
      EXPECT_TRUE(app.has("key:alt+down"));
      EXPECT_FALSE(app.has("key:escape"));
    }
    stop();
    EXPECT_EQ(RawPty::drain(session.slave()), "");
    app.clear_bypass();
  }
}

// The wait ends when the parser's hold on an Esc does (normal mode), not
// at the next 0.1 s round: Esc costs its hold and no more.
TEST_F(KeyfunnelDriver, TheWaitEndsWhenTheParsersHoldDoes) {
  start(term.slave());
  const double t0 = now;
  type("\x1b");
  ASSERT_TRUE(handled(1));
  now = t0 + 0.2;
  // The wait begun after the clock moved: 0.05 s of the hold left. Until the
  // thread waits again, wake_due is still the unbounded wait from before the
  // key was read.
  ASSERT_TRUE(wait_until(
      [&] {
        const double due = driver->wake_due();
        return due > t0 + 0.15 && due != std::numeric_limits<double>::infinity();
      },
      5));
  EXPECT_NEAR(driver->wake_due(), t0 + termui::XTermParser::ESCAPE_DELAY, 0.002);  // whole milliseconds
  EXPECT_FALSE(app.has("key:escape"));
  now = t0 + termui::XTermParser::ESCAPE_DELAY;
  EXPECT_TRUE(wait_until([&] { return app.has("key:escape"); }, 5));
  // Nothing held: the thread waits for input alone.
  EXPECT_TRUE(wait_until([&] { return driver->wake_due() == std::numeric_limits<double>::infinity(); }, 5));
}

TEST_F(KeyfunnelDriver, KittyKeysKeepTheirPlaceAmongTypedBytes) {
  std::vector<std::string> sends;
  std::string session_at_send = "unset";
  start(term.slave(), [&](const std::string& pane, std::string_view seq) {
    session_at_send = RawPty::drain(session.slave(), 50);
    sends.push_back(pane + " " + std::string(seq));
    return true;
  });
  interactive("%3");
  type("ab\x1b[13;2ucd");
  ASSERT_TRUE(wait_until([&] { return app.has("notify"); }, 5));
  EXPECT_EQ(RawPty::read_n(session.slave(), 2), "cd");
  EXPECT_EQ(sends, std::vector<std::string>{"%3 \x1b[13;2u"});
  EXPECT_EQ(session_at_send, "ab");
}

// A kitty key typed behind bytes that a session not reading has yet to
// take waits for them: it never reaches the pane ahead of what was typed
// before it, and what was typed after it waits behind it.
TEST_F(KeyfunnelDriver, AKittyKeyWaitsForTheBytesTypedBeforeIt) {
  std::atomic<int> sends{0};
  start(term.slave(), [&](const std::string& pane, std::string_view seq) {
    EXPECT_EQ(pane + " " + std::string(seq), "%3 \x1b[13;2u");
    sends += 1;
    return true;
  });
  interactive("%3");
  std::string ahead;
  while (ahead.size() < 256 * 1024) ahead += "typed ahead\r";
  const std::string typed = ahead + "\x1b[13;2u" + "z";
  std::thread typist([&] { type(typed); });
  const bool routed = wait_until([&] { return driver->bytes_read() >= typed.size(); }, 30);
  typist.join();
  ASSERT_TRUE(routed);
  EXPECT_EQ(sends.load(), 0);  // the session has read nothing yet
  // It reads again: the key goes once all before it is in, z after it.
  std::string got;
  bool z_after_key = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < ahead.size() + 1 && std::chrono::steady_clock::now() < end) {
    const std::string more = RawPty::drain(session.slave(), 20);
    if (more.find('z') != std::string::npos) z_after_key = sends.load() == 1;
    got += more;
  }
  EXPECT_TRUE(got == ahead + "z") << got.size() << " bytes";
  EXPECT_EQ(sends.load(), 1);
  EXPECT_TRUE(z_after_key);
}

TEST_F(KeyfunnelDriver, ExitEventEndsTheThreadAfterAFinalBatch) {
  start(term.slave(), recorded_send());
  interactive();
  type("\x1b");
  ASSERT_TRUE(handled(1));
  now = now + 1.0;
  driver->exit_event.set();
  // The wait in progress, its batch, then the final batch without input.
  EXPECT_TRUE(driver->join_input_thread(2.0));
  EXPECT_TRUE(app.has("send:%5:\x1b"));
  EXPECT_FALSE(app.failed);
  driver.reset();
}

TEST_F(KeyfunnelDriver, AnIdleThreadSleepsUntilInputOrTheExitEvent) {
  start(term.slave());
  type("a");
  ASSERT_TRUE(handled(1));
  // Time for a thread on a timer to come round a few times; one waiting
  // for input only never does.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(driver->idle_wakes(), 0u);
  type("b");
  ASSERT_TRUE(handled(2));
  driver->exit_event.set();
  EXPECT_TRUE(driver->join_input_thread(3.0));
  EXPECT_TRUE(app.has("key:a") && app.has("key:b"));
  driver.reset();
}

TEST_F(KeyfunnelDriver, AThreadGivenUpOnFinishesItsBatchThenLeavesTheHostAlone) {
  // A slow tmux send outlasts the framework's bounded join: the thread is
  // left to end by itself, cut off from the host once its batch is done,
  // and may outlive the driver.
  std::atomic<bool> send_started{false}, send_returned{false};
  start(term.slave(), [&](const std::string&, std::string_view) {
    send_started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    send_returned = true;
    return true;
  });
  interactive();
  type("\x1b[13;2u");
  ASSERT_TRUE(wait_until([&] { return send_started.load(); }, 5));
  driver->exit_event.set();
  EXPECT_FALSE(driver->join_input_thread(0.05));
  driver.reset();
  EXPECT_TRUE(send_returned.load());
}

TEST_F(KeyfunnelDriver, EndOfInputKeepsRunningAndAReadErrorEndsInput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  start(fds[0]);
  ASSERT_TRUE(wait_until([&] { return driver->reads() >= 2; }, 5));  // read on past the end
  EXPECT_FALSE(app.failed);
  driver->exit_event.set();
  EXPECT_TRUE(driver->join_input_thread(2.0));
  driver.reset();
  ::close(fds[0]);

  testsupport::TempDir dir;
  const int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  start(dfd);  // read(2) of a directory fails
  ASSERT_TRUE(wait_until([&] { return app.failed.load(); }, 5));
  EXPECT_TRUE(driver->join_input_thread(2.0));
  driver.reset();
  ::close(dfd);
}

TEST_F(KeyfunnelDriver, WriteSummariesWhileRecording) {
  testsupport::TempDir dir;
  kf::DriverOptions opts;
  opts.clock = [this] { return now.load(); };
  kf::RawBypassDriver d(&app, false, term.slave(), devnull_, opts);
  {  // Recording off: nothing is counted and no interval is armed.
    testsupport::ScopedEnv off("QUORVEL_DEBUG", std::nullopt);
    quorvel::observability::shutdown_recorder();
    now = 50.0;
    d.write("not counted");
    ASSERT_FALSE(quorvel::observability::get_recorder()->enabled());
  }

  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", dir.path().string());
  quorvel::observability::shutdown_recorder();
  now = 100.0;
  d.write("abc");  // arms the interval
  now = 100.3;
  d.write("hello!!");
  now = 100.5;
  d.write("\xc3\xa9");  // exactly 0.5 s: summary
  now = 100.6;
  d.write("x");
  now = 103.0;
  d.write("yz");  // the first write after a pause covers it
  const auto evs = testsupport::take_recorded_events("perf.");
  ASSERT_EQ(evs.size(), 2u);
  struct Want {
    double interval_s;
    int calls, bytes;
    double kbps;
    int max_chunk;
    double mean_chunk;
  } want[] = {{0.5, 3, 12, 0.0, 7, 4.0}, {2.5, 2, 3, 0.0, 2, 1.5}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& e = evs[i];
    EXPECT_EQ(e["kind"], "perf.driver_write_summary");
    EXPECT_TRUE(e["session"].is_null());
    std::vector<std::string> keys;
    bool payload = false;
    for (const auto& [k, v] : e.items()) {
      if (payload) keys.push_back(k);
      payload = payload || k == "seq";
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"interval_s", "calls", "bytes", "kbps", "max_chunk", "mean_chunk"}));
    EXPECT_EQ(e["interval_s"], want[i].interval_s);
    EXPECT_EQ(e["calls"], want[i].calls);
    EXPECT_EQ(e["bytes"], want[i].bytes);
    EXPECT_EQ(e["kbps"], want[i].kbps);
    EXPECT_EQ(e["max_chunk"], want[i].max_chunk);
    EXPECT_EQ(e["mean_chunk"], want[i].mean_chunk);
  }
}

TEST_F(KeyfunnelDriver, StdinAndGateEventsInBothModes) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", dir.path().string());
  quorvel::observability::shutdown_recorder();
  app._raw_alt_enter_map = true;
  start(term.slave());
  type("a");
  ASSERT_TRUE(wait_until([&] { return app.has("key:a"); }, 5));
  interactive("%5");
  const int fd = app._raw_bypass.load()->fd->get();
  type("b");
  EXPECT_EQ(RawPty::read_n(session.slave(), 1), "b");
  ASSERT_TRUE(wait_until([&] { return app.has("notify"); }, 5));
  driver->exit_event.set();
  ASSERT_TRUE(driver->join_input_thread(3.0));
  driver.reset();

  std::vector<nlohmann::ordered_json> got;
  for (auto& e : testsupport::take_recorded_events("key.")) {
    if (e["kind"] == "key.stdin" || e["kind"] == "key.bypass_gate") got.push_back(e);
  }
  const std::vector<std::pair<std::string, nlohmann::ordered_json>> want = {
      {"key.stdin", {{"bytes", "<1>"}, {"len", 1}}},
      {"key.bypass_gate", {{"active", false}, {"bypass", nullptr}, {"alt_enter_map", true}}},
      {"key.stdin", {{"bytes", "<1>"}, {"len", 1}}},
      {"key.bypass_gate", {{"active", true}, {"bypass", {fd, "%5"}}, {"alt_enter_map", true}}},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i]["kind"], want[i].first);
    EXPECT_TRUE(got[i]["session"].is_null());
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    bool after_seq = false;
    for (const auto& [k, v] : got[i].items()) {
      if (after_seq) payload[k] = v;
      after_seq = after_seq || k == "seq";
    }
    EXPECT_EQ(payload.dump(), want[i].second.dump());
  }
}

TEST_F(KeyfunnelDriver, ExitBeforeStartRunsOnlyTheFinalBatch) {
  // The final batch waits its 0.1 s and reads nothing: typed bytes stay unread.
  type("abc");
  kf::DriverOptions opts;
  opts.clock = [this] { return now.load(); };
  driver = std::make_unique<kf::RawBypassDriver>(&app, false, term.slave(), devnull_, std::move(opts));
  driver->exit_event.set();
  const auto t0 = std::chrono::steady_clock::now();
  driver->start_input_thread();
  ASSERT_TRUE(driver->join_input_thread(3.0));
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.09);
  EXPECT_FALSE(app.failed);
  EXPECT_FALSE(app.has("key:a"));
  EXPECT_EQ(RawPty::drain(term.slave()), "abc");
}

// --- end to end: a real tmux session behind a real PTY connection -------------

class KeyfunnelTmux : public ::testing::Test {
 protected:
  // A recorder in session `name` behind a real attach client on a PTY, and
  // (once type_into runs) the driver reading a terminal of ours with that
  // session as its bypass.
  struct Session {
    Session(quorvel::testing::TmuxServer& tmux, const std::string& name, bool bracketed_paste = false)
        : rec(tmux.dir(), bracketed_paste), conn("quorvel-" + name) {
      namespace qt = quorvel::core::tmux;
      qt::create_session(name, rec.command());
      ready = rec.wait_ready();
      pane = qt::get_pane_id(name);
      conn.connect();
      attached = wait_until([&] {
        return !tmux.run({"list-clients", "-t", "=quorvel-" + name, "-F", "#{client_pid}"}).stdout_text.empty();
      });
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
      if (driver) {
        driver->exit_event.set();
        EXPECT_TRUE(driver->join_input_thread(3.0));
        driver.reset();
      }
      ::close(out);
      conn.close();
    }
    bool ok() const { return ready && pane.has_value() && attached; }
    void type_into(bool follow_paste_mode = false) {
      driver = std::make_unique<kf::RawBypassDriver>(&app, false, term.slave(), out);
      if (follow_paste_mode)
        app.publish_bypass(conn.master_handle(), *pane, conn.bracketed_paste());
      else
        app.publish_bypass(conn.master_handle(), *pane);
      driver->start_input_thread();
    }
    void write(std::string_view bytes) { RawPty::write_all(term.master(), std::string(bytes)); }

    quorvel::testing::ByteRecorder rec;
    quorvel::core::masterline::PtyConnection conn;
    std::optional<std::string> pane;
    bool ready = false, attached = false;
    TestApp app;
    RawPty term;
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::unique_ptr<kf::RawBypassDriver> driver;
  };

  quorvel::testing::TmuxServer tmux;
};

TEST_F(KeyfunnelTmux, TypingShiftEnterAndCtrlBracketThroughARealSession) {
  Session s(tmux, "e2e");
  ASSERT_TRUE(s.ok());
  s.app._on_exit_interactive = [&] {
    s.app.add("cb:exit");
    s.app.clear_bypass();
  };
  s.type_into();

  s.write("hello");
  ASSERT_TRUE(s.rec.wait_for(5));
  EXPECT_EQ(s.rec.bytes(), "hello");
  ASSERT_TRUE(wait_until([&] { return s.app.has("notify"); }, 5));

  // Shift+Enter as the kitty protocol reports it goes through tmux send-keys -H.
  s.write("\x1b[13;2u");
  ASSERT_TRUE(s.rec.wait_for(12));
  EXPECT_EQ(s.rec.bytes(), "hello\x1b[13;2u");

  // Ctrl-] leaves Interactive Mode; what follows goes to the interface.
  s.write("\x1d");
  ASSERT_TRUE(wait_until([&] { return s.app.has("cb:exit"); }, 5));
  s.write("q");
  ASSERT_TRUE(wait_until([&] { return s.app.has("key:q"); }, 5));
  EXPECT_EQ(s.rec.bytes(), "hello\x1b[13;2u");
}

// Keys for one session leave in the order typed, whether bytes or kitty
// reports that tmux delivers: the real sender, a real session. Bytes typed
// behind a report wait until tmux has taken it.
TEST_F(KeyfunnelTmux, KittyKeysAndTheBytesAfterThemReachTheSessionInTheOrderTyped) {
  Session s(tmux, "order");
  ASSERT_TRUE(s.ok());
  s.type_into();

  // One read, then the same keys as reads of their own.
  std::string want = "ab\x1b[13;2ucd";
  s.write(want);
  ASSERT_TRUE(s.rec.wait_for(want.size(), 12)) << s.rec.bytes();
  EXPECT_EQ(s.rec.bytes(), want);
  for (const char* key : {"x", "\x1b[13;2u", "y", "\x1b[13;2u", "\x1b[13;2u", "z"}) {
    const std::uint64_t before = s.driver->bytes_read();
    s.write(key);
    ASSERT_TRUE(wait_until([&] { return s.driver->bytes_read() > before; }, 5));
    want += key;
  }
  ASSERT_TRUE(s.rec.wait_for(want.size(), 20)) << s.rec.bytes();
  EXPECT_EQ(s.rec.bytes(), want);
}

// Esc then a key 120 ms later, at tmux's default escape-time: the session
// reads two keys (the recorder echoes each read as hex, a space after it),
// not Alt+key; Esc alone gets there without the attach client's wait.
TEST_F(KeyfunnelTmux, EscThenAKeyALittleLaterReachTheSessionAsTwoKeys) {
  Session s(tmux, "esc");
  ASSERT_TRUE(s.ok());
  tmux.check({"set-option", "-s", "escape-time", "500"});
  s.type_into();

  s.write("\x1b");
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  s.write("x");
  ASSERT_TRUE(s.rec.wait_for(2, 10)) << s.rec.bytes();
  EXPECT_EQ(s.rec.bytes(), "\x1bx");
  std::string screen;
  EXPECT_TRUE(wait_until([&] {
    screen = tmux.run({"capture-pane", "-p", "-t", *s.pane}).stdout_text;
    return screen.find("78") != std::string::npos;
  }));
  EXPECT_NE(screen.find("1b 78"), std::string::npos) << screen;
}

// Esc, then a sentence typed one key per 80 ms that begins with a capital
// P: nothing of it is lost or taken for a terminal reply, and the Esc stays
// a key of its own.
TEST_F(KeyfunnelTmux, EscThenTypingThatBeginsWithPReachesTheSessionWhole) {
  Session s(tmux, "escp");
  ASSERT_TRUE(s.ok());
  s.type_into();

  const std::string typed = "Please fix";
  s.write("\x1b");
  for (const char c : typed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    s.write(std::string(1, c));
  }
  ASSERT_TRUE(s.rec.wait_for(1 + typed.size(), 10)) << s.rec.bytes();
  EXPECT_EQ(s.rec.bytes(), "\x1b" + typed);
}

// A paste reaches a program as through `tmux attach`: with its markers
// only where the pane asked for bracketed paste, the text alone elsewhere.
TEST_F(KeyfunnelTmux, APasteCarriesItsMarkersOnlyToAPaneThatAskedForThem) {
  const std::string paste = "\x1b[200~hello\rworld\x1b[201~";
  for (const bool asks : {false, true}) {
    SCOPED_TRACE(asks ? "bracketed paste on" : "bracketed paste off");
    Session s(tmux, asks ? "bp-on" : "bp-off", asks);
    ASSERT_TRUE(s.ok());
    // The client's first draw read: tmux 3.3a tells the mode either way;
    // tmux 3.5 keeps bracketed paste on in its own terminal (the mode stays
    // on) and hands the markers on only to a pane that asked.
    ASSERT_TRUE(wait_until([&] { return s.conn.drawn(); }, 10));
    (void)wait_until([&] { return s.conn.bracketed_paste()->load() == asks; }, 3);
    s.type_into(true);

    s.write(paste + "!");
    const std::string want = asks ? paste + "!" : "hello\rworld!";
    EXPECT_TRUE(s.rec.wait_for(want.size(), 10)) << s.rec.bytes();
    EXPECT_EQ(s.rec.bytes(), want);
    if (asks) {
      EXPECT_TRUE(s.conn.bracketed_paste()->load());
    }
  }
}

}  // namespace
