// tmux control costs on a private tmux server:
//  - capture_frame (one tmux process) against the two-process alternative
//    (capture-pane, then display-message) on the same pane;
//  - send_keys_hex per call: the reference the PTY key path has to beat.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "base/process.hpp"
#include "quorvel/core/tmux.hpp"
#include "support/private_tmux.hpp"
#include "support/report.hpp"

namespace fs = std::filesystem;
namespace qt = quorvel::core::tmux;

namespace {

// Set by main before any benchmark runs; every benchmark targets this pane.
std::string g_pane;

void BM_CaptureFrameOneProcess(benchmark::State& state) {
  for (auto _ : state) {
    auto f = qt::capture_frame(g_pane);
    if (!f) state.SkipWithError("capture_frame gave none");
    benchmark::DoNotOptimize(f);
  }
}

void BM_CaptureTwoProcesses(benchmark::State& state) {
  // Both command lines are built once, outside the timed loop, so each iteration times only the
  // two tmux processes.
  const auto capture = qt::_tmux_cmd({"capture-pane", "-peJ", "-S-2000", "-t", g_pane});
  const auto meta = qt::_tmux_cmd({"display-message", "-p", "-t", g_pane,
                                   "#{history_size}\t#{pane_width}\t#{pane_height}\t#{cursor_x}\t#{cursor_y}\t#{cursor_flag}"});
  for (auto _ : state) {
    auto a = base::run(capture);
    auto b = base::run(meta);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

void BM_SendKeysHex(benchmark::State& state) {
  for (auto _ : state) {
    auto r = qt::send_keys_hex(g_pane, "\x1b[13;2u");
    if (!r.ok) state.SkipWithError("send_keys_hex failed");
  }
}

// The work happens in tmux child processes, so real time is measured; this process's CPU time
// would miss most of it.
BENCHMARK(BM_CaptureFrameOneProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CaptureTwoProcesses)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SendKeysHex)->Unit(benchmark::kMicrosecond)->UseRealTime();

class Collector : public benchsupport::Reporter {
 public:
  std::map<std::string, double> us;
  // Keeps each benchmark's per-iteration real time (in its unit, microseconds here) by function
  // name, skipping aggregate rows, then lets the console reporter print as usual.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) us[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Must come before create_session: it points TMUX_TMPDIR and the module's socket at the private
  // server, and ends it when main returns.
  benchsupport::PrivateTmux server("qbench");

  // A pane with a screenful of coloured text and some history; it reads (and
  // drops) what it is sent.
  qt::create_session("bench", "for i in $(seq 1 300); do printf '\\033[3%dmline %d\\033[0m\\n' $((i % 8)) $i; done; "
                              "stty raw -echo; cat > /dev/null");
  g_pane = qt::get_pane_id("bench").value_or("");
  ::usleep(500 * 1000);

  Collector reporter;
  if (const int rc = benchsupport::run_benchmarks(&argc, argv, &reporter)) return rc;

  // A benchmark filtered out by the command line reads as 0 here, since operator[] inserts it; the
  // check below keeps the ratio from dividing by zero.
  auto one = reporter.us["BM_CaptureFrameOneProcess"], two = reporter.us["BM_CaptureTwoProcesses"];
  std::printf("send_keys_hex per call: %.1f us (the reference of the PTY key path)\n", reporter.us["BM_SendKeysHex"]);
  if (one > 0) {
    char line[96];
    std::snprintf(line, sizeof line, "two-process capture / capture_frame: %.2fx", two / one);
    // Met when the two-process route is slower, e.g. 900 us against 600 us gives 1.50x.
    benchsupport::print_goal(line, "capture_frame faster, > 1x", two > one);
  }
  return 0;
}
