// Damage tracking on a 250x60 dashboard-like screen (about 150 widgets: a
// grid of hoverable cells, a row-rendered log, header, footer), each frame
// from the change to the screen writer's bytes, against a full recompose
// (every widget restyled, laid out, rendered and composed again, as every
// frame cost before damage tracking) measured in the same run.
// Goals: a hover change 10x cheaper than the full recompose; one changed
// log row costs about one row's share of it; an idle frame does no work.
#include <benchmark/benchmark.h>

#include <iomanip>
#include <map>
#include <sstream>

#include "support/report.hpp"
#include "termui/app/app.hpp"
#include "termui/app/damage_rig.hpp"

namespace {

using termui::testing::DamageRigApp;
constexpr termui::Size kSize{250, 60};

struct Rig {
  DamageRigApp app;
  Rig() {
    app.start_headless(kSize);
    app.wait_idle();
  }
  ~Rig() { app.shutdown(); }
  void hover(termui::Offset at) {
    auto e = std::make_shared<termui::events::MouseMove>(at.x, at.y, 0);
    e->screen_x = at.x;
    e->screen_y = at.y;
    app.post_driver_event(e);
    app.wait_idle();
  }
};

// Reference: the whole pipeline for every widget.
void BM_FullRecompose(benchmark::State& state) {
  Rig rig;
  const auto a = rig.app.cell_center(0, 0), b = rig.app.cell_center(0, 1);
  auto all = rig.app.screen().query<termui::Widget>("*");
  int i = 0;
  for (auto _ : state) {
    rig.app.screen().toggle_class("recompose");  // every widget restyled
    for (termui::Widget* w : all) w->refresh(true);  // and rendered again
    rig.app.refresh(true);                        // laid out and composed in full
    rig.hover(++i % 2 ? b : a);
  }
}

void BM_HoverChange(benchmark::State& state) {
  Rig rig;
  const auto a = rig.app.cell_center(0, 0), b = rig.app.cell_center(0, 1);
  int i = 0;
  for (auto _ : state) rig.hover(++i % 2 ? b : a);
}

void BM_OneLogRowChanged(benchmark::State& state) {
  Rig rig;
  auto& log = rig.app.log();
  int i = 0;
  for (auto _ : state) {
    log.set_line(5, "line 5 changed " + std::to_string(++i));
    rig.app.wait_idle();
  }
}

void BM_IdleFrame(benchmark::State& state) {
  Rig rig;
  std::int64_t frames = 0;
  for (auto _ : state)
    if (rig.app.process_pending()) ++frames;
  state.counters["frames_made"] = static_cast<double>(frames);
}

BENCHMARK(BM_FullRecompose);
BENCHMARK(BM_HoverChange);
BENCHMARK(BM_OneLogRowChanged);
BENCHMARK(BM_IdleFrame);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("frames_made"); it != r.counters.end()) idle_frames_ = it->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    const double full = times_["BM_FullRecompose"];
    if (full <= 0) return;
    const double hover = full / times_["BM_HoverChange"];
    const double row_share = times_["BM_OneLogRowChanged"] / (full / kSize.height);  // in rows' worth of a full frame
    const double idle = times_["BM_IdleFrame"] / full;
    const bool hover_ok = hover >= 10.0;
    const bool row_ok = row_share <= 4.0;
    const bool idle_ok = idle_frames_ == 0 && idle < 0.001;
    out << std::fixed << std::setprecision(3);
    out << "hover change: " << hover << "x cheaper than a full recompose (goal 10x)\n";
    out << "one log row: " << row_share << " rows' share of a full recompose (goal: about one row, <= 4)\n";
    out << "idle frame: " << idle << " of a full recompose, " << idle_frames_ << " frames made (goal: no work)\n";
    out << "summary: hover " << (hover_ok ? "met" : "NOT met") << ", one row " << (row_ok ? "met" : "NOT met")
        << ", idle " << (idle_ok ? "met" : "NOT met") << "\n";
  }

 private:
  std::map<std::string, double> times_;
  double idle_frames_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  if (const int rc = benchsupport::run_benchmarks(&argc, argv, &reporter)) return rc;
  return 0;
}
