#include "quorvel/core/masterline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "base/best_effort.hpp"
#include "base/env.hpp"
#include "base/pty.hpp"
#include "base/py_round.hpp"
#include "base/utf8.hpp"
#include "quorvel/core/compat.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/core/tmux_client.hpp"
#include "quorvel/observability/recorder.hpp"

extern char** environ;

namespace quorvel::core::masterline {

namespace {

using Fields = observability::recorder::Fields;
using CallbackHandle = std::shared_ptr<const OutputCallback>;

double mono_secs() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::atomic<detail::MonoClock> g_throttle_clock{&mono_secs};

constexpr std::string_view kNewVar = "QUORVEL_OUTPUT_DEBOUNCE_MS";
constexpr std::string_view kOldVar = "WYK_OUTPUT_DEBOUNCE_MS";

double settle_debounce() {
  auto text = compat::env_with_fallback(std::string(kNewVar), std::string(kOldVar), "16").value_or("16");
  // Name the variable the text actually came from in any warning.
  std::string_view var = kNewVar;
  if (!base::getenv_opt(kNewVar.data()) && base::getenv_opt(kOldVar.data())) var = kOldVar;
  std::string warning;
  double secs = detail::debounce_secs_from(text, var, &warning);
  if (!warning.empty()) std::fprintf(stderr, "%s\n", warning.c_str());
  return secs;
}

CallbackHandle to_handle(OutputCallback cb) {
  if (!cb) return nullptr;
  return std::make_shared<const OutputCallback>(std::move(cb));
}

std::string error_kind(const std::system_error& e) {
  if (e.code().category() == std::system_category() || e.code().category() == std::generic_category()) {
    if (const char* name = ::strerrorname_np(e.code().value())) return name;
  }
  return "system_error";
}

// Reaps a child we could not wait for, off the caller's thread.
void reap_in_background(base::Child child) {
  base::best_effort("reaping an attach client in the background", [&] {
    std::thread([c = std::move(child)]() mutable {
      base::best_effort("reaping an attach client", [&] { c.wait(); });
    }).detach();
  });
}

template <class MakeFields>
void emit_quietly(const std::shared_ptr<observability::recorder::Recorder>& rec, std::string_view kind,
                  const MakeFields& fields, const std::string& session) noexcept {
  base::best_effort("a shutdown record", [&] {
    if (rec) rec->emit(kind, fields(), session);
  });
}

}  // namespace

namespace detail {

// A shared_ptr read and replaced whole from several threads. A plain mutex
// held for a pointer copy: portable (libc++ has no atomic<shared_ptr>) and
// clean under the thread sanitizer.
template <class T>
class SharedSlot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard lk(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> v) { exchange(std::move(v)); }  // the old value dies outside the lock
  std::shared_ptr<T> exchange(std::shared_ptr<T> v) {
    std::lock_guard lk(mu_);
    p_.swap(v);
    return v;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

struct DrainState {
  // The connection's master handle; close() takes it out with one exchange.
  SharedSlot<const base::UniqueFd> master;
  SharedSlot<const OutputCallback> on_output;
  std::atomic<double> last_callback_time{0.0};
  // Reports of use no closer than this (0: the throttle interval), and the
  // throttle clock's time until which a typed key's echo is not held for it.
  std::atomic<double> report_spacing{0.0};
  std::atomic<double> keyed_until{0.0};
  // The drain thread saw the client's end (end of file or a read error).
  std::atomic<bool> client_ended{false};
  // tmux turned bracketed paste on in the client's terminal (the last of
  // ESC[?2004h / ESC[?2004l in its output): the session's pane asked for it.
  // Until the mode is known for certain a paste keeps its markers, as a
  // terminal passes them on. Each draw of tmux 3.3a resets the mode
  // (ESC[?2004l) before it sets the pane's (ESC[?2004h), and a read may end
  // between the two: an ESC[?2004l counts once the draw after it has drawn
  // cells and the output has gone quiet with no ESC[?2004h (tmux 3.5 keeps
  // the mode on in its terminal).
  std::shared_ptr<std::atomic<bool>> bracketed_paste = std::make_shared<std::atomic<bool>>(true);
  // The client's first output has been read.
  std::atomic<bool> drawn{false};
  // Written by close() (after taking the master away) and by expedite(), so
  // a drain thread parked in poll() wakes at once; the drain thread closes it
  // as it leaves (under mu).
  base::UniqueFd wake;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // the drain thread has left its loop
};

std::optional<long long> parse_debounce_ms(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  auto b = text.find_first_not_of(blanks);
  if (b == std::string_view::npos) return std::nullopt;
  text = text.substr(b, text.find_last_not_of(blanks) - b + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned long long magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<long long>(magnitude);
}

void set_mono_clock(MonoClock clock) noexcept { g_throttle_clock.store(clock ? clock : &mono_secs); }

double debounce_secs_from(std::string_view text, std::string_view variable, std::string* warning) {
  auto ms = parse_debounce_ms(text);
  if (!ms) {
    if (warning)
      *warning = "\x1b[33mwarning:\x1b[0m " + std::string(variable) +
                 " is not a whole number of milliseconds; using " + std::to_string(DEFAULT_DEBOUNCE_MS);
    ms = DEFAULT_DEBOUNCE_MS;
  }
  return static_cast<double>(std::max(*ms, 1LL)) / 1000.0;
}

}  // namespace detail

double output_debounce_secs() {
  static const double secs = settle_debounce();
  return secs;
}

const std::vector<std::pair<std::string_view, std::string_view>>& key_sequences() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"enter", "\r"},          {"escape", "\x1b"},        {"tab", "\t"},
      {"backspace", "\x7f"},    {"delete", "\x1b[3~"},     {"up", "\x1b[A"},
      {"down", "\x1b[B"},       {"right", "\x1b[C"},       {"left", "\x1b[D"},
      {"home", "\x1b[H"},       {"end", "\x1b[F"},         {"pageup", "\x1b[5~"},
      {"pagedown", "\x1b[6~"},  {"space", " "},            {"shift+tab", "\x1b[Z"},
      {"ctrl+a", "\x01"},       {"ctrl+b", "\x02"},        {"ctrl+c", "\x03"},
      {"ctrl+d", "\x04"},       {"ctrl+e", "\x05"},        {"ctrl+f", "\x06"},
      {"ctrl+g", "\x07"},       {"ctrl+h", "\x08"},        {"ctrl+j", "\x0a"},
      {"ctrl+k", "\x0b"},       {"ctrl+l", "\x0c"},        {"ctrl+n", "\x0e"},
      {"ctrl+o", "\x0f"},       {"ctrl+p", "\x10"},        {"ctrl+r", "\x12"},
      {"ctrl+t", "\x14"},       {"ctrl+u", "\x15"},        {"ctrl+v", "\x16"},
      {"ctrl+w", "\x17"},       {"ctrl+y", "\x19"},        {"ctrl+z", "\x1a"},
  };
  return table;
}

// --- drain thread --------------------------------------------------------------

namespace {

// The most read in one go (the PTY is read again at once).
constexpr std::size_t DRAIN_BURST = 4 << 20;

// Empties the wake counter (a non-blocking eventfd).
void clear_wake(int wake) {
  std::uint64_t count;
  while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// How long after a report the client's output is left unread: the throttle
// interval, or the report spacing asked for unless a key was typed lately.
double hold_secs(const detail::DrainState& st, double interval, double now) {
  if (now < st.keyed_until.load()) return interval;
  return std::max(interval, st.report_spacing.load());
}

// Reads and discards the client's output through `fd` (our own dup of the
// master) until end of file, a read error or close() taking the handle away.
// Follows the bracketed paste mode tmux sets in the client's terminal; tail
// keeps the end of the last read, where a mode change may have been cut.
// Whether s draws cells: text or a line break outside escape sequences.
bool draws(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\x1b') {
      if (i + 1 < s.size() && s[i + 1] == '[') {
        i += 2;
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;  // to its final byte
      } else {
        ++i;
      }
    } else if (c >= 0x20 || c == '\r' || c == '\n') {
      return true;
    }
  }
  return false;
}

// An ESC[?2004h counts at once; an ESC[?2004l is the pane's mode only once
// the draw it began has drawn cells (off_pending: 1 turned off, 2 and drawn
// since; the drain loop turns the mode off once the output then goes quiet).
void note_paste_mode(detail::DrainState& st, std::string& tail, std::string_view out, int& off_pending) {
  static constexpr std::string_view ON = "\x1b[?2004h", OFF = "\x1b[?2004l";
  std::string joined = tail;
  joined.append(out);
  const std::size_t on = joined.rfind(ON), off = joined.rfind(OFF);
  const std::size_t told = on != std::string::npos && (off == std::string::npos || on > off) ? on : off;
  if (told != std::string::npos && told == on) {
    st.bracketed_paste->store(true);
    off_pending = 0;
  } else if (told != std::string::npos) {
    off_pending = draws(std::string_view(joined).substr(off + OFF.size())) ? 2 : 1;
  } else if (off_pending == 1 && draws(out)) {
    off_pending = 2;
  }
  tail = joined.substr(joined.size() - std::min(joined.size(), ON.size() - 1));
}

// Reads what the PTY holds, up to DRAIN_BURST, each read seen by seen: the
// bytes read, or the first read's result when it read nothing (0 at end of
// file, -1 with errno). A later read's end of file or error is left for the
// next poll.
template <class Seen>
ssize_t read_all(int fd, char* buf, std::size_t size, Seen&& seen) {
  ssize_t total = 0;
  while (static_cast<std::size_t>(total) < DRAIN_BURST) {
    const ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total > 0 ? total : n;
    seen(std::string_view(buf, static_cast<std::size_t>(n)));
    total += n;
  }
  return total;
}

// Reads and discards the client's output through `fd` (our own dup of the
// master) until end of file, a read error or close() taking the handle away.
// After a report, nothing is reported until the hold is over; what the
// client writes meanwhile is still read as it comes (a PTY left full makes
// the tmux server keep the client's output) and reported at the hold's end
// (the end of a burst is reported too, at most a hold late). Every byte read
// passes note_paste_mode.
// How long the client's output stays quiet after a draw before its
// ESC[?2004l counts.
constexpr int MODE_QUIET_MS = 100;

void drain_output(std::shared_ptr<detail::DrainState> st, base::UniqueFd fd) noexcept {
  char buf[detail::READ_CHUNK];
  std::string mode_tail;
  int off_pending = 0;  // bracketed paste turned off (note_paste_mode), unless more output turns it on
  auto seen = [&](std::string_view out) { note_paste_mode(*st, mode_tail, out, off_pending); };
  const double interval = output_debounce_secs();
  const int wake = st->wake.get();
  bool reported = false;  // this thread made a report: holds come after one
  bool held = false;      // the hold since the last report is over
  bool owed = false;      // output read that no report has covered yet
  // Reports when the throttle interval allows; false when it does not.
  auto report = [&] {
    CallbackHandle cb = st->on_output.load();
    if (!cb) return true;  // nobody to tell
    const double now = g_throttle_clock.load()();
    if (now - st->last_callback_time.load() < interval) return false;
    st->last_callback_time.store(now);
    reported = true;
    held = false;  // every report starts a hold, the one made at a hold's end too
    base::best_effort("an output notice (the next output sends another)", [&] {
      (*cb)();
    });
    return true;
  };
  for (;;) {
    if (!st->master.load()) break;
    if (reported && !held) {
      const double now = g_throttle_clock.load()();
      const double hold = hold_secs(*st, interval, now);
      // Bounded by the hold itself: a clock that stands still or steps back
      // never stops the draining.
      const double left = std::min(st->last_callback_time.load() + hold - now, hold);
      if (left > 0) {
        pollfd w[2] = {{wake, POLLIN, 0}, {fd.get(), POLLIN, 0}};
        const auto ns = static_cast<long long>(std::ceil(left * 1e9));
        const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        int r = ::ppoll(w, 2, &ts, nullptr);
        if (r < 0 && errno != EINTR) {
          st->client_ended.store(true);
          break;
        }
        if (r > 0 && w[1].revents != 0) {
          // Read during the hold too (tmux keeps what the PTY does not take, in
          // the user's server), reported once the hold is over.
          const ssize_t got = read_all(fd.get(), buf, sizeof buf, seen);
          if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EINTR))) {
            held = true;  // its end is seen by the read below
            continue;
          }
          owed = owed || got > 0;
        }
        if (r != 0) {  // close() (the loop's check), a key or output: the hold is looked at again
          if (r > 0 && w[0].revents != 0) clear_wake(wake);
          continue;
        }
      }
      held = true;
    }
    // Output read inside the interval is reported at its end: the hold
    // makes that the next read's report; this keeps it when the clock lags.
    int timeout_ms = -1;
    if (owed && report()) {
      owed = false;
      continue;  // the report starts a hold: the next output waits for it too
    }
    if (owed) {
      const double due = st->last_callback_time.load() + interval - g_throttle_clock.load()();
      timeout_ms = static_cast<int>(std::clamp(std::ceil(due * 1000.0), 1.0, std::ceil(interval * 1000.0)));
    }
    if (off_pending == 2) timeout_ms = timeout_ms < 0 ? MODE_QUIET_MS : std::min(timeout_ms, MODE_QUIET_MS);
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      st->client_ended.store(true);
      break;
    }
    if (r == 0) {
      // Quiet after a draw that turned it off and never on: off.
      if (off_pending == 2) {
        st->bracketed_paste->store(false);
        off_pending = 0;
      }
      continue;  // time to try the report owed again
    }
    if (fds[1].revents != 0) {
      clear_wake(wake);
      continue;  // close() took the master away first; a key changes nothing here
    }
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      st->client_ended.store(true);
      break;
    }
    seen(std::string_view(buf, static_cast<std::size_t>(n)));
    // All that is there, not a chunk of it: tmux keeps what the PTY does not
    // take in the server (its write buffer grows without bound while the PTY
    // stays full).
    if (static_cast<std::size_t>(n) == sizeof buf) read_all(fd.get(), buf, sizeof buf, seen);
    st->drawn.store(true);
    owed = !report();
  }
  fd.reset();
  {
    std::lock_guard lk(st->mu);
    st->wake.reset();  // close() writes it only under this lock, and only while set
    st->done = true;
  }
  st->cv.notify_all();
}

// Wakes a drain thread parked in poll(), while it has not left.
void wake_drain(detail::DrainState& st) {
  std::lock_guard lk(st.mu);
  if (!st.wake) return;
  const std::uint64_t one = 1;
  ssize_t w;
  do {
    w = ::write(st.wake.get(), &one, sizeof one);
  } while (w < 0 && errno == EINTR);
}

}  // namespace

// --- PtyConnection ----------------------------------------------------------------

PtyConnection::PtyConnection(std::string tmux_session_name, OutputCallback on_output)
    : session_name_(std::move(tmux_session_name)), state_(std::make_shared<detail::DrainState>()) {
  (void)output_debounce_secs();
  state_->on_output.store(to_handle(std::move(on_output)));
}

PtyConnection::~PtyConnection() {
  bool holding;
  {
    std::lock_guard lk(mu_);
    holding = proc_.has_value() || drain_thread_.joinable();
  }
  if (holding || state()->master.load()) close();
}

void PtyConnection::connect() {
  {
    std::lock_guard lk(mu_);
    if (proc_ || drain_thread_.joinable() || state_->master.load())
      throw std::logic_error("PtyConnection::connect: already attached");
  }
  // A fresh state: a drain thread left over from an earlier attachment keeps
  // its own and can never see this one's descriptor.
  auto st = std::make_shared<detail::DrainState>();
  {
    auto old = state();
    st->on_output.store(old->on_output.load());
    st->last_callback_time.store(old->last_callback_time.load());
    st->report_spacing.store(old->report_spacing.load());
  }

  base::PtyPair pair = base::open_pty(detail::PTY_ROWS, detail::PTY_COLS);
  // Keys are written without waiting (a session whose tmux stopped must not
  // stop the input thread), and the drain thread polls before it reads:
  // set once here, before anyone holds the descriptor.
  if (const int fl = ::fcntl(pair.master.get(), F_GETFL); fl < 0 || ::fcntl(pair.master.get(), F_SETFL, fl | O_NONBLOCK) < 0)
    throw std::system_error(errno, std::system_category(), "non-blocking PTY master");
  // Keys may be written before tmux has set the terminal up: a cooked line
  // discipline would hold them, edit them, or flush them on a signal key.
  base::set_raw(pair.slave.get());

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "TERM=", 5) == 0) continue;
    env.emplace_back(*e);
  }
  env.emplace_back("TERM=xterm-256color");

  // The slave is the child's 0, 1 and 2; the child stays in our session and
  // process group (the slave is not its controlling terminal).
  base::SpawnOptions opts;
  opts.stdin_fd = opts.stdout_fd = opts.stderr_fd = pair.slave.get();
  opts.env = std::move(env);
  // A name ending in ';' would otherwise end tmux's command early and the
  // shortened target could match another session.
  auto argv = tmux::_tmux_cmd({"attach-session", "-t", tmux_client::escape_arg("=" + session_name_)});
  base::Child child = base::spawn(argv, opts);  // throws; the pair closes itself

  auto abandon_child = [&child]() noexcept {
    try {
      if (!child.poll()) {
        child.terminate();
        if (!child.wait(detail::KILL_WAIT_S)) {
          child.kill();
          child.wait();
        }
      }
    } catch (...) {
      base::best_effort("killing an attach client that failed to start", [&] {
        child.kill();
      });
      reap_in_background(std::move(child));
    }
  };

  try {
    pair.slave.reset();
    int dup_fd = ::fcntl(pair.master.get(), F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) throw std::system_error(errno, std::system_category(), "dup of PTY master");
    base::UniqueFd drain_fd(dup_fd);
    int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    st->wake.reset(wake_fd);
    st->master.store(std::make_shared<const base::UniqueFd>(std::move(pair.master)));

    std::lock_guard lk(mu_);
    drain_thread_ = std::thread(drain_output, st, std::move(drain_fd));  // the descriptor is published first
    state_ = std::move(st);
    proc_.emplace(std::move(child));
  } catch (...) {
    st->master.store(nullptr);
    abandon_child();
    throw;
  }
}

std::shared_ptr<detail::DrainState> PtyConnection::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

bool PtyConnection::alive() const {
  auto st = state();
  if (!st->master.load() || st->client_ended.load()) return false;
  std::lock_guard lk(mu_);
  return proc_.has_value();
}

std::optional<int> PtyConnection::master_fd() const {
  auto h = state()->master.load();
  if (!h) return std::nullopt;
  return h->get();
}

base::SharedFd PtyConnection::master_handle() const { return state()->master.load(); }

double PtyConnection::last_callback_time() const { return state()->last_callback_time.load(); }

std::shared_ptr<const std::atomic<bool>> PtyConnection::bracketed_paste() const {
  return state()->bracketed_paste;
}

bool PtyConnection::drawn() const {
  const auto st = state();
  return st && st->drawn.load();
}

void PtyConnection::set_report_spacing(double secs) { state()->report_spacing.store(secs); }

void PtyConnection::expedite() {
  auto st = state();
  st->keyed_until.store(g_throttle_clock.load()() + detail::KEYED_WINDOW_S);
  wake_drain(*st);
}

void PtyConnection::set_on_output(OutputCallback cb) { state()->on_output.store(to_handle(std::move(cb))); }

void PtyConnection::send_raw(std::string_view data) {
  base::SharedFd h = state()->master.load();  // keeps the number ours for the write
  if (!h) return;
  ssize_t n;
  do {
    n = ::write(h->get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  // The master is non-blocking: a full PTY is not an end.
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    h.reset();
    close();
  }
}

bool PtyConnection::send_key(std::string_view textual_key) {
  for (const auto& [name, bytes] : key_sequences()) {
    if (name == textual_key) {
      send_raw(bytes);
      return true;
    }
  }
  if (!textual_key.empty() && base::utf8::is_valid(textual_key) && base::utf8::decode(textual_key).size() == 1) {
    send_raw(textual_key);
    return true;
  }
  return false;
}

namespace {

// How the attach client ended: the way it was waited for, and its status.
struct ChildEnd {
  std::string wait_path;
  std::optional<int> exit;
};

ChildEnd abandon_child(base::Child& child, std::string why) {
  base::best_effort("killing an attach client that failed to end", [&] { child.kill(); });
  reap_in_background(std::move(child));
  return {std::move(why), std::nullopt};
}

ChildEnd kill_child(base::Child& child) {
  std::optional<int> exit;
  base::best_effort("waiting for a killed attach client", [&] {
    child.kill();
    exit = child.wait(detail::KILL_WAIT_S);
  });
  if (!exit) reap_in_background(std::move(child));
  return {"kill_after_timeout", exit};
}

// Terminates the attach client, killed when it does not go in time; one
// that is not reaped here is reaped in the background.
ChildEnd end_child(base::Child& child) {
  try {
    // A child already reaped is never signalled.
    auto status = child.poll();
    if (!status) {
      child.terminate();
      status = child.wait(detail::TERMINATE_WAIT_S);
    }
    if (status) return {"terminate_wait", status};
    return kill_child(child);
  } catch (const std::system_error& e) {
    return abandon_child(child, "err:" + error_kind(e));
  } catch (const std::exception&) {
    return abandon_child(child, "err:exception");
  }
}

// Closes the master and wakes the drain thread's poll.
void close_master(detail::DrainState& st) {
  base::SharedFd h = st.master.exchange(nullptr);
  if (!h) return;
  h.reset();  // the number closes once no writer holds a copy any more
  wake_drain(st);
}

}  // namespace

void PtyConnection::close() noexcept {
  std::shared_ptr<observability::recorder::Recorder> rec;
  base::best_effort("the shutdown records", [&] { rec = observability::get_recorder(); });
  const double start = mono_secs();
  auto elapsed_ms = [start] { return base::py_round((mono_secs() - start) * 1000.0, 2); };
  const std::shared_ptr<detail::DrainState> st = state();

  emit_quietly(
      rec, "shutdown.pty_close_begin",
      [&] {
        const auto [pid, drain_alive] = close_begin(*st);
        return Fields{{"proc_pid", pid}, {"drain_alive", drain_alive}};
      },
      session_name_);
  st->on_output.store(nullptr);
  std::optional<base::Child> child;
  {
    std::lock_guard lk(mu_);
    child.swap(proc_);
  }
  ChildEnd ended{"no_proc", std::nullopt};
  if (child) {
    ended = end_child(*child);
    child.reset();
  }
  emit_quietly(
      rec, "shutdown.pty_proc_done",
      [&] { return Fields{{"ms", elapsed_ms()}, {"wait_path", ended.wait_path}, {"proc_exit", ended.exit}}; },
      session_name_);
  close_master(*st);
  emit_quietly(rec, "shutdown.pty_fd_closed", [&] { return Fields{{"ms", elapsed_ms()}}; }, session_name_);
  join_drain(*st);
}

PtyConnection::CloseBegin PtyConnection::close_begin(detail::DrainState& st) const {
  CloseBegin at;
  std::lock_guard lk(mu_);
  if (proc_) at.pid = static_cast<int>(proc_->pid());
  if (drain_thread_.joinable()) {
    std::lock_guard dl(st.mu);
    at.drain_alive = !st.done;
  }
  return at;
}

// Joins the drain thread once it finished, or leaves it to finish alone.
void PtyConnection::join_drain(detail::DrainState& st) noexcept {
  std::thread th;
  {
    std::lock_guard lk(mu_);
    th.swap(drain_thread_);
  }
  if (!th.joinable()) return;
  try {
    if (th.get_id() == std::this_thread::get_id()) {
      th.detach();
      return;
    }
    bool done;
    {
      std::unique_lock lk(st.mu);
      done = st.cv.wait_for(lk, std::chrono::duration<double>(detail::DRAIN_JOIN_S), [&] { return st.done; });
    }
    if (done)
      th.join();
    else
      th.detach();
  } catch (...) {
    if (th.joinable()) th.detach();
  }
}

// --- PtyPool ----------------------------------------------------------------------

// The host makes its pool before the interface takes the terminal: the
// settings read once per process are read here, so a legacy name's warning
// is not painted over. tmux's first, as its module comes first.
PtyPool::PtyPool() {
  tmux::settle_settings();
  (void)output_debounce_secs();
}

PtyPool::~PtyPool() { close_all(); }

std::shared_ptr<PtyConnection> PtyPool::live(const std::string& session_name, OutputCallback on_output) {
  auto it = std::find_if(conns_.begin(), conns_.end(), [&](const Entry& e) { return e.first == session_name; });
  if (it == conns_.end() || !it->second->alive()) return nullptr;
  it->second->set_on_output(std::move(on_output));
  return it->second;
}

std::shared_ptr<PtyConnection> PtyPool::get_or_create(const std::string& session_name,
                                                      const std::string& tmux_session_name,
                                                      OutputCallback on_output) {
  if (auto conn = live(session_name, on_output)) return conn;
  auto it = std::find_if(conns_.begin(), conns_.end(), [&](const Entry& e) { return e.first == session_name; });
  if (it != conns_.end()) it->second->close();
  auto conn = std::make_shared<PtyConnection>(tmux_session_name, std::move(on_output));
  conn->connect();  // on failure the map stays as it was (a dead entry stays, closed)
  if (it != conns_.end())
    it->second = conn;  // takes over the old entry's place in the order
  else
    conns_.emplace_back(session_name, conn);
  return conn;
}

void PtyPool::remove(const std::string& session_name) {
  auto it = std::find_if(conns_.begin(), conns_.end(), [&](const Entry& e) { return e.first == session_name; });
  if (it == conns_.end()) return;
  auto conn = std::move(it->second);
  conns_.erase(it);
  conn->close();
}

void PtyPool::close_all() {
  for (auto& [name, conn] : conns_) conn->close();
  conns_.clear();
}

}  // namespace quorvel::core::masterline
