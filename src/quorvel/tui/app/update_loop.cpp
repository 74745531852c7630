/*
 * Runs update checks and downloads on one worker thread that shares a `Core` with the dashboard.
 * The control methods change the state under `mu`, most of them saving through `commit`, and queue
 * work. The worker wakes on the condition variable or at its interval, runs the task outside the
 * lock, and discards a check result if `gen` moved meanwhile. Every change reaches the app through
 * `publish` (the newest state, once per generation) and `tell` (notices); both take `deliver_mu`
 * before `mu`. `stop` clears the callbacks, then joins or detaches the worker.
 */
#include "quorvel/tui/app/update_loop.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <limits>
#include <string_view>
#include <utility>

#include "base/fs.hpp"
#include "base/version.hpp"
#include "quorvel/core/updater/backends/backends.hpp"
#include "quorvel/core/updater/relauncher.hpp"

namespace quorvel::tui::app {

namespace checker = core::updater::checker;
namespace feed = core::updater::feed;
namespace relauncher = core::updater::relauncher;
namespace state = core::updater::state;
namespace wheelhand = core::updater::backends::wheelhand;
using state::Phase;

namespace {

// `view_log` reads at most the last 65536 bytes of the log.
constexpr std::size_t TAIL_BYTES = 64 * 1024;

// Phases in which something is under way or waiting for the user's restart:
// no offer may be snoozed, skipped or staged over them.
bool busy(Phase p) {
  return p == Phase::DOWNLOADING || p == Phase::APPLYING || p == Phase::RELAUNCHING || p == Phase::STAGED_READY;
}

}  // namespace

// Held by `shared_ptr`, so a worker that `stop` detached still owns it after the `UpdateLoop` is
// gone.
struct UpdateLoop::Core {
  UpdateLoopOptions opt;
  std::string current_version;

  // Guards everything below up to the delivery part.
  mutable std::mutex mu;
  std::condition_variable cv;
  UpdateState st;
  UpdateState disk;  // what the file held when last read or saved here
  // `run_check` compares it to see whether the user changed the state while it worked; `publish`
  // uses it to skip repeats.
  std::uint64_t gen = 0;  // bumped by every change of st
  // `false` is a scheduled check, which `run_check` drops when `auto_check` is off; empty means
  // nothing is queued.
  std::optional<bool> queued_check;  // true: forced (check_now)
  std::optional<std::string> queued_stage;
  bool running = false;  // the worker is on a task
  bool stopping = false;
  bool done = false;  // the worker has ended

  // Delivery: taken before mu, never after it.
  std::mutex deliver_mu;
  std::function<void(const UpdateState&)> state_cb;
  std::function<void(const UpdateNotice&)> notice_cb;
  // The generation last given to `state_cb`; a publish carrying an equal or older one is dropped.
  std::optional<std::uint64_t> delivered;

  // The caller's thread only.
  std::function<void()> leave, resume;

  // `opt.clock`, when set, replaces the wall clock for snoozes and intervals.
  double now() const { return opt.clock ? opt.clock() : checker::wall_time(); }

  // Under mu, after st was changed from prev: saves and counts the change.
  void commit(const UpdateState& prev, std::vector<UpdateNotice>& notes) {
    // An unchanged state is neither saved nor given a new generation, so nothing is republished.
    if (st == prev) return;
    ++gen;
    try {
      // Another dashboard's change saved meanwhile is kept under ours.
      auto saved = state::save_state_merged(disk, st, opt.state_path);
      // The merged result becomes both the live state and the base of the next merge.
      st = disk = std::move(saved.state);
      if (saved.changed_elsewhere)
        notes.push_back({false, "Another Quorvel changed the update state; its changes were kept."});
    } catch (const std::exception& e) {
      // The change stays in memory and `gen` was already bumped, so the app still sees it; `disk`
      // keeps the old content.
      notes.push_back({true, std::string("Could not save the update state: ") + e.what()});
    }
  }

  // The newest state to the app, each change once and in order.
  void publish() {
    // The state is copied under `mu` and the callback runs with only `deliver_mu` held, so the
    // callback may call `state()`.
    std::lock_guard dl(deliver_mu);
    UpdateState copy;
    std::uint64_t g;
    {
      std::lock_guard lk(mu);
      copy = st;
      g = gen;
    }
    // If publishes for generations 5 and 6 race and 6 is delivered first, the one carrying 5 finds
    // 5 <= 6 and stays silent.
    if (!state_cb || (delivered && g <= *delivered)) return;
    delivered = g;
    state_cb(copy);
  }

  void tell(const std::vector<UpdateNotice>& notes) {
    std::lock_guard dl(deliver_mu);
    if (!notice_cb) return;
    for (const auto& n : notes) notice_cb(n);
  }

  // ---- worker tasks ------------------------------------------------------------

  void run_check(bool forced) {
    UpdateState work;
    std::uint64_t g;
    {
      std::lock_guard lk(mu);
      // A scheduled check after auto-check was turned off ends here without touching anything.
      if (!forced && !st.auto_check) return;
      work = st;
      g = gen;
    }
    // Asked for by the user: neither the interval nor a snooze holds it back.
    if (forced && work.phase == Phase::SNOOZED) work.snoozed_until.reset();
    std::optional<checker::CheckOutcome> out;
    std::vector<UpdateNotice> notes;
    try {
      auto source = opt.make_feed ? opt.make_feed() : feed::default_feed();
      // `check_once` changes only the copy, so a feed that throws leaves `st` as it was. An
      // interval of minus infinity makes any elapsed time pass it.
      out = checker::check_once(work, {.feed = *source,
                                       .current_version = current_version,
                                       .channel = work.channel,
                                       .interval_seconds = forced ? -std::numeric_limits<double>::infinity()
                                                                  : opt.interval_seconds,
                                       .now = now()});
    } catch (const std::exception& e) {
      notes.push_back({true, std::string("Update check failed: ") + e.what()});
    }
    {
      std::lock_guard lk(mu);
      // The user changed the state while we asked: their change stands.
      if (gen != g) return;
      UpdateState prev = st;
      // The checker's changes to the copy become the state; `commit` then saves them.
      st = work;
      commit(prev, notes);
    }
    publish();
    // Only a forced check reports its outcome, and only after the new state was published.
    if (forced && out) notes.push_back(answer(*out, work));
    tell(notes);
  }

  // Turns the checker's reason into the user's message. An unknown reason falls back to the
  // recorded feed error, if any, else to "no information".
  UpdateNotice answer(const checker::CheckOutcome& out, const UpdateState& s) const {
    const std::string latest = s.latest_version.value_or("");
    if (out.reason == "available") return {false, "Quorvel " + latest + " is available"};
    if (out.reason == "up_to_date") return {false, "Quorvel is up to date (" + current_version + ")"};
    if (out.reason == "skipped") return {false, "Quorvel " + latest + " is available but skipped"};
    if (out.reason == "yanked_clears_stage") return {false, "Quorvel " + latest + " was withdrawn"};
    if (out.reason == "busy") return {false, "An update is already under way"};
    if (s.last_error && s.last_error->code == "feed") return {true, "Update check failed: " + s.last_error->msg};
    return {false, "No update information found"};
  }

  void run_stage(const std::string& version) {
    std::string path, err;
    std::optional<std::string> sha;
    try {
      auto backend = opt.make_backend ? opt.make_backend() : core::updater::backends::default_backend();
      const fs::path dest = wheelhand::staged_dir(version);
      // Files of an earlier attempt must not be taken for this one's.
      for (const auto& e : fs::directory_iterator(dest)) fs::remove_all(e.path());
      auto res = backend->stage(version, dest);
      path = res.path.string();
      sha = res.sha256;
    } catch (const std::exception& e) {
      err = e.what();
    }
    std::vector<UpdateNotice> notes;
    {
      std::lock_guard lk(mu);
      // If the phase left `DOWNLOADING` while staging ran, the result is dropped unsaved.
      if (st.phase != Phase::DOWNLOADING) return;
      UpdateState prev = st;
      if (err.empty()) {
        checker::mark_staged_ready(st, version, path, sha);
      } else {
        checker::mark_failed(st, "stage", err);
        notes.push_back({true, "Update download failed: " + err});
      }
      commit(prev, notes);
    }
    publish();
    tell(notes);
  }

  // Loops until `stop`. It waits for queued work or the next interval, runs one task with the lock
  // released, then takes the lock again. `running` and `done` tell `wait_idle` and `stop` where it
  // is.
  static void worker_main(const std::shared_ptr<Core>& c) {
    using clock = std::chrono::steady_clock;
    // A zero or negative setting becomes 0.001 s, so the period is always positive.
    const double every_s = std::clamp(c->opt.check_every_seconds, 0.001, 1e8);
    const auto every = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(every_s));
    auto next = clock::now() + every;
    std::unique_lock lk(c->mu);
    for (;;) {
      // Cleared before each wait, and waiters are woken, so `wait_idle` can see the worker idle.
      c->running = false;
      c->cv.notify_all();
      c->cv.wait_until(lk, next, [&] { return c->stopping || c->queued_check || c->queued_stage; });
      if (c->stopping) break;
      // Woken by the deadline (or spuriously): when the interval has passed it advances `next` and
      // queues a scheduled check, which the next pass of the loop picks up.
      if (!c->queued_check && !c->queued_stage) {
        if (clock::now() >= next) {
          next = clock::now() + every;
          if (c->st.auto_check) c->queued_check = false;
        }
        continue;
      }
      c->running = true;
      // A queued stage goes first; a queued check waits for the following pass.
      if (c->queued_stage) {
        std::string v = std::move(*c->queued_stage);
        c->queued_stage.reset();
        // The lock is released during network work, so the control methods never wait on it.
        lk.unlock();
        c->run_stage(v);
      } else {
        bool forced = *c->queued_check;
        c->queued_check.reset();
        lk.unlock();
        c->run_check(forced);
      }
      lk.lock();
    }
    c->running = false;
    // Read by `stop` and `wait_idle`; once set, the worker takes no more tasks.
    c->done = true;
    c->cv.notify_all();
  }
};

UpdateLoop::UpdateLoop(UpdateLoopOptions options) : core_(std::make_shared<Core>()) {
  core_->opt = std::move(options);
  // An empty version in the options means the built-in one.
  core_->current_version =
      core_->opt.current_version.empty() ? std::string(::base::QUORVEL_VERSION) : core_->opt.current_version;
}

UpdateLoop::~UpdateLoop() { stop(); }

void UpdateLoop::on_state(std::function<void(const UpdateState&)> fn) {
  std::lock_guard dl(core_->deliver_mu);
  core_->state_cb = std::move(fn);
}

void UpdateLoop::on_notice(std::function<void(const UpdateNotice&)> fn) {
  std::lock_guard dl(core_->deliver_mu);
  core_->notice_cb = std::move(fn);
}

void UpdateLoop::set_terminal_hooks(std::function<void()> leave, std::function<void()> resume) {
  core_->leave = std::move(leave);
  core_->resume = std::move(resume);
}

void UpdateLoop::start() {
  Core& c = *core_;
  // A second `start` while the worker exists does nothing.
  if (worker_.joinable()) return;
  std::vector<UpdateNotice> notes;
  UpdateState s;
  try {
    s = relauncher::settle_after_start(c.opt.state_path);
  } catch (const state::StateError& e) {
    // A damaged file would hold every update back for good: keep it aside
    // for a look and start afresh.
    const fs::path p = c.opt.state_path ? *c.opt.state_path : state::default_state_path();
    std::string where;
    try {
      where = "; set aside as " + ::base::set_aside_damaged(p).filename().string();
    } catch (const fs::filesystem_error& fe) {
      where = "; the file could not be set aside: " + fe.code().message();
    }
    notes.push_back({true, std::string(e.what()) + where});
  } catch (const std::exception& e) {
    notes.push_back({true, std::string("Update state: ") + e.what()});
    try {
      s = state::load_state(c.opt.state_path);
    } catch (const std::exception&) {
    }
  }
  // Kept as the merge base and as the "before" for `commit`. The state is saved at start only if
  // the fixes below changed it.
  const UpdateState loaded = s;
  state::remove_stale_temp_files(c.opt.state_path);
  // No run is staging any more: a download cut short by the end of the last
  // run would otherwise hold the check back for good.
  if (s.phase == Phase::DOWNLOADING)
    checker::mark_failed(s, "stage", "stage: interrupted before it finished; retry to download again");
  // The running version is always recorded, so a newly started build saves its version once.
  s.current_version = c.current_version;
  {
    std::lock_guard lk(c.mu);
    c.st = std::move(s);
    c.disk = loaded;
    c.stopping = false;
    c.done = false;
    c.commit(loaded, notes);
    // Auto-check queues a scheduled check at once instead of waiting out the first interval.
    if (c.st.auto_check) c.queued_check = false;
  }
  c.publish();
  c.tell(notes);
  // The thread holds its own reference to the core.
  worker_ = std::thread([core = core_] { Core::worker_main(core); });
}

void UpdateLoop::stop() {
  Core& c = *core_;
  {
    std::lock_guard lk(c.mu);
    // Set and signalled first, so a waiting worker leaves its loop without taking another task.
    c.stopping = true;
    c.cv.notify_all();
  }
  {
    std::lock_guard dl(c.deliver_mu);
    // After this no callback reaches the app; a task still in flight publishes to nobody.
    c.state_cb = nullptr;
    c.notice_cb = nullptr;
  }
  if (!worker_.joinable()) return;
  bool ended;
  {
    std::unique_lock lk(c.mu);
    // A negative wait is taken as zero.
    ended = c.cv.wait_for(lk, std::chrono::duration<double>(std::max(0.0, c.opt.stop_wait_seconds)),
                          [&] { return c.done; });
  }
  // A pip run in flight ends at its own time-out; the worker holds the core.
  if (ended) {
    worker_.join();
  } else {
    worker_.detach();
  }
}

UpdateState UpdateLoop::state() const {
  std::lock_guard lk(core_->mu);
  return core_->st;
}

void UpdateLoop::tick() {
  std::lock_guard lk(core_->mu);
  // A check already queued, forced or not, is left as it is.
  if (!core_->st.auto_check || core_->queued_check) return;
  core_->queued_check = false;
  core_->cv.notify_all();
}

void UpdateLoop::check_now() {
  std::lock_guard lk(core_->mu);
  // `true` turns an already queued scheduled check into a forced one.
  core_->queued_check = true;
  core_->cv.notify_all();
}

void UpdateLoop::update_now() {
  Core& c = *core_;
  std::vector<UpdateNotice> notes;
  {
    std::lock_guard lk(c.mu);
    // Refused while a download is queued or the phase is busy, so one version is never staged
    // twice.
    if (c.queued_stage || busy(c.st.phase)) return;
    if (!c.st.latest_version || c.st.latest_version->empty()) {
      notes.push_back({false, "No update to download"});
    } else {
      UpdateState prev = c.st;
      // `DOWNLOADING` is saved before the worker is woken. If the app ends mid-download, `start`
      // finds that phase and marks it failed.
      checker::mark_downloading(c.st);
      c.commit(prev, notes);
      c.queued_stage = *c.st.latest_version;
      c.cv.notify_all();
    }
  }
  c.publish();
  c.tell(notes);
}

// Nothing to do: the saved staged record already drives the next start.
void UpdateLoop::next_launch() {
  // The staged record is saved already; the launch guard installs it at the next start.
}

void UpdateLoop::undo() {
  Core& c = *core_;
  std::vector<UpdateNotice> notes;
  std::optional<state::StagedInfo> dropped;
  {
    std::lock_guard lk(c.mu);
    // Undo exists only for a staged, not-yet-installed update.
    if (c.st.phase != Phase::STAGED_READY) return;
    UpdateState prev = c.st;
    dropped = c.st.staged;
    checker::reset_to_idle(c.st);
    c.commit(prev, notes);
  }
  c.publish();
  // The files go with the record, but only from where staging puts them.
  if (dropped && wheelhand::detail::is_safe_version(dropped->version)) {
    try {
      const fs::path expected = wheelhand::updates_base_dir() / "staged" / dropped->version;
      // Comparing normalised paths lets a recorded path with a trailing separator or dot segments
      // still match. A path anywhere else is left on disk.
      if (fs::path(dropped->path).lexically_normal() == expected.lexically_normal()) fs::remove_all(expected);
    } catch (const std::exception&) {
    }
  }
  c.tell(notes);
}

void UpdateLoop::snooze() {
  Core& c = *core_;
  std::vector<UpdateNotice> notes;
  {
    std::lock_guard lk(c.mu);
    if (busy(c.st.phase)) return;
    UpdateState prev = c.st;
    // `snooze_hours` and the clock come from the options, so the length of the snooze is set by
    // whoever builds the loop.
    checker::snooze(c.st, c.opt.snooze_hours, c.now());
    c.commit(prev, notes);
  }
  c.publish();
  c.tell(notes);
}

void UpdateLoop::skip() {
  Core& c = *core_;
  std::vector<UpdateNotice> notes;
  {
    std::lock_guard lk(c.mu);
    // Skipping needs a known latest version and an idle phase.
    if (busy(c.st.phase) || !c.st.latest_version || c.st.latest_version->empty()) return;
    UpdateState prev = c.st;
    checker::skip_version(c.st, *c.st.latest_version);
    c.commit(prev, notes);
  }
  c.publish();
  c.tell(notes);
}

void UpdateLoop::disable() {
  Core& c = *core_;
  std::vector<UpdateNotice> notes;
  {
    std::lock_guard lk(c.mu);
    UpdateState prev = c.st;
    c.st.auto_check = false;
    c.commit(prev, notes);
    // A queued scheduled check is dropped, but a forced one stays.
    if (c.queued_check == false) c.queued_check.reset();
  }
  c.publish();
  c.tell(notes);
}

void UpdateLoop::retry() {
  std::string code;
  bool staged;
  {
    std::lock_guard lk(core_->mu);
    if (core_->st.phase != Phase::FAILED) return;
    code = core_->st.last_error ? core_->st.last_error->code : "";
    staged = core_->st.staged.has_value();
  }
  // A failed download is downloaded again. A failed install with a staged record is installed
  // again. Any other failure, or none recorded, runs a fresh check.
  if (code == "stage") {
    update_now();
  } else if ((code == "apply" || code == "execv") && staged) {
    restart(true);
  } else {
    check_now();
  }
}

void UpdateLoop::restart_now() { restart(false); }

void UpdateLoop::restart(bool from_failure) {
  Core& c = *core_;
  // Checked once before `leave`, so the terminal is not given up in vain. It is checked again
  // after re-locking, because `mu` is free while `leave` runs.
  auto ready = [&] {
    if (!c.st.staged || !c.st.staged->ready) return false;
    return from_failure ? c.st.phase == Phase::FAILED : c.st.phase == Phase::STAGED_READY;
  };
  {
    std::lock_guard lk(c.mu);
    if (!ready()) return;
  }
  // Runs without `mu` held.
  if (c.leave) c.leave();
  std::vector<UpdateNotice> notes;
  {
    std::lock_guard lk(c.mu);
    if (ready()) {
      // A failed install goes back to staged, as the guard expects it.
      if (from_failure) {
        const state::StagedInfo s = *c.st.staged;
        checker::mark_staged_ready(c.st, s.version, s.path, s.sha256);
      }
      std::string err;
      try {
        // What the guard reads is what we hold; the worker cannot save while
        // we keep the lock.
        state::save_state(c.st, c.opt.state_path);
        c.disk = c.st;
        auto seams = relauncher::detail::real_seams();
        // The user asked for it: the start-up auto-apply switch does not apply.
        seams.auto_apply_setting = [] { return std::string("prompt"); };
        if (c.opt.make_backend) seams.default_backend = c.opt.make_backend;
        // If the guard replaces the program, nothing after this line runs.
        relauncher::detail::launch_guard_with(seams, c.opt.state_path);
      } catch (const std::exception& e) {
        err = e.what();
      }
      // Still here: the program was not replaced. The guard saved what happened.
      try {
        // The guard's outcome is read back from the file; a read failure is reported only when the
        // launch itself did not fail.
        c.st = c.disk = state::load_state(c.opt.state_path);
      } catch (const std::exception& e) {
        if (err.empty()) err = e.what();
      }
      // Bumped by hand because `commit` is not used here, so `publish` delivers the reloaded
      // state.
      ++c.gen;
      if (!err.empty()) {
        notes.push_back({true, "Update install failed: " + err});
      } else if (c.st.phase == Phase::FAILED && c.st.last_error) {
        notes.push_back({true, "Update install failed: " + c.st.last_error->msg});
      } else if (c.st.phase == Phase::IDLE) {
        notes.push_back({true, "The staged update was gone and has been discarded"});
      } else if (c.st.phase == Phase::STAGED_READY) {
        notes.push_back({true, "The update is being installed by another start of Quorvel"});
      }
    }
  }
  c.publish();
  // The terminal is back before any notice is shown.
  if (c.resume) c.resume();
  c.tell(notes);
}

ErrorLogTail UpdateLoop::view_log(std::size_t max_lines) const {
  ErrorLogTail out;
  try {
    out.path = wheelhand::last_error_log_path();
  } catch (const std::exception&) {
    // With no log path the fallback is returned with `exists` false and no text.
    out.path = ::base::home_dir() / ".quorvel" / "updates" / "last-error.log";
    return out;
  }
  std::ifstream f(out.path, std::ios::binary);
  if (!f) return out;
  out.exists = true;
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  // For a 100000-byte log, reading starts at 100000 − 65536 = 34464.
  const std::streamoff from = size > static_cast<std::streamoff>(TAIL_BYTES) ? size - TAIL_BYTES : 0;
  f.seekg(from);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short read shrinks the text to what was read.
  text.resize(static_cast<std::size_t>(f.gcount()));
  if (from > 0) {  // the first line was cut
    auto nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string_view> lines;
  // `<=` keeps the last line. `"a\nb"` gives `"a"` and `"b"`; empty text gives one empty line, so
  // the result is empty text.
  for (std::size_t at = 0; at <= text.size();) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.emplace_back(text.data() + at, nl - at);
    at = nl + 1;
  }
  // Keeps the newest lines: 50 lines with `max_lines` 20 start at index 30.
  const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.text += '\n';
    out.text += lines[i];
  }
  return out;
}

// True once the worker ended or has nothing queued or running; false when the time runs out first.
bool UpdateLoop::wait_idle(double timeout_s) {
  std::unique_lock lk(core_->mu);
  return core_->cv.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] {
    return core_->done || (!core_->queued_check && !core_->queued_stage && !core_->running);
  });
}

}  // namespace quorvel::tui::app
