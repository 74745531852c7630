/*
 * Tests the update checker: `check_once` runs one pass that decides from phase, snooze and
 * throttle whether to ask a feed source, updates `UpdateState` from the answer and records events.
 * `should_check` is the due test, the version helpers compare release strings, and the transition
 * functions move the state between phases. The fixture sets the debug environment to a temporary
 * directory, and `events()` drains what each pass recorded. Most tests swap the answer of one
 * `ScriptedFeed` between passes on a shared state, so the order of passes within a test matters.
 */
#include "quorvel/core/updater/checker.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvel/observability/observability.hpp"
#include "support/recorded_events.hpp"
#include "support/temp_home.hpp"

using namespace quorvel::core::updater::checker;
using json = nlohmann::ordered_json;

namespace {

// The throttle boundary is built from this interval: NOW - DAY is exactly due, while NOW - DAY + 1
// is one second short.
constexpr double DAY = DEFAULT_INTERVAL_SECONDS;
// A fixed wall time, so expectations on `last_check` and the event payloads can be exact.
constexpr double NOW = 1'800'000'000.0;

// A source that answers from a script and counts its calls.
struct ScriptedFeed : FeedSource {
  // The answer can be replaced between passes, and `channels` logs each fetch, so an empty vector
  // proves the source was never asked.
  std::function<std::optional<FeedResult>()> answer;
  std::vector<std::string> channels;
  std::optional<FeedResult> fetch(const std::string& channel) override {
    channels.push_back(channel);
    return answer();
  }
};

// The result is captured by value, so the lambda outlives the case table entry it was built from.
auto answers(std::optional<FeedResult> r) {
  return [r] { return r; };
}
// A `FeedError` becomes reason "no_feed" and an `updater.check.error` event, while other exception
// types escape `check_once` (see OtherErrorsOfTheSourcePropagate).
auto fails(std::string msg) {
  return [msg]() -> std::optional<FeedResult> { throw FeedError(msg); };
}

// Records what the pass reports; each test starts a fresh run directory.
class CheckOnce : public ::testing::Test {
 protected:
  // The recorder is shut down on entry and exit, so a recorder from another test cannot carry
  // events into this one.
  CheckOnce() { quorvel::observability::shutdown_recorder(); }
  ~CheckOnce() override { quorvel::observability::shutdown_recorder(); }

  // Every check event as {kind, payload}, base fields left out.
  std::vector<json> events() {
    std::vector<json> out;
    // Each run in a directory of its own: runs of one second would prune each other.
    std::string next = (dir.path() / std::to_string(++runs)).string();
    // Only kinds with the `updater.check.` prefix are taken, drained into the numbered directory.
    for (auto& e : testsupport::take_recorded_events("updater.check.", next)) {
      EXPECT_TRUE(e["session"].is_null());
      json payload = json::object();
      for (auto& [k, v] : e.items())
        if (k != "ts_mono" && k != "ts_wall" && k != "kind" && k != "session" && k != "seq") payload[k] = v;
      out.push_back(json::array({e["kind"], payload}));
    }
    return out;
  }

  testsupport::TempDir dir;
  int runs = 0;
  // `dir` is declared above, so it is built first and its path exists before `QUORVEL_DEBUG_DIR`
  // is set from it.
  testsupport::ScopedEnv debug{"QUORVEL_DEBUG", "1"};
  testsupport::ScopedEnv debug_dir{"QUORVEL_DEBUG_DIR", dir.path().string()};
};

// Builds the same [kind, payload] pair that `events()` returns, so whole events compare with one
// `EXPECT_EQ`.
json ev(const char* kind, json payload) { return json::array({kind, std::move(payload)}); }

// `asked` means the feed was called once with "beta" and `last_check` became NOW; `last_event` is
// the second recorded event, after start.
struct PathCase {
  const char* name;
  std::function<void(UpdateState&)> setup;
  std::function<std::optional<FeedResult>()> answer;
  bool asked;
  const char* reason;
  bool changed;
  Phase phase_after;
  json last_event;
};

TEST_F(CheckOnce, EveryPath) {
  auto fresh = [](UpdateState&) {};
  auto phase = [](Phase p) { return [p](UpdateState& s) { s.phase = p; }; };
  // Sets `UPDATE_AVAILABLE` as well, so these cases turn on the throttle alone and not on an
  // idle-only path.
  auto with_last_check = [](double t) {
    return [t](UpdateState& s) {
      s.last_check = t;
      s.phase = Phase::UPDATE_AVAILABLE;
    };
  };
  // In this table `changed` follows whether the phase moved. For example, `UPDATE_AVAILABLE` to
  // `IDLE` after a feed error is changed, and `IDLE` to `IDLE` is not. "staged ready" reports
  // reason "busy" but skip reason "staged_ready". A `last_check` in the future counts as due. An
  // unparseable feed version is reported as `up_to_date`.
  const std::vector<PathCase> cases = {
      {"busy downloading", phase(Phase::DOWNLOADING), answers(FeedResult{"9.0"}), false, "busy", false,
       Phase::DOWNLOADING, ev("updater.check.skip", {{"reason", "busy"}, {"phase", "downloading"}})},
      {"busy applying", phase(Phase::APPLYING), answers(FeedResult{"9.0"}), false, "busy", false, Phase::APPLYING,
       ev("updater.check.skip", {{"reason", "busy"}, {"phase", "applying"}})},
      {"busy relaunching", phase(Phase::RELAUNCHING), answers(FeedResult{"9.0"}), false, "busy", false,
       Phase::RELAUNCHING, ev("updater.check.skip", {{"reason", "busy"}, {"phase", "relaunching"}})},
      {"staged ready", phase(Phase::STAGED_READY), answers(FeedResult{"9.0"}), false, "busy", false,
       Phase::STAGED_READY, ev("updater.check.skip", {{"reason", "staged_ready"}})},
      {"throttled one second short", with_last_check(NOW - DAY + 1), answers(FeedResult{"9.0"}), false, "throttled",
       false, Phase::UPDATE_AVAILABLE,
       ev("updater.check.skip", {{"reason", "throttled"}, {"last_check", NOW - DAY + 1}, {"interval", DAY}})},
      {"due exactly one interval later", with_last_check(NOW - DAY), answers(FeedResult{"9.0"}), true, "available",
       false, Phase::UPDATE_AVAILABLE,
       ev("updater.check.done", {{"outcome", "available"}, {"current", "1.0"}, {"latest", "9.0"}, {"min_from", nullptr}})},
      {"last check in the future is due", with_last_check(NOW + 3600), answers(std::nullopt), true, "no_feed", true,
       Phase::IDLE, ev("updater.check.done", {{"outcome", "no_feed_data"}, {"latest", nullptr}})},
      {"feed error", fresh, fails("network: refused"), true, "no_feed", false, Phase::IDLE,
       ev("updater.check.error", {{"code", "feed"}, {"msg", "network: refused"}})},
      {"feed error from available", phase(Phase::UPDATE_AVAILABLE), fails("http 500: https://x"), true, "no_feed",
       true, Phase::IDLE, ev("updater.check.error", {{"code", "feed"}, {"msg", "http 500: https://x"}})},
      {"no answer", fresh, answers(std::nullopt), true, "no_feed", false, Phase::IDLE,
       ev("updater.check.done", {{"outcome", "no_feed_data"}, {"latest", nullptr}})},
      {"yanked newer release", fresh, answers(FeedResult{"9.0", true}), true, "yanked_clears_stage", false,
       Phase::IDLE, ev("updater.check.done", {{"outcome", "yanked"}, {"latest", "9.0"}})},
      {"up to date, equal spelling", phase(Phase::FAILED), answers(FeedResult{"1.0.0"}), true, "up_to_date", true,
       Phase::IDLE, ev("updater.check.done", {{"outcome", "up_to_date"}, {"current", "1.0"}, {"latest", "1.0.0"}})},
      {"unparseable source version", fresh, answers(FeedResult{"latest!"}), true, "up_to_date", false, Phase::IDLE,
       ev("updater.check.done", {{"outcome", "up_to_date"}, {"current", "1.0"}, {"latest", "latest!"}})},
      {"skipped", [](UpdateState& s) { s.skipped_versions = {"9.0"}; }, answers(FeedResult{"9.0"}), true, "skipped",
       false, Phase::IDLE, ev("updater.check.done", {{"outcome", "skipped"}, {"latest", "9.0"}})},
      {"available from skipped phase",
       [](UpdateState& s) {
         s.phase = Phase::SKIPPED;
         s.skipped_versions = {"8.0"};
       },
       answers(FeedResult{"9.0", false, "3.9", "0.5", "https://n"}), true, "available", true, Phase::UPDATE_AVAILABLE,
       ev("updater.check.done", {{"outcome", "available"}, {"current", "1.0"}, {"latest", "9.0"}, {"min_from", "0.5"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateState s;
    // A known `latest_version`, so every start event must carry `prior_latest` "0.9".
    s.latest_version = "0.9";
    c.setup(s);
    // The phase and `last_check` are saved before the pass, for the start event and for the
    // not-asked expectation.
    const Phase entry = s.phase;
    const double last_check = s.last_check;
    ScriptedFeed feed;
    feed.answer = c.answer;
    CheckOutcome out = check_once(s, {.feed = feed, .current_version = "1.0", .channel = "beta", .now = NOW});
    EXPECT_EQ(&s, out.state);
    EXPECT_EQ(c.reason, out.reason);
    EXPECT_EQ(c.changed, out.changed);
    EXPECT_EQ(c.phase_after, s.phase);
    // The version and channel from the options are written into the state even when the pass
    // skips.
    EXPECT_EQ("1.0", s.current_version);
    EXPECT_EQ("beta", s.channel);
    EXPECT_EQ(c.asked ? std::vector<std::string>{"beta"} : std::vector<std::string>{}, feed.channels);
    // `last_check` moves to now only when the source was asked; skipped passes leave it as it was.
    EXPECT_EQ(c.asked ? NOW : last_check, s.last_check);
    auto evs = events();
    // Each finished pass records exactly two events: start, then one skip, done or error event.
    ASSERT_EQ(2u, evs.size());
    EXPECT_EQ(ev("updater.check.start", {{"current_version", "1.0"},
                                         {"channel", "beta"},
                                         {"prior_phase", std::string(quorvel::core::updater::state::value(entry))},
                                         {"prior_latest", "0.9"}}),
              evs[0]);
    EXPECT_EQ(c.last_event, evs[1]);
  }
}

// Passes run in sequence on one state; each step resets `last_check` to 0 so the next pass is not
// throttled by the one before.
TEST_F(CheckOnce, FieldsAfterAnswers) {
  ScriptedFeed feed;
  UpdateState s;
  s.latest_version = "0.9";
  // A feed error keeps latest_version and records the message; the next pass is throttled.
  feed.answer = fails("network: timed out");
  check_once(s, {.feed = feed, .current_version = "1.0", .now = NOW});
  EXPECT_EQ("0.9", s.latest_version);
  ASSERT_TRUE(s.last_error);
  EXPECT_EQ("feed", s.last_error->code);
  EXPECT_EQ("network: timed out", s.last_error->msg);
  // The failed pass still stamped `last_check` = NOW, so one second later the pass is throttled.
  EXPECT_EQ("throttled", check_once(s, {.feed = feed, .current_version = "1.0", .now = NOW + 1}).reason);
  // No answer clears the version and the error.
  s.last_check = 0;
  feed.answer = answers(std::nullopt);
  check_once(s, {.feed = feed, .current_version = "1.0", .now = NOW});
  EXPECT_FALSE(s.latest_version);
  EXPECT_FALSE(s.last_error);
  // A yanked release equal to the staged one drops it; another staged version stays.
  for (const char* staged : {"9.0", "8.0"}) {
    s.last_check = 0;
    s.staged = StagedInfo{staged, "/p", true, std::nullopt};
    feed.answer = answers(FeedResult{"9.0", true});
    EXPECT_EQ("yanked_clears_stage", check_once(s, {.feed = feed, .current_version = "1.0", .now = NOW}).reason);
    EXPECT_EQ(std::string(staged) == "8.0", s.staged.has_value());
    EXPECT_EQ("9.0", s.latest_version);
  }
  // The same available version again: phase stays, not changed.
  s.last_check = 0;
  s.phase = Phase::UPDATE_AVAILABLE;
  feed.answer = answers(FeedResult{"9.0"});
  auto out = check_once(s, {.feed = feed, .current_version = "1.0", .now = NOW});
  EXPECT_EQ("available", out.reason);
  // Phase was already `UPDATE_AVAILABLE` and stays so, hence `changed` is false.
  EXPECT_FALSE(out.changed);
  // An installed version that does not parse sees every valid version as newer.
  s.last_check = 0;
  EXPECT_EQ("available", check_once(s, {.feed = feed, .current_version = "dev-build", .now = NOW}).reason);
  // An explicit time of zero is used as it comes.
  UpdateState z;
  // A fresh state at now = 0 is still asked, and 0 is stored as `last_check` instead of the clock
  // being read.
  check_once(z, {.feed = feed, .current_version = "1.0", .now = 0.0});
  EXPECT_EQ(0.0, z.last_check);
  EXPECT_EQ(Phase::UPDATE_AVAILABLE, z.phase);
}

TEST_F(CheckOnce, SnoozeEndsOnceItHasRunOut) {
  ScriptedFeed feed;
  feed.answer = answers(FeedResult{"1.0"});
  UpdateState s;
  s.phase = Phase::SNOOZED;
  s.snoozed_until = NOW + 10;
  // A check one second ago throttles while the snooze (NOW + 10) is still running, and the snooze
  // is left untouched.
  s.last_check = NOW - 1;
  auto out = check_once(s, {.feed = feed, .current_version = "1.0", .now = NOW});
  EXPECT_EQ("throttled", out.reason);
  EXPECT_EQ(Phase::SNOOZED, s.phase);
  EXPECT_EQ(NOW + 10, s.snoozed_until);
  // Expired (NOW - 1), zero and absent ends all lift the snooze, and the pass is due despite the
  // check one second earlier.
  for (std::optional<double> until : {std::optional<double>(NOW - 1), std::optional<double>(0.0), std::optional<double>()}) {
    s.phase = Phase::SNOOZED;
    s.snoozed_until = until;
    s.last_check = NOW - 1;
    // Runs inside `fetch`, proving the snooze was cleared to `IDLE` before the source was asked.
    feed.answer = [&s]() -> std::optional<FeedResult> {
      EXPECT_EQ(Phase::IDLE, s.phase);  // the snooze is over before the source is asked
      EXPECT_FALSE(s.snoozed_until);
      return FeedResult{"1.0"};
    };
    out = check_once(s, {.feed = feed, .current_version = "1.0", .now = NOW});
    EXPECT_EQ("up_to_date", out.reason);
    EXPECT_TRUE(out.changed);
  }
}

// A non-`FeedError` escapes, yet the state already shows the pass began: `last_check` is NOW and
// the snooze has become `IDLE`. No `last_error` is set, and only the start event is recorded.
TEST_F(CheckOnce, OtherErrorsOfTheSourcePropagate) {
  ScriptedFeed feed;
  feed.answer = []() -> std::optional<FeedResult> { throw std::logic_error("bug"); };
  UpdateState s;
  s.phase = Phase::SNOOZED;
  s.snoozed_until = 1.0;
  EXPECT_THROW(check_once(s, {.feed = feed, .current_version = "1.0", .now = NOW}), std::logic_error);
  EXPECT_EQ(NOW, s.last_check);
  EXPECT_EQ(Phase::IDLE, s.phase);
  EXPECT_FALSE(s.last_error);
  auto evs = events();
  ASSERT_EQ(1u, evs.size());
  EXPECT_EQ("updater.check.start", evs[0][0]);
}

// Each row gives phase, `last_check`, snooze end and now, with whether a pass is due at the
// default interval.
TEST(ShouldCheck, Boundaries) {
  struct Row {
    Phase phase;
    double last_check;
    std::optional<double> snoozed_until;
    double now;
    bool due;
  };
  const double T = 1000.0;
  const Row rows[] = {
      {Phase::IDLE, 0.0, std::nullopt, T, true},
      {Phase::IDLE, T - DAY, std::nullopt, T, true},
      {Phase::IDLE, T - DAY + 0.001, std::nullopt, T, false},
      {Phase::IDLE, T + 1, std::nullopt, T, true},  // clock set back
      {Phase::FAILED, T - 5, std::nullopt, T, false},
      {Phase::UPDATE_AVAILABLE, T - DAY - 1, std::nullopt, T, true},
      {Phase::DOWNLOADING, 0.0, std::nullopt, T, false},
      {Phase::APPLYING, 0.0, std::nullopt, T, false},
      {Phase::RELAUNCHING, 0.0, std::nullopt, T, false},
      {Phase::STAGED_READY, 0.0, std::nullopt, T, false},
      {Phase::SNOOZED, T - 1, T + 1, T, false},
      {Phase::SNOOZED, T - 1, T, T, true},
      {Phase::SNOOZED, T - 1, 0.0, T, true},
      {Phase::SNOOZED, T - 1, std::nullopt, T, true},
  };
  for (const Row& r : rows) {
    UpdateState s;
    s.phase = r.phase;
    s.last_check = r.last_check;
    s.snoozed_until = r.snoozed_until;
    EXPECT_EQ(r.due, should_check(s, DAY, r.now))
        << quorvel::core::updater::state::value(r.phase) << " last_check=" << r.last_check;
  }
  // Elapsed time of 10 against interval 10 is due, while 10.5 is not, so equality passes the
  // throttle.
  UpdateState s;
  s.last_check = T - 10;
  EXPECT_TRUE(should_check(s, 10.0, T));
  EXPECT_FALSE(should_check(s, 10.5, T));
}

TEST(VersionHelpers, NewerAndMinFrom) {
  EXPECT_TRUE(_is_newer("1.1", "1.0"));
  // "1.0" and "1.0.0" compare equal, so neither is newer.
  EXPECT_FALSE(_is_newer("1.0", "1.0.0"));
  EXPECT_FALSE(_is_newer("1.0", "1.1"));
  // An unparseable candidate is never newer, but any valid candidate beats an unparseable
  // installed version.
  EXPECT_FALSE(_is_newer("garbage", "1.0"));
  EXPECT_FALSE(_is_newer("garbage", "also garbage"));
  EXPECT_TRUE(_is_newer("0.0.1", "unknown"));
  // A post-release sorts after its base, and a release candidate sorts before the final.
  EXPECT_TRUE(_is_newer("1.0.post1", "1.0"));
  EXPECT_FALSE(_is_newer("1.0rc1", "1.0"));
  EXPECT_TRUE(_satisfies_min_from("1.0", std::nullopt));
  // An empty `min_from` imposes no floor, even for an unparseable installed version; unparseable
  // text on either side otherwise fails.
  EXPECT_TRUE(_satisfies_min_from("x", std::string("")));
  EXPECT_FALSE(_satisfies_min_from("x", std::string("1.0")));
  EXPECT_FALSE(_satisfies_min_from("1.0", std::string("x")));
  EXPECT_TRUE(_satisfies_min_from("1.0", std::string("1.0.0")));
  EXPECT_TRUE(_satisfies_min_from("1.1", std::string("1.0")));
  EXPECT_FALSE(_satisfies_min_from("0.9", std::string("1.0")));
  EXPECT_TRUE(_parse("1.0"));
  EXPECT_FALSE(_parse("1.0-"));
}

TEST(Transitions, EachSetsItsPhaseAndFields) {
  UpdateState s;
  s.latest_version = "2.0";
  s.last_check = 42;
  s.skipped_versions = {"1.5"};
  s.snoozed_until = 7.0;
  s.record_error("feed", "old");

  // Each transition returns the same state by reference. `mark_downloading` clears `last_error`
  // but, as checked below, keeps `staged`.
  EXPECT_EQ(&s, &mark_downloading(s));
  EXPECT_EQ(Phase::DOWNLOADING, s.phase);
  EXPECT_FALSE(s.last_error);

  s.record_error("feed", "old");
  EXPECT_EQ(&s, &mark_staged_ready(s, "2.0", "/st/2.0"));
  EXPECT_EQ(Phase::STAGED_READY, s.phase);
  // Without a checksum the staged entry has no sha256; the fourth argument fills it in.
  EXPECT_EQ((StagedInfo{"2.0", "/st/2.0", true, std::nullopt}), s.staged);
  EXPECT_FALSE(s.last_error);
  mark_staged_ready(s, "2.0", "/st/2.0", "abc");
  EXPECT_EQ("abc", s.staged->sha256);

  // mark_downloading keeps what is staged.
  s.record_error("feed", "old");
  mark_downloading(s);
  EXPECT_TRUE(s.staged);

  s.record_error("feed", "kept");
  // `mark_applying` and `mark_relaunching` keep both the recorded error and the staged entry.
  EXPECT_EQ(&s, &mark_applying(s));
  EXPECT_EQ(Phase::APPLYING, s.phase);
  EXPECT_EQ(&s, &mark_relaunching(s));
  EXPECT_EQ(Phase::RELAUNCHING, s.phase);
  EXPECT_EQ("kept", s.last_error->msg);
  EXPECT_TRUE(s.staged);

  EXPECT_EQ(&s, &mark_failed(s, "execv", "no such file"));
  EXPECT_EQ(Phase::FAILED, s.phase);
  EXPECT_EQ((quorvel::core::updater::state::LastError{"execv", "no such file"}), s.last_error);
  EXPECT_TRUE(s.staged);

  // `reset_to_idle` clears staged and error only; snooze, skipped list, latest version and
  // `last_check` survive.
  EXPECT_EQ(&s, &reset_to_idle(s));
  EXPECT_EQ(Phase::IDLE, s.phase);
  EXPECT_FALSE(s.staged);
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(7.0, s.snoozed_until);
  EXPECT_EQ((std::vector<std::string>{"1.5"}), s.skipped_versions);
  EXPECT_EQ("2.0", s.latest_version);
  EXPECT_EQ(42, s.last_check);

  // Any phase is accepted.
  UpdateState idle;
  // No transition checks the phase it starts from.
  EXPECT_EQ(Phase::APPLYING, mark_applying(idle).phase);
}

TEST(Transitions, SnoozeAndSkip) {
  UpdateState s;
  // The end is now plus hours × 3600: 24 h gives +86400 and 0.5 h gives +1800. A negative count
  // lands in the past.
  EXPECT_EQ(&s, &snooze(s, 24.0, 1000.0));
  EXPECT_EQ(Phase::SNOOZED, s.phase);
  EXPECT_EQ(1000.0 + 86400.0, s.snoozed_until);
  snooze(s, 0.5, 1000.0);
  EXPECT_EQ(1000.0 + 1800.0, s.snoozed_until);
  snooze(s, 2.0, 0.0);
  EXPECT_EQ(7200.0, s.snoozed_until);
  snooze(s, 0.0, 1000.0);
  EXPECT_EQ(1000.0, s.snoozed_until);
  snooze(s, -1.0, 1000.0);
  EXPECT_EQ(1000.0 - 3600.0, s.snoozed_until);
  double before = wall_time();
  // With no arguments the snooze lasts at least 24 hours past the current `wall_time()`.
  snooze(s);
  EXPECT_GE(*s.snoozed_until, before + 86400.0);

  EXPECT_EQ(&s, &skip_version(s, "1.2"));
  // A repeated version is not added twice, but "1.2.0" is stored beside "1.2": entries are matched
  // as strings, not as versions.
  skip_version(s, "1.2");
  EXPECT_EQ(Phase::SKIPPED, s.phase);
  skip_version(s, "1.2.0");
  EXPECT_EQ((std::vector<std::string>{"1.2", "1.2.0"}), s.skipped_versions);
}

}  // namespace
