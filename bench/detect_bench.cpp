// Status detection for 20 sessions on a private tmux server, as CPU time per
// detection round (this process, its tmux children, its control-mode tmux
// client and the tmux server),
// the dashboard running one round per second:
//  - a round where every pane changed: one batched capture of all 20
//    screens, then detection on each;
//  - a quiet round: no pane changed, nothing captured;
//  - the reference: one capture-pane process per session, then detection.
// Rounds start from the answer of the pane query, which the session list
// runs every second anyway; its cost is printed beside them, and beside it
// the same query by a tmux process (the control connection off).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "quorvel/core/session/detect.hpp"
#include "quorvel/core/session/monitor.hpp"
#include "quorvel/core/session/panes.hpp"
#include "quorvel/core/tmux.hpp"
#include "support/private_tmux.hpp"
#include "support/report.hpp"

namespace fs = std::filesystem;
namespace qs = quorvel::core::session;
namespace qt = quorvel::core::tmux;

namespace {

constexpr int SESSIONS = 20;
std::vector<qs::WatchedSession> g_sessions;
long g_server_pid = 0;

// utime + stime of a live process, seconds; 0 when it is gone.
double process_cpu(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(f);
      if (i == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return 0;
}

// CPU seconds so far of this process, its reaped children, its live
// control-mode tmux client and the tmux server.
double cpu_seconds() {
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  rusage self{}, kids{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &kids);
  double total = tv(self.ru_utime) + tv(self.ru_stime) + tv(kids.ru_utime) + tv(kids.ru_stime);
  if (auto client = qt::detail::connection().client_pid()) total += process_cpu(*client);
  return total + process_cpu(g_server_pid);
}

// Runs `round` for the benchmark's iterations; reports CPU milliseconds per round.
template <class F>
void measure(benchmark::State& state, F&& round) {
  const double start = cpu_seconds();
  for (auto _ : state) round();
  state.counters["cpu_ms_per_round"] = (cpu_seconds() - start) * 1000.0 / static_cast<double>(state.iterations());
}

// The pane query is the session list's (it runs every second with or without
// detection); the rounds below start from its answer, taken once.
std::optional<std::vector<qs::PaneInfo>> g_panes;
std::map<std::string, std::string> g_pane_ids;  // session name -> pane id

void BM_PaneQuery(benchmark::State& state) {
  measure(state, [&] {
    auto panes = qs::query_panes();
    if (!panes || panes->size() != SESSIONS) state.SkipWithError("pane query failed");
    benchmark::DoNotOptimize(panes);
  });
}

// The same query by a tmux process each time (the control connection off).
void BM_PaneQueryByProcess(benchmark::State& state) {
  qt::detail::connection().set_enabled(false);
  measure(state, [&] {
    auto panes = qs::query_panes();
    if (!panes || panes->size() != SESSIONS) state.SkipWithError("pane query failed");
    benchmark::DoNotOptimize(panes);
  });
  qt::detail::connection().set_enabled(true);
}

void BM_RoundAllPanesChanged(benchmark::State& state) {
  // A clock standing still at 0 makes every pane look recently active.
  qs::SessionMonitor monitor(qs::SessionMonitor::Options{.capture = nullptr, .send = nullptr, .now = [] {
    return std::int64_t{0};
  }});
  measure(state, [&] {
    auto round = monitor.poll(g_panes, g_sessions);
    if (round.captured != SESSIONS) state.SkipWithError("not every pane was captured");
    benchmark::DoNotOptimize(round);
  });
}

void BM_RoundQuiet(benchmark::State& state) {
  qs::SessionMonitor monitor;
  ::sleep(2);  // past the panes' last activity second
  monitor.poll(g_panes, g_sessions);
  measure(state, [&] {
    auto round = monitor.poll(g_panes, g_sessions);
    if (round.captured != 0) state.SkipWithError("a quiet pane was captured");
    benchmark::DoNotOptimize(round);
  });
}

// The reference: one capture-pane process per session, then detection.
void BM_ReferenceOneProcessPerSession(benchmark::State& state) {
  measure(state, [&] {
    for (const auto& s : g_sessions) {
      auto r = base::run(qt::_tmux_cmd({"capture-pane", "-p", "-J", "-t", g_pane_ids[s.name]}));
      auto seen = qs::observe(s.tool, r.stdout_text, false, true);
      benchmark::DoNotOptimize(seen);
    }
  });
}

BENCHMARK(BM_PaneQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PaneQueryByProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundAllPanesChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundQuiet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReferenceOneProcessPerSession)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

class Collector : public benchsupport::Reporter {
 public:
  std::map<std::string, double> cpu_ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("cpu_ms_per_round");
      if (r.run_type == Run::RT_Iteration && it != r.counters.end()) cpu_ms[r.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<benchsupport::PrivateTmux> server;
  server.emplace("qdetect", std::vector<std::string>{";", "set-option", "-g", "default-shell", "/bin/sh"});

  // Twenty agents showing their screens, then quiet.
  const fs::path screens = fs::path(QUORVEL_SOURCE_DIR) / "tests/fixtures/agents/screens";
  const char* shows[][2] = {{"claude-code", "busy"}, {"claude-code", "idle"}, {"claude-code", "permission"},
                            {"codex", "busy"},       {"codex", "idle"},       {"codex", "permission"},
                            {"claude-code", "menu"}, {"codex", "question"}};
  for (int i = 0; i < SESSIONS; ++i) {
    const auto& show = shows[i % std::size(shows)];
    const std::string name = "agent" + std::to_string(i);
    qt::create_session(name, "cat " + qt::detail::shell_quote((screens / show[0] / (std::string(show[1]) + ".txt")).string()) +
                                 "; exec sleep 100000");
    g_sessions.push_back({name, show[0]});
  }
  auto pid = base::run(qt::_tmux_cmd({"display-message", "-p", "#{pid}"}));
  g_server_pid = std::atol(pid.stdout_text.c_str());
  ::sleep(1);
  g_panes = qs::query_panes();
  if (!g_panes || g_panes->size() != SESSIONS) {
    std::printf("detection: the pane query did not list the %d sessions\n", SESSIONS);
    return 1;
  }
  for (const auto& p : *g_panes) g_pane_ids[p.name] = p.pane_id;

  Collector reporter;
  if (const int rc = benchsupport::run_benchmarks(&argc, argv, &reporter)) return rc;
  server.reset();

  const double query = reporter.cpu_ms["BM_PaneQuery"];
  const double query_process = reporter.cpu_ms["BM_PaneQueryByProcess"];
  const double changed = reporter.cpu_ms["BM_RoundAllPanesChanged"];
  const double quiet = reporter.cpu_ms["BM_RoundQuiet"];
  const double reference = reporter.cpu_ms["BM_ReferenceOneProcessPerSession"];
  if (changed <= 0 || reference <= 0) {
    std::printf("detection: no measurement\n");
    return 1;
  }
  // One round per second: CPU milliseconds per round / 1000 ms = share of one core.
  const double core_pct = changed / 1000.0 * 100.0;
  char summary[700];
  std::snprintf(summary, sizeof summary,
                "detection for %d sessions, every pane changed: %.2f ms CPU per round = %.3f %% of one core at one "
                "round per second (%.4f %% per session; all quiet: %.3f ms); one capture process per session: "
                "%.2f ms (%.1fx more); the list's own pane query, shared: %.2f ms (by a tmux process: %.2f ms)",
                SESSIONS, changed, core_pct, core_pct / SESSIONS, quiet, reference, reference / changed, query,
                query_process);
  benchsupport::print_goal(summary, "< 0.5 % of one core for all sessions", core_pct < 0.5);
  return 0;
}
