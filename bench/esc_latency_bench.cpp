// A lone Esc typed in Interactive Mode, until the program in a real tmux
// pane has read it: through RawBypassDriver (its own hold, then the key
// through tmux) against the same byte typed into a plain `tmux attach`
// client of the same session (tmux's escape-time), measured in the same
// run, at the server's default escape-time (500 ms) and at 10 ms.
//
// Goal: the driver's Esc arrives within its hold plus a few ms at either
// escape-time; the ratio to the plain client says what the hold costs
// against tmux's own wait (below 1 at 500 ms: sooner than a plain client).
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "base/process.hpp"
#include "quorvel/core/masterline.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/tui/keyfunnel_bytes.hpp"
#include "support/fifo_pane.hpp"
#include "support/latency.hpp"
#include "support/typing_driver.hpp"

namespace kf = quorvel::tui::keyfunnel;
namespace ml = quorvel::core::masterline;
using benchsupport::Samples;

namespace {

// The FIFO pane; the driver on a stand-in terminal writing to one attach
// client of its session, and a second, plain attach client.
class Rig {
 public:
  Rig() : pane_("escbench") {
    conn_ = std::make_unique<ml::PtyConnection>(pane_.session());
    conn_->connect();
    plain_ = std::make_unique<ml::PtyConnection>(pane_.session());
    plain_->connect();
    driver_ = std::make_unique<benchsupport::TypingDriver>(*conn_, pane_.pane_id());
    // Ready once a typed byte makes the whole trip, both ways.
    benchsupport::wait_until_typing_reaches(pane_, [this] { type("w"); });
    benchsupport::wait_until_typing_reaches(pane_, [this] { type_plain("w"); });
  }

  void escape_time(int ms) {
    base::RunOptions opts;
    opts.stdin_mode = base::StdinMode::DevNull;
    opts.timeout_s = 10.0;
    const auto r = base::run(
        quorvel::core::tmux::_tmux_cmd({"set-option", "-s", "escape-time", std::to_string(ms)}), opts);
    if (r.returncode != 0) throw std::runtime_error("tmux set-option: " + r.stderr_text);
  }
  void type(const char* bytes) { driver_->type(bytes); }
  void type_plain(const char* bytes) {
    const base::SharedFd fd = plain_->master_handle();
    benchsupport::write_all(fd->get(), bytes);
  }
  bool wait_byte(double timeout_s) { return pane_.wait_byte(timeout_s); }
  void drain() { pane_.drain(); }

 private:
  benchsupport::FifoPane pane_;
  std::unique_ptr<ml::PtyConnection> conn_, plain_;
  // Ends before the connection it writes to.
  std::unique_ptr<benchsupport::TypingDriver> driver_;
};

Rig* g_rig = nullptr;
Samples g_driver_500, g_plain_500, g_driver_10, g_plain_10;

template <class Send>
void measure(benchmark::State& state, Samples& out, int escape_ms, Send send) {
  g_rig->escape_time(escape_ms);
  g_rig->drain();
  benchsupport::measure_latency(state, out, send, [] { return g_rig->wait_byte(5.0); });
}

void BM_Esc_Driver_EscapeTime500(benchmark::State& state) {
  measure(state, g_driver_500, 500, [] { g_rig->type("\x1b"); });
}
void BM_Esc_PlainAttach_EscapeTime500(benchmark::State& state) {
  measure(state, g_plain_500, 500, [] { g_rig->type_plain("\x1b"); });
}
void BM_Esc_Driver_EscapeTime10(benchmark::State& state) {
  measure(state, g_driver_10, 10, [] { g_rig->type("\x1b"); });
}
void BM_Esc_PlainAttach_EscapeTime10(benchmark::State& state) {
  measure(state, g_plain_10, 10, [] { g_rig->type_plain("\x1b"); });
}

BENCHMARK(BM_Esc_Driver_EscapeTime500)->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Esc_PlainAttach_EscapeTime500)->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Esc_Driver_EscapeTime10)->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Esc_PlainAttach_EscapeTime10)->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);

void report(const char* title, const Samples& driver, const Samples& plain) {
  if (driver.us.empty() || plain.us.empty()) return;
  std::printf("%s\n", title);
  benchsupport::print_row("RawBypassDriver", driver);
  benchsupport::print_row("plain tmux attach", plain);
  const double d = driver.pct(0.5), p = plain.pct(0.5);
  std::printf("  ratio at p50 (driver / plain): %.2f; the driver's over its own hold (%.0f ms): %.1f ms\n",
              p > 0 ? d / p : 0.0, kf::detail::ESC_HOLD * 1e3, d / 1e3 - kf::detail::ESC_HOLD * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = benchsupport::run_with_rig(&argc, argv, g_rig, "esc_latency_bench")) return rc;
  std::printf("a lone Esc, until the pane's program has read it:\n");
  report("escape-time 500 ms (tmux's default):", g_driver_500, g_plain_500);
  report("escape-time 10 ms:", g_driver_10, g_plain_10);
  return 0;
}
