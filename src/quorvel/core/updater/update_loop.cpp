#include "quorvel/core/updater/update_loop.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <fstream>
#include <limits>
#include <string_view>
#include <utility>

#include "base/best_effort.hpp"
#include "base/fs.hpp"
#include "base/shared_file.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "quorvel/core/updater/backends/backends.hpp"
#include "quorvel/core/updater/relauncher.hpp"

namespace quorvel::core::updater::update_loop {

namespace checker = core::updater::checker;
namespace feed = core::updater::feed;
namespace relauncher = core::updater::relauncher;
namespace state = core::updater::state;
namespace wheelhand = core::updater::backends::wheelhand;
using state::Phase;

namespace {

constexpr std::size_t TAIL_BYTES = 64 * 1024;

// Phases in which something is under way or waiting for the user's restart:
// no offer may be snoozed, skipped or staged over them.
bool busy(Phase p) {
  return p == Phase::DOWNLOADING || p == Phase::APPLYING || p == Phase::RELAUNCHING || p == Phase::STAGED_READY;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A version from a feed in a sentence: at most this many characters.
constexpr std::size_t VERSION_CHARS = 24;

std::string cut_version(const std::string& v) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < v.size();) {
    char32_t cp = 0;
    i += ::base::utf8::decode_one(v, i, cp);
    if (++chars > VERSION_CHARS) return out + "\u2026";
    ::base::utf8::append(out, cp);
  }
  return out;
}

// Held by the worker while it downloads a release: a start of another
// dashboard on this home leaves that DOWNLOADING alone.
std::optional<::base::FileLock> take_stage_lock() {
  return ::base::FileLock::acquire(wheelhand::updates_base_dir() / "staging", 0.0);
}

// Ends the downloads a dashboard that is gone left running (pip outlives a
// killed parent): they would go on writing into the folder the next
// download starts from. Only called with the stage lock free or ours.
void end_orphan_downloads(const UpdateState& s) {
  for (const std::string* v : {s.latest_version ? &*s.latest_version : nullptr, s.staged ? &s.staged->version : nullptr}) {
    if (!v || !wheelhand::detail::is_safe_version(*v)) continue;
    ::base::best_effort("ending a download left running",
                        [&] { wheelhand::settle_pips(wheelhand::updates_base_dir() / "staged" / *v, 0.0, true); });
  }
}

// What one fetch gave, handed to the check again on the file's state.
struct Replay : feed::FeedSource {
  std::optional<feed::FeedResult> result;
  std::exception_ptr error;
  std::optional<feed::FeedResult> fetch(const std::string&) override {
    if (error) std::rethrow_exception(error);
    return result;
  }
};

// Never asked: for a check that stops at its throttle.
struct Unasked : feed::FeedSource {
  std::optional<feed::FeedResult> fetch(const std::string&) override { return std::nullopt; }
};

// Passes a source's answers on and notes whether it refused its address.
struct NotingRefusal : feed::FeedSource {
  explicit NotingRefusal(feed::FeedSource& s) : inner(s) {}
  std::optional<feed::FeedResult> fetch(const std::string& channel) override {
    try {
      return inner.fetch(channel);
    } catch (const feed::FeedRefused&) {
      refused = true;
      throw;
    }
  }
  feed::FeedSource& inner;
  bool refused = false;
};

}  // namespace

struct UpdateLoop::Core {
  UpdateLoopOptions opt;
  std::string current_version;

  // Guards everything below up to the delivery part.
  mutable std::mutex mu;
  std::condition_variable cv;
  UpdateState st;
  UpdateState disk;  // what the file held when last read or saved here
  std::uint64_t gen = 0;  // bumped by every change of st
  std::optional<bool> queued_check;  // true: forced (check_now)
  std::optional<std::string> queued_stage;
  // The stage lock, taken before DOWNLOADING is saved and held until the
  // download's end: no other dashboard ever sees that phase unheld.
  std::optional<::base::FileLock> stage_lock;
  // The state file as last looked at by the watch (device, inode, size,
  // modification and change times).
  std::optional<std::array<std::int64_t, 5>> file_stamp;
  std::optional<PipProgress> staging;  // its start as seconds of the steady clock
  std::optional<relauncher::DroppedStage> dropped;  // the last stale record transact dropped
  // The install a start before this one left running (its version), while it runs.
  std::optional<std::string> installing;
  bool told_restart = false;  // that this install was updated under us
  bool running = false;  // the worker is on a task
  bool stopping = false;
  bool done = false;  // the worker has ended

  // Delivery: taken before mu, never after it.
  std::mutex deliver_mu;
  std::function<void(const UpdateState&)> state_cb;
  std::function<void(const UpdateNotice&)> notice_cb;
  std::optional<std::uint64_t> delivered;

  // The caller's thread only.
  std::function<void()> leave, resume;

  double now() const { return opt.clock ? opt.clock() : checker::wall_time(); }

  std::unique_ptr<core::updater::backends::base::InstallerBackend> backend() const {
    return opt.make_backend ? opt.make_backend() : core::updater::backends::default_backend();
  }

  // Why this install must leave a staged release alone; nullopt when it may
  // discard it (it staged it, or an older build did that recorded no
  // environment) or, with to_install, also install it.
  std::optional<std::string> not_ours(const state::StagedInfo& s, bool to_install) const {
    const auto b = backend();
    const auto here = b->environment();
    if (s.environment && s.environment != here) {
      if (relauncher::lost_its_program(*s.environment)) {
        std::string hint = relauncher::reinstall_hint(*s.environment, s);
        hint[0] = 'T';
        return hint;
      }
      return "The staged update " + cut_version(s.version) + " belongs to the install in " + *s.environment +
             "; start that one to install it";
    }
    if (to_install && !here) return "Quorvel cannot update itself here: " + b->why_not_installable();
    return std::nullopt;
  }

  // Why a download is refused in the phase s is in (every refusal says why).
  std::string refusal(const UpdateState& s, bool after_failure) const {
    if (s.staged) {
      if (auto why = not_ours(*s.staged, false)) return *why;
    }
    switch (s.phase) {
      case Phase::DOWNLOADING:
      case Phase::APPLYING:
      case Phase::RELAUNCHING:
        return "Another Quorvel on this home is updating already";
      case Phase::STAGED_READY:
        return "Quorvel " + cut_version(s.staged ? s.staged->version : s.latest_version.value_or("?")) +
               " is downloaded already: restart Quorvel to install it";
      default:
        break;
    }
    return after_failure ? std::string("Nothing to retry: another Quorvel changed the update state")
                         : std::string("No update to download now: another Quorvel changed the update state");
  }

  // What the user is told of a stale staged record dropped on their request.
  std::string dropped_text(relauncher::DroppedStage d) const {
    d.staged.version = cut_version(d.staged.version);
    return relauncher::dropped_text(d, current_version);
  }

  // Under mu, in a transaction: an install a start before this one left
  // running is never waited for nor ended; its result is read once it ends.
  void check_install(UpdateState& s, std::vector<UpdateNotice>& notes) {
    const auto b = backend();
    const auto r = relauncher::settle_install(s, b->environment(), current_version);
    if (r.installing && !installing && s.staged)
      notes.push_back({false, "Quorvel " + cut_version(s.staged->version) + " is being installed" +
                                  (s.staged->environment ? " into " + *s.staged->environment : std::string()) +
                                  (r.by_a_running_start ? " by another start of Quorvel"
                                                        : " by a start that was ended; its result is read when it finishes")});
    installing = r.installing && s.staged ? std::optional(s.staged->version) : std::nullopt;
    if (r.note) notes.push_back({r.error, *r.note});
  }

  // Once per run: the program of this install was replaced by a newer
  // release (another dashboard of it restarted into it); this one runs on
  // from the old file and should be restarted.
  void check_replaced(std::vector<UpdateNotice>& notes) {
    if (told_restart) return;
    const auto here = backend()->environment();
    if (!here) return;
    const auto v = relauncher::installed_version(*here);
    if (!v || !checker::_is_newer(*v, current_version)) return;
    told_restart = true;
    notes.push_back({false, "Quorvel " + cut_version(*v) + " was installed; restart this dashboard to run it (it runs " +
                                current_version + ")"});
  }

  // The state as this program shows it: its own version, and no offer of a
  // release that is not newer than it (upgraded by hand, or an offer another
  // install on this home found for itself).
  UpdateState shown(UpdateState s) const {
    s.current_version = current_version;
    const auto newer = [&](const std::optional<std::string>& v) { return v && checker::_is_newer(*v, current_version); };
    if (s.phase == Phase::UPDATE_AVAILABLE && !newer(s.latest_version)) s.phase = Phase::IDLE;
    if (s.phase == Phase::STAGED_READY && !(s.staged && newer(s.staged->version))) s.phase = Phase::IDLE;
    // An install or restart into a release not newer than ours is another install's.
    if ((s.phase == Phase::APPLYING || s.phase == Phase::RELAUNCHING) && s.staged && !newer(s.staged->version))
      s.phase = Phase::IDLE;
    // A download or a failure about a release not newer than ours is
    // another install's business.
    const bool names_one = s.latest_version || s.staged;
    if ((s.phase == Phase::DOWNLOADING || s.phase == Phase::FAILED) && names_one && !newer(s.latest_version) &&
        !(s.staged && newer(s.staged->version)))
      s.phase = Phase::IDLE;
    return s;
  }

  // A staged record that stands in no one's way any more (its install gone,
  // or already running it, or nothing under way for it) is dropped from s;
  // the offer of a release newer than ours comes back in its place.
  void drop_stale(UpdateState& s) {
    const auto b = backend();
    if (auto d = relauncher::drop_stale_staged(s, b->environment(), current_version)) dropped = std::move(d);
  }

  // Under mu: the file's state read again under its lock, with what this
  // loop has not saved yet merged in; a stale staged record is dropped, then
  // `change` decides on that state and the result is saved. False when the
  // save failed (told in notes). A staged release that left the state takes
  // its directory along. quiet: a change of another dashboard is not told.
  bool transact(const std::function<void(UpdateState&)>& change, std::vector<UpdateNotice>& notes,
                bool quiet = false) {
    std::optional<state::StagedInfo> before, after;
    const UpdateState prev = st;
    try {
      auto saved = state::change_state_merged(
          disk, st,
          [&](UpdateState& s) {
            before = s.staged;
            check_install(s, notes);
            drop_stale(s);
            if (change) change(s);
            after = s.staged;
          },
          opt.state_path);
      st = disk = std::move(saved.state);
      if (saved.changed_elsewhere && !quiet)
        notes.push_back({false, "Another Quorvel changed the update state; its changes were kept."});
    } catch (const std::exception& e) {
      notes.push_back({true, std::string("Could not save the update state: ") + e.what()});
      return false;
    }
    if (st != prev) ++gen;
    if (before && (!after || after->path != before->path))
      wheelhand::discard_staged_dir(before->version, before->path);
    return true;
  }

  // The newest state to the app, each change once and in order.
  void publish() {
    std::lock_guard dl(deliver_mu);
    UpdateState copy;
    std::uint64_t g;
    {
      std::lock_guard lk(mu);
      copy = shown(st);
      g = gen;
    }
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
      if (!forced && !st.auto_check) return;
      work = st;
      g = gen;
    }
    // Asked for by the user: neither the interval nor a snooze holds it back.
    const double interval = forced ? -std::numeric_limits<double>::infinity() : opt.interval_seconds;
    const double t = now();
    auto unsnooze = [forced](UpdateState& s) {
      if (forced && s.phase == Phase::SNOOZED) s.snoozed_until.reset();
    };
    unsnooze(work);
    std::vector<UpdateNotice> notes;
    bool refused = false;
    Replay asked;
    const bool fetch = checker::should_check(work, interval, t);
    if (!fetch) {
      // Only the check's own account of why it did not ask.
      Unasked none;
      auto out = checker::check_once(work, {.feed = none, .current_version = current_version,
                                            .channel = work.channel, .interval_seconds = interval, .now = t});
      if (forced) tell({answer(out, work)});
      return;
    }
    try {
      auto chain = opt.make_feed ? opt.make_feed() : feed::default_feed();
      NotingRefusal source(*chain);
      try {
        asked.result = source.fetch(work.channel);
      } catch (const feed::FeedError&) {
        asked.error = std::current_exception();
      }
      refused = source.refused;
    } catch (const std::exception& e) {
      notes.push_back({true, std::string("Update check failed: ") + e.what()});
      tell(notes);
      return;
    }
    std::optional<checker::CheckOutcome> out;
    UpdateState after;
    {
      std::lock_guard lk(mu);
      // The user changed the state while we asked: their change stands.
      if (gen != g) return;
      // The answer is judged on the file's state as it is now: another
      // dashboard may have checked, staged or snoozed meanwhile.
      transact(
          [&](UpdateState& s) {
            unsnooze(s);
            out = checker::check_once(s, {.feed = asked, .current_version = current_version, .channel = s.channel,
                                          .interval_seconds = interval, .now = t});
          },
          notes);
      after = st;
    }
    publish();
    // A feed address the user set and we refuse is told at every check:
    // no other feed stands in for it.
    if ((forced || refused) && out) notes.push_back(answer(*out, after));
    tell(notes);
  }

  UpdateNotice answer(const checker::CheckOutcome& out, const UpdateState& s) const {
    const std::string latest = cut_version(s.latest_version.value_or(""));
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
    std::optional<std::string> sha, env;
    {
      std::lock_guard lk(mu);
      staging = PipProgress{version, steady_seconds()};
    }
    fs::path dest;
    // Held until the outcome is saved: DOWNLOADING is never seen unheld.
    std::optional<::base::FileLock> held;
    try {
      {
        std::lock_guard lk(mu);
        held = std::move(stage_lock);
        stage_lock.reset();
      }
      if (!held) held = take_stage_lock();
      if (!held) throw std::runtime_error("stage: another Quorvel on this home is downloading an update");
      auto b = backend();
      env = b->environment();
      dest = wheelhand::staged_dir(version);
      try {
        // Files of an earlier attempt (a corrupted download among them) must
        // not be taken for this one's, nor a pip still writing them go on.
        if (!wheelhand::settle_pips(dest, 0.0, true))
          throw std::runtime_error("stage: an earlier download into " + dest.string() + " could not be ended");
        for (const auto& e : fs::directory_iterator(dest)) fs::remove_all(e.path());
        auto res = b->stage(version, dest);
        path = res.path.string();
        sha = res.sha256;
      } catch (const std::exception&) {
        // Nothing of a failed download is kept: the next try starts afresh.
        wheelhand::discard_staged_dir(version, dest);
        throw;
      }
    } catch (const std::exception& e) {
      err = e.what();
    }
    std::vector<UpdateNotice> notes;
    {
      std::lock_guard lk(mu);
      staging.reset();
      bool kept = false;
      transact(
          [&](UpdateState& s) {
            if (s.phase != Phase::DOWNLOADING) return;
            kept = err.empty();
            if (err.empty()) {
              checker::mark_staged_ready(s, version, path, sha, env);
            } else {
              checker::mark_failed(s, "stage", err);
              notes.push_back({true, "Update download failed: " + err});
            }
          },
          notes);
      // Downloaded for a record that is no longer there: no one claims it.
      if (err.empty() && !kept && !(st.staged && st.staged->path == path))
        wheelhand::discard_staged_dir(version, path);
    }
    publish();
    tell(notes);
  }

  // The file's identity, size and times; nullopt when it is not there.
  static std::optional<std::array<std::int64_t, 5>> stamp_of(const fs::path& p) {
    struct stat sb {};
    if (::stat(p.c_str(), &sb) != 0) return std::nullopt;
    return std::array<std::int64_t, 5>{
        static_cast<std::int64_t>(sb.st_dev), static_cast<std::int64_t>(sb.st_ino),
        static_cast<std::int64_t>(sb.st_size),
        static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec,
        static_cast<std::int64_t>(sb.st_ctim.tv_sec) * 1'000'000'000 + sb.st_ctim.tv_nsec};
  }

  // Under mu, on the worker: when the state file changed since last looked
  // at (another dashboard saved it), the state is read again, and a download
  // that nobody runs any more (no one holds the stage lock) becomes a
  // failure; while an install a start left runs, its end is looked for.
  // True when the state changed; what to tell goes to notes.
  bool look_again(std::vector<UpdateNotice>& notes) {
    const fs::path p = opt.state_path ? *opt.state_path : state::default_state_path();
    const auto stamp = stamp_of(p);
    if (!stamp) return false;
    const bool changed = file_stamp != stamp;
    const bool orphaned = st.phase == Phase::DOWNLOADING && !staging && !stage_lock;
    if (!changed && !orphaned && st.phase != Phase::APPLYING) return false;
    file_stamp = stamp;
    const std::uint64_t g = gen;
    std::optional<::base::FileLock> unheld;
    dropped.reset();
    transact(
        [&](UpdateState& s) {
          // Read under the file's lock: a save that landed since the stat
          // above is the one just read, not a change still to look at.
          if (auto read = stamp_of(p)) file_stamp = read;
          if (s.phase != Phase::DOWNLOADING || staging || stage_lock) return;
          ::base::best_effort("taking the stage lock", [&] { unheld = take_stage_lock(); });
          if (!unheld) return;
          end_orphan_downloads(s);
          checker::mark_failed(s, "stage", "stage: interrupted before it finished; retry to download again");
        },
        notes, true);
    if (dropped) notes.push_back({false, dropped_text(*dropped)});
    if (changed) check_replaced(notes);
    return gen != g;
  }

  static void worker_main(const std::shared_ptr<Core>& c) {
    using clock = std::chrono::steady_clock;
    const double every_s = std::clamp(c->opt.check_every_seconds, 0.001, 1e8);
    const auto every = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(every_s));
    auto next = clock::now() + every;
    const auto look_every = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(std::clamp(c->opt.watch_every_seconds, 0.001, 1e8)));
    auto next_look = clock::now() + look_every;
    std::unique_lock lk(c->mu);
    for (;;) {
      c->running = false;
      c->cv.notify_all();
      c->cv.wait_until(lk, std::min(next, next_look),
                       [&] { return c->stopping || c->queued_check || c->queued_stage; });
      if (c->stopping) break;
      if (!c->queued_check && !c->queued_stage) {
        if (clock::now() >= next_look) {
          next_look = clock::now() + look_every;
          c->running = true;
          std::vector<UpdateNotice> notes;
          const bool changed = c->look_again(notes);
          if (changed || !notes.empty()) {
            lk.unlock();
            if (changed) c->publish();
            c->tell(notes);
            lk.lock();
          }
        }
        if (clock::now() >= next) {
          next = clock::now() + every;
          if (c->st.auto_check) c->queued_check = false;
        }
        continue;
      }
      c->running = true;
      if (c->queued_stage) {
        std::string v = std::move(*c->queued_stage);
        c->queued_stage.reset();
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
    c->done = true;
    c->cv.notify_all();
  }
};

UpdateLoop::UpdateLoop(UpdateLoopOptions options) : core_(std::make_shared<Core>()) {
  core_->opt = std::move(options);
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
    ::base::best_effort("reading the update state again", [&] { s = state::load_state(c.opt.state_path); });
  }
  const UpdateState loaded = s;
  state::remove_stale_temp_files(c.opt.state_path);
  // No run is staging any more: a download cut short by the end of the last
  // run would otherwise hold the check back for good.
  // Another dashboard on this home that is downloading holds the stage lock.
  std::optional<::base::FileLock> no_stage;
  if (s.phase == Phase::DOWNLOADING) {
    ::base::best_effort("taking the stage lock", [&] { no_stage = take_stage_lock(); });
  }
  if (s.phase == Phase::DOWNLOADING && no_stage) {
    end_orphan_downloads(s);
    checker::mark_failed(s, "stage", "stage: interrupted before it finished; retry to download again");
  }
  s.current_version = c.current_version;
  {
    std::lock_guard lk(c.mu);
    c.st = std::move(s);
    c.disk = loaded;
    c.stopping = false;
    c.done = false;
    // Saved as settled, and a stale staged record dropped on the way; an
    // install a start before left running is looked at, never waited for.
    c.dropped.reset();
    c.transact(nullptr, notes, true);
    if (c.dropped) notes.push_back({false, c.dropped_text(*c.dropped)});
    if (c.st.auto_check) c.queued_check = false;
  }
  c.publish();
  c.tell(notes);
  worker_ = std::thread([core = core_] { Core::worker_main(core); });
}

void UpdateLoop::stop() {
  Core& c = *core_;
  {
    std::lock_guard lk(c.mu);
    c.stopping = true;
    c.cv.notify_all();
  }
  {
    std::lock_guard dl(c.deliver_mu);
    c.state_cb = nullptr;
    c.notice_cb = nullptr;
  }
  if (!worker_.joinable()) return;
  bool ended;
  {
    std::unique_lock lk(c.mu);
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
  return core_->shown(core_->st);
}

void UpdateLoop::tick() {
  std::lock_guard lk(core_->mu);
  if (!core_->st.auto_check || core_->queued_check) return;
  core_->queued_check = false;
  core_->cv.notify_all();
}

void UpdateLoop::check_now() {
  std::lock_guard lk(core_->mu);
  core_->queued_check = true;
  core_->cv.notify_all();
}

void UpdateLoop::update_now() { stage(false, false); }

void UpdateLoop::stage(bool after_failure, bool staged_version) {
  Core& c = *core_;
  std::vector<UpdateNotice> notes;
  // Asked before any change: a build that cannot install stages nothing.
  const auto b = c.backend();
  const std::optional<std::string> here = b->environment();
  {
    std::unique_lock lk(c.mu);
    if (c.queued_stage || c.staging) {
      lk.unlock();
      c.tell({{false, "The update is downloading already"}});
      return;
    }
    std::optional<std::string> to_stage;
    std::optional<::base::FileLock> lock;
    try {
      lock = take_stage_lock();
    } catch (const std::exception& e) {
      notes.push_back({true, std::string("Update download failed: ") + e.what()});
    }
    // Decided on the file's state: another install's dashboard may have
    // staged a release, or be downloading one, since this one last looked.
    const bool saved = c.transact(
        [&](UpdateState& s) {
          const bool allowed = after_failure ? s.phase == Phase::FAILED : !busy(s.phase);
          if (!allowed) {
            notes.push_back({true, c.refusal(s, after_failure)});
            return;
          }
          std::optional<std::string> version = s.latest_version;
          if (staged_version) version = s.staged ? std::optional(s.staged->version) : std::nullopt;
          if (!version || version->empty()) {
            notes.push_back({false, "No update to download"});
          } else if (!checker::_is_newer(*version, c.current_version)) {
            notes.push_back({false, "Quorvel " + cut_version(*version) + " is not newer than the running " +
                                        c.current_version + ": nothing to download"});
          } else if (!here) {
            notes.push_back({true, "Quorvel cannot update itself here: " + b->why_not_installable()});
          } else if (auto why = s.staged ? c.not_ours(*s.staged, false) : std::nullopt) {
            // Its record, and its files in the same staged directory, stay
            // (a stale one was dropped above: nobody else would ever clear it).
            notes.push_back({true, *why});
          } else if (!lock) {
            notes.push_back({true, "Another Quorvel on this home is downloading an update"});
          } else {
            checker::mark_downloading(s);
            to_stage = *version;
          }
        },
        notes);
    // Only a claim that was saved is downloaded for.
    if (to_stage && saved && c.st.phase == Phase::DOWNLOADING) {
      c.stage_lock = std::move(lock);
      c.queued_stage = std::move(to_stage);
      c.cv.notify_all();
    }
  }
  c.publish();
  c.tell(notes);
}

void UpdateLoop::next_launch() {
  // The staged record is saved already; the launch guard installs it at the next start.
}

void UpdateLoop::undo() {
  Core& c = *core_;
  std::vector<UpdateNotice> notes;
  {
    std::lock_guard lk(c.mu);
    // Decided on the file's state, not on what this dashboard last saw.
    c.transact(
        [&](UpdateState& s) {
          if (s.phase != Phase::STAGED_READY) return;
          if (auto why = s.staged ? c.not_ours(*s.staged, false) : std::nullopt) {
            notes.push_back({true, *why});
            return;
          }
          // The files go with the record (transact), only from where staging puts them.
          checker::reset_to_idle(s);
        },
        notes);
  }
  c.publish();
  c.tell(notes);
}

void UpdateLoop::snooze() {
  Core& c = *core_;
  std::vector<UpdateNotice> notes;
  {
    std::lock_guard lk(c.mu);
    if (busy(c.st.phase)) return;
    c.transact(
        [&](UpdateState& s) {
          if (!busy(s.phase)) checker::snooze(s, c.opt.snooze_hours, c.now());
        },
        notes);
  }
  c.publish();
  c.tell(notes);
}

void UpdateLoop::skip() {
  Core& c = *core_;
  std::vector<UpdateNotice> notes;
  {
    std::lock_guard lk(c.mu);
    if (busy(c.st.phase) || !c.st.latest_version || c.st.latest_version->empty()) return;
    c.transact(
        [&](UpdateState& s) {
          if (!busy(s.phase) && s.latest_version && !s.latest_version->empty())
            checker::skip_version(s, *s.latest_version);
        },
        notes);
  }
  c.publish();
  c.tell(notes);
}

void UpdateLoop::disable() { set_auto_check(false); }
void UpdateLoop::enable() { set_auto_check(true); }

void UpdateLoop::set_auto_check(bool on) {
  Core& c = *core_;
  std::vector<UpdateNotice> notes;
  {
    std::lock_guard lk(c.mu);
    c.transact([on](UpdateState& s) { s.auto_check = on; }, notes);
    if (!on && c.queued_check == false) c.queued_check.reset();
    // On: as at start, a check now when a day has passed since the last one.
    if (on && !c.queued_check) {
      c.queued_check = false;
      c.cv.notify_all();
    }
  }
  c.publish();
  c.tell(notes);
}

void UpdateLoop::retry() {
  Core& c = *core_;
  std::string code;
  std::optional<state::StagedInfo> staged;
  std::vector<UpdateNotice> notes;
  bool failed;
  {
    std::lock_guard lk(c.mu);
    // What failed is read from the file: another dashboard may have retried,
    // or this view be older than its last look.
    const std::uint64_t g = c.gen;
    c.transact(nullptr, notes, true);
    if (c.gen == g && c.st.phase != Phase::FAILED) return;
    failed = c.st.phase == Phase::FAILED;
    if (failed) {
      code = c.st.last_error ? c.st.last_error->code : "";
      staged = c.st.staged;
    }
  }
  c.publish();
  c.tell(notes);
  if (!failed) return;
  if (code == "stage") {
    stage(true, false);
  } else if (code == "apply" && staged) {
    // What failed to install may be what was downloaded (a damaged file):
    // download it afresh, then it is staged as after any download.
    if (auto why = c.not_ours(*staged, true)) {
      c.tell({{true, *why}});
      return;
    }
    stage(true, true);
  } else if (code == "execv" && staged) {
    restart(true);
  } else {
    check_now();
  }
}

void UpdateLoop::restart_now() { restart(false); }

void UpdateLoop::restart(bool from_failure) {
  Core& c = *core_;
  auto ready = [&](const UpdateState& s) {
    if (!s.staged || !s.staged->ready) return false;
    return from_failure ? s.phase == Phase::FAILED : s.phase == Phase::STAGED_READY;
  };
  std::optional<std::string> why;
  std::vector<UpdateNotice> told;
  {
    std::lock_guard lk(c.mu);
    // The file first: this dashboard's view may be of a release that
    // another install has since installed, discarded or left behind.
    c.dropped.reset();
    c.transact(nullptr, told, true);
    if (c.dropped) told.push_back({true, c.dropped_text(*c.dropped)});
    if (ready(c.st)) why = c.not_ours(*c.st.staged, true);
  }
  if (!told.empty() || why) {
    c.publish();
    if (why) told.push_back({true, *why});
    c.tell(told);
    return;
  }
  {
    std::lock_guard lk(c.mu);
    if (!ready(c.st)) return;
  }
  if (c.leave) c.leave();
  std::vector<UpdateNotice> notes;
  {
    std::lock_guard lk(c.mu);
    // Decided and saved on the file's state, not on what this dashboard last
    // saw: another install may have claimed or discarded the release since.
    std::string version;
    const bool go = c.transact(
        [&](UpdateState& s) {
          if (!ready(s)) {
            notes.push_back({true, "The staged update changed in another Quorvel; nothing was installed"});
            return;
          }
          if (auto w = c.not_ours(*s.staged, true)) {
            notes.push_back({true, *w});
            return;
          }
          version = s.staged->version;
          // A failed install goes back to staged, as the guard expects it.
          if (from_failure) {
            const state::StagedInfo st = *s.staged;
            checker::mark_staged_ready(s, st.version, st.path, st.sha256, st.environment);
          }
        },
        notes);
    if (go && !version.empty()) {
      // The guard drops a release that is not newer than this one; say why.
      const bool stale = !checker::_is_newer(version, c.current_version);
      std::string err;
      try {
        auto seams = relauncher::detail::real_seams();
        // The user asked for it: the start-up auto-apply switch does not apply.
        seams.auto_apply_setting = [] { return std::string("prompt"); };
        seams.running_version = c.current_version;
        if (c.opt.make_backend) seams.default_backend = c.opt.make_backend;
        relauncher::detail::launch_guard_with(seams, c.opt.state_path);
      } catch (const std::exception& e) {
        err = e.what();
      }
      // Still here: the program was not replaced. The guard saved what happened.
      try {
        c.st = c.disk = state::load_state(c.opt.state_path);
      } catch (const std::exception& e) {
        if (err.empty()) err = e.what();
      }
      ++c.gen;
      if (!err.empty()) {
        notes.push_back({true, "Update install failed: " + err});
      } else if (c.st.phase == Phase::FAILED && c.st.last_error) {
        notes.push_back({true, "Update install failed: " + c.st.last_error->msg});
      } else if (!c.st.staged && stale) {
        notes.push_back({true, "Quorvel " + cut_version(version) + " is not newer than the running " +
                                   c.current_version + ": the staged update was discarded"});
      } else if (!c.st.staged) {
        notes.push_back({true, "The staged update was gone and has been discarded"});
      } else if (c.st.phase == Phase::STAGED_READY) {
        notes.push_back({true, "The update is being installed by another start of Quorvel"});
      }
    }
  }
  c.publish();
  if (c.resume) c.resume();
  c.tell(notes);
}

ErrorLogTail UpdateLoop::view_log(std::size_t max_lines) const {
  ErrorLogTail out;
  try {
    out.path = wheelhand::last_error_log_path();
  } catch (const std::exception&) {
    out.path = ::base::home_dir() / ".quorvel" / "updates" / "last-error.log";
    return out;
  }
  std::ifstream f(out.path, std::ios::binary);
  if (!f) return out;
  out.exists = true;
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  const std::streamoff from = size > static_cast<std::streamoff>(TAIL_BYTES) ? size - TAIL_BYTES : 0;
  f.seekg(from);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(f.gcount()));
  if (from > 0) {  // the first line was cut
    auto nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= text.size();) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.emplace_back(text.data() + at, nl - at);
    at = nl + 1;
  }
  const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.text += '\n';
    out.text += lines[i];
  }
  return out;
}

std::optional<PipProgress> UpdateLoop::pip_progress() const {
  std::lock_guard lk(core_->mu);
  if (!core_->staging) {
    if (core_->installing) return PipProgress{*core_->installing, 0.0, true, true};
    const UpdateState shown = core_->shown(core_->st);
    if (shown.phase != Phase::DOWNLOADING) return std::nullopt;
    return PipProgress{shown.latest_version.value_or(""), 0.0, true};
  }
  PipProgress p = *core_->staging;
  p.seconds = std::max(0.0, steady_seconds() - p.seconds);
  return p;
}

bool UpdateLoop::wait_idle(double timeout_s) {
  std::unique_lock lk(core_->mu);
  return core_->cv.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] {
    return core_->done || (!core_->queued_check && !core_->queued_stage && !core_->running);
  });
}

}  // namespace quorvel::core::updater::update_loop
