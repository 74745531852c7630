#pragma once
// The dashboard's update loop, free of any interface code: it owns the
// update state, runs the update check and the staging of a release on one
// worker thread, carries out the update panel's requests, and hands every new
// state to the app through a callback (the app moves it to the UI thread with
// call_soon and applies it to the badge).
//
//   UpdateLoop loop;
//   loop.on_state([&](const UpdateState& s) { app.call_soon([&, s] { badge->apply_state(s); }, "upd"); });
//   loop.on_notice([&](const UpdateNotice& n) { app.call_soon([&, n] { app.notify(n.text); }); });
//   loop.set_terminal_hooks(leave_app_mode, resume_app_mode);
//   loop.start();                       // settles the state left by the last run, checks
//   ...
//   loop.update_now();                  // panel: "update_now"
//   loop.stop();                        // before the app goes away
//
// Threads: the operations are called from one thread (the UI thread); the
// check and the staging run on the worker. Callbacks run on either thread,
// never under the loop's lock, and never after stop().
//
// The state lives in the update-state file (state.hpp) and is saved whenever
// it changes. "Turn automatic checks off" is its auto_check field: the start
// check and the hourly check are skipped, check_now still works. A staged
// directory goes when its record leaves the state (installed, discarded,
// replaced).
// Failures: a failed check, download or install becomes a notice (UpdateNotice::error) and a state,
// not an exception.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/core/updater/backends/base.hpp"
#include "quorvel/core/updater/checker.hpp"
#include "quorvel/core/updater/feed.hpp"
#include "quorvel/core/updater/state.hpp"

namespace quorvel::core::updater::update_loop {

namespace fs = std::filesystem;
using state::UpdateState;

struct UpdateLoopOptions {
  std::optional<fs::path> state_path;  // the update-state file; nullopt: its default place
  std::string current_version;         // the installed version; empty: this build's
  // Wall-clock seconds (throttle, snooze); default the system clock.
  std::function<double()> clock;
  double check_every_seconds = 3600.0;  // how often the periodic check is tried
  // How often the state file is looked at for another dashboard's change.
  double watch_every_seconds = 2.0;
  double interval_seconds = core::updater::checker::DEFAULT_INTERVAL_SECONDS;  // its throttle
  double snooze_hours = 24.0;
  double stop_wait_seconds = 2.0;  // how long stop() waits for the worker
  // A feed per check (the chain reads its address when made); default default_feed.
  std::function<std::shared_ptr<core::updater::feed::FeedSource>()> make_feed;
  // The installer for staging and for the restart; default default_backend.
  std::function<std::unique_ptr<core::updater::backends::base::InstallerBackend>()> make_backend;
};

// Something to tell the user (a toast): a failure, or the answer to check_now.
struct UpdateNotice {
  bool error = false;
  std::string text;
};

// A pip run under way on the worker (staging), for a progress line; or,
// elsewhere, a download another dashboard on this home runs.
struct PipProgress {
  std::string version;
  double seconds = 0.0;  // since it started; 0 elsewhere
  bool elsewhere = false;
  // An install a start before this one left running (elsewhere too).
  bool installing = false;
};

// The tail of the installer's error log, for the panel's "view_log".
struct ErrorLogTail {
  fs::path path;
  bool exists = false;
  std::string text;  // its last lines (raw bytes of the file)
};

class UpdateLoop {
 public:
  explicit UpdateLoop(UpdateLoopOptions options = {});
  ~UpdateLoop();  // stop()
  UpdateLoop(const UpdateLoop&) = delete;
  UpdateLoop& operator=(const UpdateLoop&) = delete;

  // Set before start(). on_state gets a copy of each new state, in order.
  void on_state(std::function<void(const UpdateState&)> fn);
  void on_notice(std::function<void(const UpdateNotice&)> fn);
  // leave: take the terminal out of application mode before the program is
  // replaced; resume: take it back when the restart did not happen. Both run
  // on the caller of restart_now/direct_upgrade/retry and must not call into
  // the loop.
  void set_terminal_hooks(std::function<void()> leave, std::function<void()> resume);

  // Loads the state and settles what the last run left: RELAUNCHING (the
  // restart worked) back to IDLE, an interrupted DOWNLOADING turned into a
  // failure, an APPLYING no start works on read for its outcome (while its
  // pip still runs it is told and left alone; the worker reads it once it
  // has ended); a damaged file is set aside. Never waits for a pip.
  // Publishes the state, starts the worker, and checks unless automatic
  // checks are off.
  void start();
  // Stops the worker: waits up to stop_wait_seconds, then leaves it to end on
  // its own (a pip run ends at its own time-out). No callback runs after this.
  void stop();

  UpdateState state() const;

  // What the hourly timer does: a throttled check, unless checks are off.
  void tick();

  // The panel's requests. A build that cannot install (no environment of its
  // own) stages nothing, and a release staged by another install sharing the
  // home is neither installed nor discarded here: both are told instead.
  void update_now();    // stage the latest version on the worker
  void restart_now();   // install the staged version and relaunch (returns only when that failed)
  void direct_upgrade() { restart_now(); }
  void next_launch();   // keep it staged; the next start installs it
  void undo();          // discard the staged version
  void snooze();
  void skip();          // never offer the latest version again
  void disable();       // automatic checks off (stored)
  void enable();        // automatic checks on again (stored), and a check when due
  void check_now();     // a check now, throttle and snooze ignored
  void retry();         // the failed step again; a failed install downloads afresh
  ErrorLogTail view_log(std::size_t max_lines = 30) const;
  // The pip run of a staging under way here, else an install a start left
  // running, else the download another dashboard runs (as the state file
  // says), if any.
  std::optional<PipProgress> pip_progress() const;

  // Waits until the worker has nothing queued or running; false on time-out.
  bool wait_idle(double timeout_s);

 private:
  struct Core;
  void restart(bool from_failure);
  void set_auto_check(bool on);
  // Stages on the worker, from an offer or after a failure: the latest
  // version, or with staged_version the one staged, as the file has them.
  void stage(bool after_failure, bool staged_version);
  std::shared_ptr<Core> core_;
  std::thread worker_;
};

}  // namespace quorvel::core::updater::update_loop
