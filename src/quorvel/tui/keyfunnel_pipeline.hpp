#pragma once
// The input thread's routing of raw terminal bytes: the host interface that
// the application implements, the strict incremental UTF-8 decoder, and the
// Interactive Mode byte pipeline with its two held tails.
//
// Nothing here touches a terminal: bytes come in as chunks, the parser is a
// `feed` sink, time comes from an injectable clock and the tmux key send is
// replaceable, so the whole path runs under tests and fuzzing.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "quorvel/observability/recorder.hpp"
#include "quorvel/tui/keyfunnel_bytes.hpp"
#include "quorvel/tui/mode.hpp"

namespace quorvel::tui::keyfunnel {

// The host application's mode (quorvel/tui/mode.hpp).
using app::Mode;

// Interactive Mode target: the session's PTY master (shared handle, so the
// number cannot be closed and reused under the input thread; non-blocking,
// as PtyConnection opens it, or nothing is written to it) and its pane.
struct BypassPair {
  base::SharedFd fd;
  std::optional<std::string> pane_id;  // "%12"; the host publishes only pairs that have one
  // Whether the pane asked for bracketed paste (null: unknown, the markers
  // go with a paste). Without it a paste reaches it as plain text, as
  // through `tmux attach`.
  std::shared_ptr<const std::atomic<bool>> bracketed_paste;
};
using BypassPairPtr = std::shared_ptr<const BypassPair>;

// Interactive Mode as the input thread sees it. Typing: keys go to `pair`.
// Lost: the session went away and a notice holds the keyboard (keys reach
// the interface, which drops them), as in normal mode.
enum class Interactive { normal, typing, lost };

// The state and the pair it types into, always published and read as one
// value: a reader never sees the pair of one state with the flag of another.
struct Route {
  Interactive state = Interactive::normal;
  BypassPairPtr pair;  // set exactly while typing
};

// The published route, read by the input thread and replaced by the
// interface thread. A lock, not std::atomic<std::shared_ptr>: libstdc++ 12
// releases that one's internal lock with relaxed order after a load, which
// race detectors rightly report against the next store.
class BypassSlot {
 public:
  Route route() const {
    std::lock_guard lk(mu_);
    return route_;
  }
  BypassPairPtr load() const { return route().pair; }
  void store(Route route) {
    Route old;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(route_, std::move(route));
    }
    // The old pair (maybe the last owner of its descriptor) goes outside the lock.
  }
  // Normal mode, if `pair` is still the one typed into (true then).
  bool clear_if(const BypassPairPtr& pair) {
    Route old;
    std::lock_guard lk(mu_);
    if (!pair || route_.pair != pair) return false;
    old = std::exchange(route_, Route{});
    return true;
  }
  // A pair is typed into; none: normal mode.
  void store(BypassPairPtr pair) {
    const Interactive state = pair ? Interactive::typing : Interactive::normal;
    store(Route{state, std::move(pair)});
  }

 private:
  mutable std::mutex mu_;
  Route route_;
};

// What the input driver needs of the host application. The application
// derives from this (next to termui::DriverTarget) and the driver finds it
// through its `_app`; an app that does not derive from it has none of these
// attributes (no Interactive Mode).
class BypassHost : public app::ModeHost {
 public:
  ~BypassHost() override = default;

  // Runs fn on the interface thread and returns once it has run; false when
  // it could not run (the app is stopping). May rethrow fn's exception.
  virtual bool call_from_thread(std::function<void()> fn) = 0;
  // Queues fn for the interface thread and returns at once; false when it
  // will not run. The default runs nothing.
  virtual bool post_from_thread(std::function<void()> /*fn*/) { return false; }

  // Interactive Mode's route: on while it holds a pair. Always replaced as
  // one value; clear it before closing or replacing the connection whose
  // descriptor it holds.
  BypassSlot _raw_bypass;
  // Map legacy Alt+Enter (ESC CR) to the kitty Shift+Enter report.
  std::atomic<bool> _raw_alt_enter_map{false};

  // Hotkey and keystroke callbacks, run on the interface thread: posted
  // (post_from_thread), but for a session switch, waited for
  // (call_from_thread: the keys behind it are the new session's). Empty
  // means absent. Set them before the driver starts and leave them alone
  // while its input thread runs.
  std::function<void()> _on_exit_interactive;
  std::function<void()> _on_toggle_panel;
  std::function<void()> _on_toggle_pilot;
  std::function<void()> _on_interactive_next_session;
  std::function<void()> _on_interactive_prev_session;
  std::function<void()> _notify_keystroke;
  // Bytes for a pane were dropped: its PTY took nothing while more than
  // the outbox's bound waited (pane id, bytes dropped so far). Posted, not
  // waited for; once per run of drops.
  std::function<void(const std::string& pane_id, std::size_t bytes)> _on_input_dropped;

  void publish_bypass(base::SharedFd fd, std::string pane_id,
                      std::shared_ptr<const std::atomic<bool>> bracketed_paste = {}) {
    _raw_bypass.store(std::make_shared<const BypassPair>(
        BypassPair{std::move(fd), std::move(pane_id), std::move(bracketed_paste)}));
  }
  void clear_bypass() { _raw_bypass.store(BypassPairPtr{}); }
};

// Strict incremental UTF-8 decoder (as a Python "strict" incremental
// decoder): an incomplete character at the end of one call is held for the
// next; invalid bytes fail the call and leave the held bytes as they were.
class Utf8Decoder {
 public:
  // Appends the decoded text of held + bytes to out; false (out untouched)
  // when the bytes are invalid, or incomplete at the end while final.
  bool decode(std::string_view bytes, bool final, std::string& out);
  const std::string& held() const { return held_; }

  // One-shot decode replacing each maximal invalid subsequence (and an
  // incomplete end) by U+FFFD.
  static std::string decode_replace(std::string_view bytes);

 private:
  std::string held_;
};

// One input thread's routing state: the decoder, the held tail and an open
// bracketed paste, shared by the normal path and Interactive Mode.
//
// Interactive Mode walks the held tail and the chunk in byte order, one key
// at a time, each key claimed by the first stage of a short table (see
// route_chunk): what a chunk does depends only on its bytes, never on how
// the terminal's writes were cut into reads.
class InputPipeline {
 public:
  using Clock = std::function<double()>;                  // monotonic seconds
  using Feed = std::function<void(std::string_view)>;     // parser feed + process_message
  using SendKeysHex = std::function<bool(const std::string& pane_id, std::string_view seq)>;  // ok

  // host may be null (no attributes); clock defaults to steady_clock;
  // send_keys_hex defaults to tmux control's send_keys_hex.
  // The default send hands reports to a thread of the pipeline's own (the
  // call returns once queued).
  InputPipeline(BypassHost* host, Feed feed, Clock clock = {}, SendKeysHex send_keys_hex = {});
  ~InputPipeline();
  InputPipeline(const InputPipeline&) = delete;
  InputPipeline& operator=(const InputPipeline&) = delete;

  // At the start of every batch: writes a stale held tail to the current
  // pair's PTY (dropped without a pair), drops a stale DCS tail, and closes
  // a paste whose bytes stopped coming towards its session.
  void expire_tails();
  // The same as of the clock's time `at` (taken before the last look for
  // input, so nothing that came by then is cut off).
  void expire_tails(double at);
  // Normal mode: decodes and feeds; a refused chunk is replaced and logged.
  // False when it decoded to no text.
  bool normal_chunk(std::string_view raw, bool final);
  // Interactive Mode: one chunk read while `pair` was published. The pair
  // may be null only while a paste begun in Interactive Mode is open.
  void route_chunk(std::string_view chunk, BypassPairPtr pair, bool final, bool last);
  // The same, by a route read once.
  void route_chunk(std::string_view chunk, const Route& route, bool final, bool last);
  // A paste begun in Interactive Mode still waits for its end: its bytes
  // are the session's whatever the mode, so every chunk comes here.
  bool in_paste() const { return paste_.open; }

  // The host's route, read once (a null host: normal mode). Whatever the
  // interface does after this, the caller acts on this one value.
  Route take_route() const;
  // Runs right after the route was read (tests: the interface thread moves
  // on at that instant).
  void set_route_seam(std::function<void()> seam) { route_seam_ = std::move(seam); }

  // Session bytes a PTY did not take at once wait in that PTY's outbox
  // (at most OUTBOX_LIMIT bytes each; beyond it they are dropped and the
  // host told) and go out as it takes them: the input thread never waits
  // for a session. A partial write leaves its rest first in line.
  static constexpr std::size_t OUTBOX_LIMIT = std::size_t{1} << 20;
  // Writes what the PTYs take now; never waits.
  void flush_outboxes();
  // Descriptors whose outbox waits for room (for the input loop's poll).
  std::vector<int> waiting_fds() const;
  // Readable when the report sender has finished a report since the last
  // flush_outboxes (bytes behind it may go); -1 without a sender of the
  // pipeline's own.
  int wake_fd() const;
  std::size_t queued_bytes() const;

  // Where the input bytes went, for the fuzz target's accounting:
  //   input + rewritten_out == written + fed + sent + hotkeys + dropped
  //                            + rewritten_in + bytes still held
  struct ByteTally {
    std::size_t written = 0;  // handed to the session's write (tried or queued)
    std::size_t fed = 0;      // handed to the decoder for the parser
    std::size_t sent = 0;     // key reports handed to tmux
    std::size_t hotkeys = 0;  // hotkeys taken out
    std::size_t dropped = 0;  // replies, Super keys, stale or unroutable bytes
    std::size_t rewritten_in = 0;
    std::size_t rewritten_out = 0;  // also the end markers of pastes the driver closed
  };
  const ByteTally& tally() const { return tally_; }

  // Held tails (read-only; for tests). At most one is non-empty: the
  // unfinished sequence that ended the last chunk.
  const std::string& pending() const { return pending_; }
  double pending_ts() const { return pending_ts_; }
  const std::string& dcs_pending() const { return dcs_pending_; }
  double dcs_pending_ts() const { return dcs_pending_ts_; }
  Utf8Decoder& decoder() { return decoder_; }
  // When the first thing held runs out (the clock's seconds; infinity when
  // nothing is held).
  double next_deadline() const;

 private:
  struct Walk;
  using Stage = bool (InputPipeline::*)(Walk&);
  static const Stage ROUTE[];

  // The stages, in the order they look at each key.
  bool no_session(Walk& w);
  bool paste_content(Walk& w);
  bool hotkey(Walk& w);
  bool copy_key(Walk& w);
  bool paste_start(Walk& w);
  bool resize_report(Walk& w);
  bool terminal_reply(Walk& w);
  bool mouse_report(Walk& w);
  bool alt_enter(Walk& w);
  bool ctrl_letter(Walk& w);
  bool key_report(Walk& w);
  bool unfinished(Walk& w);
  bool session_bytes(Walk& w);

  void end_walk(Walk& w);
  // The rest of a paste's start marker whose beginning went out alone.
  void paste_marker_rest(Walk& w);
  // Writes the session bytes gathered so far; true when there were some.
  bool flush(Walk& w);
  // Hands a key report to tmux, after the session bytes before it.
  void send_report(Walk& w, const std::string& report);
  // Hands a key to tmux for the pair's pane, in order with its bytes.
  void send_key(const BypassPair& pair, const std::string& report);
  // A held lone ESC decided to be the Esc key: sent through tmux. False
  // (nothing done) when `held` is not a lone ESC or the pair has no pane.
  bool send_lone_escape(const BypassPairPtr& pair, const std::string& held);
  void to_interface(Walk& w, std::string_view bytes);
  // Ends the open paste towards the session it was typed into.
  void close_paste(const char* why);
  void decode_and_feed(std::string_view bytes, bool final);
  void write_session(const BypassPair& pair, std::string_view bytes);
  // Appends to the outbox within its bound; what is over it is dropped.
  struct Outbox;
  void enqueue(Outbox& box, std::string_view bytes);
  // Writes as much of the outbox as the PTY takes, sending each key report
  // once the bytes ahead of it are written; false on a write error.
  bool drain(Outbox& box);
  // Whether the box waits for a report still with the sender.
  bool behind_report(const Outbox& box) const;
  // Nothing waits in it: it may go.
  bool idle(const Outbox& box) const;
  // Hands a key report to tmux; later bytes of the box wait for it.
  void hand_to_sender(Outbox& box, const std::string& seq);
  // Runs a hotkey's callback on the interface thread: waited for, or posted.
  void run_callback(const char* name, std::function<void()> BypassHost::* member, bool wait);
  double now() const;

  class ReportSender;
  std::unique_ptr<ReportSender> sender_;
  BypassHost* host_;
  Feed feed_;
  Clock clock_;
  SendKeysHex send_;
  Utf8Decoder decoder_;
  std::string pending_;
  double pending_ts_ = 0.0;
  std::string dcs_pending_;
  double dcs_pending_ts_ = 0.0;
  // A bracketed paste begun in Interactive Mode: its bytes go to `pair`
  // (null once that session is no longer the one typed into: dropped).
  struct Paste {
    bool open = false;
    BypassPairPtr pair;
    double ts = 0.0;  // when its last bytes came
    bool markers = true;  // its session gets the paste's markers
  } paste_;
  // A kitty key typed behind bytes still waiting: sent once the first `at`
  // bytes of its outbox are written, so it never overtakes them.
  struct QueuedReport {
    std::size_t at;
    std::string seq;
  };
  static constexpr std::size_t MAX_QUEUED_REPORTS = 256;
  struct Outbox {
    base::SharedFd fd;
    std::optional<std::string> pane_id;
    std::string bytes;
    std::size_t dropped = 0;  // in the current run of drops
    std::deque<QueuedReport> reports;
    // The number of the sender's report that everything here waits behind.
    std::uint64_t after_report = 0;
  };
  std::vector<Outbox> outboxes_;
  // The outbox of the PTY `fd` (end() when nothing waits for it).
  std::vector<Outbox>::iterator outbox_of(const base::SharedFd& fd);
  // The start of a paste marker that went out to a session as a stale tail.
  struct MarkerSent {
    std::string bytes;
    base::SharedFd fd;
    bool as_key = false;  // a lone ESC that went as the Esc key, through tmux
  } marker_sent_;
  ByteTally tally_;
  std::function<void()> route_seam_;
};

// Event helpers: kind "key." + stage / "perf." + stage, no session. The
// recorder is fetched at each call and never kept.
void _dlog(std::string_view stage, observability::recorder::Fields fields);
void _perf_log(std::string_view stage, observability::recorder::Fields fields);

namespace detail {
// Builds the payload only while recording is on.
template <class Build>
void dlog_lazy(std::string_view stage, Build&& build) {
  auto rec = observability::get_recorder();
  if (!rec->enabled()) return;
  std::string kind = "key.";
  kind.append(stage);
  rec->emit(kind, build());
}
// Writes what the descriptor takes of data without waiting: the bytes
// written, or -errno on an error other than a full PTY (-EINVAL for a
// descriptor that is not non-blocking; its flags are left alone).
long write_some(int fd, std::string_view data);
double steady_now();
}  // namespace detail

}  // namespace quorvel::tui::keyfunnel
