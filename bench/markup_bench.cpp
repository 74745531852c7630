// Markup whose cost must not grow with its nesting: about 4 KB of tags and
// text (a fuzz input's size) parsed, rendered and folded at 80 columns, in
// shapes that nest about a thousand tags deep: all left open, closed from
// the bottom by name, closed crossing. The reference in the same run is the
// same number of tags, each closed right away. Goal: every nested shape
// within 3x the reference; x_reference is reported per shape, and a summary
// line at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <iterator>
#include <vector>

#include "support/report.hpp"
#include "termui/text/console.hpp"
#include "termui/text/text.hpp"

namespace {

constexpr int kTags = 1000;
constexpr double kGoalRatio = 3.0;

std::string flat() {
  std::string s;
  for (int i = 0; i < kTags; ++i) s += i % 2 ? "[b]a[/b]" : "[i]a[/i]";
  return s;
}
std::string open_to_the_end() {
  std::string s;
  for (int i = 0; i < kTags; ++i) s += i % 2 ? "[b]a" : "[i]a";
  return s;
}
std::string closed_from_the_bottom() {
  std::string s;
  for (int i = 0; i < kTags / 2; ++i) s += "[u]";
  for (int i = 0; i < kTags / 2; ++i) s += "[b]a";
  for (int i = 0; i < kTags / 2; ++i) s += "[/u]a";
  return s;
}
std::string crossing() {
  std::string s;
  for (int i = 0; i < kTags / 2; ++i) s += "[red]a[bold]";
  for (int i = 0; i < kTags / 2; ++i) s += "[/red]a";
  return s;
}

std::size_t work(const std::string& markup) {
  static const termui::Console console;
  const termui::Text t = termui::Text::from_markup(markup);
  const auto segments = t.render();
  const auto rows = console.render_lines(t, 80);
  benchmark::DoNotOptimize(segments.data());
  return rows.size();
}

// This thread's CPU time: the machine's load does not count.
double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_per_run(const std::string& markup) {
  constexpr int kReps = 20;
  const double t0 = cpu_ms();
  for (int r = 0; r < kReps; ++r) benchmark::DoNotOptimize(work(markup));
  return (cpu_ms() - t0) / kReps;
}

struct Shape {
  const char* name;
  std::string (*make)();
};
const Shape kShapes[] = {
    {"open_to_the_end", open_to_the_end},
    {"closed_from_the_bottom", closed_from_the_bottom},
    {"crossing", crossing},
};
double last_ratio[std::size(kShapes)] = {};  // of each shape's last run

void BM_Reference_Flat(benchmark::State& state) {
  const std::string m = flat();
  for (auto _ : state) benchmark::DoNotOptimize(work(m));
}

void BM_Nested(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  state.SetLabel(shape.name);
  const std::string m = shape.make();
  const double t0 = cpu_ms();
  for (auto _ : state) benchmark::DoNotOptimize(work(m));
  const double ms = (cpu_ms() - t0) / static_cast<double>(state.iterations());
  // The reference timed right after, in CPU time like the shape.
  const double ratio = ms / ms_per_run(flat());
  state.counters["x_reference"] = ratio;
  last_ratio[state.range(0)] = ratio;
}

BENCHMARK(BM_Reference_Flat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nested)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = benchsupport::run_benchmarks(&argc, argv)) return rc;
  const double worst_ratio = *std::max_element(std::begin(last_ratio), std::end(last_ratio));
  if (worst_ratio > 0) {
    char line[120];
    std::snprintf(line, sizeof line, "nested markup: worst shape %.1fx the flat reference", worst_ratio);
    char goal[32];
    std::snprintf(goal, sizeof goal, "<= %.0fx", kGoalRatio);
    benchsupport::print_goal(line, goal, worst_ratio <= kGoalRatio);
  }
  return 0;
}
