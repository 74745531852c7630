// The update loop against local feeds (file: manifests) and real pip in temp
// venvs: the whole road from an offer to the relaunched new version, the
// start-up settling, the panel's small requests and the failures.
#include "quorvel/core/updater/update_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/shared_file.hpp"
#include "base/version.hpp"
#include "quorvel/core/updater/backends/wheelhand.hpp"
#include "quorvel/core/updater/checker.hpp"
#include "quorvel/core/updater/feed.hpp"
#include "quorvel/core/updater/relauncher.hpp"
#include "support/https_server.hpp"
#include "support/pip_env.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_server.hpp"

namespace {
namespace fs = std::filesystem;
namespace st = quorvel::core::updater::state;
namespace checker = quorvel::core::updater::checker;
namespace feed = quorvel::core::updater::feed;
namespace wh = quorvel::core::updater::backends::wheelhand;
namespace rl = quorvel::core::updater::relauncher;
using quorvel::core::updater::update_loop::UpdateLoop;
using quorvel::core::updater::update_loop::UpdateLoopOptions;
using quorvel::core::updater::update_loop::UpdateNotice;
using st::Phase;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr double WAIT = 300.0;  // bound for a pip run; never reached when things work

std::string manifest(const std::string& version) {
  return R"({"channels": {"stable": {"python": {"version": ")" + version + R"("}}}})";
}

// What the loop hands the app, kept for the test.
struct Seen {
  std::mutex mu;
  std::vector<Phase> phases;
  std::vector<UpdateNotice> notices;
  std::vector<std::string> hooks;

  void attach(UpdateLoop& loop) {
    loop.on_state([this](const st::UpdateState& s) {
      std::lock_guard lk(mu);
      phases.push_back(s.phase);
    });
    loop.on_notice([this](const UpdateNotice& n) {
      std::lock_guard lk(mu);
      notices.push_back(n);
    });
    loop.set_terminal_hooks([this] { hooks.push_back("leave"); }, [this] { hooks.push_back("resume"); });
  }
  // Whether a notice of that text has come (kept for texts()).
  bool has(const std::string& text) {
    std::lock_guard lk(mu);
    for (const auto& n : notices)
      if (n.text == text) return true;
    return false;
  }
  std::vector<std::string> texts() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& n : notices) out.push_back((n.error ? "error: " : "") + n.text);
    notices.clear();
    return out;
  }
};

// A temp HOME, a manifest file offered as the feed, and a clock we move.
class UpdateLoopLocal : public ::testing::Test {
 protected:
  void SetUp() override { offer("1.5.0"); }
  void offer(const std::string& version) { testsupport::write_text(feed_file, manifest(version)); }
  UpdateLoopOptions options() {
    UpdateLoopOptions o;
    o.current_version = "1.4.0";
    o.clock = [this] { return clock.load(); };
    o.make_feed = [url = "file://" + feed_file.string()] { return std::make_shared<feed::ManifestJsonFeed>(url); };
    return o;
  }
  std::unique_ptr<UpdateLoop> started(Seen& seen, UpdateLoopOptions o) {
    auto loop = std::make_unique<UpdateLoop>(std::move(o));
    seen.attach(*loop);
    loop->start();
    EXPECT_TRUE(loop->wait_idle(WAIT));
    return loop;
  }
  std::unique_ptr<UpdateLoop> started(Seen& seen) { return started(seen, options()); }
  static st::UpdateState on_disk() { return st::load_state(std::nullopt); }
  static void seed(const st::UpdateState& s) { st::save_state(s, std::nullopt); }

  TempHome home;
  TempDir dir;
  fs::path feed_file = dir / "manifest.json";
  ScopedEnv allow{"QUORVEL_UPDATE_ALLOW_LOCAL_FEED", "1"};
  ScopedEnv debug{"QUORVEL_DEBUG", std::nullopt};
  std::atomic<double> clock{1'000'000.0};
};

TEST_F(UpdateLoopLocal, ChecksAtStartThrottlesAndChecksNowOnRequest) {
  Seen seen;
  auto loop = started(seen);
  EXPECT_EQ(loop->state().phase, Phase::UPDATE_AVAILABLE);
  EXPECT_EQ(loop->state().latest_version, "1.5.0");
  EXPECT_EQ(on_disk(), loop->state());
  EXPECT_THAT(seen.phases, ElementsAre(Phase::IDLE, Phase::UPDATE_AVAILABLE));
  EXPECT_TRUE(seen.texts().empty());  // the periodic check tells nothing but the badge

  // Within the day the hourly tick does not ask the feed.
  offer("1.6.0");
  clock = clock + 3600.0;
  loop->tick();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_EQ(loop->state().latest_version, "1.5.0");

  loop->check_now();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_EQ(loop->state().latest_version, "1.6.0");
  EXPECT_THAT(seen.texts(), ElementsAre("Quorvel 1.6.0 is available"));

  // A day later the tick asks again.
  offer("1.4.0");
  clock = clock + 86400.0;
  loop->tick();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_EQ(loop->state().phase, Phase::IDLE);
  EXPECT_EQ(on_disk(), loop->state());

  // A feed that fails: recorded, the phase idle, told only when asked for.
  testsupport::write_text(feed_file, "{not json");
  loop->check_now();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  ASSERT_TRUE(loop->state().last_error);
  EXPECT_EQ(loop->state().last_error->code, "feed");
  auto texts = seen.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("error: Update check failed: manifest parse"));
}

TEST_F(UpdateLoopLocal, SnoozeSkipAndDisableAreKept) {
  Seen seen;
  auto loop = started(seen);
  ASSERT_EQ(loop->state().phase, Phase::UPDATE_AVAILABLE);

  loop->snooze();
  EXPECT_EQ(loop->state().phase, Phase::SNOOZED);
  EXPECT_EQ(loop->state().snoozed_until, clock + 86400.0);
  EXPECT_EQ(on_disk().phase, Phase::SNOOZED);
  clock = clock + 3600.0;
  offer("1.5.1");
  loop->tick();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_EQ(loop->state().phase, Phase::SNOOZED);
  // Asked for, a check does not wait for the snooze.
  loop->check_now();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_EQ(loop->state().phase, Phase::UPDATE_AVAILABLE);
  EXPECT_EQ(loop->state().latest_version, "1.5.1");

  loop->skip();
  EXPECT_EQ(loop->state().phase, Phase::SKIPPED);
  EXPECT_THAT(on_disk().skipped_versions, ElementsAre("1.5.1"));
  seen.texts();
  loop->check_now();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_EQ(loop->state().phase, Phase::IDLE);
  EXPECT_THAT(seen.texts(), ElementsAre("Quorvel 1.5.1 is available but skipped"));

  loop->disable();
  EXPECT_FALSE(on_disk().auto_check);
  loop->stop();

  // The next start neither checks at start nor hourly; check_now still does.
  offer("1.7.0");
  clock = clock + 10 * 86400.0;
  Seen again;
  auto next = started(again);
  next->tick();
  ASSERT_TRUE(next->wait_idle(WAIT));
  EXPECT_EQ(next->state().latest_version, "1.5.1");
  next->check_now();
  ASSERT_TRUE(next->wait_idle(WAIT));
  EXPECT_EQ(next->state().latest_version, "1.7.0");
  EXPECT_FALSE(next->state().auto_check);
}

TEST_F(UpdateLoopLocal, TwoDashboardsKeepEachOthersChanges) {
  Seen seen_a, seen_b;
  auto a = started(seen_a);
  auto b = started(seen_b);  // checked within the day: the offer read from the file
  ASSERT_EQ(b->state().phase, Phase::UPDATE_AVAILABLE);
  seen_a.texts();
  seen_b.texts();

  a->disable();  // one turns automatic checks off
  b->snooze();   // the other, still holding them on, snoozes the offer
  const st::UpdateState disk = on_disk();
  EXPECT_FALSE(disk.auto_check);
  EXPECT_EQ(disk.phase, Phase::SNOOZED);
  EXPECT_EQ(b->state(), disk);
  EXPECT_THAT(seen_b.texts(), ElementsAre("Another Quorvel changed the update state; its changes were kept."));

  // Staying in step again: no notice for a change of its own.
  b->check_now();
  ASSERT_TRUE(b->wait_idle(WAIT));
  EXPECT_THAT(seen_b.texts(), ElementsAre("Quorvel 1.5.0 is available"));
  EXPECT_FALSE(on_disk().auto_check);
}

TEST_F(UpdateLoopLocal, StartSettlesWhatTheLastRunLeft) {
  struct Case {
    Phase left;
    Phase settled;
    std::string code;  // of the failure recorded; "" for none
  };
  for (const Case& c : {Case{Phase::RELAUNCHING, Phase::IDLE, ""}, Case{Phase::APPLYING, Phase::FAILED, "apply"},
                        Case{Phase::DOWNLOADING, Phase::FAILED, "stage"},
                        Case{Phase::STAGED_READY, Phase::STAGED_READY, ""}}) {
    SCOPED_TRACE(std::string(st::value(c.left)));
    st::UpdateState s;
    s.phase = c.left;
    s.auto_check = false;
    s.current_version = "1.3.0";
    checker::mark_staged_ready(s, "1.5.0", wh::staged_dir("1.5.0").string());
    s.phase = c.left;
    seed(s);
    Seen seen;
    auto loop = started(seen);
    EXPECT_EQ(loop->state().phase, c.settled);
    EXPECT_EQ(loop->state().last_error ? loop->state().last_error->code : "", c.code);
    EXPECT_EQ(loop->state().current_version, "1.4.0");  // the running version, shown by the panel
    EXPECT_EQ(on_disk(), loop->state());
    ASSERT_FALSE(seen.phases.empty());
    EXPECT_EQ(seen.phases.front(), c.settled);
  }

  // A damaged file is set aside and the loop starts afresh.
  const fs::path file = st::default_state_path();
  testsupport::write_text(file, "{damaged");
  Seen seen;
  auto loop = started(seen);
  EXPECT_EQ(loop->state().phase, Phase::UPDATE_AVAILABLE);
  auto texts = seen.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("set aside as update-state.json.damaged-"));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with("update-state.json.damaged-")) {
      ++aside;
      EXPECT_EQ(testsupport::read_text(e.path()), "{damaged");
    }
  EXPECT_EQ(aside, 1);
}

TEST_F(UpdateLoopLocal, UndoDiscardsTheStagedRelease) {
  const fs::path staged = wh::staged_dir("1.5.0");
  testsupport::write_text(staged / "quorvel-1.5.0-py3-none-any.whl", "wheel");
  st::UpdateState s;
  s.auto_check = false;
  s.latest_version = "1.5.0";
  checker::mark_staged_ready(s, "1.5.0", staged.string());
  seed(s);
  Seen seen;
  auto loop = started(seen);

  loop->next_launch();  // the next start installs it: nothing changes now
  EXPECT_EQ(on_disk().phase, Phase::STAGED_READY);
  EXPECT_TRUE(fs::exists(staged));

  loop->undo();
  EXPECT_EQ(loop->state().phase, Phase::IDLE);
  EXPECT_FALSE(loop->state().staged);
  EXPECT_EQ(on_disk(), loop->state());
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_THAT(seen.phases, ElementsAre(Phase::STAGED_READY, Phase::IDLE));
}

TEST_F(UpdateLoopLocal, UndoLeavesFilesOutsideTheStagingArea) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  testsupport::write_text(elsewhere / "keep", "x");
  st::UpdateState s;
  s.auto_check = false;
  checker::mark_staged_ready(s, "1.5.0", elsewhere.string());
  seed(s);
  Seen seen;
  auto loop = started(seen);
  loop->undo();
  EXPECT_EQ(loop->state().phase, Phase::IDLE);
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
}

// A feed address the user set and we refuse is told at the start-up check,
// never replaced by the package index (here a real one on loopback that
// would answer).
TEST_F(UpdateLoopLocal, ARefusedFeedSettingIsToldAtTheStartUpCheck) {
  feed::detail::set_http_test_settings(feed::detail::HttpTestSettings{testsupport::HttpsServer::ca_file().string()});
  testsupport::HttpsServer index;
  index.on("/pypi", {.body = R"({"info": {"version": "9.9"}})"});
  ScopedEnv no_local("QUORVEL_UPDATE_ALLOW_LOCAL_FEED", std::nullopt);
  const std::string url = "file://" + feed_file.string();
  ScopedEnv feed_env("QUORVEL_UPDATE_FEED", url);
  auto o = options();
  o.make_feed = [pypi = index.url("/pypi")] {
    return std::make_shared<feed::ChainedFeed>(std::vector<std::shared_ptr<feed::FeedSource>>{
        std::make_shared<feed::ManifestJsonFeed>(), std::make_shared<feed::PyPIJsonFeed>(pypi)});
  };
  Seen seen;
  auto loop = started(seen, o);
  feed::detail::set_http_test_settings(std::nullopt);
  EXPECT_EQ(loop->state().phase, Phase::IDLE);
  EXPECT_EQ(loop->state().latest_version, std::nullopt);
  const std::string refusal = "file:// feed rejected: " + url +
                              " (from QUORVEL_UPDATE_FEED: local files are read only with "
                              "QUORVEL_UPDATE_ALLOW_LOCAL_FEED=1)";
  ASSERT_TRUE(loop->state().last_error);
  EXPECT_EQ(loop->state().last_error->msg, refusal);
  EXPECT_THAT(seen.texts(), ElementsAre("error: Update check failed: " + refusal));
  EXPECT_TRUE(index.requests().empty());
}

// Switched off from the panel, automatic checks come back on from it: the
// choice is kept, and a check that is due runs at once.
TEST_F(UpdateLoopLocal, AutomaticChecksSwitchOffAndOnAgain) {
  Seen seen;
  auto loop = started(seen);
  loop->disable();
  EXPECT_FALSE(on_disk().auto_check);
  offer("1.6.0");
  clock = clock + 86400.0;
  loop->tick();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_EQ(loop->state().latest_version, "1.5.0");

  loop->enable();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_TRUE(on_disk().auto_check);
  EXPECT_EQ(loop->state().latest_version, "1.6.0");
  EXPECT_TRUE(seen.texts().empty());
  // Within the day, on again asks nothing.
  offer("1.7.0");
  loop->disable();
  loop->enable();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_EQ(loop->state().latest_version, "1.6.0");
  EXPECT_TRUE(on_disk().auto_check);
}

// A staged release that leaves the state takes its directory along: dropped
// when withdrawn, replaced by another download.
TEST_F(UpdateLoopLocal, StagedDirectoriesGoWithTheirRecords) {
  const fs::path staged = wh::staged_dir("1.5.0");
  testsupport::write_text(staged / "quorvel-1.5.0-py3-none-any.whl", "wheel");
  st::UpdateState s;
  s.auto_check = false;
  checker::mark_staged_ready(s, "1.5.0", staged.string());
  checker::mark_failed(s, "apply", "apply: broken");
  seed(s);
  testsupport::write_text(feed_file, R"({"channels": {"stable": {"python": {"version": "1.5.0", "yanked": true}}}})");
  Seen seen;
  auto loop = started(seen);
  loop->check_now();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_FALSE(loop->state().staged);
  EXPECT_FALSE(fs::exists(staged));
}

// A build that cannot install (here the test program itself, in no
// environment of its own) and an install whose environment did not stage the
// release leave it and the state alone, and say why.
TEST_F(UpdateLoopLocal, ReleasesOfAnotherInstallAreLeftAlone) {
  const fs::path staged = wh::staged_dir("1.5.0");
  testsupport::write_text(staged / "quorvel-1.5.0-py3-none-any.whl", "wheel");
  testsupport::TempDir envs("quorvel-envs");
  const std::string elsewhere = (envs / "elsewhere").string();
  fs::create_directories(elsewhere);
  testsupport::write_text(fs::path(elsewhere) / "pyvenv.cfg", "home = /usr/bin\n");
  fs::create_directories(fs::path(elsewhere) / "bin");
  testsupport::write_script(fs::path(elsewhere) / "bin" / "quorvel", "exit 0\n");
  st::UpdateState s;
  s.auto_check = false;
  s.latest_version = "1.5.0";
  checker::mark_staged_ready(s, "1.5.0", staged.string(), std::nullopt, elsewhere);
  seed(s);
  fs::create_directories(envs / "venv" / "bin");
  const fs::path python = testsupport::write_script(envs / "venv" / "bin" / "python", "exit 1\n");
  struct Row {
    std::function<std::unique_ptr<quorvel::core::updater::backends::base::InstallerBackend>()> backend;
    std::string says;
  };
  const std::string belongs =
      "error: The staged update 1.5.0 belongs to the install in " + elsewhere + "; start that one to install it";
  const Row rows[] = {
      {nullptr, belongs},
      {[python] { return std::make_unique<wh::PipBackend>(python.string()); }, belongs},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.says);
    auto o = options();
    o.make_backend = r.backend;
    Seen seen;
    auto loop = started(seen, o);
    const st::UpdateState before = loop->state();
    loop->restart_now();
    loop->undo();
    EXPECT_TRUE(seen.hooks.empty());  // the terminal was never left
    EXPECT_EQ(loop->state(), before);
    EXPECT_EQ(on_disk(), before);
    EXPECT_TRUE(fs::exists(staged / "quorvel-1.5.0-py3-none-any.whl"));
    const auto texts = seen.texts();
    ASSERT_EQ(texts.size(), 2u);
    for (const auto& t : texts) EXPECT_THAT(t, ::testing::StartsWith(r.says));
  }

  // A build that cannot install installs nothing, not even a release an
  // older build staged without naming its environment.
  {
    st::UpdateState legacy = s;
    legacy.staged->environment.reset();
    seed(legacy);
    Seen seen;
    auto loop = started(seen);
    loop->restart_now();
    EXPECT_TRUE(seen.hooks.empty());
    EXPECT_EQ(loop->state().phase, Phase::STAGED_READY);
    EXPECT_THAT(seen.texts(), ElementsAre(::testing::StartsWith("error: Quorvel cannot update itself here: ")));
  }

  // Nor does it stage anything, or mark a failure.
  st::UpdateState offered;
  offered.auto_check = false;
  offered.latest_version = "1.6.0";
  offered.phase = Phase::UPDATE_AVAILABLE;
  seed(offered);
  Seen seen;
  auto loop = started(seen);
  loop->update_now();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_EQ(loop->state().phase, Phase::UPDATE_AVAILABLE);
  EXPECT_EQ(on_disk().phase, Phase::UPDATE_AVAILABLE);
  const auto texts = seen.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("is not installed in a Python environment of its own"));
}

// What a feed says goes into a sentence cut to a sensible length.
TEST_F(UpdateLoopLocal, LongFeedVersionsAreCutInWhatIsTold) {
  offer("1." + std::string(803, '1'));
  Seen seen;
  auto loop = started(seen);
  loop->check_now();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_THAT(seen.texts(), ElementsAre("Quorvel 1." + std::string(22, '1') + "\u2026 is available"));
}

// The user upgraded by hand past the staged release: a restart from the
// dashboard discards it instead of installing an older version (an install
// would fail here: the environment's interpreter refuses to run).
TEST_F(UpdateLoopLocal, ARestartNeverDowngrades) {
  testsupport::TempDir envs("quorvel-envs");
  fs::create_directories(envs / "venv" / "bin");
  const fs::path python = testsupport::write_script(envs / "venv" / "bin" / "python", "exit 1\n");
  auto o = options();  // running 1.4.0
  o.make_backend = [python] { return std::make_unique<wh::PipBackend>(python.string()); };
  Seen seen;
  st::UpdateState s;
  s.auto_check = false;
  seed(s);
  auto loop = started(seen, o);
  // Staged meanwhile by this install's other dashboard, then upgraded by hand.
  const fs::path staged = wh::staged_dir("1.4.0");
  testsupport::write_text(staged / "quorvel-1.4.0-py3-none-any.whl", "wheel");
  checker::mark_staged_ready(s, "1.4.0", staged.string(), std::nullopt, (envs / "venv").string());
  seed(s);
  loop->restart_now();
  EXPECT_EQ(loop->state().phase, Phase::IDLE);
  EXPECT_FALSE(loop->state().staged);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_THAT(seen.texts(),
              ElementsAre("error: Quorvel 1.4.0 is not newer than the running 1.4.0: the staged update was discarded"));
}

TEST_F(UpdateLoopLocal, ViewLogGivesTheTailOfTheErrorLog) {
  UpdateLoop loop(options());
  auto none = loop.view_log();
  EXPECT_FALSE(none.exists);
  EXPECT_EQ(none.path, home.path() / ".quorvel" / "updates" / "last-error.log");

  std::string body;
  for (int i = 1; i <= 50; ++i) body += "line " + std::to_string(i) + "\n";
  testsupport::write_text(none.path, body);
  auto tail = loop.view_log(3);
  EXPECT_TRUE(tail.exists);
  EXPECT_EQ(tail.text, "line 48\nline 49\nline 50");
  EXPECT_EQ(loop.view_log(100).text, body.substr(0, body.size() - 1));

  // A big log: only its end is read, from a whole line on.
  testsupport::write_text(none.path, std::string(200000, 'x') + "\nlast\n");
  EXPECT_EQ(loop.view_log(5).text, "last");
}

// The running program is never offered itself: upgraded by hand past the
// offer (or an offer another install on this home found for itself), the
// badge shows nothing and "update now" downloads nothing.
TEST_F(UpdateLoopLocal, AnOfferNotNewerThanTheRunningVersionIsNeverShown) {
  struct Row {
    Phase left;
    std::string running;
    Phase shown;
  };
  for (const Row& r : {Row{Phase::UPDATE_AVAILABLE, "1.5.0", Phase::IDLE}, Row{Phase::UPDATE_AVAILABLE, "1.6.0", Phase::IDLE},
                       Row{Phase::STAGED_READY, "1.5.0", Phase::IDLE}, Row{Phase::FAILED, "1.5.0", Phase::IDLE},
                       Row{Phase::FAILED, "1.4.0", Phase::FAILED}, Row{Phase::DOWNLOADING, "1.5.0", Phase::IDLE},
                       Row{Phase::DOWNLOADING, "1.4.0", Phase::DOWNLOADING},
                       Row{Phase::UPDATE_AVAILABLE, "1.4.0", Phase::UPDATE_AVAILABLE}}) {
    SCOPED_TRACE(std::string(st::value(r.left)) + " running " + r.running);
    st::UpdateState s;
    s.auto_check = false;
    s.current_version = "1.4.0";
    s.latest_version = "1.5.0";
    if (r.left == Phase::STAGED_READY)
      checker::mark_staged_ready(s, "1.5.0", wh::staged_dir("1.5.0").string(), std::nullopt, "/elsewhere/venv");
    s.phase = r.left;
    if (r.left == Phase::FAILED) s.record_error("stage", "stage(deps): network down");
    seed(s);
    auto o = options();
    o.current_version = r.running;
    Seen seen;
    // Another install's download under way: it holds the stage lock.
    auto downloading = base::FileLock::acquire(wh::updates_base_dir() / "staging", 0.0);
    auto loop = started(seen, o);
    EXPECT_EQ(loop->state().phase, r.shown);
    EXPECT_EQ(loop->state().current_version, r.running);
    ASSERT_FALSE(seen.phases.empty());
    EXPECT_EQ(seen.phases.back(), r.shown);
    if (r.shown == Phase::IDLE && r.left == Phase::UPDATE_AVAILABLE) {
      loop->update_now();
      ASSERT_TRUE(loop->wait_idle(WAIT));
      EXPECT_EQ(on_disk().phase, Phase::UPDATE_AVAILABLE);  // another install's offer stays
      EXPECT_THAT(seen.texts(), ElementsAre("Quorvel 1.5.0 is not newer than the running " + r.running +
                                            ": nothing to download"));
    }
  }
}

// A file past the size bound costs the start nothing: it is set aside as a
// damaged one is, and said.
TEST_F(UpdateLoopLocal, AnOversizedStateFileIsSetAside) {
  const fs::path file = st::default_state_path();
  fs::create_directories(file.parent_path());
  // Valid JSON: a state followed by blanks up to just past the bound.
  const std::string text = st::to_json(st::UpdateState{});
  testsupport::write_text(file, text + std::string(st::MAX_FILE_BYTES + 1 - text.size(), ' '));
  Seen seen;
  auto loop = started(seen);
  EXPECT_EQ(loop->state().phase, Phase::UPDATE_AVAILABLE);
  auto texts = seen.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("is larger than 4 MB"));
  EXPECT_THAT(texts[0], HasSubstr("set aside as update-state.json.damaged-"));
  EXPECT_LT(fs::file_size(file), 4096u);
}

// With one dashboard, a file an editor re-formatted, or one without the keys a
// fresh state fills in, is no change of another Quorvel's.
TEST_F(UpdateLoopLocal, AnEditedFileIsNoChangeOfAnotherQuorvel) {
  const std::vector<std::string> files = {
      // keys left out
      R"({"phase": "update_available", "latest_version": "1.5.0", "current_version": "1.4.0", "last_check": 1000000})",
      // re-formatted, keys in another order
      R"({"auto_check":true,"last_check":1000000.0,"latest_version":"1.5.0","phase":"update_available",)"
      R"("current_version":"1.4.0","channel":"stable","snoozed_until":null,"last_error":null,"staged":null,)"
      R"("skipped_versions":[],"format":1})"};
  fs::create_directories(st::default_state_path().parent_path());
  for (const std::string& text : files) {
    SCOPED_TRACE(text);
    testsupport::write_text(st::default_state_path(), text);
    Seen seen;
    auto loop = started(seen);
    ASSERT_EQ(loop->state().phase, Phase::UPDATE_AVAILABLE);
    loop->snooze();
    EXPECT_EQ(on_disk().phase, Phase::SNOOZED);
    EXPECT_TRUE(seen.texts().empty());
  }
}

// A download under way in another dashboard on this home (it holds the stage
// lock) is left alone by a start; one that nobody runs any more is a failure.
TEST_F(UpdateLoopLocal, AStartLeavesAnotherDashboardsDownloadAlone) {
  st::UpdateState s;
  s.auto_check = false;
  s.latest_version = "1.5.0";
  checker::mark_downloading(s);
  seed(s);
  {
    auto held = base::FileLock::acquire(wh::updates_base_dir() / "staging", 0.0);
    ASSERT_TRUE(held);
    Seen seen;
    auto loop = started(seen);
    EXPECT_EQ(loop->state().phase, Phase::DOWNLOADING);
    EXPECT_EQ(on_disk().phase, Phase::DOWNLOADING);
  }
  Seen seen;
  auto loop = started(seen);
  EXPECT_EQ(loop->state().phase, Phase::FAILED);
}

// ---- with real pip -----------------------------------------------------------------

// One wheelhouse (1.4.0, 1.5.0 with its dependency, 1.6.0 whose dependency
// is missing) and one venv with pip, per program.
testsupport::PipWorld& world() { return testsupport::pip_world(); }

class UpdateLoopPip : public UpdateLoopLocal {
 protected:
  UpdateLoopOptions pip_options() {
    auto o = options();
    o.make_backend = [py = world().python()] { return std::make_unique<wh::PipBackend>(py); };
    return o;
  }
};

TEST_F(UpdateLoopPip, StageFailureIsShownLoggedAndRetried) {
  auto& w = world();
  (void)w;
  offer("1.6.0");  // its dependency is nowhere
  Seen seen;
  auto loop = started(seen, pip_options());
  ASSERT_EQ(loop->state().phase, Phase::UPDATE_AVAILABLE);

  loop->update_now();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_EQ(loop->state().phase, Phase::FAILED);
  ASSERT_TRUE(loop->state().last_error);
  EXPECT_EQ(loop->state().last_error->code, "stage");
  EXPECT_THAT(loop->state().last_error->msg, HasSubstr("stage(deps): "));
  EXPECT_EQ(on_disk(), loop->state());
  auto texts = seen.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("error: Update download failed: stage(deps): "));
  EXPECT_THAT(loop->view_log().text, HasSubstr("--- stage(deps) @ "));
  // Nothing of the failed download is left behind.
  const fs::path staged_root = home.path() / ".quorvel" / "updates" / "staged";
  EXPECT_FALSE(fs::exists(staged_root / "1.6.0"));

  loop->retry();  // stages again
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_EQ(loop->state().phase, Phase::FAILED);
  EXPECT_THAT(seen.phases, ElementsAre(Phase::IDLE, Phase::UPDATE_AVAILABLE, Phase::DOWNLOADING, Phase::FAILED,
                                       Phase::DOWNLOADING, Phase::FAILED));
  EXPECT_FALSE(fs::exists(staged_root / "1.6.0"));
}

// Two installs on one home (say a venv and a pipx one), each with its
// dashboard open: neither takes, replaces or installs the release the other
// staged, whatever its own view of the state still says. Both refuse pip's
// install, so a wrong install fails instead of replacing this program.
TEST_F(UpdateLoopPip, TwoInstallsOnOneHomeNeverTakeEachOthersRelease) {
  auto& w = world();
  TempDir envs("quorvel-envs");
  auto install = [&](const std::string& name) {
    const fs::path env = envs / name;
    fs::create_directories(env / "bin");
    testsupport::write_text(env / "pyvenv.cfg", "home = /usr/bin\n");
    testsupport::write_script(env / "bin" / "quorvel", "exit 0\n");
    const fs::path python = testsupport::write_script(
        env / "bin" / "python", "case \"$*\" in *' install '*) exit 1;; esac\nexec " + w.python() + " \"$@\"\n");
    auto o = options();
    o.make_backend = [python] { return std::make_unique<wh::PipBackend>(python.string()); };
    return std::pair{env.string(), o};
  };
  const auto [venv, venv_options] = install("venv");
  const auto [pipx, pipx_options] = install("pipx");
  // Both dashboards show the same failed download.
  st::UpdateState s;
  s.auto_check = false;
  s.latest_version = "1.5.0";
  checker::mark_failed(s, "stage", "stage(deps): network down");
  seed(s);
  Seen seen_venv, seen_pipx;
  auto by_venv = started(seen_venv, venv_options);
  auto by_pipx = started(seen_pipx, pipx_options);

  by_venv->retry();
  ASSERT_TRUE(by_venv->wait_idle(WAIT));
  const st::UpdateState staged = on_disk();
  ASSERT_EQ(staged.phase, Phase::STAGED_READY) << (staged.last_error ? staged.last_error->msg : "");
  ASSERT_EQ(staged.staged->environment, venv);
  const fs::path wheel = *wh::_find_main_wheel(staged.staged->path, "1.5.0");
  const auto written = fs::last_write_time(wheel);

  // The pipx dashboard still shows the failure; its retry downloads nothing.
  by_pipx->retry();
  ASSERT_TRUE(by_pipx->wait_idle(WAIT));
  EXPECT_EQ(on_disk(), staged);
  EXPECT_EQ(by_pipx->state().phase, Phase::STAGED_READY);
  EXPECT_EQ(fs::last_write_time(wheel), written);
  EXPECT_EQ(wh::_sha256(wheel), staged.staged->sha256);
  // Nor does it install it.
  seen_pipx.texts();
  by_pipx->restart_now();
  EXPECT_TRUE(seen_pipx.hooks.empty());
  EXPECT_THAT(seen_pipx.texts(), ElementsAre("error: The staged update 1.5.0 belongs to the install in " + venv +
                                             "; start that one to install it"));
  EXPECT_EQ(on_disk(), staged);

  // The file now names the pipx install (as its own dashboard would have it
  // after staging there); the venv dashboard's "upgrade now" from its stale
  // view installs nothing and writes nothing over it.
  st::UpdateState theirs = staged;
  theirs.staged->environment = pipx;
  seed(theirs);
  seen_venv.texts();
  by_venv->restart_now();
  EXPECT_EQ(on_disk(), theirs);
  EXPECT_EQ(by_venv->state().staged, theirs.staged);
  EXPECT_THAT(seen_venv.texts(), ::testing::Contains("error: The staged update 1.5.0 belongs to the install in " +
                                                     pipx + "; start that one to install it"));
}

TEST_F(UpdateLoopPip, FailedRestartComesBackToTheTerminal) {
  auto& w = world();
  (void)w;
  // Staged, but no archive of it anywhere: the install fails and we stay.
  const fs::path staged = wh::staged_dir("1.9.0");
  st::UpdateState s;
  s.auto_check = false;
  s.latest_version = "1.9.0";
  checker::mark_staged_ready(s, "1.9.0", staged.string());
  seed(s);
  ScopedEnv off("QUORVEL_AUTO_APPLY", "off");  // governs starts, not the user's request
  Seen seen;
  auto loop = started(seen, pip_options());

  loop->restart_now();
  EXPECT_EQ(seen.hooks, (std::vector<std::string>{"leave", "resume"}));
  EXPECT_EQ(loop->state().phase, Phase::FAILED);
  ASSERT_TRUE(loop->state().last_error);
  EXPECT_EQ(loop->state().last_error->code, "apply");
  EXPECT_EQ(on_disk(), loop->state());
  auto texts = seen.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("error: Update install failed: apply"));

  // Retry downloads the release afresh (here it is nowhere to be had): the
  // terminal stays, the failure is the download's.
  loop->retry();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_EQ(seen.hooks.size(), 2u);
  EXPECT_EQ(loop->state().phase, Phase::FAILED);
  EXPECT_EQ(loop->state().last_error->code, "stage");
  EXPECT_THAT(seen.texts(), ElementsAre(::testing::StartsWith("error: Update download failed: stage(main): ")));
  EXPECT_EQ(on_disk(), loop->state());

  // Nothing ready to install: restart does nothing at all.
  loop->restart_now();
  EXPECT_EQ(seen.hooks.size(), 2u);
}

// A version the feed writes with blanks around it is offered and staged in
// its one normal form.
TEST_F(UpdateLoopPip, AVersionWithBlanksIsStaged) {
  auto& w = world();
  (void)w;
  testsupport::write_text(feed_file, R"({"channels": {"stable": {"python": {"version": " 1.5.0 "}}}})");
  Seen seen;
  auto loop = started(seen, pip_options());
  ASSERT_EQ(loop->state().phase, Phase::UPDATE_AVAILABLE);
  EXPECT_EQ(loop->state().latest_version, "1.5.0");
  loop->update_now();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  const auto s = loop->state();
  ASSERT_EQ(s.phase, Phase::STAGED_READY) << (s.last_error ? s.last_error->msg : "");
  EXPECT_EQ(s.staged->version, "1.5.0");
  EXPECT_EQ(s.staged->environment, (fs::path(w.python()).parent_path().parent_path()).string());
}

// A damaged download fails to install; retry downloads it afresh rather than
// installing the same file again, and the release is staged as after any
// download.
TEST_F(UpdateLoopPip, RetryAfterADamagedDownloadDownloadsAfresh) {
  auto& w = world();
  Seen seen;
  {
    auto loop = started(seen, pip_options());
    loop->update_now();
    ASSERT_TRUE(loop->wait_idle(WAIT));
    ASSERT_EQ(loop->state().phase, Phase::STAGED_READY);
  }
  // The download was cut short: the file and its recorded digest agree.
  st::UpdateState s = on_disk();
  const fs::path wheel = *wh::_find_main_wheel(s.staged->path, "1.5.0");
  const std::string good = testsupport::read_text(wheel);
  testsupport::write_text(wheel, good.substr(0, good.size() / 2));
  s.staged->sha256 = wh::_sha256(wheel);
  seed(s);

  Seen again;
  auto loop = started(again, pip_options());
  loop->restart_now();
  ASSERT_EQ(loop->state().phase, Phase::FAILED);
  EXPECT_EQ(loop->state().last_error->code, "apply");
  EXPECT_EQ(again.hooks.size(), 2u);
  again.texts();

  loop->retry();
  ASSERT_TRUE(loop->wait_idle(WAIT));
  const auto after = loop->state();
  ASSERT_EQ(after.phase, Phase::STAGED_READY) << (after.last_error ? after.last_error->msg : "");
  EXPECT_EQ(after.staged->sha256, wh::_sha256(w.wheels.wheel("1.5.0")));
  EXPECT_EQ(testsupport::read_text(*wh::_find_main_wheel(after.staged->path, "1.5.0")), good);
  EXPECT_EQ(again.hooks.size(), 2u);  // no install was tried
  EXPECT_TRUE(again.texts().empty());
}

// While pip downloads, the loop tells that it runs: its version and time.
TEST_F(UpdateLoopPip, ARunningDownloadShowsItsProgress) {
  auto& w = world();
  // The venv's interpreter, held at each pip download until the test lets go.
  const fs::path go = dir / "go";
  const fs::path python = testsupport::write_script(
      dir / "python", "case \"$*\" in *download*) while [ ! -e " + go.string() +
                          " ]; do sleep 0.05; done;; esac\nexec " + w.python() + " \"$@\"\n");
  auto o = options();
  o.make_backend = [python] { return std::make_unique<wh::PipBackend>(python.string()); };
  Seen seen;
  auto loop = started(seen, o);
  EXPECT_FALSE(loop->pip_progress());
  loop->update_now();
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return loop->pip_progress().has_value(); }, WAIT));
  const auto p = loop->pip_progress();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, "1.5.0");
  EXPECT_GE(p->seconds, 0.0);
  testsupport::write_text(go, "");
  ASSERT_TRUE(loop->wait_idle(WAIT));
  EXPECT_FALSE(loop->pip_progress());
  EXPECT_EQ(loop->state().phase, Phase::STAGED_READY);
}

// Available, staged, relaunched into the new version, reset at the next start.
TEST_F(UpdateLoopPip, FromOfferToTheRelaunchedNewVersion) {
  ScopedEnv no_index("PIP_NO_INDEX", "1");
  ScopedEnv no_input("PIP_NO_INPUT", "1");
  ScopedEnv no_check("PIP_DISABLE_PIP_VERSION_CHECK", "1");
  ScopedEnv auto_apply("QUORVEL_AUTO_APPLY", "off");
  TempDir work("quorvel-loop-e2e");
  const fs::path wheels = work / "wheels";
  ScopedEnv links("PIP_FIND_LINKS", wheels.string());
  ScopedEnv feed_env("QUORVEL_UPDATE_FEED", "file://" + feed_file.string());

  // The program as users get it, in a venv: here the probe that runs a loop.
  const std::string current = base::QUORVEL_VERSION;
  const std::string next = "99.0.1";
  const fs::path probe = fs::path(QUORVEL_TEST_BINARY_DIR) / "tests" / "quorvel_core_updater_update_loop_probe";
  testsupport::build_wheel(wheels, "quorvel", current, probe);
  const fs::path newbin = testsupport::write_script(
      work / "next", "printf 'quorvel " + next + " %s\\n' \"$*\" > \"$HOME/relaunched\"\necho \"quorvel " + next + "\"\n");
  testsupport::build_wheel(wheels, "quorvel", next, newbin);
  const fs::path venv = work / "venv";
  testsupport::make_venv(venv, true);
  const std::string python = (venv / "bin" / "python").string();
  auto inst = base::run({python, "-m", "pip", "install", "quorvel==" + current, "--quiet"}, {.timeout_s = WAIT});
  ASSERT_EQ(inst.returncode, 0) << inst.stderr_text;

  // This run: the offer, then the download on the worker.
  offer(next);
  {
    auto o = options();
    o.current_version = current;
    o.make_feed = nullptr;  // the default chain, its manifest from QUORVEL_UPDATE_FEED
    o.make_backend = [python] { return std::make_unique<wh::PipBackend>(python); };
    Seen seen;
    auto loop = started(seen, o);
    EXPECT_EQ(loop->state().phase, Phase::UPDATE_AVAILABLE);
    EXPECT_EQ(loop->state().latest_version, next);
    loop->update_now();
    ASSERT_TRUE(loop->wait_idle(WAIT));
    const auto s = loop->state();
    ASSERT_EQ(s.phase, Phase::STAGED_READY) << (s.last_error ? s.last_error->msg : "");
    EXPECT_EQ(s.staged->version, next);
    EXPECT_EQ(fs::path(s.staged->path), wh::staged_dir(next));
    EXPECT_TRUE(wh::_find_main_wheel(wh::staged_dir(next), next));
    EXPECT_EQ(s.staged->sha256, wh::_sha256(*wh::_find_main_wheel(wh::staged_dir(next), next)));
    EXPECT_EQ(on_disk(), s);
    EXPECT_THAT(seen.phases,
                ElementsAre(Phase::IDLE, Phase::UPDATE_AVAILABLE, Phase::DOWNLOADING, Phase::STAGED_READY));
    EXPECT_TRUE(seen.texts().empty());
  }

  // The installed program restarts into the new version.
  auto run = base::run({(venv / "bin" / "quorvel").string(), "--opt"},
                       {.timeout_s = WAIT, .stdin_mode = base::StdinMode::DevNull});
  EXPECT_EQ(run.returncode, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "left terminal\nquorvel: installing " + next + " with pip\u2026\nquorvel: updated to " +
                                 next + ", relaunching\u2026\n");
  EXPECT_EQ(run.stdout_text, "quorvel " + next + "\n");  // no terminal: no control bytes
  EXPECT_EQ(testsupport::read_text(home.path() / "relaunched"), "quorvel " + next + " --opt\n");
  EXPECT_EQ(on_disk().phase, Phase::RELAUNCHING);

  // The next start settles it.
  auto o = options();
  o.current_version = next;
  Seen seen;
  auto loop = started(seen, o);
  EXPECT_EQ(loop->state().phase, Phase::IDLE);
  EXPECT_FALSE(loop->state().staged);
  EXPECT_EQ(loop->state().current_version, next);
  EXPECT_EQ(on_disk(), loop->state());
  EXPECT_FALSE(fs::exists(home.path() / ".quorvel" / "updates" / "staged" / next));  // installed: its files went
}

}  // namespace

// ---- two installs on one home: leftovers and stale views --------------------------------

// An install on this home (a venv or a pipx one): its environment, and the
// options of a dashboard run from it. Its interpreter is the fixture's, held
// at each pip download while `hold` names a file that exists; an install
// runs pip for real.
struct Install {
  std::string env;
  UpdateLoopOptions options;
};

class TwoInstalls : public UpdateLoopPip {
 protected:
  Install install(const std::string& name) {
    const fs::path env = envs / name;
    fs::create_directories(env / "bin");
    testsupport::write_text(env / "pyvenv.cfg", "home = /usr/bin\n");
    testsupport::write_script(env / "bin" / "quorvel", "exit 0\n");
    const fs::path python = testsupport::write_script(
        env / "bin" / "python", "case \"$*\" in *download*) while [ -e " + hold.string() +
                                    " ]; do sleep 0.05; done;; esac\nexec " + world().python() + " \"$@\"\n");
    auto o = options();
    o.watch_every_seconds = 0.05;
    o.make_backend = [python] { return std::make_unique<wh::PipBackend>(python.string()); };
    return {env.string(), o};
  }
  // The release installed into an environment by hand, with real pip.
  static void upgrade_by_hand(const std::string& env, const std::string& version) {
    auto r = base::run({world().python(), "-m", "pip", "install", "--no-deps", "--no-index", "--quiet", "--prefix",
                        env, world().wheels.wheel(version).string()},
                       {.timeout_s = WAIT});
    ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  }
  static st::UpdateState offered(const std::string& version) {
    st::UpdateState s;
    s.auto_check = false;
    s.latest_version = version;
    s.phase = Phase::UPDATE_AVAILABLE;
    return s;
  }
  TempDir envs{"quorvel-envs"};
  fs::path hold = dir / "hold";
};

// One install stages a release and is then removed: the other's dashboard,
// which watched it happen (a download under way elsewhere, then the staged
// release), is not held back by it: its restart drops the record and the
// folder, says why, and its own download goes ahead.
TEST_F(TwoInstalls, AReleaseOfARemovedInstallBlocksNoOne) {
  (void)world();
  seed(offered("1.5.0"));
  const auto venv = install("venv");
  const auto pipx = install("pipx");
  Seen seen_venv, seen_pipx;
  auto by_pipx = started(seen_pipx, pipx.options);
  auto by_venv = started(seen_venv, venv.options);

  testsupport::write_text(hold, "");
  by_venv->update_now();
  // The other dashboard sees the download as the other install's, soon.
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return by_pipx->state().phase == Phase::DOWNLOADING; }, WAIT));
  const auto elsewhere = by_pipx->pip_progress();
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->elsewhere);
  EXPECT_EQ(elsewhere->version, "1.5.0");
  fs::remove(hold);
  ASSERT_TRUE(by_venv->wait_idle(WAIT));
  ASSERT_EQ(on_disk().phase, Phase::STAGED_READY);
  const fs::path staged = on_disk().staged->path;
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return by_pipx->state().phase == Phase::STAGED_READY; }, WAIT));
  EXPECT_FALSE(by_pipx->pip_progress());

  by_venv->stop();
  fs::remove_all(venv.env);
  seen_pipx.texts();
  by_pipx->restart_now();
  EXPECT_TRUE(seen_pipx.hooks.empty());
  EXPECT_THAT(seen_pipx.texts(), ElementsAre("error: The staged update 1.5.0 was discarded: its install in " +
                                             venv.env + " no longer exists"));
  EXPECT_EQ(by_pipx->state().phase, Phase::UPDATE_AVAILABLE);
  EXPECT_FALSE(on_disk().staged);
  EXPECT_FALSE(fs::exists(staged));

  by_pipx->update_now();
  ASSERT_TRUE(by_pipx->wait_idle(WAIT));
  const auto mine = on_disk();
  ASSERT_EQ(mine.phase, Phase::STAGED_READY) << (mine.last_error ? mine.last_error->msg : "");
  EXPECT_EQ(mine.staged->environment, pipx.env);
}

// A save that lands while the watcher waits for the file's lock is read
// with the save it woke for: the watcher does not read the file once more,
// so the staged release it has seen stays until the user's restart finds it
// stale, and then says why.
TEST_F(TwoInstalls, ASaveMadeWhileTheWatcherWaitsIsNotReadAgain) {
  (void)world();
  seed(offered("1.5.0"));
  const auto venv = install("venv");
  const auto pipx = install("pipx");
  auto slow = pipx.options;
  slow.watch_every_seconds = 1.0;  // a second look would come well after the install is gone
  Seen seen_venv, seen_pipx;
  auto by_pipx = started(seen_pipx, slow);
  auto by_venv = started(seen_venv, venv.options);
  by_venv->update_now();
  ASSERT_TRUE(by_venv->wait_idle(WAIT));
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return by_pipx->state().phase == Phase::STAGED_READY; }, WAIT));
  by_venv->stop();

  const fs::path file = st::default_state_path();
  const auto save = [&](double last_check) {
    auto s = on_disk();
    s.last_check = last_check;
    base::write_file_atomic(file, st::to_json(s), 0600);
  };
  {
    auto held = base::FileLock::acquire(file, WAIT);
    ASSERT_TRUE(held);
    save(1.0);  // the watcher sees a change and waits for the lock
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    save(2.0);  // and reads this one
  }
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return by_pipx->state().last_check == 2.0; }, WAIT));
  fs::remove_all(venv.env);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two periods of the watcher
  seen_pipx.texts();
  by_pipx->restart_now();
  EXPECT_THAT(seen_pipx.texts(), ElementsAre("error: The staged update 1.5.0 was discarded: its install in " +
                                             venv.env + " no longer exists"));
}

// What a failed or cut-short install of one install leaves behind never
// holds the other back: a damaged download that failed to install before the
// user upgraded by hand, an install whose pip finished after its terminal
// was closed, a record whose phase says nothing is under way.
TEST_F(TwoInstalls, LeftoversOfAnotherInstallBlockNoOne) {
  (void)world();
  struct Row {
    std::string left;
    Phase phase;
    std::string error_code;
    bool upgraded;  // the other install already runs the release
    std::string told;  // at the start, after the environment
  };
  const Row rows[] = {
      {"a failed install, then an upgrade by hand", Phase::FAILED, "apply", true, " already runs 1.5.0"},
      {"an install cut short whose pip finished", Phase::APPLYING, "", true, " by a start that was ended"},
      {"a record with nothing under way", Phase::IDLE, "", false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.left);
    const auto venv = install("venv-" + std::to_string(&r - rows));
    const auto pipx = install("pipx-" + std::to_string(&r - rows));
    if (r.upgraded) upgrade_by_hand(venv.env, "1.5.0");
    const fs::path staged = wh::staged_dir("1.5.0");
    testsupport::write_text(staged / "quorvel-1.5.0-py3-none-any.whl", "damaged");
    st::UpdateState s = offered("1.5.0");
    checker::mark_staged_ready(s, "1.5.0", staged.string(), std::nullopt, venv.env);
    s.phase = r.phase;
    if (!r.error_code.empty()) s.record_error(r.error_code, "apply: the wheel is invalid");
    seed(s);
    Seen seen;
    auto by_pipx = started(seen, pipx.options);
    EXPECT_EQ(by_pipx->state().phase, Phase::UPDATE_AVAILABLE);
    // What became of it is told.
    const std::string told =
        r.phase == Phase::APPLYING ? "Quorvel 1.5.0 was installed into " + venv.env + r.told
        : r.upgraded               ? "The staged update 1.5.0 was discarded: its install in " + venv.env + r.told
                                   : "The staged update 1.5.0 was discarded: nothing is under way for it";
    EXPECT_THAT(seen.texts(), ElementsAre(told));
    by_pipx->update_now();
    ASSERT_TRUE(by_pipx->wait_idle(WAIT));
    const auto mine = on_disk();
    ASSERT_EQ(mine.phase, Phase::STAGED_READY) << (mine.last_error ? mine.last_error->msg : "");
    EXPECT_EQ(mine.staged->environment, pipx.env);
    EXPECT_EQ(mine.staged->sha256, wh::_sha256(world().wheels.wheel("1.5.0")));
    EXPECT_TRUE(seen.texts().empty());
    by_pipx->undo();
    ASSERT_EQ(on_disk().phase, Phase::IDLE);
  }
}

// ---- a dashboard killed while its pip runs --------------------------------------------

const fs::path& probe() {
  static const fs::path p = fs::path(QUORVEL_TEST_BINARY_DIR) / "tests" / "quorvel_core_updater_update_loop_probe";
  return p;
}

// The dashboard is killed (or its terminal closed) while pip downloads: the
// next start ends the pip it left running, so no second download ever runs
// into the same folder; the retry downloads the release whole.
TEST_F(TwoInstalls, ADownloadLeftRunningByAKilledDashboardIsEnded) {
  (void)world();
  ScopedEnv feed_env("QUORVEL_UPDATE_FEED", "file://" + feed_file.string());
  for (int sig : {SIGKILL, SIGHUP}) {
    SCOPED_TRACE(sig);
    seed(offered("1.5.0"));
    const auto venv = install("venv-" + std::to_string(sig));
    const fs::path python = fs::path(venv.env) / "bin" / "python";
    const fs::path into = wh::updates_base_dir() / "staged" / "1.5.0";
    testsupport::write_text(hold, "");
    base::Child dashboard = base::spawn({probe().string(), "download", python.string(), "1.4.0"});
    ASSERT_TRUE(quorvel::testing::wait_until([&] { return !wh::pips_using(into).empty(); }, WAIT));
    dashboard.send_signal(sig);
    ASSERT_TRUE(dashboard.wait(WAIT));
    ASSERT_FALSE(wh::pips_using(into).empty());  // left running, held

    Seen seen;
    auto loop = started(seen, venv.options);
    EXPECT_TRUE(wh::pips_using(into).empty());
    ASSERT_EQ(loop->state().phase, Phase::FAILED);
    EXPECT_THAT(loop->state().last_error->msg, HasSubstr("interrupted"));
    fs::remove(hold);
    loop->retry();
    ASSERT_TRUE(loop->wait_idle(WAIT));
    const auto s = on_disk();
    ASSERT_EQ(s.phase, Phase::STAGED_READY) << (s.last_error ? s.last_error->msg : "");
    EXPECT_EQ(s.staged->sha256, wh::_sha256(world().wheels.wheel("1.5.0")));
    loop->undo();
  }
}

// The start that installs was killed (or its terminal closed) while pip
// installs, and that pip is slow (a stuck disk, a loaded machine: here it is
// stopped). The next start neither waits for it nor ends it: it returns at
// once, says what it waits for, leaves the install alone, and reads its
// result once it has finished.
TEST_F(TwoInstalls, AStartDuringASlowInstallLeftRunningNeitherWaitsNorEndsIt) {
  (void)world();
  const fs::path venv = envs / "real";
  testsupport::make_venv(venv, true);
  const fs::path staged = wh::staged_dir("1.5.0");
  for (const auto& e : fs::directory_iterator(world().wheels.dir())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("quorvel-1.5.0-") || name.starts_with("quorvel_fixture_dep-"))
      fs::copy_file(e.path(), staged / name);
  }
  st::UpdateState s = offered("1.5.0");
  checker::mark_staged_ready(s, "1.5.0", staged.string(), wh::_sha256(world().wheels.wheel("1.5.0")), venv.string());
  checker::mark_applying(s);
  seed(s);
  // The orphaned install: it stops itself before it runs pip, as named.
  ScopedEnv only_src("PIP_FIND_LINKS", std::nullopt);
  base::Child pip = base::spawn({"/bin/sh", "-c", "kill -STOP $$; exec \"$@\"", "sh", (venv / "bin" / "python").string(),
                                 "-m", "pip", "install", "--no-index", "--find-links", staged.string(), "quorvel==1.5.0",
                                 "--quiet"});
  const std::vector<int> just_it = {pip.pid()};
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return wh::pips_using(staged) == just_it; }, WAIT));

  auto o = options();
  o.watch_every_seconds = 0.05;
  o.make_backend = [python = (venv / "bin" / "python").string()] { return std::make_unique<wh::PipBackend>(python); };
  Seen seen;
  auto loop = started(seen, o);
  EXPECT_EQ(wh::pips_using(staged), just_it);  // untouched
  EXPECT_EQ(loop->state().phase, Phase::APPLYING);
  EXPECT_EQ(on_disk().phase, Phase::APPLYING);
  EXPECT_THAT(seen.texts(), ElementsAre("Quorvel 1.5.0 is being installed into " + venv.string() +
                                        " by a start that was ended; its result is read when it finishes"));
  const auto progress = loop->pip_progress();
  ASSERT_TRUE(progress);
  EXPECT_TRUE(progress->installing);
  // Later looks change nothing while it runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(loop->state().phase, Phase::APPLYING);
  EXPECT_TRUE(seen.texts().empty());

  ::kill(pip.pid(), SIGCONT);
  ASSERT_TRUE(pip.wait(WAIT));
  ASSERT_TRUE(quorvel::testing::wait_until(
      [&] {
        return seen.has("Quorvel 1.5.0 was installed into " + venv.string() +
                        " by a start that was ended; restart Quorvel to run it");
      },
      WAIT));
  EXPECT_EQ(loop->state().phase, Phase::UPDATE_AVAILABLE);  // 1.5.0 is newer than this program
  EXPECT_FALSE(on_disk().staged);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(loop->pip_progress());
  EXPECT_EQ(base::run({(venv / "bin" / "quorvel").string()}).stdout_text, "quorvel 1.5.0\n");
}

// An install cut short mid-way left its environment without its program:
// another install is told so, with the command that repairs it, not sent
// to start a program that is not there.
TEST_F(TwoInstalls, AnInstallLeftWithoutItsProgramIsToldWithWhatToDo) {
  (void)world();
  const auto venv = install("venv");
  const auto pipx = install("pipx");
  fs::remove(fs::path(venv.env) / "bin" / "quorvel");
  const fs::path staged = wh::staged_dir("1.5.0");
  testsupport::write_text(staged / "quorvel-1.5.0-py3-none-any.whl", "wheel");
  st::UpdateState s = offered("1.5.0");
  checker::mark_staged_ready(s, "1.5.0", staged.string(), std::nullopt, venv.env);
  checker::mark_applying(s);
  seed(s);
  Seen seen;
  auto by_pipx = started(seen, pipx.options);
  const std::string hint = "the install in " + venv.env +
                           " was left without its program by an install that was cut short; reinstall it with: " +
                           venv.env + "/bin/python -m pip install --no-index --find-links " + staged.string() +
                           " quorvel==1.5.0";
  EXPECT_THAT(seen.texts(), ElementsAre("error: apply: " + hint));
  EXPECT_EQ(on_disk().phase, Phase::FAILED);
  EXPECT_TRUE(fs::exists(staged));  // what the repair installs from
  by_pipx->retry();
  std::string told = hint;
  told[0] = 'T';
  EXPECT_THAT(seen.texts(), ElementsAre("error: " + told));
}

// Another install's download starts after this dashboard opened its panel
// on the offer, and this dashboard has seen it (the watch): the panel's
// update_now still says why it does nothing.
TEST_F(TwoInstalls, AStalePanelsUpdateNowSaysWhyItRefuses) {
  (void)world();
  seed(offered("1.5.0"));
  const auto venv = install("venv");
  const auto pipx = install("pipx");
  Seen seen_venv, seen_pipx;
  auto by_pipx = started(seen_pipx, pipx.options);
  auto by_venv = started(seen_venv, venv.options);
  testsupport::write_text(hold, "");
  by_venv->update_now();
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return by_pipx->state().phase == Phase::DOWNLOADING; }, WAIT));
  seen_pipx.texts();
  by_pipx->update_now();
  EXPECT_THAT(seen_pipx.texts(), ElementsAre("error: Another Quorvel on this home is updating already"));
  // The dashboard downloading says so too when asked again.
  by_venv->update_now();
  EXPECT_THAT(seen_venv.texts(), ElementsAre("The update is downloading already"));
  fs::remove(hold);
  ASSERT_TRUE(by_venv->wait_idle(WAIT));
}

// Two dashboards of one install: after one of them restarted into the new
// release, the other runs on from the old file and says it should restart.
TEST_F(TwoInstalls, TheOtherDashboardOfAnUpdatedInstallSaysToRestart) {
  (void)world();
  seed(offered("1.5.0"));
  const auto venv = install("venv");
  Seen first, second;
  auto one = started(first, venv.options);
  auto two = started(second, venv.options);
  upgrade_by_hand(venv.env, "1.5.0");  // what the restart of the first installed
  one->check_now();                    // and the state file changes
  ASSERT_TRUE(one->wait_idle(WAIT));
  const std::string told = "Quorvel 1.5.0 was installed; restart this dashboard to run it (it runs 1.4.0)";
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return second.has(told); }, WAIT));
}

// A download's pip ends with its dashboard however that ends (here kill -9),
// while pip itself would wait on the stalled transfer for minutes.
TEST_F(TwoInstalls, ADownloadsPipEndsWithItsDashboard) {
  const fs::path wheel = world().wheels.wheel("1.5.0");
  const std::string name = wheel.filename().string();
  testsupport::HttpsServer index;
  index.on("/links.html", {.headers = {{"Content-Type", "text/html"}},
                           .body = "<html><body><a href=\"/" + name + "\">" + name + "</a></body></html>\n"});
  index.on("/" + name, {.body = testsupport::read_text(wheel), .stall = true});
  ScopedEnv feed_env("QUORVEL_UPDATE_FEED", "file://" + feed_file.string());
  ScopedEnv links("PIP_FIND_LINKS", index.url("/links.html"));
  ScopedEnv trusted("PIP_TRUSTED_HOST", "127.0.0.1:" + std::to_string(index.port()));
  ScopedEnv no_proxy("NO_PROXY", "*");
  ScopedEnv patient("PIP_TIMEOUT", "600");
  ScopedEnv once("PIP_RETRIES", "0");
  seed(offered("1.5.0"));
  const fs::path into = wh::updates_base_dir() / "staged" / "1.5.0";
  base::Child dashboard = base::spawn({probe().string(), "download", world().python(), "1.4.0"});
  const auto asked = [&] {
    for (const auto& r : index.requests())
      if (r.target == "/" + name) return true;
    return false;
  };
  ASSERT_TRUE(quorvel::testing::wait_until(asked, WAIT));
  ASSERT_FALSE(wh::pips_using(into).empty());
  dashboard.send_signal(SIGKILL);
  ASSERT_TRUE(dashboard.wait(WAIT));
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return wh::pips_using(into).empty(); }, 60.0));
}
