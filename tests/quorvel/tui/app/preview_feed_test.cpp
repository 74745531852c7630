// The preview feed's capture rules on a clock and timers of the test's own:
// they are rules about exact boundaries (a spacing, a throttle interval), so
// each case sets the time and sees which captures start. No tmux: the
// captures are recorded and finished by hand.
#include "quorvel/tui/app/preview_feed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::tui::app {
namespace {

namespace tmux = core::tmux;

// Timers that fire when the test moves the clock past them.
class FakeTimers {
 public:
  double now = 100.0;
  PreviewFeed::Cancel set(double seconds, std::function<void()> fire) {
    auto t = std::make_shared<Entry>(Entry{now + seconds, std::move(fire)});
    entries_.push_back(t);
    return [t] { t->cancelled = true; };
  }
  // Moves the clock to `to`, firing what falls due on the way, in order.
  void advance_to(double to) {
    for (;;) {
      std::shared_ptr<Entry> next;
      for (const auto& e : entries_)
        if (!e->cancelled && !e->fired && e->due <= to && (!next || e->due < next->due)) next = e;
      if (!next) break;
      now = next->due;
      next->fired = true;
      next->fire();
    }
    now = to;
  }
  int pending() const {
    int n = 0;
    for (const auto& e : entries_) n += !e->cancelled && !e->fired;
    return n;
  }

 private:
  struct Entry {
    double due;
    std::function<void()> fire;
    bool cancelled = false;
    bool fired = false;
  };
  std::vector<std::shared_ptr<Entry>> entries_;
};

tmux::Frame frame_of(std::string text) { return tmux::Frame{std::move(text), 0, 80, 24, {true, 0, 0, 24}}; }

class PreviewFeedTest : public ::testing::Test {
 protected:
  PreviewFeedTest() : feed(timing(), hooks()) {}

  PreviewFeed::Hooks hooks() {
    return {
        .start = [this](const std::string& name) { started.push_back(name); },
        .start_echo =
            [this](const std::string& name) {
              started.push_back(name);
              echoes.push_back(name);
            },
        .show = [this](const tmux::Frame& f) { shown.push_back(f.ansi_content); },
        .typed_into = [this](const std::string& name) { return name == typed; },
        .reports_pause = [this](const std::string& name) { return name == pausing; },
        .resume_reports = [this](const std::string& name) { resumed.push_back(name); },
        .clock = [this] { return timers.now; },
        .set_timer = [this](double s, std::function<void()> fire) { return timers.set(s, std::move(fire)); },
        .wall_clock = [this] { return wall; },
    };
  }

  // Binary fractions, so the boundaries fall exactly where the rules put them.
  static constexpr double SPACING = 1.0 / 16, BUSY_AFTER = 0.5, BUSY_GAP = 0.25, BUSY_SPACING = 0.25,
                          THROTTLE = 0.125, TYPED_BUSY_SPACING = 0.125, TICK = 1.0 / 64;
  // The steady pace of a session printing on its own, and typed into.
  struct SteadyPace {
    const char* how;
    const char* typed;  // the session typed into, or none
    double pace;
  };
  static constexpr SteadyPace STEADY_PACES[] = {
      {"printing on its own", "", BUSY_SPACING},
      {"typed into", "a", TYPED_BUSY_SPACING},
  };
  static FeedTiming timing() {
    return FeedTiming{SPACING, BUSY_AFTER, BUSY_GAP, BUSY_SPACING, THROTTLE, TYPED_BUSY_SPACING};
  }
  // Captures a spacing apart, each asked for as the last ends, for busy_after
  // seconds: the session counts as printing steadily.
  void steady_run() {
    const double run = timers.now;
    while (timers.now - run < BUSY_AFTER) {
      feed.request("a");
      timers.advance_to(timers.now + SPACING);
      finish("a");
    }
  }
  // Finishes the capture in flight for name with a frame.
  void finish(const std::string& name, const std::string& text = "screen") { feed.captured(name, frame_of(text)); }
  int count() const { return static_cast<int>(started.size()); }
  // Follows "a" at the poll's pace on `clock` until nothing waits on a
  // timer: a young run, each next capture held by a timer, then the held
  // ones run. `starts` counts the captures started; each is finished with a
  // moving frame, counted in `finished`.
  static void follow_until_paced(PreviewFeed& paced, FakeTimers& clock, const std::function<int()>& starts,
                                 int& finished) {
    auto finish_moving = [&] {
      ++finished;
      paced.captured("a", frame_of("frame " + std::to_string(finished)));
    };
    const double run = clock.now;
    while (clock.now - run < BUSY_AFTER) {
      paced.request("a");
      clock.advance_to(clock.now + SPACING);
      if (starts() > finished) finish_moving();
    }
    for (int i = 0; i < 8 && clock.pending() > 0; ++i) {
      clock.advance_to(clock.now + SPACING);
      if (starts() > finished) finish_moving();
    }
  }

  FakeTimers timers;
  double wall = 1'000'000.0;
  std::string typed;
  std::string pausing;  // the session whose reports pause after each
  std::vector<std::string> resumed;
  std::vector<std::string> started;
  std::vector<std::string> echoes;  // the captures started as an echo's (also in started)
  std::vector<std::string> shown;
  PreviewFeed feed;
};

TEST_F(PreviewFeedTest, OneCaptureInFlightAndRequestsMeanwhileMakeOneMore) {
  feed.select("a");
  feed.request("a");
  EXPECT_EQ(count(), 1);
  for (int i = 0; i < 5; ++i) feed.request("a");
  EXPECT_EQ(count(), 1);
  timers.advance_to(timers.now + 1.0);  // past the spacing: the one more starts when the first ends
  finish("a");
  EXPECT_EQ(count(), 2);
  finish("a");
  EXPECT_EQ(count(), 2);  // nothing asked meanwhile: nothing more
  // Another session has a capture of its own in flight.
  feed.request("b");
  EXPECT_EQ(started, (std::vector<std::string>{"a", "a", "b"}));
}

TEST_F(PreviewFeedTest, RequestsInsideTheSpacingBecomeOneCaptureAtItsEnd) {
  const double t0 = timers.now;
  feed.request("a");
  finish("a");
  // Inside the spacing: held back, however many.
  timers.advance_to(t0 + TICK);
  for (int i = 0; i < 3; ++i) feed.request("a");
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(timers.pending(), 1);
  timers.advance_to(t0 + SPACING - TICK / 16);
  EXPECT_EQ(count(), 1);
  timers.advance_to(t0 + SPACING);
  EXPECT_EQ(count(), 2);
  finish("a");
  // Exactly a spacing after the last start a request starts at once.
  timers.advance_to(t0 + 2 * SPACING);
  feed.request("a");
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(timers.pending(), 0);
}

// A session captured for busy_after seconds with no pause longer than
// busy_gap is captured at the steady pace; typed into, at a quicker one.
TEST_F(PreviewFeedTest, ASteadyStreamIsCapturedAtASteadierPaceUntilItPauses) {
  for (const SteadyPace& c : STEADY_PACES) {
    SCOPED_TRACE(c.how);
    typed = c.typed;
    feed.forget("a");
    started.clear();
    steady_run();
    const double last_start = timers.now - SPACING;
    const int before = count();
    feed.request("a");
    timers.advance_to(last_start + c.pace - TICK / 16);
    EXPECT_EQ(count(), before) << "held for the steady pace";
    timers.advance_to(last_start + c.pace);
    EXPECT_EQ(count(), before + 1);
    finish("a");
    // A pause longer than busy_gap plus the spacing ends the run: quick again.
    timers.advance_to(timers.now + BUSY_GAP + SPACING + TICK);
    feed.request("a");
    EXPECT_EQ(count(), before + 2);
    finish("a");
    timers.advance_to(timers.now + 1.0);
  }
}

TEST_F(PreviewFeedTest, AKeystrokeStartsANewRunShownAtTheQuickPace) {
  typed = "a";
  steady_run();
  feed.keystroke("a");
  const int before = count();
  timers.advance_to(timers.now + TICK);
  feed.request("a");  // a spacing and a tick after the last start: not held for the steady pace
  EXPECT_EQ(count(), before + 1);
}

// Typing fast, a key's echo must not wait for the spacing that the capture
// before it (a trailing one, say) started; output without a key still does.
TEST_F(PreviewFeedTest, AKeysEchoIsCapturedAtOnceInsideTheSpacing) {
  feed.select("a");
  typed = "a";
  feed.request("a");
  finish("a");
  timers.advance_to(timers.now + TICK);
  feed.output("a");  // no key typed: held
  EXPECT_EQ(count(), 1);
  feed.keystroke("a");
  feed.output("a");  // its echo: now, and the held one is dropped
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(echoes, std::vector<std::string>{"a"});
  finish("a");
  feed.output("a");  // more output of the same key: held again, no echo's
  EXPECT_EQ(count(), 2);
  timers.advance_to(timers.now + SPACING);
  EXPECT_EQ(count(), 3);
  finish("a");
  EXPECT_EQ(echoes, std::vector<std::string>{"a"});
  // An echo while a capture runs: right after it, inside the spacing.
  feed.select("b");
  typed = "b";
  feed.request("b");
  EXPECT_EQ(count(), 4);
  feed.keystroke("b");
  feed.output("b");
  EXPECT_EQ(count(), 4);
  finish("b");
  EXPECT_EQ(count(), 5);
  EXPECT_EQ(echoes, (std::vector<std::string>{"a", "b"}));
}

TEST_F(PreviewFeedTest, OutputCapturesNowAndOnceMoreAfterTheThrottleInterval) {
  feed.select("a");
  const double t0 = timers.now;
  feed.output("a");
  EXPECT_EQ(count(), 1);
  finish("a");
  // A later report moves the trailing capture along.
  timers.advance_to(t0 + SPACING);
  feed.output("a");
  EXPECT_EQ(count(), 2);
  finish("a");
  EXPECT_EQ(timers.pending(), 1);
  const double trailing = t0 + SPACING + THROTTLE;  // and a small margin
  timers.advance_to(trailing - TICK / 16);
  EXPECT_EQ(count(), 2);
  timers.advance_to(trailing + 2 * TICK);
  EXPECT_EQ(count(), 3);  // the trailing one
  finish("a");
  EXPECT_EQ(timers.pending(), 0);

  // A session not on screen is not captured for its output, now or later.
  feed.output("b");
  timers.advance_to(timers.now + 1.0);
  EXPECT_EQ(count(), 3);
}

// A PTY connection reports the end of a burst itself: its report captures
// (or holds a capture for the spacing) and leaves no trailing timer.
TEST_F(PreviewFeedTest, AReportThatEndsBurstsItselfGetsNoTrailingCapture) {
  feed.select("a");
  feed.output("a", PreviewFeed::Report::ends_reported);
  EXPECT_EQ(count(), 1);
  finish("a");
  EXPECT_EQ(timers.pending(), 0);
  timers.advance_to(timers.now + TICK);
  feed.output("a", PreviewFeed::Report::ends_reported);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(timers.pending(), 1);  // the capture held for the spacing only
  timers.advance_to(timers.now + 1.0);
  EXPECT_EQ(count(), 2);
  finish("a");
  timers.advance_to(timers.now + 1.0);
  EXPECT_EQ(count(), 2);
}

// The spacing a connection is asked to keep between its reports is the one
// the next capture keeps: quick in a young run, after a key or a pause,
// steadier (and a little more, so reports land past it) once the session
// keeps printing.
TEST_F(PreviewFeedTest, ReportSpacingIsTheSpacingOfTheNextCapture) {
  EXPECT_EQ(feed.report_spacing("a"), SPACING);  // never captured
  for (const SteadyPace& c : STEADY_PACES) {
    SCOPED_TRACE(c.how);
    typed = c.typed;
    feed.forget("a");
    steady_run();
    EXPECT_EQ(feed.report_spacing("a"), c.pace + REPORT_PHASE);
    feed.keystroke("a");
    EXPECT_EQ(feed.report_spacing("a"), SPACING);
    steady_run();
    EXPECT_EQ(feed.report_spacing("a"), c.pace + REPORT_PHASE);
    timers.advance_to(timers.now + BUSY_GAP + SPACING + TICK);
    EXPECT_EQ(feed.report_spacing("a"), SPACING);  // a pause ends the run
  }
}

TEST_F(PreviewFeedTest, NoTrailingCaptureWhenACaptureStartedPastTheInterval) {
  feed.select("a");
  steady_run();
  const double last_start = timers.now - SPACING;
  // Reported so that the capture held back by the steady pace starts
  // exactly a throttle interval later: it shows all the interval held back.
  const double reported = last_start + BUSY_SPACING - THROTTLE;
  timers.advance_to(reported);
  const int before = count();
  feed.output("a");
  EXPECT_EQ(count(), before);
  timers.advance_to(reported + THROTTLE);
  EXPECT_EQ(count(), before + 1);
  finish("a");
  timers.advance_to(reported + 2.0);
  EXPECT_EQ(count(), before + 1);
  EXPECT_EQ(timers.pending(), 0);

  // A connection dropped takes its trailing capture with it.
  feed.output("a");
  const int after = count();
  feed.drop_output("a");
  finish("a");
  timers.advance_to(timers.now + 2.0);
  EXPECT_EQ(count(), after);
}

TEST_F(PreviewFeedTest, ThePollCapturesOnlyWhatTheQueryShowsChangedOrActive) {
  feed.select("a");
  const PaneSignature quiet{.history_size = 10, .width = 80, .height = 24, .activity = 1000};
  PaneSignature grown = quiet;
  grown.history_size = 11;
  PaneSignature active = quiet;
  active.activity = static_cast<std::int64_t>(wall) - 1;
  const struct {
    const char* what;
    PaneSignature sig;
    bool watched;
    bool captures;
  } steps[] = {
      {"first sight", quiet, false, true},
      {"unchanged and quiet", quiet, false, false},
      {"unchanged, watched", quiet, true, false},
      {"changed, watched", grown, true, true},
      {"unchanged since", grown, false, false},
      {"changed and active", active, false, true},
      {"unchanged but active: the signature may hide new output", active, false, true},
      {"unchanged and active, watched", active, true, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const int before = count();
    timers.advance_to(timers.now + 1.0);
    feed.poll("a", s.sig, s.watched);
    EXPECT_EQ(count(), before + (s.captures ? 1 : 0));
    if (s.captures) finish("a");
  }
}

TEST_F(PreviewFeedTest, OnlyTheSelectedSessionsFramesAreShownAndKept) {
  feed.select("a");
  feed.request("a");
  feed.request("b");
  finish("b", "of b");
  EXPECT_TRUE(shown.empty());
  EXPECT_FALSE(feed.has_frame());
  finish("a", "of a");
  EXPECT_EQ(shown, std::vector<std::string>{"of a"});
  EXPECT_TRUE(feed.show_again());
  EXPECT_EQ(shown, (std::vector<std::string>{"of a", "of a"}));
  // Another selection forgets the last frame; a failed capture shows nothing.
  feed.select("b");
  EXPECT_FALSE(feed.show_again());
  timers.advance_to(timers.now + 1.0);
  feed.request("b");
  feed.captured("b", std::nullopt);
  EXPECT_EQ(shown.size(), 2u);
  // A frame taken after a capture ended (the whole one an echo put off):
  // shown when it differs, not while a capture of the session runs, never
  // for a session not shown.
  timers.advance_to(timers.now + 1.0);
  feed.request("b");
  finish("b", "b1");
  feed.corrected("b", frame_of("b2"));
  feed.corrected("b", frame_of("b2"));
  feed.corrected("a", frame_of("a2"));
  EXPECT_EQ(shown, (std::vector<std::string>{"of a", "of a", "b1", "b2"}));
  timers.advance_to(timers.now + 1.0);
  feed.request("b");
  feed.corrected("b", frame_of("b3"));
  EXPECT_EQ(shown.size(), 4u);
}

// Reports that pause after each (the output watch) are not resumed while the
// frames keep moving: the feed captures at the pace itself; a still frame
// ends that, and the capture after it resumes them as it starts.
TEST_F(PreviewFeedTest, PausingReportsStayPausedWhileFramesMove) {
  const struct {
    const char* what;
    std::string pausing;
    int captures;  // each finished with the frame shown in `frames`
    int resumed;
  } cases[] = {
      {"reports pause after each", "a", 6, 3},
      {"reports never pause (a live connection)", "", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pausing = c.pausing;
    feed.select("a");
    started.clear();
    resumed.clear();
    // The first report after quiet, then its trailing capture; the frames
    // move three times, then stand still. Each capture in flight is finished.
    feed.output("a");
    int finished = 0;
    for (const char* text : {"1", "2", "3", "4", "4", "4", "4"}) {
      if (count() > finished) {
        ++finished;
        finish("a", text);
      }
      timers.advance_to(timers.now + 1.0);
    }
    EXPECT_EQ(count(), c.captures);
    EXPECT_EQ(static_cast<int>(resumed.size()), c.resumed);
    EXPECT_EQ(timers.pending(), 0);
    feed.forget("a");
    timers.advance_to(timers.now + 1.0);
  }
}

// At the steady pace (no quicker than the poll's), a session whose frames
// move with its reports paused is captured at each poll, or at the poll's
// turn while a modal skips the rest of it, with no timer between polls;
// a tick later or earlier than the last by how late timers fire does the
// same; the capture after the first still frame resumes the reports as
// before.
TEST_F(PreviewFeedTest, MovingFramesAtThePollsPaceAreCapturedByThePollWithoutATimer) {
  FeedTiming paced_timing = timing();
  paced_timing.poll_interval = BUSY_SPACING;
  PreviewFeed paced(paced_timing, hooks());
  pausing = "a";
  paced.select("a");
  int finished = 0;
  auto finish_moving = [&] {
    ++finished;
    paced.captured("a", frame_of("frame " + std::to_string(finished)));
  };
  // A young run: each next capture is held by a timer, as before. Steady:
  // once the held capture has run, nothing waits on a timer.
  follow_until_paced(paced, timers, [&] { return count(); }, finished);
  ASSERT_EQ(timers.pending(), 0);
  ASSERT_EQ(count(), finished);
  for (int tick = 0; tick < 4; ++tick) {
    SCOPED_TRACE(tick);
    // Tick 1 comes early against a late tick 0 (timers fire late under load).
    timers.advance_to(timers.now + (tick == 1 ? BUSY_SPACING - 1.0 / 32 : BUSY_SPACING));
    const int before = count();
    if (tick == 2)
      paced.pace("a");
    else
      paced.poll("a", PaneSignature{.activity = tick}, true);
    ASSERT_EQ(count(), before + 1);
    finish_moving();
    EXPECT_EQ(timers.pending(), 0);
  }
  // A still frame ends the following: one more capture, on a timer, resuming the reports.
  resumed.clear();
  timers.advance_to(timers.now + BUSY_SPACING);
  paced.poll("a", PaneSignature{.activity = 9}, true);
  const int before = count();
  paced.captured("a", frame_of("frame " + std::to_string(finished)));
  timers.advance_to(timers.now + BUSY_SPACING);
  EXPECT_EQ(count(), before + 1);
  EXPECT_EQ(resumed, std::vector<std::string>{"a"});
}

// Frames followed at the poll's pace whose captures fall between the
// poll's ticks (a run that began on a report or a timer) move onto the
// ticks: a tick shortly after a capture starts nothing and sets no timer,
// the next starts the capture (late by less than half an interval, once),
// and from then on each tick starts one, a poll interval apart, with no
// timer between them. A tick just before the capture is due starts it
// early instead, as before.
TEST_F(PreviewFeedTest, CapturesBetweenThePollsTicksMoveOntoThemWithoutATimer) {
  struct Case {
    const char* name;
    double first_tick;   // after the last capture's start
    int starts_at_tick;  // the first tick (0, 1) that starts a capture
  };
  const Case cases[] = {
      {"a tick soon after the capture: the next tick starts it", 1.0 / 16 + 1.0 / 64, 1},
      {"a tick a little after the capture: the next tick starts it", BUSY_SPACING / 2 - 1.0 / 64, 1},
      {"a tick shortly before the capture is due: it starts early", BUSY_SPACING / 2 + 1.0 / 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTimers clock;
    int starts = 0;
    std::vector<double> start_times;
    PreviewFeed::Hooks h = hooks();
    h.start = [&](const std::string&) {
      ++starts;
      start_times.push_back(clock.now);
    };
    h.clock = [&] { return clock.now; };
    h.set_timer = [&](double s, std::function<void()> fire) { return clock.set(s, std::move(fire)); };
    FeedTiming paced_timing = timing();
    paced_timing.poll_interval = BUSY_SPACING;
    PreviewFeed paced(paced_timing, h);
    pausing = "a";
    paced.select("a");
    int finished = 0;
    auto finish_moving = [&] {
      ++finished;
      paced.captured("a", frame_of("frame " + std::to_string(finished)));
    };
    // A steady run on timers of its own, off any tick.
    follow_until_paced(paced, clock, [&] { return starts; }, finished);
    ASSERT_EQ(clock.pending(), 0);
    ASSERT_EQ(starts, finished);
    const double last = start_times.back();
    double tick = last + c.first_tick;
    for (int k = 0; k < 6; ++k) {
      SCOPED_TRACE(k);
      clock.advance_to(tick);
      const int before = starts;
      paced.poll("a", PaneSignature{.activity = k}, true);
      EXPECT_EQ(clock.pending(), 0) << "no timer off the ticks";
      if (k < c.starts_at_tick) {
        EXPECT_EQ(starts, before) << "the capture waits for the next tick";
      } else {
        ASSERT_EQ(starts, before + 1);
        EXPECT_EQ(start_times.back(), tick);
        finish_moving();
        EXPECT_EQ(clock.pending(), 0);
      }
      tick += BUSY_SPACING;
    }
    // On the ticks: the steady pace, no quicker and no slower.
    for (std::size_t i = start_times.size() - 4; i + 1 < start_times.size(); ++i)
      EXPECT_EQ(start_times[i + 1] - start_times[i], BUSY_SPACING);
  }
}

TEST_F(PreviewFeedTest, AForgottenSessionsHeldCaptureNeverStartsButACaptureInFlightIsKept) {
  feed.request("a");
  feed.request("gone");
  finish("a");
  finish("gone");
  feed.request("a");
  feed.request("gone");
  EXPECT_EQ(timers.pending(), 2);
  feed.forget_unless([](const std::string& name) { return name == "a"; });
  feed.forget("a");
  timers.advance_to(timers.now + 1.0);
  EXPECT_EQ(count(), 2);
  // In flight: kept, so a request meanwhile waits for its end.
  feed.request("live");
  feed.forget_unless([](const std::string&) { return false; });
  feed.request("live");
  EXPECT_EQ(count(), 3);
  feed.captured("live", std::nullopt);
  timers.advance_to(timers.now + 1.0);
  EXPECT_EQ(count(), 4);
}

// A session gone keeps nothing in the feed, however its end meets the
// captures and reports still under way: its state, its trailing capture,
// the end of a capture that ran over its end, a late report.
TEST_F(PreviewFeedTest, ASessionGoneKeepsNothing) {
  struct Case {
    const char* how;
    std::function<void(PreviewFeed&)> before;  // on "gone", selected, then the end
    std::function<void(PreviewFeed&)> end;
    std::function<void(PreviewFeed&)> after;
  };
  const auto forget = [](PreviewFeed& f) { f.forget("gone"); };
  const auto ended = [](PreviewFeed& f) { f.forget_unless([](const std::string& n) { return n == "kept"; }); };
  const auto nothing = [](PreviewFeed&) {};
  const auto in_flight = [](PreviewFeed& f) { f.request("gone"); };
  const auto done = [](PreviewFeed& f, const std::string& name) { f.captured(name, frame_of("screen")); };
  const auto reported = [&](PreviewFeed& f) {
    f.request("gone");
    done(f, "gone");
    f.output("gone");  // a capture in flight and a trailing one set
  };
  const auto its_end = [&](PreviewFeed& f) { done(f, "gone"); };
  const std::vector<Case> cases = {
      {"forgotten while its capture runs", in_flight, forget, its_end},
      {"ended while its capture runs", in_flight, ended, its_end},
      {"forgotten with a trailing capture set", reported, forget, its_end},
      {"ended with a trailing capture set", reported, ended, its_end},
      {"a capture's end after it was forgotten", nothing, forget, its_end},
      {"a late report, then the next sweep",
       nothing, nothing,
       [&](PreviewFeed& f) {
         f.output("gone");
         ended(f);
         done(f, "gone");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    PreviewFeed fresh(timing(), hooks());
    fresh.select("gone");
    fresh.request("kept");
    c.before(fresh);
    fresh.select(std::nullopt);
    c.end(fresh);
    c.after(fresh);
    timers.advance_to(timers.now + 1.0);
    EXPECT_EQ(fresh.held(), std::vector<std::string>{"kept"});
    // A new session of that name starts afresh.
    const int before = count();
    fresh.request("gone");
    EXPECT_EQ(count(), before + 1);
    done(fresh, "gone");
    fresh.forget("gone");
    done(fresh, "kept");
  }
}

TEST(PadFrame, TextReachesTheCursorRowAndNoFurther) {
  const auto frame = [](std::string text, std::int64_t history, std::int64_t height, std::int64_t cursor_y,
                        bool visible = true) {
    return tmux::Frame{std::move(text), history, 80, height, {visible, 0, cursor_y, height}};
  };
  using P = PreviewText;
  std::string wide40;
  for (int i = 0; i < 40; ++i) wide40 += "\u4e2d";
  const struct {
    tmux::Frame frame;
    P want;
  } cases[] = {
      {frame("$ ", 0, 50, 0), P{"$ ", 1}},                         // a fresh prompt: no blank rows below
      {frame("out\n\n$ ", 0, 50, 2), P{"out\n\n$ ", 3}},
      {frame("out", 0, 50, 3), P{"out\n\n\n", 4}},              // cursor below the last text
      {frame("", 0, 50, 2), P{"\n\n", 3}},
      {frame("a\nb\nc", 0, 3, 0), P{"a\nb\nc", 3}},             // full-screen program, cursor on top
      {frame("h1\nh2\n$ ", 2, 30, 4), P{"h1\nh2\n$ \n\n\n\n", 5}},
      {frame("x", 5000, 40, 1), P{"x" + std::string(2001, '\n'), 2}},  // history beyond the capture
      {frame("a\nb", 0, 50, 40, false), P{"a\nb", 2}},            // a hidden cursor places nothing
      {frame("a", 0, 2, 9), P{"a\n", 2}},                          // never past the pane's height
      // Wrapped lines come joined: each takes as many rows as the pane folds it into.
      {frame(std::string(100, 'x') + "\n$ ", 0, 50, 2), P{std::string(100, 'x') + "\n$ ", 3}},
      {frame(std::string(100, 'x') + "\n$ ", 0, 50, 3), P{std::string(100, 'x') + "\n$ \n", 4}},
      {frame("h\n" + std::string(170, 'x') + "\n$ ", 2, 50, 2), P{"h\n" + std::string(170, 'x') + "\n$ ", 3}},
      {frame(std::string(80, 'x'), 0, 50, 1), P{std::string(80, 'x') + "\n", 2}},  // a full row is one row
      {frame("\x1b[1m" + std::string(79, 'x') + "\x1b[0m", 0, 50, 0), P{"\x1b[1m" + std::string(79, 'x') + "\x1b[0m", 1}},
      {frame("x" + wide40, 0, 50, 1), P{"x" + wide40, 2}},  // a wide character that does not fit moves down
  };
  for (const auto& c : cases) EXPECT_EQ(pad_frame(c.frame), c.want) << c.frame.ansi_content;
}

}  // namespace
}  // namespace quorvel::tui::app
