#pragma once
// The process-wide structured event recorder.
//
// Emitters fetch it with get_recorder() at the moment of use (never keep it),
// read enabled() before building a costly payload and call emit(). With
// QUORVEL_DEBUG unset it is a NullRecorder and emit() costs one virtual call.
//
//   auto rec = quorvel::observability::get_recorder();
//   if (rec->enabled()) rec->emit("key_send_to_tmux", {{"ok", true}, {"ms", 1.25}}, "alpha");
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::observability::recorder {

// A byte string in a payload; the log shows its printable form b'...'.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

struct Value;
using List = std::vector<Value>;  // JSON array
struct Tuple {                    // also a JSON array; kept apart for fidelity
  std::vector<Value> items;
  bool operator==(const Tuple&) const;
};
using Record = std::vector<std::pair<std::string, Value>>;  // JSON object, ordered

// One payload value: none, bool, int, float, text, bytes, list, tuple, record.
struct Value {
  using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, List, Tuple, Record>;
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
  // named ts_mono, ts_wall or seq replaces that base field in place.
  virtual void emit(std::string_view kind, Fields fields = {}, std::optional<std::string> session = std::nullopt) = 0;
  virtual std::pair<std::int64_t, std::int64_t> write_frame_bytes(std::string_view session, std::string_view data) = 0;
  virtual std::pair<std::int64_t, std::int64_t> write_key_bytes(std::string_view session, std::string_view data) = 0;
  virtual void close() = 0;
};

// The current recorder, made on first use (from any thread).
std::shared_ptr<Recorder> get_recorder();
std::shared_ptr<Recorder> init_recorder();
// True exactly when QUORVEL_DEBUG is "1"; read anew at every call.
bool is_enabled();
// Records recorder_stopped, closes and forgets the current recorder.
void shutdown_recorder();

}  // namespace quorvel::observability::recorder

namespace quorvel::observability {
using recorder::get_recorder;
using recorder::shutdown_recorder;
}  // namespace quorvel::observability
