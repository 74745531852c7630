// scripts/agent-test, the runner of `make agent-test`: it runs the agent suite
// only when every version pinned in tests/agents/versions is installed where
// scripts/install-agents puts it, and otherwise fails saying what to run (a
// suite of skipped tests would pass without driving any CLI).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/pip_env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

struct Pinned {
  std::string dir;     // <tool>-<version>
  std::string marker;  // what install-agents writes when done
};

std::vector<Pinned> pinned() {
  std::vector<Pinned> out;
  std::ifstream in(testsupport::source_dir() / "tests/agents/versions");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string tool, package, version, extra, more;
    f >> tool >> package >> version;
    while (f >> more) extra += (extra.empty() ? "" : " ") + more;
    out.push_back({tool + "-" + version, package + "@" + version + " " + extra});
  }
  return out;
}

TEST(AgentTestScript, RunsTheSuiteOnlyWithEveryPinnedVersionInstalled) {
  const auto versions = pinned();
  ASSERT_FALSE(versions.empty());
  struct Case {
    const char* what;
    std::size_t installed;  // the first n versions have their marker
    bool stale_last;        // the last one's marker names another install
    bool runs;
  };
  const Case cases[] = {
      {"nothing installed", 0, false, false},
      {"one version missing", versions.size() - 1, false, false},
      {"one version installed from a line changed since", versions.size(), true, false},
      {"every version installed", versions.size(), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir d;
    const fs::path ran = d / "ran";
    const fs::path suite = testsupport::write_script(d / "suite", "touch '" + ran.string() + "'\n");
    for (std::size_t i = 0; i < c.installed; ++i) {
      fs::create_directories(d / "agents" / versions[i].dir);
      const bool stale = c.stale_last && i + 1 == versions.size();
      std::ofstream(d / "agents" / versions[i].dir / ".installed") << (stale ? "other@0" : versions[i].marker) << "\n";
    }
    base::RunOptions opts;
    opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + d.path().string(),
                                        "QUORVEL_AGENTS_DIR=" + (d / "agents").string()};
    opts.timeout_s = 60;
    const std::string script = (testsupport::source_dir() / "scripts/agent-test").string();
    // --check (what make agent-test runs before it builds) says the same
    // and runs nothing.
    const auto checked = base::run({script, "--check"}, opts);
    EXPECT_EQ(checked.returncode == 0, c.runs) << checked.stderr_text;
    EXPECT_FALSE(fs::exists(ran));
    const auto res = base::run({script, suite.string()}, opts);
    EXPECT_EQ(res.returncode == 0, c.runs) << res.stderr_text;
    EXPECT_EQ(fs::exists(ran), c.runs);
    if (!c.runs) {
      for (const auto* said : {&checked.stderr_text, &res.stderr_text})
        EXPECT_NE(said->find("run scripts/install-agents"), std::string::npos) << *said;
    }
  }
}

// make agent-test checks the CLIs before anything else: without them it
// fails at once instead of after the dependencies and a debug build.
TEST(AgentTestScript, MakeChecksTheAgentsBeforeItBuilds) {
  base::RunOptions opts;
  opts.timeout_s = 60;
  const auto res = base::run({"make", "-n", "-C", testsupport::source_dir().string(), "agent-test"}, opts);
  ASSERT_EQ(res.returncode, 0) << res.stderr_text;
  std::istringstream lines(res.stdout_text);
  std::string first;
  while (std::getline(lines, first) && first.rfind("make", 0) == 0) {}  // make's own "Entering directory"
  EXPECT_EQ(first, "scripts/agent-test --check") << res.stdout_text;
}

}  // namespace
