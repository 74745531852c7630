// Interactive Mode input path.
//
// 1. Pipeline cost per read chunk, without the write(2) itself (the pair has
//    no descriptor, so the session write returns at once): a 1-byte key, a
//    3-byte arrow, a 64-byte paste and a chunk holding a mouse report. Goal:
//    under 2 us median for the 1-byte key.
// 2. Stdin-to-pane latency: one byte typed into a PTY standing in for the
//    user's terminal, read by RawBypassDriver's input thread and written to a
//    persistent PTY connection, until the program in a real tmux pane has
//    read it; against the same byte sent with `tmux send-keys -H` (one tmux
//    process per key), measured in the same run. The pane runs `cat` on a raw
//    terminal into a FIFO that this program reads.
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "quorvel/core/masterline.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/tui/keyfunnel.hpp"
#include "support/fifo_pane.hpp"
#include "support/latency.hpp"
#include "support/typing_driver.hpp"

namespace kf = quorvel::tui::keyfunnel;
namespace ml = quorvel::core::masterline;
namespace tmux = quorvel::core::tmux;
using benchsupport::Samples;

namespace {

// --- 1. pipeline cost per chunk -------------------------------------------------

Samples g_chunk_1;

void run_chunk(benchmark::State& state, std::string chunk, Samples* keep) {
  benchsupport::NullBypassHost host;
  const auto pair = std::make_shared<const kf::BypassPair>(kf::BypassPair{base::make_shared_fd(-1), "%1"});
  kf::InputPipeline pipe(&host, [](std::string_view) {});
  if (keep) keep->us.clear();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    pipe.route_chunk(chunk, pair, false, true);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    if (keep) keep->us.push_back(s * 1e6);
  }
}

void BM_Chunk_OneByteKey(benchmark::State& state) { run_chunk(state, "x", &g_chunk_1); }
void BM_Chunk_Arrow(benchmark::State& state) { run_chunk(state, "\x1b[A", nullptr); }
void BM_Chunk_Paste64(benchmark::State& state) {
  run_chunk(state, "The quick brown fox jumps over the lazy dog; pack my box with 5 d", nullptr);
}
void BM_Chunk_MouseReport(benchmark::State& state) { run_chunk(state, "ab\x1b[<0;12;5Mcd", nullptr); }

BENCHMARK(BM_Chunk_OneByteKey)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_Chunk_Arrow)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_Chunk_Paste64)->UseManualTime()->Iterations(100000);
BENCHMARK(BM_Chunk_MouseReport)->UseManualTime()->Iterations(100000);

// --- 2. stdin to pane ---------------------------------------------------------------

// The FIFO pane, a PTY connection to its session, and the driver reading a
// stand-in terminal.
class Rig {
 public:
  Rig() : pane_("kfbench") {
    conn_ = std::make_unique<ml::PtyConnection>(pane_.session());
    conn_->connect();
    driver_ = std::make_unique<benchsupport::TypingDriver>(*conn_, pane_.pane_id());
    // Ready once a typed byte makes the whole trip.
    benchsupport::wait_until_typing_reaches(pane_, [this] { type("w"); });
  }

  const std::string& pane_id() const { return pane_.pane_id(); }
  void type(const char* bytes) { driver_->type(bytes); }
  bool wait_byte(double timeout_s) { return pane_.wait_byte(timeout_s); }

 private:
  benchsupport::FifoPane pane_;
  std::unique_ptr<ml::PtyConnection> conn_;
  // Ends before the connection it writes to.
  std::unique_ptr<benchsupport::TypingDriver> driver_;
};

Rig* g_rig = nullptr;
Samples g_driver, g_tmux;

template <class Send>
void measure(benchmark::State& state, Samples& out, Send send) {
  benchsupport::measure_latency(state, out, send, [] { return g_rig->wait_byte(5.0); });
}

void BM_StdinToPane_Driver(benchmark::State& state) {
  measure(state, g_driver, [] { g_rig->type("x"); });
}
void BM_StdinToPane_TmuxSendKeys(benchmark::State& state) {
  measure(state, g_tmux, [] { (void)tmux::send_keys_hex(g_rig->pane_id(), "x"); });
}

BENCHMARK(BM_StdinToPane_Driver)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdinToPane_TmuxSendKeys)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = benchsupport::run_with_rig(&argc, argv, g_rig, "keyfunnel_bench")) return rc;
  if (!g_chunk_1.us.empty()) {
    const double p50 = g_chunk_1.pct(0.5);
    std::printf("pipeline, 1-byte key without the write: p50 %.3f us (goal < 2 us: %s)\n", p50,
                p50 < 2.0 ? "met" : "NOT met");
  }
  if (!g_driver.us.empty() && !g_tmux.us.empty()) {
    const double a = g_driver.pct(0.5), b = g_tmux.pct(0.5);
    std::printf("stdin to pane, until the pane's program has read the byte:\n");
    benchsupport::print_row("RawBypassDriver", g_driver);
    benchsupport::print_row("tmux send-keys -H", g_tmux);
    std::printf("  ratio at p50: driver path %.1fx faster\n", a > 0 ? b / a : 0.0);
  }
  return 0;
}
