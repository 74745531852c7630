// A 200x50 screen where one row changes per frame, against a full redraw of
// the same screen measured in the same run. Goal: only the changed row's
// cells are written (bytes ~ one row, not the screen).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/report.hpp"
#include "termui/term/screen_writer.hpp"

namespace {

constexpr int W = 200, H = 50;

std::vector<termui::Strip> make_rows() {
  std::vector<termui::Strip> rows;
  const termui::Style dim = termui::Style::parse("dim");
  const termui::Style bold = termui::Style::parse("bold #ffaa00 on color(236)");
  for (int y = 0; y < H; ++y) {
    std::string a(60, static_cast<char>('a' + y % 26));
    std::string b(80, static_cast<char>('A' + y % 26));
    std::string c(60, '.');
    rows.emplace_back(std::vector<termui::Segment>{{a, dim}, {b, bold}, {c}});
  }
  return rows;
}

termui::Strip changed_row(int frame) {
  std::string t = "status " + std::to_string(frame) + " ";
  t.resize(W, '-');
  return termui::Strip({termui::Segment(t, termui::Style::parse("reverse"))});
}

// Reference: every frame redrawn in full.
void BM_FullRedraw(benchmark::State& state) {
  termui::ScreenWriter writer({W, H});
  auto rows = make_rows();
  std::size_t bytes = 0;
  int frame = 0;
  for (auto _ : state) {
    rows[10] = changed_row(frame++);
    writer.force_full_repaint();
    const std::string out = writer.render(rows);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

// Ours: one row changed, the rest kept by handle.
void BM_OneRowChanged(benchmark::State& state) {
  termui::ScreenWriter writer({W, H});
  auto rows = make_rows();
  (void)writer.render(rows);
  std::size_t bytes = 0;
  int frame = 0;
  for (auto _ : state) {
    rows[10] = changed_row(frame++);
    const std::string out = writer.render(rows);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

// One row changed, but every row handed in as a new handle (a compositor
// without a row cache): the cell comparison must still write only the row.
void BM_OneRowChangedNewHandles(benchmark::State& state) {
  termui::ScreenWriter writer({W, H});
  auto rows = make_rows();
  (void)writer.render(rows);
  std::size_t bytes = 0;
  int frame = 0;
  for (auto _ : state) {
    auto fresh = make_rows();
    fresh[10] = changed_row(frame++);
    const std::string out = writer.render(fresh);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_FullRedraw);
BENCHMARK(BM_OneRowChanged);
BENCHMARK(BM_OneRowChangedNewHandles);

// After the runs, print the ratios against the full redraw.
class RatioReporter : public benchsupport::Reporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      const auto it = r.counters.find("bytes_per_frame");
      if (it == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      if (name == "BM_FullRedraw") {
        ref_bytes_ = it->second;
        ref_time_ = r.GetAdjustedRealTime();
      } else if (ref_bytes_ > 0) {
        GetOutputStream() << "ratio vs full redraw: " << name << " bytes " << (it->second / ref_bytes_) << ", time "
                          << (r.GetAdjustedRealTime() / ref_time_) << "\n";
        worst_bytes_ratio = std::max(worst_bytes_ratio, it->second / ref_bytes_);
      }
    }
  }

 private:
  double ref_bytes_ = 0, ref_time_ = 0;

 public:
  double worst_bytes_ratio = -1;
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  if (const int rc = benchsupport::run_benchmarks(&argc, argv, &reporter)) return rc;
  if (reporter.worst_bytes_ratio >= 0) {
    const std::string summary =
        "one row changed: at most " + std::to_string(reporter.worst_bytes_ratio) + " of a full redraw's bytes";
    benchsupport::print_goal(summary, "at most two rows' worth, " + std::to_string(2.0 / H),
                             reporter.worst_bytes_ratio <= 2.0 / H);
  }
  return 0;
}
