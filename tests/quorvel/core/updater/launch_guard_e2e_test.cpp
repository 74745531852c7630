// One real update from end to end: the built program, packed as a wheel and
// installed in a temp venv, finds a newer wheel staged, installs it with pip,
// re-executes itself and the new version runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/version.hpp"
#include "quorvel/core/updater/backends/wheelhand.hpp"
#include "quorvel/core/updater/checker.hpp"
#include "quorvel/core/updater/relauncher.hpp"
#include "quorvel/core/updater/state.hpp"
#include "support/pip_env.hpp"
#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;
namespace rl = quorvel::core::updater::relauncher;
namespace st = quorvel::core::updater::state;
namespace checker = quorvel::core::updater::checker;
namespace wh = quorvel::core::updater::backends::wheelhand;
using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr const char* NO_TERMINAL = "quorvel: standard input and output must be a terminal\n";

TEST(LaunchGuardEndToEnd, InstalledProgramUpdatesAndRelaunchesItself) {
  testsupport::TempHome home;
  ScopedEnv no_index("PIP_NO_INDEX", "1");
  ScopedEnv no_input("PIP_NO_INPUT", "1");
  ScopedEnv no_links("PIP_FIND_LINKS", std::nullopt);
  ScopedEnv no_check("PIP_DISABLE_PIP_VERSION_CHECK", "1");
  ScopedEnv debug("QUORVEL_DEBUG", std::nullopt);
  ScopedEnv auto_apply("QUORVEL_AUTO_APPLY", std::nullopt);
  TempDir work("quorvel-e2e");

  // The program as users get it: our wheel installed into a venv.
  const std::string current = base::QUORVEL_VERSION;
  const fs::path program = fs::path(QUORVEL_TEST_BINARY_DIR) / "src" / "quorvel";
  const fs::path ours = testsupport::build_wheel(work / "dist", "quorvel", current, program);
  EXPECT_EQ(ours.filename().string().rfind("quorvel-" + current + "-py3-none-", 0), 0u);
  const fs::path venv = work / "venv";
  testsupport::make_venv(venv, true);
  const std::string python = (venv / "bin" / "python").string();
  auto inst = base::run({python, "-m", "pip", "install", "--no-index", "--find-links", (work / "dist").string(),
                         "quorvel==" + current, "--quiet"});
  ASSERT_EQ(inst.returncode, 0) << inst.stderr_text;
  const std::string installed = (venv / "bin" / "quorvel").string();
  auto first = base::run({installed, "--version"}, {.timeout_s = 120.0, .stdin_mode = base::StdinMode::DevNull});
  EXPECT_EQ(first.stdout_text, "quorvel " + current + "\n");  // nothing staged: the guard returns

  // A newer release staged as the host stages it.
  const std::string next = "99.0.1";
  const fs::path marker = home.path() / "relaunched";
  const fs::path newbin = testsupport::write_script(
      work / "next", "printf 'quorvel " + next + " %s\\n' \"$*\" > \"$HOME/relaunched\"\necho \"quorvel " + next + "\"\n");
  const fs::path next_wheel = testsupport::build_wheel(work / "next-dist", "quorvel", next, newbin);
  const fs::path dir = wh::staged_dir(next);
  fs::copy_file(next_wheel, dir / next_wheel.filename());
  st::UpdateState state = st::load_state(std::nullopt);
  checker::mark_staged_ready(state, next, dir.string(), wh::_sha256(dir / next_wheel.filename()));
  st::save_state(state, std::nullopt);

  // --version prints and exits: nothing is installed.
  auto version = base::run({installed, "--version"}, {.timeout_s = 120.0, .stdin_mode = base::StdinMode::DevNull});
  EXPECT_EQ(version.stdout_text, "quorvel " + current + "\n");
  EXPECT_EQ(version.stderr_text, "");
  EXPECT_EQ(st::load_state(std::nullopt).phase, st::Phase::STAGED_READY);
  EXPECT_FALSE(fs::exists(marker));

  // Start the installed program: the guard installs, re-executes, the new version runs.
  auto run = base::run({installed}, {.timeout_s = 300.0, .stdin_mode = base::StdinMode::DevNull});
  EXPECT_EQ(run.returncode, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text,
            "quorvel: installing " + next + " with pip\u2026\nquorvel: updated to " + next + ", relaunching\u2026\n");
  EXPECT_EQ(run.stdout_text, "quorvel " + next + "\n");  // no terminal: no control bytes
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(testsupport::read_text(marker), "quorvel " + next + " \n");

  auto after = st::load_state(std::nullopt);
  EXPECT_EQ(after.phase, st::Phase::RELAUNCHING);
  EXPECT_EQ(rl::settle_after_start(std::nullopt).phase, st::Phase::IDLE);
  EXPECT_EQ(st::load_state(std::nullopt).phase, st::Phase::IDLE);
  EXPECT_FALSE(fs::exists(home.path() / ".quorvel" / "updates" / "last-error.log"));
  EXPECT_FALSE(fs::exists(dir));  // installed: its files went
}

// Real pip, offline; the built program packed as a wheel once per test.
class InstalledPrograms : public ::testing::Test {
 protected:
  InstalledPrograms() {
    program_wheel_ = testsupport::build_wheel(work / "dist", "quorvel", current, program);
  }
  // A venv with the program installed; returns its quorvel.
  fs::path install(const std::string& name) {
    const fs::path venv = work / name;
    testsupport::make_venv(venv, true);
    auto inst = base::run({(venv / "bin" / "python").string(), "-m", "pip", "install", "--no-index", "--find-links",
                           (work / "dist").string(), "quorvel==" + current, "--quiet"},
                          {.timeout_s = 300.0});
    EXPECT_EQ(inst.returncode, 0) << inst.stderr_text;
    return venv / "bin" / "quorvel";
  }
  // A wheel of version whose program writes "quorvel <version>" (and, run
  // with arguments, leaves them in $HOME/relaunched), staged as the host of
  // environment env stages it.
  fs::path stage(const std::string& version, const fs::path& env) {
    const fs::path bin = testsupport::write_script(
        work / ("bin-" + version),
        "printf 'quorvel " + version + " %s\\n' \"$*\" > \"$HOME/relaunched\"\necho \"quorvel " + version + "\"\n");
    const fs::path wheel = testsupport::build_wheel(work / ("dist-" + version), "quorvel", version, bin);
    const fs::path dir = wh::staged_dir(version);
    fs::copy_file(wheel, dir / wheel.filename());
    st::UpdateState state = st::load_state(std::nullopt);
    checker::mark_staged_ready(state, version, dir.string(), wh::_sha256(dir / wheel.filename()), env.string());
    st::save_state(state, std::nullopt);
    return dir;
  }
  // A start with no terminal: the guard runs, then the program says it needs one.
  static base::RunResult start(const fs::path& program, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::run(argv, {.timeout_s = 300.0, .stdin_mode = base::StdinMode::DevNull});
  }

  testsupport::TempHome home;
  ScopedEnv no_index{"PIP_NO_INDEX", "1"};
  ScopedEnv no_input{"PIP_NO_INPUT", "1"};
  ScopedEnv no_links{"PIP_FIND_LINKS", std::nullopt};
  ScopedEnv no_check{"PIP_DISABLE_PIP_VERSION_CHECK", "1"};
  ScopedEnv debug{"QUORVEL_DEBUG", std::nullopt};
  ScopedEnv auto_apply{"QUORVEL_AUTO_APPLY", std::nullopt};
  TempDir work{"quorvel-e2e"};
  const std::string current = base::QUORVEL_VERSION;
  const fs::path program = fs::path(QUORVEL_TEST_BINARY_DIR) / "src" / "quorvel";
  fs::path program_wheel_;
};

// The user upgraded by hand past the staged release: the next start does not
// install the older one, drops it and says so once.
TEST_F(InstalledPrograms, AVenvNewerThanTheStagedReleaseDiscardsIt) {
  const fs::path quorvel = install("venv");
  const fs::path dir = stage("0.0.1", quorvel.parent_path().parent_path());
  auto first = start(quorvel);
  EXPECT_EQ(first.stderr_text, "quorvel updater: staged 0.0.1 is not newer than the running " + current +
                                   "; discarded it.\n" + NO_TERMINAL);
  const auto after = st::load_state(std::nullopt);
  EXPECT_EQ(after.phase, st::Phase::IDLE);
  EXPECT_FALSE(after.staged);
  EXPECT_FALSE(fs::exists(dir));
  auto second = start(quorvel);
  EXPECT_EQ(second.stderr_text, NO_TERMINAL);  // said once
  auto shown = base::run({(quorvel.parent_path() / "python").string(), "-m", "pip", "show", "quorvel"});
  EXPECT_THAT(shown.stdout_text, ::testing::HasSubstr("Version: " + current + "\n"));
}

// Two installs share the home, and a source build too: only the one whose
// environment staged the release installs it; the others leave it and the
// update state as they were.
TEST_F(InstalledPrograms, ASecondInstallSharingTheHomeLeavesTheStagedReleaseAlone) {
  const fs::path a = install("venv-a");
  const fs::path b = install("venv-b");
  const std::string next = "99.0.1";
  const fs::path dir = stage(next, a.parent_path().parent_path());
  const std::string before = testsupport::read_text(st::default_state_path());
  for (const fs::path& other : {b, program}) {
    SCOPED_TRACE(other.string());
    auto run = start(other);
    EXPECT_EQ(run.stderr_text, NO_TERMINAL);
    EXPECT_EQ(testsupport::read_text(st::default_state_path()), before);
    EXPECT_TRUE(wh::_find_main_wheel(dir, next));
  }
  // --version of the install that staged it prints and installs nothing.
  auto version = start(a, {"--version"});
  EXPECT_EQ(version.stdout_text, "quorvel " + current + "\n");
  EXPECT_EQ(version.stderr_text, "");
  EXPECT_EQ(testsupport::read_text(st::default_state_path()), before);
  auto run = start(a);
  EXPECT_EQ(run.returncode, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "quorvel " + next + "\n");
  EXPECT_EQ(testsupport::read_text(home.path() / "relaunched"), "quorvel " + next + " \n");
  EXPECT_EQ(start(b, {"--version"}).stdout_text, "quorvel " + current + "\n");  // b is as it was
}

}  // namespace
