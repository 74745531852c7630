#include "quorvel/observability/recorder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "base/best_effort.hpp"
#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/py_round.hpp"
#include "quorvel/observability/encode.hpp"

namespace fs = std::filesystem;

namespace quorvel::observability::recorder {

// --- TransitionReason -------------------------------------------------------

namespace {
constexpr std::string_view kReasonTexts[] = {
    "tool_started",          "tool_idle",          "permission_detected", "permission_resolved",
    "user_input_detected",   "user_input_resolved", "auto_approve_succeeded", "auto_pilot_toggled",
    "process_exited",        "process_revived",    "reconcile_inferred",  "user_action",
    "unknown",
};
static_assert(std::size(kReasonTexts) == std::size(ALL_TRANSITION_REASONS));
}  // namespace

std::string_view to_string(TransitionReason r) noexcept {
  auto i = static_cast<std::size_t>(r);
  return i < std::size(kReasonTexts) ? kReasonTexts[i] : std::string_view{};
}

std::optional<TransitionReason> parse(std::string_view text) noexcept {
  for (TransitionReason r : ALL_TRANSITION_REASONS)
    if (to_string(r) == text) return r;
  return std::nullopt;
}

// --- clocks -------------------------------------------------------------------

namespace {

constexpr std::chrono::milliseconds kDirectLinePatience{500};

double mono_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "2025-03-01T09:04:05.123+00:00": UTC, milliseconds truncated.
std::string format_utc(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  std::int64_t secs = base::floor_div(us, 1000000);
  std::int64_t ms = base::floor_mod(us, 1000000) / 1000;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace

// --- failures to tell ----------------------------------------------------------

namespace {

struct FailureNote {
  std::mutex mu;
  std::optional<std::string> pending;
  bool failing = false;    // the last write failed, and that was noted
  std::int64_t lost = 0;   // lines lost since
};

// Never destroyed: a writer thread may note a failure during exit.
FailureNote& failure_note() {
  static FailureNote* n = new FailureNote;
  return *n;
}

// A write that failed: told when writing goes from working to failing; the
// lines lost meanwhile are counted.
void note_failure(const std::string& what, bool line_lost) noexcept {
  base::best_effort("the failure notice", [&] {
    FailureNote& n = failure_note();
    std::lock_guard lk(n.mu);
    if (line_lost) ++n.lost;
    if (n.failing) return;
    n.failing = true;
    n.pending = "Debug recording cannot write (" + what + "); events are lost until it can write again.";
  });
}

// A write that worked after failures: said too, so a log with a gap is never
// taken for a whole one.
void note_written() noexcept {
  base::best_effort("the resume notice", [&] {
    FailureNote& n = failure_note();
    std::lock_guard lk(n.mu);
    if (!n.failing) return;
    n.failing = false;
    n.pending = "Debug recording writes again (events lost meanwhile: " + std::to_string(n.lost) + ").";
    n.lost = 0;
  });
}

// A new recorder starts with nothing to tell.
void reset_failure_note() {
  FailureNote& n = failure_note();
  std::lock_guard lk(n.mu);
  n.pending.reset();
  n.failing = false;
  n.lost = 0;
}

}  // namespace

std::optional<std::string> take_recording_failure() {
  FailureNote& n = failure_note();
  std::lock_guard lk(n.mu);
  return std::exchange(n.pending, std::nullopt);
}

// --- the recorder's shared state -----------------------------------------------

namespace detail {

// One queue entry: an event as emit() saw it (the record is composed and
// encoded on the writer thread), or the end marker.
struct Entry {
  bool end = false;
  double mono = 0.0;
  std::chrono::system_clock::time_point wall;
  std::string kind;
  std::optional<std::string> session;
  std::int64_t seq = 0;
  Fields payload;
};

struct RecorderState {
  // The bounded queue between emitters and the writer.
  mutable std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Entry> queue;
  bool writer_waiting = false;

  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> seq{0};

  // The log; whole lines are written under fmu (writer and closing thread).
  std::mutex fmu;
  int fd = -1;
  bool partial = false;  // the last write left a line unfinished

  // Writer completion, for the bounded join.
  std::mutex dmu;
  std::condition_variable dcv;
  std::atomic<bool> writer_done{false};

  ~RecorderState() {
    if (fd >= 0) ::close(fd);
  }

  // Never waits: a full queue refuses the entry.
  bool try_put(Entry&& e) {
    bool wake;
    {
      std::lock_guard lk(qmu);
      if (queue.size() >= QUEUE_MAX) return false;
      queue.push_back(std::move(e));
      wake = writer_waiting;
    }
    if (wake) qcv.notify_one();
    return true;
  }

  std::optional<Entry> try_take() {
    std::lock_guard lk(qmu);
    if (queue.empty()) return std::nullopt;
    Entry e = std::move(queue.front());
    queue.pop_front();
    return e;
  }

  std::size_t size() const {
    std::lock_guard lk(qmu);
    return queue.size();
  }

  // Writes one whole line (its "\n" included). False on an OS error: the line
  // is lost; a fragment left behind is ended before the next line.
  // A direct line of the close gives up after `patience` when the writer is
  // stuck inside a write holding the file.
  bool write_line(std::string line, std::optional<std::chrono::milliseconds> patience = std::nullopt) {
    std::unique_lock lk(fmu, std::defer_lock);
    if (patience) {
      auto deadline = std::chrono::steady_clock::now() + *patience;
      while (!lk.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else {
      lk.lock();
    }
    if (fd < 0) return false;
    if (partial) line.insert(line.begin(), '\n');
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        partial = left != line.size() || partial;
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    partial = false;
    return true;
  }

  void close_file() {
    std::lock_guard lk(fmu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Set by a close that stopped waiting for the writer: the writer then
  // releases the file itself when it ends.
  bool close_gave_up = false;

  void mark_writer_done() {
    bool release;
    {
      std::lock_guard lk(dmu);
      writer_done.store(true);
      release = close_gave_up;
    }
    dcv.notify_all();
    if (release) close_file();
  }

  // Whether the writer still runs; if so, it is left to release the file.
  bool writer_running_hand_over() {
    std::lock_guard lk(dmu);
    if (!writer_done.load()) close_gave_up = true;
    return !writer_done.load();
  }

  bool wait_writer(std::chrono::duration<double> limit) {
    std::unique_lock lk(dmu);
    return dcv.wait_for(lk, limit, [&] { return writer_done.load(); });
  }
};

namespace {

// The record's line: base fields, then the payload merged in by name.
std::string encode_entry(const Entry& e) {
  Fields rec;
  rec.reserve(5 + e.payload.size());
  rec.emplace_back("ts_mono", base::py_round(e.mono, 4));
  rec.emplace_back("ts_wall", format_utc(e.wall));
  rec.emplace_back("kind", e.kind);
  rec.emplace_back("session", e.session ? Value(*e.session) : Value());
  rec.emplace_back("seq", e.seq);
  for (const auto& field : e.payload) {
    const std::string& name = field.first;
    auto it = std::find_if(rec.begin(), rec.end(), [&](const auto& f) { return f.first == name; });
    if (it != rec.end()) {
      it->second = field.second;
    } else {
      rec.emplace_back(name, field.second);
    }
  }
  std::string line = _safe_json(rec);
  line.push_back('\n');
  return line;
}

void writer_loop(RecorderState& s) {
  for (;;) {
    Entry e;
    {
      std::unique_lock lk(s.qmu);
      if (s.queue.empty()) {
        s.writer_waiting = true;
        s.qcv.wait_for(lk, std::chrono::milliseconds(500), [&] { return !s.queue.empty(); });
        s.writer_waiting = false;
      }
      if (s.queue.empty()) {
        if (s.closed.load()) return;
        continue;
      }
      e = std::move(s.queue.front());
      s.queue.pop_front();
    }
    if (e.end) return;
    // No record may stop the writer: a line that cannot be built is skipped.
    base::best_effort("a record that cannot be built", [&] {
      if (s.write_line(encode_entry(e))) {
        note_written();
      } else {
        note_failure(std::string(std::strerror(errno)), true);
      }
    });
  }
}

}  // namespace
}  // namespace detail

// --- EventRecorder ----------------------------------------------------------------

EventRecorder::EventRecorder(fs::path run_dir, double writer_wait_s)
    : run_dir_(std::move(run_dir)),
      events_path_(run_dir_ / "events.jsonl"),
      state_(std::make_shared<detail::RecorderState>()),
      writer_wait_s_(writer_wait_s) {
  int fd;
  do {
    fd = ::open(events_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + events_path_.string());
  state_->fd = fd;
  std::thread t([st = state_] {
    base::best_effort("the writer loop", [&] {
      detail::writer_loop(*st);
    });
    st->mark_writer_done();
  });
  // The kernel keeps 15 characters of a thread name.
  ::pthread_setname_np(t.native_handle(), "quorvel-recorde");
  t.detach();
}

EventRecorder::~EventRecorder() {
  // Nobody holds this recorder any more: stop taking events and let the
  // writer finish the queue on its own; it releases the log when it ends.
  if (!close_claimed_.exchange(true)) {
    state_->closed.store(true);
    // Without the marker the writer still stops at its first empty wait.
    base::best_effort("the end marker", [&] {
      detail::Entry end;
      end.end = true;
      state_->try_put(std::move(end));
    });
  }
}

std::int64_t EventRecorder::_next_seq() { return state_->seq.fetch_add(1) + 1; }

void EventRecorder::emit(std::string_view kind, Fields fields, std::optional<std::string> session) {
  detail::RecorderState& s = *state_;
  if (s.closed.load(std::memory_order_acquire)) return;
  base::best_effort("an event", [&] {
    detail::Entry e;
    e.mono = mono_seconds();
    e.wall = std::chrono::system_clock::now();
    e.kind.assign(kind);
    e.session = std::move(session);
    e.seq = _next_seq();
    e.payload = std::move(fields);
    s.try_put(std::move(e));  // a full queue drops it silently; its number stays spent
  });
}

std::pair<std::int64_t, std::int64_t> EventRecorder::write_frame_bytes(std::string_view, std::string_view data) {
  return {0, static_cast<std::int64_t>(data.size())};
}

std::pair<std::int64_t, std::int64_t> EventRecorder::write_key_bytes(std::string_view, std::string_view data) {
  return {0, static_cast<std::int64_t>(data.size())};
}

bool EventRecorder::_put_end_marker() {
  detail::Entry end;
  end.end = true;
  return state_->try_put(std::move(end));
}

std::size_t EventRecorder::queue_size() const { return state_->size(); }

bool EventRecorder::writer_alive() const { return !state_->writer_done.load(); }

void EventRecorder::close() {
  if (close_claimed_.exchange(true)) return;
  detail::RecorderState& s = *state_;
  const double start = mono_seconds();
  base::best_effort("the close-begin record", [&] {
    Fields begin{{"ts_mono", base::py_round(start, 4)},
                 {"kind", "shutdown.recorder_close_begin"},
                 {"queue_size", static_cast<std::int64_t>(s.size())},
                 {"writer_alive", writer_alive()}};
    s.write_line(_safe_json(begin) + "\n", kDirectLinePatience);
  });

  s.closed.store(true);
  base::best_effort("the end marker", [&] {
    detail::Entry end;
    end.end = true;
    s.try_put(std::move(end));  // left out when the queue is full
  });
  base::best_effort("waiting for the writer", [&] {
    s.wait_writer(std::chrono::duration<double>(writer_wait_s_));
  });

  const double after = mono_seconds();
  const double further = mono_seconds();
  const bool alive = writer_alive();
  base::best_effort("the join-done record", [&] {
    Fields done{{"ts_mono", base::py_round(after, 4)},
                {"kind", "shutdown.recorder_join_done"},
                {"ms", base::py_round((further - start) * 1000.0, 2)},
                {"writer_alive", alive}};
    s.write_line(_safe_json(done) + "\n", kDirectLinePatience);
  });

  // A writer still running finishes the queue and releases the file itself.
  if (s.writer_running_hand_over()) return;
  base::best_effort("the rest of the queue", [&] {
    while (auto e = s.try_take()) {
      if (e->end) continue;
      std::string line;
      try {
        line = detail::encode_entry(*e);
      } catch (...) {
        continue;
      }
      if (!s.write_line(std::move(line))) break;
    }
  });
  s.close_file();
}

// --- run directories -----------------------------------------------------------------

bool _is_run_name(std::string_view name) {
  if (name.size() != 22) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  for (int i = 0; i < 8; ++i)
    if (!digit(name[i])) return false;
  if (name[8] != 'T') return false;
  for (int i = 9; i < 15; ++i)
    if (!digit(name[i])) return false;
  if (name[15] != '-') return false;
  for (int i = 16; i < 22; ++i)
    if (!hex(name[i])) return false;
  return true;
}

fs::path _resolve_run_dir() {
  fs::path root;
  auto dir = base::getenv_opt("QUORVEL_DEBUG_DIR");
  if (dir && !dir->empty()) {
    root = base::expanduser(*dir);
  } else {
    root = base::home_dir() / ".quorvel" / "runs";
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  std::random_device rd;
  std::uint32_t r = rd() & 0xFFFFFFu;
  char name[48];
  std::snprintf(name, sizeof name, "%s-%06x", stamp, static_cast<unsigned>(r));
  return root / name;
}

namespace {

// Deletes the directory `name` under dirfd with everything in it, never
// following a symbolic link (links are removed as links). Errors are ignored:
// what resists stays, the rest goes.
void remove_tree_at(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const std::string& n : names) {
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      remove_tree_at(fd, n.c_str());
    } else {
      ::unlinkat(fd, n.c_str(), 0);
    }
  }
  ::closedir(d);
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

// mkdir -p with mode 0700 for every directory it creates.
void make_private_dirs(const fs::path& p) {
  fs::path cur;
  for (const fs::path& part : p) {
    cur /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      std::error_code ec;
      if (fs::is_directory(cur, ec)) continue;
      throw std::system_error(ENOTDIR, std::generic_category(), "mkdir " + cur.string());
    }
    throw std::system_error(err, std::generic_category(), "mkdir " + cur.string());
  }
}

std::string manifest_text(const fs::path& run_dir) {
  std::string out = "{\n  \"started_at\": ";
  append_json_string(out, format_utc(std::chrono::system_clock::now()), true);
  out += ",\n  \"pid\": " + std::to_string(::getpid()) + ",\n  \"run_dir\": ";
  append_json_string(out, run_dir.string(), true);
  out += "\n}";
  return out;
}

}  // namespace

void _prune_old_runs(const fs::path& root, int keep) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return;
  std::vector<std::string> runs;
  {
    fs::directory_iterator it(root, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      std::string name = it->path().filename().string();
      std::error_code dec;
      if (_is_run_name(name) && fs::is_directory(it->path(), dec)) runs.push_back(std::move(name));
    }
    if (ec) return;
  }
  std::sort(runs.begin(), runs.end());
  std::size_t k = static_cast<std::size_t>(std::max(keep, 0));
  if (runs.size() <= k) return;
  std::size_t remove = runs.size() - k;
  int dirfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  for (std::size_t i = 0; i < remove; ++i) {
    struct stat st {};
    // A run entry that is itself a link stays; it still counted as a run.
    if (::fstatat(dirfd, runs[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    remove_tree_at(dirfd, runs[i].c_str());
  }
  ::close(dirfd);
}

void _update_latest_symlink(const fs::path& run_dir) {
  fs::path link = run_dir.parent_path() / "latest";
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0) {
    if (::unlink(link.c_str()) != 0) return;  // a directory named latest: leave it, make no link
  }
  (void)::symlink(run_dir.filename().c_str(), link.c_str());
}

// --- process-wide recorder -------------------------------------------------------------
//
// The current recorder is published as a plain atomic pointer, so
// get_recorder() costs one load and touches no reference count. That is sound
// because the recorders made here are never freed: the NullRecorder is a
// static object, and every EventRecorder made by init_recorder() stays in
// `made` for the rest of the process (a few per process at most, each closed
// by shutdown_recorder), so a handle an emitter still holds never dangles.

namespace {

constinit NullRecorder g_null_recorder;
constinit std::atomic<Recorder*> g_current{nullptr};

// A handle that owns nothing: the recorder outlives every handle.
std::shared_ptr<Recorder> handle(Recorder* r) noexcept { return std::shared_ptr<Recorder>(std::shared_ptr<Recorder>(), r); }

struct Global {
  std::mutex init_lock;
  std::vector<std::shared_ptr<EventRecorder>> made;
};

// Never destroyed: a writer thread may outlive static destruction at exit.
Global& global() {
  static Global* g = new Global;
  return *g;
}

Recorder* store_null() {
  g_current.store(&g_null_recorder, std::memory_order_release);
  return &g_null_recorder;
}

}  // namespace

bool is_enabled() {
  auto v = base::getenv_opt("QUORVEL_DEBUG");
  return v && *v == "1";
}

std::shared_ptr<Recorder> get_recorder() {
  if (Recorder* cur = g_current.load(std::memory_order_acquire)) return handle(cur);
  return init_recorder();
}

std::shared_ptr<Recorder> init_recorder() {
  Global& g = global();
  std::lock_guard lk(g.init_lock);
  if (Recorder* cur = g_current.load(std::memory_order_acquire)) return handle(cur);
  if (!is_enabled()) return handle(store_null());
  reset_failure_note();
  std::shared_ptr<EventRecorder> rec;
  try {
    fs::path run_dir = _resolve_run_dir();
    make_private_dirs(run_dir);
    _prune_old_runs(run_dir.parent_path());
    _update_latest_symlink(run_dir);
    rec = std::make_shared<EventRecorder>(run_dir);
    rec->emit("recorder_started", {{"pid", static_cast<std::int64_t>(::getpid())}, {"run_dir", run_dir.string()}});
    try {
      base::write_file_atomic(run_dir / "manifest.json", manifest_text(run_dir), 0600);
    } catch (const std::system_error& e) {
      // Recording goes on without a manifest.
      note_failure(e.what(), false);
    }
    g.made.push_back(rec);
  } catch (const std::system_error& e) {
    note_failure(e.what(), false);
    return handle(store_null());
  }
  g_current.store(rec.get(), std::memory_order_release);
  return handle(rec.get());
}

void shutdown_recorder() {
  Recorder* cur = g_current.load(std::memory_order_acquire);
  if (cur == nullptr) return;
  if (auto* ev = dynamic_cast<EventRecorder*>(cur)) {
    base::best_effort("the recorder_stopped record", [&] {
      ev->emit("recorder_stopped", {{"pid", static_cast<std::int64_t>(::getpid())}});
    });
    ev->close();
  }
  g_current.store(nullptr, std::memory_order_release);
}

}  // namespace quorvel::observability::recorder
