#pragma once
// quorvel.tui.keyfunnel: the terminal driver the dashboard runs on.
//
// RawBypassDriver replaces termui's input loop. With no bypass pair published
// (normal mode) it decodes input and feeds the framework's parser; while the
// host publishes `_raw_bypass` (Interactive Mode) it sends the user's bytes
// straight from the input thread to the session's PTY, taking out hotkeys,
// copy keys, terminal replies and mouse reports on the way, and delivering
// kitty-protocol keys through tmux. Its write() adds throughput summaries to
// the event log while recording is on.
//
// The host application derives from termui::DriverTarget and from BypassHost
// (keyfunnel_pipeline.hpp) and hands itself to the driver as `app`.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "quorvel/tui/keyfunnel_pipeline.hpp"
#include "termui/term/driver.hpp"

namespace quorvel::tui::keyfunnel {

// Seams for tests and fuzzing; the defaults are the real clock and tmux.
struct DriverOptions {
  InputPipeline::Clock clock;               // monotonic seconds (input path and parser)
  InputPipeline::SendKeysHex send_keys_hex;  // kitty key reports to a pane
};

class RawBypassDriver : public termui::LinuxDriver {
 public:
  explicit RawBypassDriver(termui::DriverTarget* app, bool debug = false, int input_fd = STDIN_FILENO,
                           int output_fd = STDOUT_FILENO, DriverOptions options = {});
  ~RawBypassDriver() override;

  // Passes data on unchanged; while recording is on, also counts it and
  // sends perf.driver_write_summary at most every 0.5 s.
  void write(std::string_view data) override;

  // Input loop: waits for input (while an escape, a tail or a paste is
  // held, up to 0.1 s or the end of the first hold; the exit event and room
  // in a session PTY with bytes waiting wake it), writes what session PTYs
  // take of their waiting bytes, reads up to 4096 bytes and routes them by
  // the current bypass pair, then ends the holds that ran out (judged as of
  // the time taken before reading: the rest of a key that came meanwhile
  // joins it), ticks the parser;
  // until exit_event is set, then one last batch without input. It carries
  // the host pointer and options itself and reaches the host only while
  // the driver has not cut it off (one lease per batch).
  InputLoop input_loop() override;

  // One ready event of a batch: (descriptor, poll revents).
  using SelectorEvents = std::vector<std::pair<int, short>>;

  // What the input thread has taken in so far: its finished reads (end of
  // input counts) and their bytes, each counted once routed. Lets a caller
  // wait for input to be handled rather than for time to pass.
  std::uint64_t reads() const { return counts_->reads.load(); }
  std::uint64_t bytes_read() const { return counts_->bytes.load(); }
  // Waits that ended without input (a timeout or the exit event).
  std::uint64_t idle_wakes() const { return counts_->idle_wakes.load(); }
  // When the input thread's latest wait ends without input (the clock's
  // seconds; infinity when it waits for input alone).
  double wake_due() const { return counts_->wake_due.load(); }

 private:
  struct InputThread;
  struct ReadCounts {
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> idle_wakes{0};
    std::atomic<double> wake_due{std::numeric_limits<double>::infinity()};
  };

  BypassHost* host_;
  DriverOptions options_;
  // Shared with the input thread, which may outlive the driver.
  std::shared_ptr<ReadCounts> counts_ = std::make_shared<ReadCounts>();

  // write() statistics (touched only while recording is on).
  std::mutex perf_mutex_;
  std::int64_t _perf_write_bytes = 0;
  std::int64_t _perf_write_calls = 0;
  std::int64_t _perf_write_max = 0;
  double _perf_write_last_flush = 0.0;
};

}  // namespace quorvel::tui::keyfunnel
