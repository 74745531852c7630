#pragma once
// Persistent PTY attachments to managed tmux sessions.
//
// A PtyConnection runs `tmux attach-session -t =<managed name>` on the slave of
// a 50x250 pseudo-terminal and keeps the master open, so typing into a session
// costs one write() instead of one tmux process. A drain thread reads and
// discards whatever the client draws (an undrained PTY makes tmux stop reading
// keystrokes) and fires the output callback at most once per throttle interval:
// output after a quiet spell at once, output inside the interval after a
// report at the interval's end (read then in one go, not chunk by chunk). The
// host may widen that hold to the report spacing it can use
// (set_report_spacing); a key typed (expedite()) narrows it back to the
// throttle interval for a moment, so its echo is not held.
//
// The master descriptor is handed out as a reference-counted handle
// (master_handle()): whoever writes through a copy keeps the number open, so a
// descriptor that close() has released can never be reused under a writer's
// feet. The drain thread reads through its own dup and is woken by close().
//
//   quorvel::core::masterline::PtyPool pool;
//   auto conn = pool.get_or_create("alpha", "quorvel-alpha", [] { /* post refresh */ });
//   conn->send_key("enter");
//   pool.close_all();  // at exit, before the recorder shuts down
// Failures: connect() throws std::system_error (std::logic_error when already attached); writes and
// close() never throw, a write error closes the connection.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"

namespace quorvel::core::masterline {

// Runs on the drain thread; must only hand work over to the interface thread.
using OutputCallback = std::function<void()>;

// The output throttle interval in seconds (QUORVEL_OUTPUT_DEBOUNCE_MS, legacy
// WYK_OUTPUT_DEBOUNCE_MS, default 16 ms, at least 1 ms), settled on first use.
double output_debounce_secs();

// The named keys of send_key, in table order.
const std::vector<std::pair<std::string_view, std::string_view>>& key_sequences();

namespace detail {
inline constexpr unsigned short PTY_ROWS = 50;
inline constexpr unsigned short PTY_COLS = 250;
inline constexpr std::size_t READ_CHUNK = 4096;
inline constexpr double TERMINATE_WAIT_S = 2.0;
inline constexpr double KILL_WAIT_S = 1.0;
inline constexpr double DRAIN_JOIN_S = 0.5;
inline constexpr long long DEFAULT_DEBOUNCE_MS = 16;
// How long after expedite() the hold stays at the throttle interval.
inline constexpr double KEYED_WINDOW_S = 0.25;

// A decimal whole number with optional sign and surrounding blanks; nullopt for
// anything else, an empty text or a number too large for 64 bits.
std::optional<long long> parse_debounce_ms(std::string_view text);

// The interval for a setting's text: below 1 ms counts as 1 ms; text that is no
// whole number gives the default and a one-line warning naming `variable`
// (written to `warning` when given).
double debounce_secs_from(std::string_view text, std::string_view variable, std::string* warning = nullptr);

// The monotonic clock of the output throttle, in seconds; tests put in one
// that stands at exact boundaries. nullptr restores the steady clock.
using MonoClock = double (*)();
void set_mono_clock(MonoClock clock) noexcept;

// State shared by a connection and its drain thread; it lives until both are done.
struct DrainState;
}  // namespace detail

class PtyPool;

class PtyConnection {
 public:
  explicit PtyConnection(std::string tmux_session_name, OutputCallback on_output = {});
  // Closes whatever the connection still holds (child, descriptor, thread).
  ~PtyConnection();
  PtyConnection(const PtyConnection&) = delete;
  PtyConnection& operator=(const PtyConnection&) = delete;

  // Attaches: PTY pair, attach child, drain thread. Every failure propagates
  // (std::system_error) after releasing what this call acquired. Refused with
  // std::logic_error while the connection still holds an earlier attachment.
  void connect();

  // True while the connection has its descriptor and child and the child's
  // terminal is open: its end is what the drain thread reads last (end of
  // file), so asking costs no wait on the child.
  bool alive() const;
  // The master descriptor's number; none when there is none (new or closed).
  std::optional<int> master_fd() const;
  // The master descriptor as a shared handle (null when there is none). A
  // holder keeps the number open; drop it promptly once the connection closes.
  // It is non-blocking from the start: a write takes what the PTY has room for.
  base::SharedFd master_handle() const;
  // True while the session's pane has bracketed paste on, as tmux tells the
  // attach client's terminal; true until that is known for certain (a paste
  // typed before keeps its markers): off only once the client's output has
  // gone quiet after turning it off. Any thread.
  std::shared_ptr<const std::atomic<bool>> bracketed_paste() const;
  // True once the attach client's first output has been read. Any thread.
  bool drawn() const;
  // Monotonic seconds of the last output callback (0.0 before the first).
  double last_callback_time() const;
  const std::string& session_name() const { return session_name_; }

  // One write of `data` to the master. Nothing happens without a descriptor; a
  // write error closes the connection and is not reported.
  void send_raw(std::string_view data);
  // Output is reported at most `secs` apart (never closer than the throttle
  // interval; 0: the throttle interval), each report still showing all
  // output before it. Any thread.
  void set_report_spacing(double secs);
  // A key was typed: for KEYED_WINDOW_S the hold is the throttle interval,
  // starting now (its echo is reported as promptly as without a spacing).
  void expedite();
  // Writes a named key (key_sequences()) or a one-character name as UTF-8.
  // False when the name is neither (nothing written).
  bool send_key(std::string_view textual_key);

  // Ends the connection in a fixed order: callback off, child terminated (2 s)
  // then killed (1 s), descriptor released, drain thread waited for (0.5 s).
  // Records shutdown.pty_close_begin / pty_proc_done / pty_fd_closed. Never
  // fails; may be called any number of times.
  void close() noexcept;

 private:
  friend class PtyPool;
  void set_on_output(OutputCallback cb);
  std::shared_ptr<detail::DrainState> state() const;
  // What close() finds when it starts.
  struct CloseBegin {
    std::optional<int> pid;
    bool drain_alive = false;
  };
  CloseBegin close_begin(detail::DrainState& st) const;
  void join_drain(detail::DrainState& st) noexcept;

  const std::string session_name_;
  std::shared_ptr<detail::DrainState> state_;
  mutable std::mutex mu_;  // guards state_, proc_ and drain_thread_ (short sections only)
  mutable std::optional<base::Child> proc_;
  std::thread drain_thread_;
};

// One connection per user-facing session name, in insertion order.
class PtyPool {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<PtyConnection>>;

  // Reads the settings its connections run with (tmux executable and socket,
  // output throttle), with their legacy-name warnings, if not read yet.
  PtyPool();
  // Closes every connection still held.
  ~PtyPool();
  PtyPool(const PtyPool&) = delete;
  PtyPool& operator=(const PtyPool&) = delete;

  // The live connection for session_name (its callback replaced by on_output),
  // or a new one attached to tmux_session_name. Connect failures propagate.
  std::shared_ptr<PtyConnection> get_or_create(const std::string& session_name,
                                               const std::string& tmux_session_name,
                                               OutputCallback on_output = {});
  // The live connection for session_name (its callback replaced by
  // on_output); nullptr when it has none.
  std::shared_ptr<PtyConnection> live(const std::string& session_name, OutputCallback on_output);
  // Takes the session's connection out of the pool, then closes it.
  void remove(const std::string& session_name);
  // Closes every connection in order and empties the pool.
  void close_all();

  // The entries, in the pool's order.
  const std::vector<Entry>& conns() const { return conns_; }

 private:
  std::vector<Entry> conns_;
};

}  // namespace quorvel::core::masterline
