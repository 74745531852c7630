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

  // Start the installed program: the guard installs, re-executes, the new version runs.
  auto run = base::run({installed, "--opt"}, {.timeout_s = 300.0, .stdin_mode = base::StdinMode::DevNull});
  EXPECT_EQ(run.returncode, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "quorvel: updated to " + next + ", relaunching\u2026\n");
  EXPECT_EQ(run.stdout_text, std::string(rl::detail::TERMINAL_RESET) + "quorvel " + next + "\n");
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(testsupport::read_text(marker), "quorvel " + next + " --opt\n");

  auto after = st::load_state(std::nullopt);
  EXPECT_EQ(after.phase, st::Phase::RELAUNCHING);
  EXPECT_EQ(rl::settle_after_start(std::nullopt).phase, st::Phase::IDLE);
  EXPECT_EQ(st::load_state(std::nullopt).phase, st::Phase::IDLE);
  EXPECT_FALSE(fs::exists(home.path() / ".quorvel" / "updates" / "last-error.log"));
}

}  // namespace
