// The launch guard's situations through seams: state load and save, the
// backend, the messages, the event, the terminal clean-up and exec, in order.
#include <fcntl.h>
#include <sys/file.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/core/updater/backends/wheelhand.hpp"
#include "quorvel/core/updater/checker.hpp"
#include "quorvel/core/updater/relauncher.hpp"
#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;
namespace rl = quorvel::core::updater::relauncher;
namespace st = quorvel::core::updater::state;
namespace checker = quorvel::core::updater::checker;
namespace wh = quorvel::core::updater::backends::wheelhand;
using quorvel::core::updater::backends::base::BackendError;
using quorvel::core::updater::backends::base::InstallerBackend;
using quorvel::core::updater::backends::base::StageResult;
using st::Phase;
using st::UpdateState;

class Oops : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Everything the guard does, in order, as text.
struct World {
  testsupport::TempHome home;
  std::vector<std::string> log;
  std::optional<UpdateState> stored;  // what load_state returns
  std::function<void()> load_error;
  std::function<void(const std::string&, const fs::path&)> apply = [](const std::string&, const fs::path&) {};
  std::function<void()> exec_result = [] { throw std::system_error(ENOENT, std::generic_category(), "execv gone"); };
  std::function<void()> emit_result = [] {};
  std::string setting = "prompt";
  std::string running = "1.0.0";               // the version this start runs
  std::optional<std::string> env = "/env";   // the backend's environment; none: cannot install
  bool bundle = false;
  std::vector<UpdateState> saves;
  std::vector<std::optional<fs::path>> paths;

  struct Backend : InstallerBackend {
    World* w;
    explicit Backend(World* world) : w(world) {}
    StageResult stage(const std::string&, const fs::path&) override { throw std::logic_error("not used"); }
    void apply(const std::string& v, const fs::path& src, const std::optional<std::string>& sha) override {
      w->log.push_back("apply " + v + " " + src.string() + " " + sha.value_or("-"));
      w->apply(v, src);
    }
    void rollback(const std::string&, const fs::path&) override { throw std::logic_error("not used"); }
    std::optional<std::string> environment() const override { return w->env; }
  };

  rl::detail::GuardSeams seams() {
    rl::detail::GuardSeams s;
    s.running_version = running;
    s.is_app_bundle = [this] { return bundle; };
    s.load_state = [this](const std::optional<fs::path>& p) {
      paths.push_back(p);
      log.push_back("load");
      if (load_error) load_error();
      return *stored;
    };
    s.save_state = [this](const UpdateState& state, const std::optional<fs::path>& p) {
      paths.push_back(p);
      std::string line = "save " + std::string(st::value(state.phase));
      if (state.last_error) line += " " + state.last_error->code + ": " + state.last_error->msg;
      log.push_back(line);
      saves.push_back(state);
      stored = state;
    };
    s.default_backend = [this] {
      log.push_back("backend");
      return std::make_unique<Backend>(this);
    };
    s.auto_apply_setting = [this] {
      log.push_back("setting");
      return setting;
    };
    s.print = [this](const std::string& m) { log.push_back("stderr " + m); };
    s.flush = [this] { log.push_back("flush"); };
    s.emit_exec_event = [this](const std::string& v) {
      log.push_back("event updater.relaunch.exec " + v + " launch_guard");
      emit_result();
    };
    s.terminal_cleanup = [this] { log.push_back("cleanup"); };
    s.argv_for_exec = [] { return std::vector<std::string>{"/env/bin/quorvel", "--opt"}; };
    s.execv = [this](const std::vector<std::string>& argv) {
      log.push_back("exec " + argv[0] + " " + argv[1]);
      exec_result();
    };
    return s;
  }

  // A state staged for version by the environment staged_by, its directory
  // made where staging puts it.
  fs::path stage(const std::string& version, std::optional<std::string> sha = std::nullopt,
                 std::optional<std::string> staged_by = "/env") {
    const fs::path dir = wh::staged_dir(version);
    UpdateState s;
    checker::mark_staged_ready(s, version, dir.string(), sha, staged_by);
    stored = s;
    return dir;
  }

  void run(const std::optional<fs::path>& path = std::nullopt) { rl::detail::launch_guard_with(seams(), path); }
};

TEST(LaunchGuard, ReturnsAtOnce) {
  {
    World w;
    w.bundle = true;
    w.stage("1.2.3");
    w.run();
    EXPECT_TRUE(w.log.empty());
  }
  {
    World w;
    w.load_error = [] { throw Oops("unreadable"); };
    w.run();
    EXPECT_THAT(w.log, testing::ElementsAre("load", "stderr quorvel updater: state read failed: unreadable"));
  }
  for (Phase phase : st::ALL_PHASES) {
    if (phase == Phase::STAGED_READY) continue;
    World w;
    w.stage("1.2.3");
    w.stored->phase = phase;
    w.run();
    EXPECT_THAT(w.log, testing::ElementsAre("load")) << st::value(phase);  // no setting read, no save
  }
  {
    World w;
    w.stage("1.2.3");
    w.stored->staged.reset();
    w.run();
    EXPECT_THAT(w.log, testing::ElementsAre("load"));
  }
  {
    World w;
    w.stage("1.2.3");
    w.stored->staged->ready = false;
    w.run();
    EXPECT_THAT(w.log, testing::ElementsAre("load"));
  }
  for (const char* off : {"off", " auto", "", "AUTO"}) {
    World w;
    w.stage("1.2.3");
    w.setting = off;
    w.run();
    EXPECT_THAT(w.log, testing::ElementsAre("load", "backend", "setting")) << off;
  }
}

TEST(LaunchGuard, StagedDirectoryGoneResetsToIdle) {
  for (const char* setting : {"prompt", "off"}) {
    World w;
    w.setting = setting;
    const fs::path dir = w.stage("1.2.3");
    w.stored->last_error = st::LastError{"feed", "old"};
    fs::remove(dir);
    w.run();
    EXPECT_THAT(w.log, testing::ElementsAre("load", "backend", "save idle")) << setting;
    EXPECT_EQ(w.saves.back().staged, std::nullopt);
    EXPECT_EQ(w.saves.back().last_error, std::nullopt);
  }
}

TEST(LaunchGuard, SuccessPathOrder) {
  World w;
  const fs::path dir = w.stage("1.2.3", std::string(64, 'a'));
  w.exec_result = [] {};  // came back without an error
  const fs::path state_file = w.home.path() / "state.json";
  w.run(state_file);
  EXPECT_THAT(w.log, testing::ElementsAre("load", "backend", "setting", "load", "save applying",
                                          "stderr quorvel: installing 1.2.3 with pip\u2026",
                                          "apply 1.2.3 " + dir.string() + " " + std::string(64, 'a'),
                                          "save relaunching", "flush",
                                          "stderr quorvel: updated to 1.2.3, relaunching\u2026",
                                          "event updater.relaunch.exec 1.2.3 launch_guard", "cleanup",
                                          "exec /env/bin/quorvel --opt"));
  for (const auto& p : w.paths) EXPECT_EQ(p, state_file);
  EXPECT_EQ(w.saves.back().staged, w.saves.front().staged);  // the staged record stays
}

TEST(LaunchGuard, FailuresAreRecordedAndReported) {
  {
    World w;
    w.stage("1.2.3");
    w.apply = [](const std::string&, const fs::path&) { throw BackendError("apply: M"); };
    w.run();
    EXPECT_THAT(w.log, testing::ElementsAre("load", "backend", "setting", "load", "save applying", testing::StartsWith("stderr quorvel: installing"), testing::StartsWith("apply "),
                                            "save failed apply: apply: M",
                                            "stderr quorvel updater: apply failed (apply: M); continuing on old version."));
    for (const auto& p : w.paths) EXPECT_EQ(p, std::nullopt);
    EXPECT_TRUE(w.saves.back().staged.has_value());
  }
  {
    World w;
    w.stage("1.2.3");
    w.apply = [](const std::string&, const fs::path&) { throw Oops("boom"); };
    w.run();
    EXPECT_THAT(w.log, testing::ElementsAre("load", "backend", "setting", "load", "save applying", testing::StartsWith("stderr quorvel: installing"), testing::StartsWith("apply "),
                                            "save failed apply: Oops('boom')",
                                            "stderr quorvel updater: apply crashed (Oops('boom')); continuing on old version."));
  }
  {
    World w;
    w.stage("1.2.3");
    w.run();  // exec fails
    EXPECT_THAT(w.log, testing::ElementsAre("load", "backend", "setting", "load", "save applying", testing::StartsWith("stderr quorvel: installing"), testing::StartsWith("apply "),
                                            "save relaunching", "flush",
                                            "stderr quorvel: updated to 1.2.3, relaunching\u2026",
                                            "event updater.relaunch.exec 1.2.3 launch_guard", "cleanup",
                                            "exec /env/bin/quorvel --opt", testing::StartsWith("save failed execv: execv gone"),
                                            testing::StartsWith("stderr quorvel updater: execv failed (execv gone")));
    EXPECT_THAT(w.log.back(), testing::EndsWith("); continuing on old version."));
  }
  {
    // A recorder that fails does not stop the re-execution.
    World w;
    w.stage("1.2.3");
    w.emit_result = [] { throw Oops("recorder"); };
    w.run();
    EXPECT_THAT(w.log, testing::Contains("exec /env/bin/quorvel --opt"));
  }
  {
    // A regular file where the staged directory should be counts as present.
    World w;
    const fs::path dir = w.stage("1.2.3");
    fs::remove(dir);
    testsupport::write_text(dir, "");
    w.run();
    EXPECT_THAT(w.log, testing::Contains("apply 1.2.3 " + dir.string() + " -"));
  }
}

TEST(LaunchGuard, StagedPathMustBeTheStagedDirectoryOfItsVersion) {
  World w;
  w.stage("1.2.3");
  const fs::path elsewhere = w.home.path() / "elsewhere";
  fs::create_directories(elsewhere);
  w.stored->staged->path = elsewhere.string();
  w.run();
  EXPECT_THAT(w.log, testing::Not(testing::Contains(testing::StartsWith("apply "))));
  EXPECT_THAT(w.log, testing::Contains("save failed apply: apply: " + elsewhere.string() +
                                       " is not the staged directory of 1.2.3"));
  // Another version's directory is not this version's either.
  World v;
  v.stage("1.2.3");
  v.stored->staged->path = wh::staged_dir("1.2.4").string();
  v.run();
  EXPECT_THAT(v.log, testing::Not(testing::Contains(testing::StartsWith("apply "))));
}

TEST(LaunchGuard, OneApplyAtATime) {
  World w;
  w.stage("1.2.3");
  const fs::path lock = rl::detail::apply_lock_path();
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  w.run();
  EXPECT_THAT(w.log, testing::ElementsAre("load", "backend", "setting"));  // goes on without applying
  ::close(fd);

  // The state changed while we waited for the lock: nothing is applied.
  World x;
  x.stage("1.2.3");
  int calls = 0;
  auto inner = x.seams();
  auto seams = inner;
  seams.load_state = [&](const std::optional<fs::path>& p) {
    UpdateState s = inner.load_state(p);
    if (++calls == 2) checker::mark_relaunching(s);
    return s;
  };
  rl::detail::launch_guard_with(seams, std::nullopt);
  EXPECT_THAT(x.log, testing::ElementsAre("load", "backend", "setting", "load"));
}

// Never a downgrade: a staged release not newer than the running version
// (the user upgraded by hand meanwhile) is discarded, files and all, and said
// so once; a newer one is installed whatever the setting says otherwise.
TEST(LaunchGuard, AStagedReleaseNotNewerThanTheRunningOneIsDiscarded) {
  for (const char* running : {"1.2.3", "1.2.4", "1.2.3.0", "2.0"}) {
    SCOPED_TRACE(running);
    World w;
    w.running = running;
    w.setting = "off";  // discarding needs no permission to install
    const fs::path dir = w.stage("1.2.3");
    w.run();
    EXPECT_THAT(w.log, testing::ElementsAre("load", "backend",
                                            "save idle discarded: Quorvel 1.2.3 is not newer than the running " +
                                                std::string(running) + ": the staged update was discarded",
                                            "stderr quorvel updater: staged 1.2.3 is not newer than the running " +
                                                std::string(running) + "; discarded it."));
    EXPECT_EQ(w.saves.back().staged, std::nullopt);
    EXPECT_FALSE(fs::exists(dir));
    w.log.clear();
    w.run();  // once: nothing is staged any more
    EXPECT_THAT(w.log, testing::ElementsAre("load"));
  }
  World w;
  w.running = "1.2.3rc1";
  w.stage("1.2.3");
  w.exec_result = [] {};
  w.run();
  EXPECT_THAT(w.log, testing::Contains(testing::StartsWith("apply 1.2.3 ")));
}

// A build that cannot install (no environment of its own) and another
// install sharing the home that still exists and has not got the release
// leave the staged release and the state alone: no save, no failure, not
// even when its directory has gone.
TEST(LaunchGuard, OnlyTheInstallThatStagedAReleaseTouchesIt) {
  testsupport::TempDir envs("quorvel-envs");
  const std::string other = (envs / "venv").string();
  fs::create_directories(other);
  testsupport::write_text(fs::path(other) / "pyvenv.cfg", "home = /usr/bin\n");
  struct Row {
    std::optional<std::string> here, staged_by;
    bool ours;
  };
  for (const Row& r : {Row{std::nullopt, other, false}, Row{"/other-env", other, false},
                       Row{std::nullopt, std::nullopt, false}, Row{"/env", "/env", true},
                       Row{"/env", std::nullopt, true} /* recorded by an older build */}) {
    SCOPED_TRACE(r.here.value_or("(none)") + " / " + r.staged_by.value_or("(none)"));
    for (bool gone : {false, true}) {
      World w;
      w.env = r.here;
      const fs::path dir = w.stage("1.2.3", std::nullopt, r.staged_by);
      if (gone) fs::remove(dir);
      const UpdateState before = *w.stored;
      w.exec_result = [] {};
      w.run();
      if (r.ours) {
        EXPECT_FALSE(w.saves.empty());
      } else {
        EXPECT_THAT(w.log, testing::ElementsAre("load", "backend"));
        EXPECT_EQ(before, *w.stored);
        EXPECT_EQ(!gone, fs::exists(dir));
      }
    }
  }
}

// A release another install staged and will never install (that install is
// gone, or already runs it or a newer one) holds no other install back: the
// guard of any install drops it with its directory, and says why.
TEST(LaunchGuard, AStaleReleaseOfAnotherInstallIsDropped) {
  testsupport::TempDir envs("quorvel-envs");
  auto env_running = [&](const std::string& name, const std::optional<std::string>& version) {
    const fs::path env = envs / name;
    fs::create_directories(env / "lib" / "python3.11" / "site-packages");
    testsupport::write_text(env / "pyvenv.cfg", "home = /usr/bin\n");
    if (version) fs::create_directories(env / "lib" / "python3.11" / "site-packages" / ("quorvel-" + *version + ".dist-info"));
    return env.string();
  };
  struct Row {
    std::string staged_by;
    std::string why;
  };
  const Row rows[] = {
      {(envs / "removed").string(), "its install in " + (envs / "removed").string() + " no longer exists"},
      {env_running("upgraded", "1.2.3"), "its install in " + (envs / "upgraded").string() + " already runs 1.2.3"},
      {env_running("newer", "1.3"), "its install in " + (envs / "newer").string() + " already runs 1.3"},
  };
  for (const Row& r : rows) {
    for (const std::optional<std::string>& here : {std::optional<std::string>("/env"), std::optional<std::string>()}) {
      SCOPED_TRACE(r.staged_by + " from " + here.value_or("(none)"));
      World w;
      w.env = here;
      const fs::path dir = w.stage("1.2.3", std::nullopt, r.staged_by);
      w.run();
      const std::string told = "The staged update 1.2.3 was discarded: " + r.why;
      EXPECT_THAT(w.log, testing::ElementsAre("load", "backend", "save idle discarded: " + told,
                                              "stderr quorvel updater: " + told + "."));
      EXPECT_EQ(w.stored->staged, std::nullopt);
      EXPECT_FALSE(fs::exists(dir));
      // Told in the update log too.
      EXPECT_THAT(testsupport::read_text(wh::last_error_log_path()),
                  testing::HasSubstr("--- discarded the staged 1.2.3 @ "));
      EXPECT_THAT(testsupport::read_text(wh::last_error_log_path()), testing::HasSubstr("\n" + told + "\n"));
    }
  }
  // The offer of the latest release comes back in its place, unless the
  // user skipped it.
  for (bool skipped : {false, true}) {
    World w;
    w.stage("1.2.3", std::nullopt, rows[0].staged_by);
    w.stored->latest_version = "1.2.3";
    if (skipped) w.stored->skipped_versions = {"1.2.3"};
    w.run();
    ASSERT_FALSE(w.saves.empty());
    EXPECT_EQ(w.saves.back().phase, skipped ? Phase::IDLE : Phase::UPDATE_AVAILABLE);
    EXPECT_EQ(w.saves.back().latest_version, "1.2.3");
  }
  // One that is still to install for an install that exists stays.
  World w;
  const fs::path dir = w.stage("1.2.3", std::nullopt, env_running("behind", "1.0.0"));
  w.run();
  EXPECT_THAT(w.log, testing::ElementsAre("load", "backend"));
  EXPECT_TRUE(fs::exists(dir));
}

TEST(LaunchGuard, SettleAfterStart) {
  testsupport::TempHome home;
  const fs::path path = home.path() / "state.json";
  auto saved_as = [&](Phase phase) {
    UpdateState s;
    checker::mark_staged_ready(s, "1.2.3", wh::staged_dir("1.2.3").string(), std::nullopt);
    s.phase = phase;
    st::save_state(s, path);
  };
  saved_as(Phase::RELAUNCHING);
  EXPECT_EQ(rl::settle_after_start(path).phase, Phase::IDLE);
  EXPECT_EQ(st::load_state(path).phase, Phase::IDLE);
  EXPECT_EQ(st::load_state(path).staged, std::nullopt);
  EXPECT_FALSE(fs::exists(home.path() / ".quorvel" / "updates" / "staged" / "1.2.3"));  // installed: its files go

  // An install left by a start that was ended is never waited for here.
  saved_as(Phase::APPLYING);
  EXPECT_EQ(rl::settle_after_start(path).phase, Phase::APPLYING);

  for (Phase p : {Phase::IDLE, Phase::STAGED_READY, Phase::FAILED, Phase::APPLYING}) {
    saved_as(p);
    EXPECT_EQ(rl::settle_after_start(path).phase, p);
  }
}

// What an install a start left behind came to, read without waiting: a
// start still installing (it holds the apply lock) or a pip of it still
// running is left alone; once none runs, the environment tells the outcome.
TEST(LaunchGuard, SettleInstallReadsTheOutcomeOfAnInstallLeftBehind) {
  testsupport::TempHome home;
  testsupport::TempDir envs("quorvel-envs");
  const fs::path dir = wh::staged_dir("1.2.3");
  // An environment with its program at version (none: the program gone).
  auto env_with = [&](const std::string& name, const std::optional<std::string>& version) {
    const fs::path env = envs / name;
    const fs::path site = env / "lib" / "python3.11" / "site-packages";
    fs::create_directories(site);
    fs::create_directories(env / "bin");
    testsupport::write_text(env / "pyvenv.cfg", "home = /usr/bin\n");
    if (version) {
      fs::create_directories(site / ("quorvel-" + *version + ".dist-info"));
      testsupport::write_text(env / "bin" / "quorvel", "");
    }
    return env.string();
  };
  auto applying = [&](const std::optional<std::string>& env) {
    UpdateState s;
    s.latest_version = "1.2.3";
    checker::mark_staged_ready(s, "1.2.3", dir.string(), std::nullopt, env);
    checker::mark_applying(s);
    return s;
  };
  {
    // Another start is installing right now.
    UpdateState s = applying(env_with("locked", "1.0.0"));
    const UpdateState before = s;
    int fd = ::open(rl::detail::apply_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(rl::settle_install(s, std::nullopt, "1.0.0").installing);
    ::close(fd);
    EXPECT_EQ(s, before);
  }
  struct Row {
    std::string left;
    std::optional<std::string> installed;  // the program's version; none: gone
    Phase phase;
    std::string told;
  };
  const Row rows[] = {
      {"installed", "1.2.3", Phase::UPDATE_AVAILABLE, "Quorvel 1.2.3 was installed into "},
      {"gone", std::nullopt, Phase::FAILED, "apply: the install in "},
      {"untouched", "1.0.0", Phase::FAILED, "The install of Quorvel 1.2.3 was interrupted"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.left);
    const std::string env = env_with(r.left, r.installed);
    UpdateState s = applying(env);
    const auto got = rl::settle_install(s, std::nullopt, "1.0.0");
    EXPECT_FALSE(got.installing);
    EXPECT_EQ(s.phase, r.phase);
    ASSERT_TRUE(got.note);
    EXPECT_THAT(*got.note, testing::StartsWith(r.told));
    if (!r.installed) {
      EXPECT_THAT(*got.note, testing::HasSubstr("left without its program"));
      EXPECT_THAT(*got.note, testing::HasSubstr(env + "/bin/python -m pip install --no-index --find-links " +
                                                dir.string() + " quorvel==1.2.3"));
      EXPECT_TRUE(s.staged);  // its files stay for that reinstall
    }
  }
}

}  // namespace
