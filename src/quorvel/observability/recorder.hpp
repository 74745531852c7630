#pragma once
// The process-wide structured event recorder.
//
// Emitters fetch it with get_recorder() at the moment of use (never keep it),
// read enabled() before building a costly payload and call emit(). With
// QUORVEL_DEBUG unset it is a NullRecorder and emit() is one virtual call that
// returns at once. get_recorder() is one atomic load either way: the handle it
// returns owns nothing, because the process-wide recorders are never freed
// (a stopped one stays, closed, for whoever still holds it).
//
//   auto rec = quorvel::observability::get_recorder();
//   if (rec->enabled()) rec->emit("key_send_to_tmux", {{"ok", true}, {"ms", 1.25}}, "alpha");
//
// With QUORVEL_DEBUG exactly "1" the first get_recorder() makes a run
// directory under QUORVEL_DEBUG_DIR (default ~/.quorvel/runs), prunes old runs
// to ten, points the `latest` link at it and starts an EventRecorder whose
// writer thread appends one JSON line per event to events.jsonl. The host
// calls shutdown_recorder() last thing at exit.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::observability::recorder {

// Why a session's status changed; required by the host's status updates.
// Each member stands for its text value (the name in lower case).
enum class TransitionReason {
  TOOL_STARTED,
  TOOL_IDLE,
  PERMISSION_DETECTED,
  PERMISSION_RESOLVED,
  USER_INPUT_DETECTED,
  USER_INPUT_RESOLVED,
  AUTO_APPROVE_SUCCEEDED,
  AUTO_PILOT_TOGGLED,
  PROCESS_EXITED,
  PROCESS_REVIVED,
  RECONCILE_INFERRED,
  USER_ACTION,
  UNKNOWN,
};

// Every member, in declaration order.
inline constexpr TransitionReason ALL_TRANSITION_REASONS[] = {
    TransitionReason::TOOL_STARTED,        TransitionReason::TOOL_IDLE,
    TransitionReason::PERMISSION_DETECTED, TransitionReason::PERMISSION_RESOLVED,
    TransitionReason::USER_INPUT_DETECTED, TransitionReason::USER_INPUT_RESOLVED,
    TransitionReason::AUTO_APPROVE_SUCCEEDED, TransitionReason::AUTO_PILOT_TOGGLED,
    TransitionReason::PROCESS_EXITED,      TransitionReason::PROCESS_REVIVED,
    TransitionReason::RECONCILE_INFERRED,  TransitionReason::USER_ACTION,
    TransitionReason::UNKNOWN,
};

// "tool_started", "tool_idle", ... "unknown".
std::string_view to_string(TransitionReason r) noexcept;
// The member whose value is `text` exactly; nullopt for any other text.
std::optional<TransitionReason> parse(std::string_view text) noexcept;
// A member compares equal to its text value.
inline bool operator==(TransitionReason r, std::string_view text) noexcept { return to_string(r) == text; }

// A byte string in a payload; the log shows its printable form b'...'.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

struct Value;
using List = std::vector<Value>;  // JSON array
struct Tuple {                    // also a JSON array; kept apart for its printable form (x,)
  std::vector<Value> items;
  bool operator==(const Tuple&) const;
};
using Record = std::vector<std::pair<std::string, Value>>;  // JSON object, ordered
// A nested record whose field names are not all text: integers, floats,
// booleans and none are written as text names; a name of any other kind makes
// the whole event unencodable (the log then holds the fallback line).
struct Map {
  std::vector<std::pair<Value, Value>> items;
  bool operator==(const Map&) const;
};

// One payload value: none, bool, int, float, text, bytes, list, tuple, record, map.
struct Value {
  using Variant =
      std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, List, Tuple, Record, Map>;
  Variant v;

  Value() = default;
  Value(std::nullopt_t) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(std::int64_t{i}) {}
  Value(long i) : v(std::int64_t{i}) {}
  Value(long long i) : v(std::int64_t{i}) {}
  Value(unsigned i) : v(std::int64_t{i}) {}
  Value(unsigned long i) : v(static_cast<std::int64_t>(i)) {}
  Value(unsigned long long i) : v(static_cast<std::int64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(Bytes b) : v(std::move(b)) {}
  Value(List l) : v(std::move(l)) {}
  Value(Tuple t) : v(std::move(t)) {}
  Value(Record r) : v(std::move(r)) {}
  Value(Map m) : v(std::move(m)) {}
  Value(TransitionReason r) : v(std::string(to_string(r))) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool operator==(const Value&) const = default;
};

// Payload fields in the caller's order.
using Fields = std::vector<std::pair<std::string, Value>>;

// The recorder interface shared by NullRecorder and EventRecorder.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual bool enabled() const = 0;
  virtual std::optional<std::filesystem::path> run_dir() const = 0;
  // Records one event; never blocks on disk, never reports a failure. A field
  // named like a base field (ts_mono, ts_wall, kind, session, seq) replaces
  // that field's value in place; a repeated payload name keeps its first
  // position and its last value.
  virtual void emit(std::string_view kind, Fields fields = {}, std::optional<std::string> session = std::nullopt) = 0;
  // Same, for a braced list written at the call: with recording off nothing
  // is copied or allocated here (short names and scalar values stay on the stack).
  void emit(std::string_view kind, std::initializer_list<std::pair<std::string, Value>> fields,
            std::optional<std::string> session = std::nullopt) {
    if (enabled()) emit(kind, Fields(fields), std::move(session));
  }
  virtual std::pair<std::int64_t, std::int64_t> write_frame_bytes(std::string_view session, std::string_view data) = 0;
  virtual std::pair<std::int64_t, std::int64_t> write_key_bytes(std::string_view session, std::string_view data) = 0;
  virtual void close() = 0;
};

// Recording off: every operation returns at once and allocates nothing.
class NullRecorder final : public Recorder {
 public:
  using Recorder::emit;
  bool enabled() const override { return false; }
  std::optional<std::filesystem::path> run_dir() const override { return std::nullopt; }
  void emit(std::string_view, Fields = {}, std::optional<std::string> = std::nullopt) override {}
  std::pair<std::int64_t, std::int64_t> write_frame_bytes(std::string_view, std::string_view) override { return {0, 0}; }
  std::pair<std::int64_t, std::int64_t> write_key_bytes(std::string_view, std::string_view) override { return {0, 0}; }
  void close() override {}
};

namespace detail {
inline constexpr std::size_t QUEUE_MAX = 10000;  // entries waiting for the writer
inline constexpr int KEEP_RUNS = 10;             // run directories left by pruning
struct RecorderState;                            // shared by the recorder and its writer thread
}  // namespace detail

// Recording on: emit() queues a record (bounded, never waits) and one writer
// thread, "quorvel-recorder", appends its JSON line to run_dir/events.jsonl
// (created 0600). The writer keeps the shared state alive until it ends, so a
// recorder may be dropped while its writer finishes.
class EventRecorder final : public Recorder {
 public:
  using Recorder::emit;
  // Opens run_dir/events.jsonl for appending and starts the writer. An
  // std::system_error from opening the file (or starting the thread)
  // propagates; then nothing is left running. `writer_wait_s` is how long
  // close() waits for the writer (longer only in tests on a loaded machine).
  explicit EventRecorder(std::filesystem::path run_dir, double writer_wait_s = 2.0);
  // A recorder dropped without close() stops taking events; its writer
  // writes what is queued and ends by itself.
  ~EventRecorder() override;
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  bool enabled() const override { return true; }
  std::optional<std::filesystem::path> run_dir() const override { return run_dir_; }
  void emit(std::string_view kind, Fields fields = {}, std::optional<std::string> session = std::nullopt) override;
  std::pair<std::int64_t, std::int64_t> write_frame_bytes(std::string_view session, std::string_view data) override;
  std::pair<std::int64_t, std::int64_t> write_key_bytes(std::string_view session, std::string_view data) override;
  // Writes the close-begin line, stops taking events, stops the writer (waits
  // at most writer_wait_s), writes the join-done line, then, when the writer has ended,
  // the records left in the queue, and closes the log. Only the first call
  // does anything; never reports a failure. A writer stuck inside a write
  // cannot hold it up for long: each direct line waits at most 0.5 s for the
  // file and is skipped after that.
  void close() override;

  // Entries waiting in the queue now.
  std::size_t queue_size() const;
  // Whether the writer thread is still running.
  bool writer_alive() const;
  // Draws the next sequence number (the first is 1).
  std::int64_t _next_seq();
  // Puts the writer's end marker on the queue without closing, as close()
  // does (false when the queue is full). For tests of a writer that ended early.
  bool _put_end_marker();

 private:
  std::filesystem::path run_dir_;
  std::filesystem::path events_path_;
  std::shared_ptr<detail::RecorderState> state_;
  double writer_wait_s_;
  std::atomic<bool> close_claimed_{false};
};

// The current recorder, made on first use (from any thread). Never null.
std::shared_ptr<Recorder> get_recorder();
// Makes the recorder when there is none; returns the current one.
std::shared_ptr<Recorder> init_recorder();
// True exactly when QUORVEL_DEBUG is "1"; read anew at every call.
bool is_enabled();
// Records recorder_stopped, closes and forgets the current recorder. The next
// get_recorder() makes a new one (with recording on, a new run directory).
void shutdown_recorder();

// Why recording asked for cannot be done: the run directory or the event log
// could not be made, or the manifest or a line of the log could not be
// written (a full disk). Told once when writing starts to fail, and again
// when it works after that (with the number of events lost meanwhile);
// nullopt when there is nothing (new) to tell. The host shows it and goes
// on; the recorder keeps trying as its writes allow.
std::optional<std::string> take_recording_failure();

// Run directory helpers, exposed for tests.
// A new run directory path: runs root joined with "%Y%m%dT%H%M%S-xxxxxx"
// (local time, six random lowercase hex digits). Creates nothing.
std::filesystem::path _resolve_run_dir();
// Removes all but the `keep` highest-named run directories in root. Touches
// no entry without the run-name form; follows no symbolic link; ignores errors.
void _prune_old_runs(const std::filesystem::path& root, int keep = detail::KEEP_RUNS);
// Points run_dir's parent's `latest` link at run_dir's name. Ignores errors.
void _update_latest_symlink(const std::filesystem::path& run_dir);
// True when name has the run-name form.
bool _is_run_name(std::string_view name);

}  // namespace quorvel::observability::recorder

// The quorvel.observability package entry.
namespace quorvel::observability {
using recorder::Bytes;
using recorder::Fields;
using recorder::get_recorder;
using recorder::init_recorder;
using recorder::is_enabled;
using recorder::Recorder;
using recorder::shutdown_recorder;
using recorder::take_recording_failure;
using recorder::TransitionReason;
using recorder::Value;
}  // namespace quorvel::observability
