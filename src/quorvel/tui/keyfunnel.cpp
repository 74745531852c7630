#include "quorvel/tui/keyfunnel.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "base/best_effort.hpp"
#include "base/py_round.hpp"
#include "termui/term/loop.hpp"
#include "termui/term/xterm_parser.hpp"

namespace quorvel::tui::keyfunnel {

namespace rec = observability::recorder;
using rec::Fields;

namespace {
constexpr double WAIT_S = 0.1;
constexpr std::size_t READ_SIZE = 4096;
constexpr double SUMMARY_INTERVAL_S = 0.5;
// Keys of the dashboard that may enter Interactive Mode.
constexpr std::string_view ENTRY_KEYS = "i\r";
}  // namespace

// The per-run state of the input thread: parser, decoder and held tails.
// It lives on the thread and reaches the driver only through the context;
// the host (the app) only under a lease of it, one per batch.
struct RawBypassDriver::InputThread {
  termui::InputContext& ctx;
  termui::XTermParser parser;
  InputPipeline pipeline;
  BypassHost* host;
  std::shared_ptr<ReadCounts> counts;
  InputPipeline::Clock clock;

  InputThread(termui::InputContext& c, BypassHost* h, const DriverOptions& options, std::shared_ptr<ReadCounts> rc)
      : ctx(c),
        parser(c.debug(), options.clock),
        pipeline(
            h, [this](std::string_view text) { dispatch(parser.feed(text)); }, options.clock,
            options.send_keys_hex),
        host(h),
        counts(std::move(rc)),
        clock(options.clock) {}

  void dispatch(termui::events::EventList events) {
    // The rest of a key cut past its hold ran as nothing: the log says what.
    if (std::string dropped = parser.take_dropped(); !dropped.empty())
      detail::dlog_lazy("cut_tail_drop", [&] { return Fields{{"bytes", redact_keys(dropped)}}; });
    for (auto& ev : events) ctx.process_message(std::move(ev));
  }

  // Something held waits for its time (an escape, a tail, an open paste):
  // the loop has to come round without input.
  bool holding() const {
    return parser.pending() || !pipeline.pending().empty() || !pipeline.dcs_pending().empty() ||
           pipeline.in_paste();
  }

  double now() const { return clock ? clock() : detail::steady_now(); }

  // Whether something held is due at `at` (an escape, a tail, a paste).
  bool due(double at) const { return pipeline.next_deadline() <= at || parser.next_release() <= 0.0; }

  // Waits for input on fd, the exit event or room in a session's PTY that
  // has bytes waiting; while something is held, up to WAIT_S or until the
  // first hold ends, whichever comes first (-1: nothing registered, just
  // waits WAIT_S). An idle dashboard's input thread so sleeps until a key
  // or the exit comes.
  SelectorEvents wait(int fd) {
    SelectorEvents out;
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(WAIT_S));
      return out;
    }
    const int wake = ctx.exit_event.wake_fd();
    std::vector<pollfd> p = {{fd, POLLIN, 0}};
    if (wake >= 0) p.push_back({wake, POLLIN, 0});
    // A key report done: the bytes typed after it may go.
    if (const int sent = pipeline.wake_fd(); sent >= 0 && pipeline.queued_bytes() > 0) p.push_back({sent, POLLIN, 0});
    for (const int out_fd : pipeline.waiting_fds()) p.push_back({out_fd, POLLOUT, 0});
    int timeout_ms = holding() || wake < 0 ? static_cast<int>(WAIT_S * 1000) : -1;
    // A held key goes out when its hold ends, not at the next round: the
    // session's tail as much as the parser's Esc.
    const double t = now();
    const double left = std::min(pipeline.next_deadline() - t, parser.next_release());
    if (timeout_ms > 0 && left < WAIT_S) timeout_ms = std::max(1, static_cast<int>(std::ceil(left * 1000.0)));
    counts->wake_due = timeout_ms < 0 ? std::numeric_limits<double>::infinity() : t + timeout_ms / 1000.0;
    const int r = ::poll(p.data(), p.size(), timeout_ms);
    if (r < 0) {
      if (errno == EINTR) return out;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (p[0].revents & POLLNVAL) throw std::system_error(EBADF, std::generic_category(), "poll");
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const bool room = std::any_of(p.begin() + (wake >= 0 ? 2 : 1), p.end(),
                                    [](const pollfd& q) { return q.revents != 0; });
      if (!room) counts->idle_wakes += 1;
      return out;
    }
    // A descriptor at end of input or in error is reported readable, so the
    // read below sees it.
    out.emplace_back(fd, static_cast<short>(POLLIN));
    return out;
  }

  // Whether fd has input now (or is at its end or in error).
  static bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
  }

  // Interactive Mode: a read for the session. A Ctrl-] in it leaves at
  // once; what follows it is normal-mode input, read as such (an `i` or
  // Enter there is decided before the keys behind it), not handed to the
  // interface whole, where keys typed behind a new entry would be lost.
  void interactive_read(std::string_view raw, const Route& route, bool final, bool last) {
    const std::size_t leave = pipeline.in_paste() ? std::string_view::npos : raw.find('\x1d');
    if (!host || leave == std::string_view::npos ||
        raw.find_first_of(ENTRY_KEYS, leave + 1) == std::string_view::npos) {
      pipeline.route_chunk(raw, route, final, last);
      return;
    }
    pipeline.route_chunk(raw.substr(0, leave + 1), route, final, false);
    const std::string_view rest = raw.substr(leave + 1);
    const Route after = pipeline.take_route();
    if (after.pair || pipeline.in_paste()) {
      pipeline.route_chunk(rest, after, final, last);
      return;
    }
    (void)normal_read(rest, final && last);
  }

  // Normal mode. A key that may enter Interactive Mode (i, Enter) is
  // handled by the interface before anything typed after it is read, in
  // this read or the next: those bytes go where it left them, to the
  // session it entered (typed a millisecond behind the key, they would
  // otherwise be read before the entry is published).
  bool normal_read(std::string_view raw, bool final) {
    bool fed = false;
    while (!raw.empty()) {
      const std::size_t k = raw.find_first_of(ENTRY_KEYS);
      if (k == std::string_view::npos || !host) return pipeline.normal_chunk(raw, final) || fed;
      fed = pipeline.normal_chunk(raw.substr(0, k + 1), final && k + 1 == raw.size()) || fed;
      raw.remove_prefix(k + 1);
      // Keys reach the interface in order: once this has run, the key is handled.
      bool handled = false;
      base::best_effort("waiting for the interface to take a key", [&] { handled = host->call_from_thread([] {}); });
      if (raw.empty()) return fed;
      if (!handled || parser.pending()) continue;
      const Route route = pipeline.take_route();
      if (route.pair) {
        interactive_read(raw, route, final, true);
        return true;
      }
    }
    return fed;
  }

  // False when the driver has cut the thread off from the app.
  bool process_selector_events(const SelectorEvents& selector_events, bool final) {
    const termui::InputContext::Lease lease = ctx.lease();
    if (!lease) return false;
    // Holds end as of a time taken before the thread looks for input: what
    // came by then is read first, so a thread that ran late (descheduled on
    // a loaded machine) never cuts a key whose rest is already waiting.
    const double at = now();
    pipeline.flush_outboxes();
    SelectorEvents events = selector_events;
    if (events.empty() && !final && due(at) && readable_now(ctx.fileno()))
      events.emplace_back(ctx.fileno(), static_cast<short>(POLLIN));
    for (auto [last, event] : termui::loop_last(events)) {
      if (!(event.second & POLLIN)) continue;
      char buf[READ_SIZE];
      ssize_t n;
      do {
        n = ::read(ctx.fileno(), buf, sizeof buf);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        throw std::system_error(errno, std::generic_category(), "read");
      }
      if (n == 0) {
        counts->reads += 1;
        break;
      }
      const std::string_view raw(buf, static_cast<std::size_t>(n));
      // Typed text (passwords, keys) never reaches the log in the clear.
      detail::dlog_lazy("stdin", [&] { return Fields{{"bytes", redact_keys(raw)}, {"len", n}}; });
      // One look at the route for this read: state and pair together.
      const Route route = pipeline.take_route();
      const BypassPairPtr& bypass = route.pair;
      detail::dlog_lazy("bypass_gate", [&] {
        rec::Value pair;
        if (bypass) pair = rec::Tuple{{bypass->fd ? bypass->fd->get() : -1, bypass->pane_id}};
        rec::Value alt_map;
        if (host) alt_map = host->_raw_alt_enter_map.load(std::memory_order_relaxed);
        return Fields{{"active", bypass != nullptr}, {"bypass", pair}, {"alt_enter_map", alt_map}};
      });
      bool more = true;
      if (bypass) {
        interactive_read(raw, route, final, last);
      } else if (pipeline.in_paste()) {
        pipeline.route_chunk(raw, route, final, last);
      } else {
        more = normal_read(raw, final && last);
      }
      counts->bytes += static_cast<std::uint64_t>(n);
      counts->reads += 1;
      if (!more) break;
    }
    pipeline.expire_tails(at);
    dispatch(parser.tick(at));
    return true;
  }

  void run() {
    std::exception_ptr error;
    try {
      while (!ctx.exit_event.is_set() && process_selector_events(wait(ctx.fileno()), false)) {
      }
      (void)process_selector_events(wait(-1), true);
    } catch (...) {
      error = std::current_exception();
    }
    // The closing flush's events and errors are discarded.
    base::best_effort("the closing flush (its events and errors are discarded)", [&] {
      (void)parser.feed("");
    });
    if (error) std::rethrow_exception(error);
  }
};

RawBypassDriver::RawBypassDriver(termui::DriverTarget* app, bool debug, int input_fd, int output_fd,
                                 DriverOptions options)
    : termui::LinuxDriver(app, debug, input_fd, output_fd),
      host_(dynamic_cast<BypassHost*>(app)),
      options_(std::move(options)) {}

RawBypassDriver::~RawBypassDriver() {
  // The input loop carries its own copies; only write() and its counters
  // are ours, and the base stops the writers before it goes.
  stop_application_mode();
}

termui::LinuxDriver::InputLoop RawBypassDriver::input_loop() {
  return [host = host_, options = options_, counts = counts_](termui::InputContext& ctx) {
    InputThread(ctx, host, options, counts).run();
  };
}

void RawBypassDriver::write(std::string_view data) {
  if (observability::get_recorder()->enabled()) {
    std::unique_lock lock(perf_mutex_);
    const auto n = static_cast<std::int64_t>(data.size());
    _perf_write_bytes += n;
    _perf_write_calls += 1;
    if (n > _perf_write_max) _perf_write_max = n;
    const double now = options_.clock ? options_.clock() : detail::steady_now();
    if (_perf_write_last_flush == 0.0) {
      _perf_write_last_flush = now;
    } else if (now - _perf_write_last_flush >= SUMMARY_INTERVAL_S) {
      const double interval = now - _perf_write_last_flush;
      const std::int64_t calls = _perf_write_calls, bytes = _perf_write_bytes, biggest = _perf_write_max;
      _perf_write_bytes = _perf_write_calls = _perf_write_max = 0;
      _perf_write_last_flush = now;
      lock.unlock();
      _perf_log("driver_write_summary",
                Fields{{"interval_s", base::py_round(interval, 2)},
                       {"calls", calls},
                       {"bytes", bytes},
                       {"kbps", base::py_round(static_cast<double>(bytes) / 1024.0 / interval, 1)},
                       {"max_chunk", biggest},
                       {"mean_chunk", base::py_round(static_cast<double>(bytes) / static_cast<double>(calls), 1)}});
    }
  }
  termui::LinuxDriver::write(data);
}

}  // namespace quorvel::tui::keyfunnel
