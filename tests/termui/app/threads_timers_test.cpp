// The UI thread: call_from_thread from other threads (and at shutdown),
// post_message and call_soon from other threads (never blocking, bursts
// coalesced on request), the stopping transition, timers, exit with a result.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "termui/app/app.hpp"
#include "termui/app/pilot.hpp"
#include "test_widgets.hpp"

namespace termui {
namespace {

using testing::Tag;
using testing::TestApp;
using testing::widgets;

struct Hello : Message {
  explicit Hello(std::thread::id from) : from(from) {}
  std::thread::id from;
};

TEST(CallFromThread, RunsOnTheUiThreadAndBlocksUntilDone) {
  TestApp app;
  Pilot pilot(app);
  const auto ui = std::this_thread::get_id();
  std::thread::id ran_on;
  std::atomic<bool> returned{false};
  int value = 0;
  std::thread worker([&] {
    EXPECT_TRUE(app.call_from_thread([&] {
      ran_on = std::this_thread::get_id();
      value = 42;
    }));
    returned = true;
    EXPECT_EQ(value, 42);  // the call has finished when it returns
  });
  // Nothing runs the callable until the UI thread processes its queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  while (!returned.load()) pilot.pause(0.01);
  worker.join();
  EXPECT_EQ(ran_on, ui);
  // On the UI thread itself it runs at once.
  bool direct = false;
  EXPECT_TRUE(app.call_from_thread([&] { direct = true; }));
  EXPECT_TRUE(direct);
}

TEST(CallFromThread, ExceptionsReachTheCaller) {
  TestApp app;
  Pilot pilot(app);
  auto fut = std::async(std::launch::async, [&] {
    return app.call_from_thread([] { throw std::runtime_error("boom"); });
  });
  while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) pilot.pause(0.01);
  EXPECT_THROW(fut.get(), std::runtime_error);
}

TEST(CallFromThread, GivesUpWhenTheAppStopsInsteadOfDeadlocking) {
  TestApp app;
  std::atomic<bool> ran{false};
  std::future<bool> blocked;
  {
    Pilot pilot(app);
    blocked = std::async(std::launch::async, [&] { return app.call_from_thread([&] { ran = true; }); });
    // Let the worker queue its call, then quit without processing it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    app.exit();
    pilot.pause();
  }  // the pilot shuts the app down here
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(ran.load());
  // After the end every call gives up at once.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return app.call_from_thread([] {}); }).get());
}

TEST(PostMessage, FromAnotherThreadReachesAppHandlersOnTheUiThread) {
  TestApp app;
  std::thread::id handled_on;
  std::thread::id sent_from;
  app.handle<Hello>([&](Hello& h) {
    handled_on = std::this_thread::get_id();
    sent_from = h.from;
  });
  Pilot pilot(app);
  std::thread t([&] { EXPECT_TRUE(app.post_message(std::make_shared<Hello>(std::this_thread::get_id()))); });
  const auto worker_id = t.get_id();
  t.join();
  pilot.pause();
  EXPECT_EQ(handled_on, std::this_thread::get_id());
  EXPECT_EQ(sent_from, worker_id);
  ASSERT_EQ(pilot.messages_of<Hello>().size(), 1u);
}

TEST(CallSoon, BurstsUnderOneKeyRunOnceOthersRunEachInOrder) {
  TestApp app;
  Pilot pilot(app);
  int refreshes = 0;
  std::vector<int> seen;  // UI thread only
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(app.call_soon([&] { ++refreshes; }, "refresh"));
        if (w == 0) {
          EXPECT_TRUE(app.call_soon([&seen, i] { seen.push_back(i); }));
        }
      }
    });
  for (auto& t : workers) t.join();
  pilot.pause();
  EXPECT_EQ(refreshes, 1);  // forty requests before the UI thread ran: one run
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Once it has run, the key is free again.
  ASSERT_TRUE(app.call_soon([&] { ++refreshes; }, "refresh"));
  pilot.pause();
  EXPECT_EQ(refreshes, 2);
}

TEST(PostMessage, CoalescedMessagesKeepTheNewestPayload) {
  TestApp app;
  Pilot pilot(app);
  struct Progress : Message {
    explicit Progress(int n) : n(n) {}
    int n;
  };
  std::vector<int> got;
  app.handle<Progress>([&](Progress& p) { got.push_back(p.n); });
  std::thread t([&] {
    for (int i = 1; i <= 10; ++i) app.post_message(std::make_shared<Progress>(i), "progress");
  });
  t.join();
  pilot.pause();
  EXPECT_EQ(got, (std::vector<int>{10}));
}

TEST(CallSoon, PostingNeverWaitsForTheUiThread) {
  // The UI thread is busy in a handler that waits for the worker; the
  // worker's posts must return all the same (a drain thread must never stall
  // on the UI).
  TestApp app;
  Pilot pilot(app);
  std::promise<void> worker_done;
  auto done = worker_done.get_future();
  int handled = 0;
  std::thread worker;
  ASSERT_TRUE(app.call_soon([&] {
    worker = std::thread([&] {
      for (int i = 0; i < 100; ++i) app.call_soon([&] { ++handled; });
      for (int i = 0; i < 100; ++i) app.post_message(std::make_shared<Message>(), "tick");
      worker_done.set_value();
    });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a post blocked";
  }));
  pilot.pause();
  worker.join();
  pilot.pause();
  EXPECT_EQ(handled, 100);
}

TEST(CallSoon, ManyThreadsWhileTheUiThreadRuns) {
  TestApp app;
  Pilot pilot(app);
  constexpr int kThreads = 4, kEach = 500;
  int plain = 0, coalesced = 0;  // UI thread only
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w)
    workers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        app.call_soon([&] { ++plain; });
        app.call_soon([&] { ++coalesced; }, "c");
      }
      ++finished;
    });
  while (finished.load() < kThreads) pilot.pause(0.001);
  for (auto& t : workers) t.join();
  pilot.pause();
  EXPECT_EQ(plain, kThreads * kEach);
  EXPECT_GE(coalesced, 1);
  EXPECT_LE(coalesced, kThreads * kEach);
}

TEST(Stopping, ExitRefusesNewWorkAndReleasesBlockedCallersAtOnce) {
  TestApp app;
  Pilot pilot(app);
  std::atomic<bool> ran{false};
  auto blocked = std::async(std::launch::async, [&] { return app.call_from_thread([&] { ran = true; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // likely queued by now; either way is checked
  app.exit();  // no shutdown yet: the transition alone releases the caller
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const bool result = blocked.get();
  EXPECT_EQ(result, ran.load());  // either it ran before the exit, or it was refused
  bool late = false;
  EXPECT_FALSE(app.call_soon([&] { late = true; }));
  EXPECT_FALSE(app.post_message(std::make_shared<Message>()));
  EXPECT_FALSE(std::async(std::launch::async, [&] { return app.call_from_thread([&] { late = true; }); }).get());
  pilot.pause();
  EXPECT_FALSE(late);
}

TEST(Timers, IntervalRepeatsTimerFiresOnceAndWidgetTimersStopOnUnmount) {
  TestApp app([] { return widgets(std::make_unique<Tag>("t", WidgetOptions{.id = "t"})); });
  Pilot pilot(app);
  int ticks = 0, once = 0, owned = 0;
  auto interval = app.set_interval(0.02, [&] { ++ticks; });
  app.set_timer(0.02, [&] { ++once; });
  app.screen().query_one("#t").set_interval(0.02, [&] { ++owned; });
  for (int i = 0; i < 500 && (ticks < 2 || owned < 2 || once < 1); ++i) pilot.pause(0.01);
  EXPECT_GE(ticks, 2);
  EXPECT_EQ(once, 1);
  EXPECT_GE(owned, 2);
  app.screen().query_one("#t").remove();
  interval->stop();
  const int owned_before = owned, ticks_before = ticks;
  pilot.pause(0.1);
  EXPECT_EQ(owned, owned_before);
  EXPECT_EQ(ticks, ticks_before);
}

TEST(Exit, KeepsTheResult) {
  TestApp app;
  Pilot pilot(app);
  app.register_action("done", [&] { app.exit(std::string("bye")); });
  app.add_binding({"d", "done"});
  pilot.press("d");
  EXPECT_TRUE(app.is_stopping());
  EXPECT_EQ(std::any_cast<std::string>(app.return_value()), "bye");
  // Posting after the end is refused.
  EXPECT_FALSE(app.post_message(std::make_shared<Message>()));
}

}  // namespace
}  // namespace termui
