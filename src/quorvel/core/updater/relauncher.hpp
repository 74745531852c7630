#pragma once
// The launch guard: installs a staged release at start, before the interface
// exists, and re-executes the program on the new version; and its support
// routines (diagnostic line, auto-apply setting, terminal reset, re-exec argv).
//
//   int main(int argc, char** argv) {
//     base::capture_program_start(argc, argv);
//     relauncher::launch_guard();          // returns unless the process is replaced
//     ...
//     relauncher::settle_after_start();    // once the interface is up
//   }
//
// The re-execution runs the executable path captured at start: argv[0] when
// it names an executable file (a bare name resolved through PATH, never the
// current directory), else the real executable the process started from.
// Never /proc/self/exe after an install: by then it names the old, deleted file.
// Failures: launch_guard returns on failure (recorded in the state, one stderr line); the
// diagnostics never fail; settle_after_start lets the state's load and save errors through.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/updater/backends/base.hpp"
#include "quorvel/core/updater/state.hpp"

namespace quorvel::core::updater::relauncher {

namespace fs = std::filesystem;

// msg and a line feed to standard error in one write; never fails.
void _stderr(const std::string& msg);
// QUORVEL_AUTO_APPLY (legacy WYK_AUTO_APPLY), default and empty "prompt", in
// lower case, blanks kept.
std::string _auto_apply_setting();
// Mouse reporting and the alternate screen off, cursor on (one write to
// standard output, only when it is a terminal), then pending terminal input
// dropped. Never fails.
void _terminal_cleanup();
// The argument vector that runs this program again with the same arguments.
std::vector<std::string> _argv_for_exec();

// Applies a staged update when one is ready and allowed, then replaces the
// process. Returns on every other path: nothing to do, or a failure that is
// recorded in the state (when there is one) and reported on one stderr line.
// Only the install that staged the release (the backend's environment())
// touches it; one that is not newer than the running version is discarded.
// state_path: the update-state file (nullopt: its default place).
void launch_guard(const std::optional<fs::path>& state_path = std::nullopt);

// The host's follow-up once a start has succeeded: a RELAUNCHING state (the
// re-execution worked) goes back to IDLE and its staged directory goes.
// Never waits. Saves when it changes something and returns the state.
// Errors of loading and saving reach the caller.
state::UpdateState settle_after_start(const std::optional<fs::path>& state_path = std::nullopt);

// An install that no start is working on any more (its phase APPLYING, the
// apply lock free), settled in s: while a pip of it still runs it is left
// alone (never killed); once none runs, its result is read: installed (back
// to idle, the offer restored), an environment left without its program
// (FAILED, with how to reinstall it), or cut short before anything changed
// (FAILED, to retry). Never waits. here and running: this install's
// environment and the version this program runs.
struct InstallCheck {
  bool installing = false;           // a start or its pip is still installing
  bool by_a_running_start = false;   // that start holds the apply lock
  std::optional<std::string> note;   // what the user is told of the outcome
  bool error = false;
  std::optional<state::StagedInfo> installed;  // its directory is the caller's to remove
};
InstallCheck settle_install(state::UpdateState& s, const std::optional<std::string>& here, const std::string& running);

// True when environment is a venv whose program (bin/quorvel) is gone, as an
// install cut short leaves it; and what to do then.
bool lost_its_program(const std::string& environment);
std::string reinstall_hint(const std::string& environment, const state::StagedInfo& staged);

// A staged record that stands in no one's way any more, and why; nullopt
// while it still does (or there is none). It is stale when nothing is under
// way for it (the phase is idle, an offer, a snooze or a skip), when the
// install that staged it no longer exists, or when that install already runs
// its release or a newer one. here: this install's environment (the
// backend's environment()); running: the version this program runs.
std::optional<std::string> stale_staged(const state::UpdateState& s, const std::optional<std::string>& here,
                                        const std::string& running);

// Drops a stale staged record (stale_staged): the record leaves the state, a
// phase that was about it (staged, installing, restarting, a failed install)
// goes back to idle, or to the offer when the latest version is newer than
// running and not skipped. Why is told in the update log, in the state's last
// error (unless one stands there) and by the event updater.stage.cleared. The
// record's directory is the caller's to remove once the state is saved.
struct DroppedStage {
  state::StagedInfo staged;
  std::string why;
};
// What the user is told of a drop.
std::string dropped_text(const DroppedStage& d, const std::string& running);
std::optional<DroppedStage> drop_stale_staged(state::UpdateState& s, const std::optional<std::string>& here,
                                              const std::string& running);

// The version of the program installed in an environment (its
// quorvel-<version>.dist-info), nullopt when none is found.
std::optional<std::string> installed_version(const fs::path& environment);

namespace detail {

// Mouse reporting off, the alternate screen left, the cursor shown. The
// cursor is saved before and restored after: leaving an alternate screen we
// are not on would otherwise put it back where an earlier full-screen
// program started, and what follows would overwrite the lines since.
inline constexpr std::string_view TERMINAL_RESET =
    "\x1b" "7\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?1049l\x1b[?25h\x1b" "8";

// _argv_for_exec on given inputs: the process's argv and its real executable.
std::vector<std::string> argv_for_exec(const std::vector<std::string>& argv, const std::string& executable);

// The debugging form of an error: its kind, then its message quoted,
// e.g. runtime_error('boom').
std::string representation(const std::exception& e);

// Everything the guard reaches outside itself; real_seams() gives the real ones.
struct GuardSeams {
  std::string running_version;  // a staged release must be newer to be installed
  std::function<bool()> is_app_bundle;
  std::function<state::UpdateState(const std::optional<fs::path>&)> load_state;
  std::function<void(const state::UpdateState&, const std::optional<fs::path>&)> save_state;
  std::function<std::unique_ptr<backends::base::InstallerBackend>()> default_backend;
  std::function<std::string()> auto_apply_setting;
  std::function<void(const std::string&)> print;  // _stderr
  std::function<void()> flush;                     // standard output, then standard error
  std::function<void(const std::string& version)> emit_exec_event;
  std::function<void()> terminal_cleanup;
  std::function<std::vector<std::string>()> argv_for_exec;
  // Replaces the process; throws std::system_error when that fails.
  std::function<void(const std::vector<std::string>&)> execv;
};
GuardSeams real_seams();
void launch_guard_with(const GuardSeams& seams, const std::optional<fs::path>& state_path);

// updates/apply.lock: held (flock, non-blocking) by the start that installs.
fs::path apply_lock_path();

}  // namespace detail

}  // namespace quorvel::core::updater::relauncher
