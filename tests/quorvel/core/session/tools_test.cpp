/*
 * Tests the tool list and the launch planner. plan_launch turns a session name, a typed directory
 * and a tool id into a LaunchPlan, or throws LaunchError with a readable message. check_name_free
 * refuses a name whose managed tmux session is already running. Each PlanLaunchTest gets its own
 * tmux server, HOME and PATH, so program lookup only ever sees the fakes the fixture writes. SetUp
 * must resolve tmux before it narrows PATH.
 */
#include "quorvel/core/session/tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/core/tmux.hpp"
#include "support/fake_exec.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_server.hpp"

namespace fs = std::filesystem;
using quorvel::core::session::LaunchError;
using quorvel::core::session::LaunchPlan;
using quorvel::core::session::plan_launch;
using quorvel::core::session::check_name_free;
using quorvel::core::session::tools;
using quorvel::core::session::ToolSpec;

namespace {

// The third field marks whether a tool can be launched: open-claw is offered but disabled, and
// plan_launch refuses it with "Open Claw is not available".
TEST(Tools, OfferedInDialogOrderWithOpenClawDisabled) {
  EXPECT_EQ((std::vector<ToolSpec>{{"claude-code", "Claude Code", true},
                                    {"shell", "Shell", true},
                                    {"open-claw", "Open Claw", false},
                                    {"codex", "Codex", true}}),
            tools());
}

// A private tmux server, a temp HOME holding the directory "proj" and the
// file "notes.txt", and a PATH of one directory ("my bin", a blank in it)
// holding fake claude and codex programs; nothing else is on PATH.
class PlanLaunchTest : public ::testing::Test {
 protected:
  quorvel::testing::TmuxServer tmux;
  testsupport::TempHome home;
  testsupport::TempDir bin{"quorvel-tools"};
  fs::path bindir = bin.path() / "my bin";
  // Held in an optional so the PATH override is only installed in SetUp, after _tmux_cmd() has run
  // with the real PATH.
  std::optional<testsupport::ScopedEnv> path;
  // SHELL is pinned so the shell tool's expectations do not depend on the environment the tests
  // run in.
  testsupport::ScopedEnv shell{"SHELL", "/bin/sh"};

  void SetUp() override {
    fs::create_directories(home.path() / "proj" / "sub");
    testsupport::write_text(home.path() / "notes.txt", "x");
    fs::create_directories(bindir);
    add_program("claude");
    add_program("codex");
    // The tmux module settles its executable on first use: before PATH changes.
    quorvel::core::tmux::_tmux_cmd();
    // From here PATH is bindir alone, so "claude" and "codex" can only resolve to the fakes.
    path.emplace("PATH", bindir.string());
  }
  void add_program(const std::string& name) {
    // A script that exits 0; the chmod below makes it executable, which lookup requires
    // (MissingProgramIsNamed treats mode 0644 as missing).
    testsupport::write_text(bindir / name, "#!/bin/sh\nexit 0\n");
    ::chmod((bindir / name).c_str(), 0755);
  }
  // The command form expected for PATH tools: the absolute path in single quotes, needed because
  // "my bin" holds a blank, e.g. "'<tmp>/my bin/claude'".
  std::string quoted(const std::string& name) const { return "'" + (bindir / name).string() + "'"; }
};

TEST_F(PlanLaunchTest, EachToolRunsItsProgramByAbsolutePath) {
  const std::string proj = (home.path() / "proj").string();
  EXPECT_EQ((LaunchPlan{"api", quoted("claude"), proj, "claude-code", (bindir / "claude").string()}),
            plan_launch("api", proj, "claude-code"));
  EXPECT_EQ((LaunchPlan{"api", quoted("codex"), proj, "codex", (bindir / "codex").string()}),
            plan_launch("api", proj, "codex"));
  // The shell tool takes $SHELL unquoted as both command and program.
  EXPECT_EQ((LaunchPlan{"sh", "/bin/sh", proj, "shell", "/bin/sh"}), plan_launch("sh", proj, "shell"));
}

TEST_F(PlanLaunchTest, ShellIsTheUsersOwnElseBinSh) {
  struct Case {
    std::optional<std::string> shell;
    std::string program;
  };
  // Unset and empty SHELL both fall back to /bin/sh, an absolute path is kept as given, and a bare
  // word resolves through PATH.
  const Case cases[] = {
      {std::nullopt, "/bin/sh"},
      {"", "/bin/sh"},
      {"/bin/bash", "/bin/bash"},
      {"codex", (bindir / "codex").string()},  // a bare word is looked up on PATH
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell.value_or("<unset>"));
    // Overrides the fixture's SHELL for this iteration only.
    testsupport::ScopedEnv env("SHELL", c.shell);
    EXPECT_EQ(c.program, plan_launch("s", "/", "shell").program);
  }
}

TEST_F(PlanLaunchTest, DirectoryTildeAndRelativeFormsAreExpanded) {
  const std::string h = home.path().string();
  struct Case {
    std::string typed;
    std::string want;
  };
  // "~" and "~/" both become HOME, trailing slashes are dropped ("~/proj/sub/" gives h +
  // "/proj/sub"), and "/" stays "/".
  const Case cases[] = {
      {"~", h},
      {"~/", h},
      {"~/proj", h + "/proj"},
      {"~/proj/sub/", h + "/proj/sub"},
      {h + "/proj", h + "/proj"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, plan_launch("a", c.typed, "claude-code").working_dir) << c.typed;

  const fs::path cwd = fs::current_path();
  // A relative directory resolves against the process's working directory. The catch swallows any
  // throw so the directory is restored before the check; a throw leaves relative empty and fails
  // the check.
  fs::current_path(home.path());
  std::string relative;
  try {
    relative = plan_launch("a", "proj/sub", "claude-code").working_dir;
  } catch (...) {
  }
  fs::current_path(cwd);
  EXPECT_EQ(h + "/proj/sub", relative);
}

TEST_F(PlanLaunchTest, RefusesWhatCannotLaunchWithAClearMessage) {
  const std::string proj = (home.path() / "proj").string();
  struct Case {
    std::string name, dir, tool;
    std::string message_part;
  };
  // Names are refused when empty, or when they hold ':', '.', '\\', a C0 control (\x01) or a C1
  // control (U+0085, UTF-8 \xc2\x85). Tools are refused when disabled, unknown or empty.
  // Directories are refused when empty, missing, a file, or a path through a file. Directory
  // messages echo the text as typed, with "~" unexpanded.
  const Case cases[] = {
      {"", proj, "claude-code", "name is required"},
      {"a:b", proj, "claude-code", "':'"},
      {"a.b", proj, "claude-code", "'.'"},
      {"a\\b", proj, "claude-code", "'\\'"},
      {"a\x01" "b", proj, "claude-code", "control characters"},
      {"a\xc2\x85" "b", proj, "claude-code", "control characters"},
      {"a", proj, "open-claw", "Open Claw is not available"},
      {"a", proj, "vim", "Unknown tool \"vim\""},
      {"a", proj, "", "Unknown tool"},
      {"a", "", "shell", "working directory is required"},
      {"a", "~/missing", "shell", "~/missing does not exist"},
      {"a", "~/notes.txt", "shell", "~/notes.txt is not a directory"},
      {"a", "~/notes.txt/x", "shell", "~/notes.txt/x is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " | " + c.dir + " | " + c.tool);
    try {
      plan_launch(c.name, c.dir, c.tool);
      ADD_FAILURE() << "no LaunchError";
    } catch (const LaunchError& e) {
      // Only a fragment of each message is required, so wording around it may change.
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message_part)) << e.what();
    }
  }
}

TEST_F(PlanLaunchTest, MissingProgramIsNamed) {
  fs::remove(bindir / "claude");
  // Not executable counts as missing.
  ::chmod((bindir / "codex").c_str(), 0644);
  testsupport::ScopedEnv missing_shell("SHELL", (home.path() / "no-shell").string());
  struct Case {
    std::string tool, message;
  };
  // PATH tools name the bare program and say "on PATH"; the shell names the full SHELL value and
  // omits "on PATH".
  const Case cases[] = {
      {"claude-code", "Claude Code cannot start: claude was not found on PATH."},
      {"codex", "Codex cannot start: codex was not found on PATH."},
      {"shell", "Shell cannot start: " + (home.path() / "no-shell").string() + " was not found."},
  };
  for (const auto& c : cases) {
    try {
      plan_launch("a", "/", c.tool);
      ADD_FAILURE() << c.tool << ": no LaunchError";
    } catch (const LaunchError& e) {
      EXPECT_EQ(c.message, e.what());
    }
  }
}

TEST_F(PlanLaunchTest, NameOfARunningManagedSessionIsRefused) {
  // PATH holds the fakes only.
  tmux.new_session("quorvel-api", "/bin/sleep 60");
  tmux.new_session("wyk-old", "/bin/sleep 60");
  tmux.new_session("plain", "/bin/sleep 60");
  for (const std::string name : {"api", "old"}) {
    try {
      check_name_free(name);
      ADD_FAILURE() << name << ": no LaunchError";
    } catch (const LaunchError& e) {
      EXPECT_EQ("A session named \"" + name + "\" is already running.", std::string(e.what()));
    }
  }
  EXPECT_NO_THROW(check_name_free("plain"));
  EXPECT_EQ("plain", plan_launch("plain", "/", "shell").name);
  // The checks and the plan neither created nor ended any session.
  EXPECT_EQ((std::vector<std::string>{"plain", "quorvel-api", "wyk-old"}), tmux.session_names());
}

TEST_F(PlanLaunchTest, ProgramFoundThroughFakeExecFixture) {
  // Its directory now precedes bindir, so claude resolves to the fake's path rather than the
  // fixture's.
  testsupport::FakeExec fake;  // first on PATH now
  auto p = fake.add("claude", "exit 0\n");
  EXPECT_EQ(p.string(), plan_launch("a", "/", "claude-code").program);
}

}  // namespace
