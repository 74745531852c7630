// The program itself, run as a child: its options when their output cannot be
// written, and what it tells the user before the interface takes the terminal.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/pty.hpp"
#include "quorvel/core/updater/state.hpp"
#include "support/temp_home.hpp"

// The process's own environment, read by `environment` to build the child's.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::TempHome;

// The built program's path, from the test build's binary directory.
const std::string kProgram = std::string(QUORVEL_TEST_BINARY_DIR) + "/src/quorvel";

// Our environment without the names in `drop`, plus `add` ("NAME=value").
std::vector<std::string> environment(const std::vector<std::string>& drop, const std::vector<std::string>& add) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // An entry without '=' gives npos to `find`, so its whole text is taken as the name.
    const std::string name = entry.substr(0, entry.find('='));
    bool dropped = false;
    // Each entry is checked against every name in `drop`.
    for (const auto& d : drop) dropped = dropped || d == name;
    if (!dropped) out.push_back(entry);
  }
  // Added entries go after the kept ones.
  out.insert(out.end(), add.begin(), add.end());
  return out;
}

// Asked-for output that cannot be written is a failure the user is told of.
TEST(Program, OptionOutputThatCannotBeWrittenFails) {
  TempHome home;
  TempDir dir;
  for (const std::string option : {"--version", "-V", "--help", "-h"}) {
    SCOPED_TRACE(option);
    for (const bool full : {true, false}) {
      const fs::path out = dir / "out", err = dir / "err";
      // Writes to /dev/full fail with ENOSPC, which is the "No space left on device" the program
      // must report; the other pass writes to a real file.
      base::UniqueFd out_fd(::open(full ? "/dev/full" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      base::UniqueFd err_fd(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(out_fd && err_fd);
      base::Child child = base::spawn({kProgram, option}, {.stdin_fd = -1, .stdout_fd = out_fd.get(), .stderr_fd = err_fd.get()});
      // An empty result stops the case rather than reading a status that never came.
      const auto status = child.wait(120.0);
      ASSERT_TRUE(status);
      const std::string said = testsupport::read_text(err);
      if (full) {
        EXPECT_EQ(*status, 1);
        EXPECT_NE(said.find("quorvel: cannot write to standard output: No space left on device"), std::string::npos)
            << said;
      } else {
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(said, "");
        const std::string printed = testsupport::read_text(out);
        const bool version = option == "--version" || option == "-V";
        // rfind with position 0 only matches at the start, so this checks the output's first
        // words.
        EXPECT_EQ(printed.rfind(version ? "quorvel " : "usage: quorvel", 0), 0u) << printed;
      }
    }
  }
}

// A user still on the legacy tmux names sees their warnings on the normal
// screen, before the interface switches to the alternate one and paints.
TEST(Program, LegacyTmuxWarningsComeBeforeTheInterface) {
  TempHome home;
  TempDir dir;
  quorvel::core::updater::state::UpdateState updates;
  updates.auto_check = false;  // no network
  // Saved under the temporary home before spawning, so the child reads it at start.
  quorvel::core::updater::state::save_state(updates);
  const std::string socket = "legacy-warning-test";
  const std::string tmux = base::which("tmux").value_or("/usr/bin/tmux");
  // The new names and any enclosing tmux are removed so only the legacy WYK_ names steer tmux, and
  // TMUX_TMPDIR keeps the server's socket inside the temporary directory.
  const auto env = environment({"QUORVEL_TMUX_SOCKET", "QUORVEL_TMUX_BIN", "TMUX", "TMUX_PANE", "QUORVEL_DEBUG"},
                               {"TERM=xterm-256color", "TMUX_TMPDIR=" + dir.path().string(), "WYK_TMUX_BIN=" + tmux,
                                "WYK_TMUX_SOCKET=" + socket});

  base::PtyPair pty = base::open_pty(24, 80);
  base::Child child = base::spawn({kProgram}, {.controlling_tty = pty.slave_path, .setsid = true, .env = env});
  // Closing the parent's copy of the slave means reads on the master fail once the child is gone,
  // which ends the loop.
  pty.slave.reset();
  // The escape sequence that switches the terminal to the alternate screen.
  const std::string alt_screen = "\x1b[?1049h";
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (seen.find(alt_screen) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pty.master.get(), POLLIN, 0};
    // A 200 ms poll keeps the deadline checked while the child is silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(pty.master.get(), buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  child.terminate();
  // A child that ignores the polite request within 30 seconds is killed, then reaped.
  if (!child.wait(30.0)) {
    child.kill();
    child.wait();
  }
  // The tmux server the child started on the private socket would outlive the test otherwise.
  base::run({tmux, "-L", socket, "kill-server"}, {.env = env});

  const std::size_t interface = seen.find(alt_screen);
  ASSERT_NE(interface, std::string::npos) << seen;
  // Only what was written before the switch counts as seen on the normal screen.
  const std::string before = seen.substr(0, interface);
  const std::size_t bin = before.find("WYK_TMUX_BIN is deprecated; use QUORVEL_TMUX_BIN instead.");
  const std::size_t sock = before.find("WYK_TMUX_SOCKET is deprecated; use QUORVEL_TMUX_SOCKET instead.");
  EXPECT_NE(bin, std::string::npos) << before;
  EXPECT_NE(sock, std::string::npos) << before;
  // The binary's warning is expected to be written before the socket's.
  EXPECT_LT(bin, sock);
}

}  // namespace
