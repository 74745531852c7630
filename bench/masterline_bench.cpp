// End-to-end keystroke latency into a tmux pane: one byte written to a
// persistent PTY connection, against the same byte sent with
// `tmux send-keys -H` (one tmux process per key), both timed until the
// program in the pane has read the byte. The pane runs `cat` on a raw
// terminal into a FIFO that this program reads, so a sample ends the moment
// the byte comes out of the pane's program.
//
// Prints p50/p95 of both paths and their ratio (goal: PTY path >= 10x faster
// at p50). Needs tmux; uses a private server on its own socket.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "quorvel/core/masterline.hpp"
#include "quorvel/core/tmux.hpp"
#include "support/fifo_pane.hpp"
#include "support/latency.hpp"

namespace ml = quorvel::core::masterline;
namespace tmux = quorvel::core::tmux;
using benchsupport::Samples;

namespace {

// The FIFO pane and a persistent PTY connection to its session.
class Rig {
 public:
  Rig() : pane_("bench") {
    conn_ = std::make_unique<ml::PtyConnection>(pane_.session());
    conn_->connect();
    // Ready once a byte makes the round trip (the pane's terminal is raw and
    // the attach client is up).
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
      conn_->send_raw("w");
      ready = pane_.wait_byte(0.1);
    }
    if (!ready) throw std::runtime_error("the pane never echoed a byte");
    pane_.drain();
  }

  ml::PtyConnection& conn() { return *conn_; }
  const std::string& pane_id() const { return pane_.pane_id(); }
  bool wait_byte(double timeout_s) { return pane_.wait_byte(timeout_s); }

 private:
  benchsupport::FifoPane pane_;
  std::unique_ptr<ml::PtyConnection> conn_;
};

Rig* g_rig = nullptr;
Samples g_pty, g_tmux;

template <class Send>
void measure(benchmark::State& state, Samples& out, Send send) {
  benchsupport::measure_latency(state, out, send, [] { return g_rig->wait_byte(5.0); });
}

void BM_Keystroke_PtyWrite(benchmark::State& state) {
  measure(state, g_pty, [] { g_rig->conn().send_raw("x"); });
}

void BM_Keystroke_TmuxSendKeysHex(benchmark::State& state) {
  measure(state, g_tmux, [] { (void)tmux::send_keys_hex(g_rig->pane_id(), "x"); });
}

BENCHMARK(BM_Keystroke_PtyWrite)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Keystroke_TmuxSendKeysHex)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = benchsupport::run_with_rig(&argc, argv, g_rig, "masterline_bench")) return rc;
  if (!g_pty.us.empty() && !g_tmux.us.empty()) {
    double p50_pty = g_pty.pct(0.5), p50_tmux = g_tmux.pct(0.5);
    std::printf("keystroke latency, write until the pane's program has read it:\n");
    benchsupport::print_row("PTY write", g_pty);
    benchsupport::print_row("tmux send-keys -H", g_tmux);
    double ratio = p50_pty > 0 ? p50_tmux / p50_pty : 0.0;
    std::printf("  ratio at p50: PTY path %.1fx faster (goal >= 10x: %s)\n", ratio, ratio >= 10 ? "met" : "NOT met");
  }
  return 0;
}
