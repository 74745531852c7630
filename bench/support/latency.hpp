#pragma once
// Latency measurement for the benchmarks that time a keystroke end to end:
// samples with their percentiles, and the loop that times each send until
// the byte has arrived.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <vector>

#include <benchmark/benchmark.h>

namespace benchsupport {

// Latencies in microseconds.
struct Samples {
  std::vector<double> us;
  // Nearest-rank percentile, p in 0..1; 0 when there is no sample.
  double pct(double p) const {
    if (us.empty()) return 0.0;
    std::vector<double> v = us;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
  }
};

// Times send() until arrived() says the byte came through, once per
// iteration, as manual time; keeps every sample in out (cleared first) and
// reports p50/p95 as counters. arrived() returning false ends the run with
// an error.
template <class Send, class Arrived>
void measure_latency(benchmark::State& state, Samples& out, Send send, Arrived arrived) {
  out.us.clear();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    send();
    if (!arrived()) {
      state.SkipWithError("byte never reached the pane");
      break;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    out.us.push_back(s * 1e6);
  }
  state.counters["p50_us"] = out.pct(0.50);
  state.counters["p95_us"] = out.pct(0.95);
}

// One summary row: "  <label> p50 .. us  p95 .. us  (n samples)".
inline void print_row(const char* label, const Samples& s) {
  std::printf("  %-18s p50 %9.1f us  p95 %9.1f us  (%zu samples)\n", label, s.pct(0.50), s.pct(0.95), s.us.size());
}

// Runs the benchmarks named on the command line while a Rig, made here, is
// up and published through `rig`. Returns 0, or 1 when the arguments are
// wrong or the rig could not be set up (said on stderr under `program`).
template <class Rig>
int run_with_rig(int* argc, char** argv, Rig*& rig, const char* program) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return 1;
  try {
    Rig r;
    rig = &r;
    benchmark::RunSpecifiedBenchmarks();
    rig = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchsupport
