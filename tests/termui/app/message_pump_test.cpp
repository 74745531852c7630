// The UI thread's inbox on its own: many threads posting while it drains,
// the pump thread's own work first, coalescing under a key (in place,
// newest payload, none lost at the end),
// blocking calls, and the stopping transition while others post and wait.
#include "termui/app/message_pump.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace termui {
namespace {

constexpr double FOREVER = 1e308;

// Spins (yielding) until done() holds; false after a generous deadline.
template <class F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Drains the pump on a thread of its own until it stops.
class Drainer {
 public:
  explicit Drainer(MessagePump& pump) : pump_(pump) {
    std::promise<void> adopted;
    auto ready = adopted.get_future();
    thread_ = std::thread([this, &adopted] {
      pump_.adopt_thread();
      adopted.set_value();
      do {
        while (pump_.run_next()) {
        }
      } while (pump_.wait_for_work(FOREVER, [] { return false; }));
    });
    ready.wait();
  }
  ~Drainer() {
    pump_.begin_stopping();
    thread_.join();
  }

 private:
  MessagePump& pump_;
  std::thread thread_;
};

TEST(MessagePump, EveryPostFromManyThreadsRunsOnceInEachThreadsOrder) {
  MessagePump pump;
  pump.start();
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);  // written by the pump thread only
  std::atomic<int> ran{0};
  {
    Drainer drainer(pump);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
      posters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          ASSERT_TRUE(pump.post([&, t, i] {
            seen[t].push_back(i);
            ran.fetch_add(1);
          }));
      });
    for (auto& p : posters) p.join();
    ASSERT_TRUE(eventually([&] { return ran.load() == kThreads * kEach; }));
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][static_cast<std::size_t>(i)], i);
  }
}

TEST(MessagePump, CoalescedWorkKeepsItsPlaceAndTakesTheNewestPayload) {
  MessagePump pump;
  pump.adopt_thread();
  pump.start();
  std::string log;
  auto note = [&](std::string s) { return [&log, s] { log += s; }; };
  ASSERT_TRUE(pump.post(note("a1"), "a"));
  ASSERT_TRUE(pump.post(note("x")));
  ASSERT_TRUE(pump.post(note("a2"), "a"));
  ASSERT_TRUE(pump.post(note("b1"), "b"));
  ASSERT_TRUE(pump.post(note("a3"), "a"));
  ASSERT_TRUE(pump.run_next());
  // Once run, the key queues afresh (behind what is already queued).
  ASSERT_TRUE(pump.post(note("a4"), "a"));
  while (pump.run_next()) {
  }
  EXPECT_EQ(log, "a3xb1a4");
}

// A handler's own messages run before work queued from another thread
// meanwhile (a key read behind a click): in the order they were posted.
TEST(MessagePump, WorkPostedByTheRunningWorkRunsBeforeOlderWorkFromElsewhere) {
  MessagePump pump;
  pump.adopt_thread();
  pump.start();
  std::string log;
  auto note = [&](std::string s) { return [&log, s] { log += s; }; };
  auto from_elsewhere = [&](std::function<void()> work) {
    std::thread([&] { ASSERT_TRUE(pump.post(std::move(work))); }).join();
  };
  from_elsewhere([&] {
    log += "click ";
    ASSERT_TRUE(pump.post([&] {
      log += "selected ";
      ASSERT_TRUE(pump.post(note("shown ")));
    }));
    ASSERT_TRUE(pump.post(note("footer ")));
  });
  from_elsewhere(note("key "));
  while (pump.run_next()) {
  }
  EXPECT_EQ(log, "click selected footer shown key ");
}

TEST(MessagePump, CoalescingWhileDrainingNeverLosesTheLastPost) {
  MessagePump pump;
  pump.start();
  constexpr int kPosts = 20000;
  std::vector<int> seen;  // pump thread only until the drainer has stopped
  std::atomic<int> last{-1};
  {
    Drainer drainer(pump);
    std::thread poster([&] {
      for (int i = 0; i < kPosts; ++i)
        ASSERT_TRUE(pump.post(
            [&, i] {
              seen.push_back(i);
              last.store(i);
            },
            "burst"));
    });
    poster.join();
    ASSERT_TRUE(eventually([&] { return last.load() == kPosts - 1; }));
  }
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
}

TEST(MessagePump, CallRunsOnThePumpThreadAndRethrows) {
  MessagePump pump;
  pump.start();
  Drainer drainer(pump);
  std::thread::id ran_on;
  ASSERT_TRUE(pump.call([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_THROW(pump.call([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // On the pump thread itself a call runs at once (no deadlock).
  bool inner = false;
  ASSERT_TRUE(pump.call([&] { inner = pump.call([] {}); }));
  EXPECT_TRUE(inner);
}

TEST(MessagePump, RefusesCallsUnlessRunning) {
  MessagePump pump;
  bool ran = false;
  EXPECT_FALSE(pump.call([&] { ran = true; }));
  // Posts before the start wait for the first drain.
  EXPECT_TRUE(pump.post([&] { ran = true; }));
  pump.adopt_thread();
  pump.start();
  EXPECT_TRUE(pump.run_next());
  EXPECT_TRUE(ran);
}

TEST(MessagePump, StoppingReleasesBlockedCallersAndRefusesPostersAtOnce) {
  MessagePump pump;
  pump.adopt_thread();  // nobody drains: callers stay blocked until the stop
  pump.start();
  constexpr int kCallers = 6, kPosters = 4;
  std::atomic<int> ran{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> accepted_after_stop{0};
  std::vector<std::future<bool>> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return pump.call([&] { ran.fetch_add(1); }); }));
  std::vector<std::thread> posters;
  for (int i = 0; i < kPosters; ++i)
    posters.emplace_back([&] {
      while (true) {
        const bool was_stopped = stopped.load();
        const bool accepted = pump.post([&] { ran.fetch_add(1); });
        if (was_stopped && accepted) accepted_after_stop.fetch_add(1);
        if (!accepted) break;
      }
    });
  ASSERT_TRUE(eventually([&] { return !pump.empty(); }));
  EXPECT_TRUE(pump.begin_stopping());
  stopped.store(true);
  EXPECT_FALSE(pump.begin_stopping());  // once
  for (auto& c : callers) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(c.get());
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(accepted_after_stop.load(), 0);
  EXPECT_TRUE(pump.empty());
  EXPECT_FALSE(pump.run_next());
  EXPECT_EQ(ran.load(), 0);
  EXPECT_FALSE(std::async(std::launch::async, [&] { return pump.call([] {}); }).get());
}

TEST(MessagePump, AMarkedStopRefusesCallsAndTheTransitionStillReleasesTheQueue) {
  MessagePump pump;
  pump.adopt_thread();
  pump.start();
  auto blocked = std::async(std::launch::async, [&] { return pump.call([] {}); });
  ASSERT_TRUE(eventually([&] { return !pump.empty(); }));
  pump.mark_stopping();
  EXPECT_TRUE(pump.is_stopping());
  EXPECT_FALSE(std::async(std::launch::async, [&] { return pump.call([] {}); }).get());
  EXPECT_FALSE(pump.run_next());
  EXPECT_TRUE(pump.begin_stopping());
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
}

TEST(MessagePump, WaitForWorkWakesForWorkAChangeOrTheStop) {
  MessagePump pump;
  pump.adopt_thread();
  pump.start();
  std::atomic<bool> flag{false};
  auto ready = [&] { return flag.load(); };
  auto waiter = [&] { return std::async(std::launch::async, [&] { return pump.wait_for_work(FOREVER, ready); }); };

  auto w1 = waiter();
  std::thread([&] { pump.post([] {}); }).join();
  EXPECT_TRUE(w1.get());
  while (pump.run_next()) {
  }

  auto w2 = waiter();
  pump.wake([&] { flag.store(true); });
  EXPECT_TRUE(w2.get());
  flag.store(false);

  auto w3 = waiter();
  pump.begin_stopping();
  EXPECT_FALSE(w3.get());
}

}  // namespace
}  // namespace termui
