// Decode and fold a busy 2000-line, 200-column colour capture at width 120,
// line by line as the terminal preview does on a cold cache: one
// Console::render_ansi call a line (decoded into the layout and folded in
// one pass). Goal: under 2.5 ms per capture on a quiet machine (so that
// under load it stays under 5 ms). The reference in the same run is
// splitting the capture into lines and copying them; ms_per_capture,
// x_goal (ms / 2.5) and x_reference (ms / reference ms) are reported. The
// measurement is repeated three times and the summary line at the end
// judges the median. Shown beside it, not judged: the two-step route
// (Text::from_ansi, then Console::render_lines) and each of its steps.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/busy_capture.hpp"
#include "support/report.hpp"
#include "termui/text/console.hpp"
#include "termui/text/text.hpp"

namespace {

const std::vector<std::string>& capture() {
  static const auto lines = benchsupport::make_busy_capture();
  return lines;
}

std::string joined() {
  std::string all;
  for (const auto& l : capture()) {
    all += l;
    all += '\n';
  }
  return all;
}

void BM_Reference_SplitAndCopy(benchmark::State& state) {
  const std::string all = joined();
  for (auto _ : state) {
    std::vector<std::string> out;
    out.reserve(2000);
    std::size_t start = 0;
    for (std::size_t nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', start)) {
      out.emplace_back(all, start, nl - start);
      start = nl + 1;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

double reference_ms() {
  // The split-and-copy reference, timed in this run, for the ratio.
  const std::string all = joined();
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kReps = 50;
  for (int r = 0; r < kReps; ++r) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', start)) {
      out.emplace_back(all, start, nl - start);
      start = nl + 1;
    }
    benchmark::DoNotOptimize(out.data());
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kReps;
}

constexpr double kGoalMs = 2.5;  // per capture
constexpr int kRepetitions = 3;
// (ms, reference ms) of each BM_FromAnsiAndFold call; the last
// kRepetitions are the measured repetitions (the calls before them only
// size the iteration count).
std::vector<std::pair<double, double>> runs;

void BM_FromAnsiAndFold(benchmark::State& state) {
  const termui::Console console;
  termui::ConsoleOptions options = console.options();
  options.width = 120;
  std::size_t rows = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    rows = 0;
    for (const auto& line : capture()) {
      const auto strips = console.render_ansi(line, options);
      rows += strips.size();
      benchmark::DoNotOptimize(strips.data());
    }
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
      static_cast<double>(state.iterations());
  const double ref = reference_ms();
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["ms_per_capture"] = ms;
  state.counters["x_goal"] = ms / kGoalMs;
  state.counters["x_reference"] = ms / ref;
  runs.emplace_back(ms, ref);
}

void BM_TwoStep_FromAnsiThenFold(benchmark::State& state) {
  const termui::Console console;
  termui::ConsoleOptions options = console.options();
  options.width = 120;
  for (auto _ : state) {
    for (const auto& line : capture()) {
      const auto strips = console.render_lines(termui::Text::from_ansi(line), options);
      benchmark::DoNotOptimize(strips.data());
    }
  }
}

void BM_FromAnsiOnly(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : capture()) {
      const termui::Text t = termui::Text::from_ansi(line);
      benchmark::DoNotOptimize(t.plain().data());
    }
  }
}

void BM_FoldOnly(benchmark::State& state) {
  std::vector<termui::Text> texts;
  for (const auto& line : capture()) texts.push_back(termui::Text::from_ansi(line));
  const termui::Console console;
  for (auto _ : state) {
    for (const auto& t : texts) {
      const auto strips = console.render_lines(t, 120);
      benchmark::DoNotOptimize(strips.data());
    }
  }
}

BENCHMARK(BM_FromAnsiOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoStep_FromAnsiThenFold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_SplitAndCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromAnsiAndFold)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = benchsupport::run_benchmarks(&argc, argv)) return rc;
  if (runs.size() > kRepetitions) runs.erase(runs.begin(), runs.end() - kRepetitions);
  if (!runs.empty()) {
    std::sort(runs.begin(), runs.end());
    const auto [ms, ref_ms] = runs[runs.size() / 2];
    char line[200];
    std::snprintf(line, sizeof line,
                  "decode+fold: median of %zu runs %.2f ms per capture; %.2fx the goal; %.1fx the reference (%.3f ms)",
                  runs.size(), ms, ms / kGoalMs, ms / ref_ms, ref_ms);
    char goal[48];
    std::snprintf(goal, sizeof goal, "< %.1f ms on a quiet machine", kGoalMs);
    benchsupport::print_goal(line, goal, ms < kGoalMs);
  }
  return 0;
}
