// The terminal preview's cost on a busy 2000-line, 200-column colour
// capture in a 120-column view, measured in one run against the text
// layer's plain decode-and-fold of the same capture (the reference):
//   cold           set_content on an empty cache          goal < 2.5 ms on a
//                  quiet machine (so under load it stays under 5 ms); run
//                  three times and judged on the median
//   one line       update_content, the bottom line new     goal < 200 us
//                  (the typing case)
//   unchanged      update_content of the same capture      goal < 50 us
//                  (footer and repaint only)
//   render_line    one visible row                         goal < 2 us
// Each reports its time, x_goal (time / goal) and x_reference (time /
// reference); a summary line at the end says whether every goal is met.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/tui/widgets/preview.hpp"
#include "quorvel/tui/widgets/preview_host.hpp"
#include "support/busy_capture.hpp"
#include "support/report.hpp"
#include "termui/app/pilot.hpp"
#include "termui/text/console.hpp"
#include "termui/text/text.hpp"

namespace {

using quorvel::tui::widgets::preview::PreviewPanel;
using quorvel::tui::widgets::preview::TerminalView;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 120;
constexpr int kLines = 2000;

const std::vector<std::string>& capture_lines() {
  static const auto lines = benchsupport::make_busy_capture(kLines, 200);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) all += '\n';
    all += lines[i];
  }
  return all;
}

const std::string& capture() {
  static const std::string all = joined(capture_lines());
  return all;
}

// The dashboard's right half: the panel in a headless host, a 120 x 50 view.
struct Rig {
  Rig() : pilot(app, {kWidth, 52}) {
    app.panel().update_header("bench", "shell", "busy");
    pilot.pause();
  }
  previewtest::Host app;
  termui::Pilot pilot;
};

constexpr double kColdGoalMs = 2.5;
constexpr int kColdRepetitions = 3;

double ref_ms = 0, cold_ms = 0, one_line_us = 0, unchanged_us = 0, row_plain_us = 0, row_boxed_us = 0;

void report(benchmark::State& state, double value, double goal, double value_in_ms) {
  state.counters["x_goal"] = value / goal;
  state.counters["x_reference"] = ref_ms > 0 ? value_in_ms / ref_ms : 0.0;
}

void BM_Reference_DecodeAndFold(benchmark::State& state) {
  const termui::Console console;
  termui::ConsoleOptions options = console.options();
  options.width = kWidth;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    for (const auto& line : capture_lines()) {
      const auto rows = console.render_lines(termui::Text::from_ansi(line), options);
      benchmark::DoNotOptimize(rows.data());
    }
  }
  ref_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / static_cast<double>(state.iterations());
  state.counters["ms"] = ref_ms;
}

// ms of each BM_SetContentCold call; the last kColdRepetitions are the
// measured repetitions (the calls before them only size the iteration count).
std::vector<double> cold_runs;

void BM_SetContentCold(benchmark::State& state) {
  Rig rig;
  TerminalView& view = rig.app.view();
  const auto owner = std::make_shared<const std::string>(capture());
  double total = 0;
  for (auto _ : state) {
    view.clear_content();
    const auto t0 = Clock::now();
    view.set_content(owner, TerminalView::split_lines(*owner), std::nullopt, kLines);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
  }
  const double ms = total * 1e3 / static_cast<double>(state.iterations());
  cold_runs.push_back(ms);
  state.counters["ms"] = ms;
  state.counters["rows"] = view.row_count();
  report(state, ms, kColdGoalMs, ms);
}

void BM_UpdateOneLineChanged(benchmark::State& state) {
  Rig rig;
  PreviewPanel& panel = rig.app.panel();
  std::vector<std::string> lines = capture_lines();
  panel.update_content(joined(lines), std::nullopt, kLines);
  double total = 0;
  long n = 0;
  for (auto _ : state) {
    // The user typed one more character: the prompt line at the bottom is new.
    ++n;
    lines.back() = "\x1b[32m$\x1b[0m echo " + std::string(static_cast<std::size_t>(n % 150), 'x') + std::to_string(n);
    std::string frame = joined(lines);
    const auto t0 = Clock::now();
    panel.update_content(std::move(frame), std::nullopt, kLines);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
  }
  one_line_us = total * 1e6 / static_cast<double>(state.iterations());
  state.counters["us"] = one_line_us;
  state.counters["misses"] = rig.app.view().last_cache_misses();
  report(state, one_line_us, 200.0, one_line_us / 1e3);
}

void BM_UpdateUnchanged(benchmark::State& state) {
  Rig rig;
  PreviewPanel& panel = rig.app.panel();
  panel.update_content(capture(), std::nullopt, kLines, std::nullopt, 100);
  double total = 0;
  for (auto _ : state) {
    std::string frame = capture();  // a fresh frame of the same text
    const auto t0 = Clock::now();
    panel.update_content(std::move(frame), std::nullopt, kLines, std::nullopt, 100);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
  }
  unchanged_us = total * 1e6 / static_cast<double>(state.iterations());
  state.counters["us"] = unchanged_us;
  report(state, unchanged_us, 50.0, unchanged_us / 1e3);
}

void BM_RenderLine(benchmark::State& state) {
  Rig rig;
  TerminalView& view = rig.app.view();
  view.set_pane_width(static_cast<int>(state.range(0)));
  view.set_content(capture(), std::nullopt, kLines);
  rig.pilot.pause();
  const int height = view.size().height;
  long rows = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    for (int y = 0; y < height; ++y) {
      termui::Strip s = view.render_line(y);
      benchmark::DoNotOptimize(s);
    }
    rows += height;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(rows);
  (state.range(0) ? row_boxed_us : row_plain_us) = us;  // the last run of each
  state.counters["us_per_row"] = us;
  report(state, us, 2.0, us / 1e3);
}

BENCHMARK(BM_Reference_DecodeAndFold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetContentCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kColdRepetitions);
BENCHMARK(BM_UpdateOneLineChanged)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateUnchanged)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderLine)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = benchsupport::run_benchmarks(&argc, argv)) return rc;
  const double row_us = std::max(row_plain_us, row_boxed_us);  // the worse of plain and letterboxed rows
  if (cold_runs.size() > kColdRepetitions) cold_runs.erase(cold_runs.begin(), cold_runs.end() - kColdRepetitions);
  if (!cold_runs.empty()) {
    std::sort(cold_runs.begin(), cold_runs.end());
    cold_ms = cold_runs[cold_runs.size() / 2];
  }
  if (ref_ms > 0 && cold_ms > 0 && one_line_us > 0 && unchanged_us > 0 && row_us > 0) {
    const bool met = cold_ms < kColdGoalMs && one_line_us < 200.0 && unchanged_us < 50.0 && row_us < 2.0;
    std::printf(
        "preview: cold median of %zu runs %.2f ms (%.2fx the %.1f ms quiet-machine goal: %s; %.2fx the %.2f ms "
        "decode-and-fold reference); "
        "one line changed %.1f us (%.2fx the 200 us goal, %.3fx the reference); "
        "unchanged %.1f us (%.2fx the 50 us goal, %.4fx the reference); "
        "render_line %.2f us per row (%.2fx the 2 us goal); every goal %s\n",
        cold_runs.size(), cold_ms, cold_ms / kColdGoalMs, kColdGoalMs, cold_ms < kColdGoalMs ? "met" : "NOT met",
        cold_ms / ref_ms, ref_ms, one_line_us, one_line_us / 200.0, one_line_us / 1e3 / ref_ms,
        unchanged_us, unchanged_us / 50.0, unchanged_us / 1e3 / ref_ms, row_us, row_us / 2.0, met ? "met" : "NOT met");
  }
  return 0;
}
