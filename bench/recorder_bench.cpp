// Cost of reporting an event to the recorder, seen from the emitting thread.
//
// Off: QUORVEL_DEBUG unset, get_recorder() + emit() with a braced payload; it
// must be near free and allocate nothing. On: QUORVEL_DEBUG=1, the caller's
// cost only (clocks, sequence number, queue put); the writer thread's JSON
// encoding and file writes run elsewhere and are kept out of the timed batches
// by letting the queue drain between them. The ratio on/off is printed last.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>

#include "quorvel/observability/recorder.hpp"
#include "support/report.hpp"

namespace rec = quorvel::observability::recorder;

namespace {

// Allocations made by this thread (the writer thread allocates on its own).
thread_local std::uint64_t g_allocs = 0;
std::filesystem::path g_bench_dir;

double g_off_ns = 0, g_on_ns = 0, g_off_allocs = -1;

void emit_one() {
  rec::get_recorder()->emit("key_send_to_tmux", {{"ok", true}, {"ms", 1.25}, {"n", 3}}, "alpha");
}

void BM_EmitOff(benchmark::State& state) {
  ::unsetenv("QUORVEL_DEBUG");
  rec::shutdown_recorder();
  rec::get_recorder();
  std::uint64_t before = g_allocs;
  for (auto _ : state) emit_one();
  std::uint64_t allocs = g_allocs - before;
  state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

// The same with an explicit Fields vector: what an emitter pays when it builds
// the payload before asking enabled().
void BM_EmitOffFieldsVector(benchmark::State& state) {
  ::unsetenv("QUORVEL_DEBUG");
  rec::shutdown_recorder();
  for (auto _ : state) {
    rec::Fields f{{"ok", true}, {"ms", 1.25}, {"n", 3}};
    rec::get_recorder()->emit("key_send_to_tmux", std::move(f), "alpha");
  }
}

void BM_EmitOn(benchmark::State& state) {
  if (g_bench_dir.empty()) {
    char tmpl[] = "/tmp/quorvel-recorder-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      state.SkipWithError("no temporary directory");
      return;
    }
    g_bench_dir = tmpl;
  }
  ::setenv("QUORVEL_DEBUG_DIR", g_bench_dir.c_str(), 1);
  ::setenv("QUORVEL_DEBUG", "1", 1);
  rec::shutdown_recorder();
  auto ev = std::dynamic_pointer_cast<rec::EventRecorder>(rec::get_recorder());
  if (!ev) {
    state.SkipWithError("recording did not start");
    return;
  }
  constexpr int kBatch = 1000;  // far below the queue's 10000: nothing is dropped
  double total_ns = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) emit_one();
    auto t1 = std::chrono::steady_clock::now();
    double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    state.SetIterationTime(ns / 1e9);
    total_ns += ns;
    calls += kBatch;
    while (ev->queue_size() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ev.reset();
  rec::shutdown_recorder();
  state.counters["ns_per_call"] = calls ? total_ns / static_cast<double>(calls) : 0.0;
}

}  // namespace

// Kept out of line, like the deletes below: inlined, GCC sees malloc's
// block reach operator delete (or free) and warns of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
  ++g_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK(BM_EmitOff);
BENCHMARK(BM_EmitOffFieldsVector);
BENCHMARK(BM_EmitOn)->UseManualTime()->Iterations(200);

namespace {
// Collects ns per call of the two reference runs for the closing ratio.
class RatioReporter : public benchsupport::Reporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_name.function_name == "BM_EmitOff" && r.iterations > 0) {
        g_off_ns = r.GetAdjustedRealTime();
        auto it = r.counters.find("allocs_per_call");
        if (it != r.counters.end()) g_off_allocs = it->second;
      }
      if (r.run_name.function_name == "BM_EmitOn") {
        auto it = r.counters.find("ns_per_call");
        if (it != r.counters.end()) g_on_ns = it->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};
}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  if (const int rc = benchsupport::run_benchmarks(&argc, argv, &reporter)) return rc;
  if (!g_bench_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_bench_dir, ec);
  }
  if (g_off_ns > 0 && g_on_ns > 0) {
    std::printf("\nemit, recording off: %.2f ns per call\n", g_off_ns);
    std::printf("emit, recording on (caller's cost): %.1f ns per call\n", g_on_ns);
    std::printf("ratio on/off: %.1fx (off costs %.2f%% of on)\n", g_on_ns / g_off_ns, 100.0 * g_off_ns / g_on_ns);
    char line[96];
    std::snprintf(line, sizeof line, "recording off: %.0f allocations per call", g_off_allocs);
    benchsupport::print_goal(line, "none while recording is off", g_off_allocs == 0);
  }
  return 0;
}
