// Where a preview frame's cost goes while a pane streams with a full
// history: the preview's own captures (FrameCapturer over
// tmux::capture_rows, over a control connection of ours) paced as the
// dashboard paces them (normal mode 4 a second, Interactive Mode 10), the
// pane fed a fixed number of lines per frame (100 a second) from a FIFO, so
// every run does the same work.
//
// Per frame: the tmux server's CPU above the stream alone, this process's
// (capture and decoding) and our control client's, the capture runs (a run
// taken again counts twice), the bytes taken and the share of whole
// captures. References in the same run: the stream alone and a `tmux
// attach` viewer of it (server and client). QUORVEL_BENCH_FRAMES sets the
// frames per figure (default 100). The server's work is best compared in
// instructions (valgrind --tool=callgrind on the server, through a
// QUORVEL_TMUX_BIN wrapper that starts it so): CPU time on a loaded machine
// varies run to run.
//
// The same file builds in an older tree for an A/B of two builds.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/pty.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/core/tmux_control.hpp"
#include "quorvel/tui/app/frame_capturer.hpp"
#include "support/private_tmux.hpp"
#include "support/report.hpp"

namespace fs = std::filesystem;
namespace qt = quorvel::core::tmux;
using quorvel::tui::app::FrameCapturer;

namespace {

constexpr int kLinesPerSecond = 100;

int frames() {
  if (const char* v = std::getenv("QUORVEL_BENCH_FRAMES"); v && std::atoi(v) > 0) return std::atoi(v);
  return 100;
}

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Run time of a process, all its threads (the scheduler's count), seconds.
double run_time(long pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}


double thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

template <class Rows>
int runs_of(const Rows& rows) {
  if constexpr (requires { rows.runs; })
    return rows.runs;
  else
    return 1;
}

// The server, a session whose pane copies a FIFO of ours to its terminal.
class Stream {
 public:
  Stream() : tmux_("qframe") {
    fifo_ = fs::path(::getenv("TMUX_TMPDIR")) / "lines.fifo";
    ::mkfifo(fifo_.c_str(), 0600);
    base::run(qt::_tmux_cmd({"new-session", "-d", "-s", "s", "-x", "160", "-y", "48",
                             "stty -echo; exec cat '" + fifo_.string() + "'"}));
    fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    const auto r = base::run(qt::_tmux_cmd({"display-message", "-p", "-t", "s", "#{pid} #{pane_id}"}));
    server_ = std::atol(r.stdout_text.c_str());
    pane_ = r.stdout_text.substr(r.stdout_text.find(' ') + 1);
    while (!pane_.empty() && pane_.back() == '\n') pane_.pop_back();
    std::string fill;
    for (int i = 0; i < 2500; ++i) fill += "fill " + std::to_string(i) + "\n";
    put(fill);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Stream() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Lines as an agent prints them: some colour, some plain.
  void lines(int n) {
    std::string text;
    for (int i = 0; i < n; ++i, ++count_) {
      char line[160];
      std::snprintf(line, sizeof line, "\033[3%dmline %d\033[0m of the stream, \033[1mbold\033[0m and plain text %d\n",
                    count_ % 8, count_, count_ * 7);
      text += line;
    }
    put(text);
  }
  long server() const { return server_; }
  const std::string& pane() const { return pane_; }

 private:
  void put(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fd_, text.data() + at, text.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  benchsupport::PrivateTmux tmux_;
  fs::path fifo_;
  int fd_ = -1;
  long server_ = 0;
  std::string pane_;
  int count_ = 0;
};

Stream* g_stream = nullptr;

struct Cost {
  int frames = 0;
  double server = 0, own = 0, clients = 0;  // CPU seconds
  long runs = 0, bytes = 0, whole = 0;
  bool ran() const { return frames > 0; }
  double per_frame_us(double s) const { return frames > 0 ? s / frames * 1e6 : 0.0; }
};
Cost g_alone, g_viewer, g_normal, g_interactive;

// `frames` frames at `hz`, the stream's lines for each; `each` after them.
// client: the pid of the tmux client measured beside the server.
Cost paced(int hz, long client, const std::function<void(Cost&)>& each) {
  Cost c;
  const double client0 = client > 0 ? run_time(client) : 0.0;
  const double srv0 = run_time(g_stream->server());
  const double t0 = now_s();
  for (int k = 0; k < frames(); ++k) {
    g_stream->lines(kLinesPerSecond / hz);
    const double due = t0 + (k + 1.0) / hz;
    // Captured a little before the next lines, as a report spaced behind the output would.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, due - 0.02 - now_s())));
    each(c);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, due - now_s())));
    ++c.frames;
  }
  c.server = run_time(g_stream->server()) - srv0;
  c.clients = client > 0 ? run_time(client) - client0 : 0.0;
  return c;
}

void report(benchmark::State& state, const Cost& c) {
  state.counters["server_us_frame"] = c.per_frame_us(c.server);
  state.counters["own_us_frame"] = c.per_frame_us(c.own);
  state.counters["client_us_frame"] = c.per_frame_us(c.clients);
  if (c.frames > 0) {
    state.counters["runs_frame"] = double(c.runs) / c.frames;
    state.counters["kB_frame"] = double(c.bytes) / c.frames / 1024.0;
    state.counters["whole_frame"] = double(c.whole) / c.frames;
  }
}

void BM_StreamAlone(benchmark::State& state) {
  for (auto _ : state) {
    g_alone = paced(10, 0, [](Cost&) {});
    state.SetIterationTime(g_alone.frames / 10.0);
  }
  report(state, g_alone);
}

void BM_StreamAttachViewer(benchmark::State& state) {
  for (auto _ : state) {
    base::PtyPair pty = base::open_pty(48, 160);
    base::SpawnOptions opts;
    opts.controlling_tty = pty.slave_path;
    opts.setsid = true;
    std::vector<std::string> env{"TERM=xterm-256color", "PATH=/usr/bin:/bin"};
    opts.env = env;
    base::Child child = base::spawn(qt::_tmux_cmd({"attach-session", "-t", "s"}), opts);
    pty.slave.reset();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      char buf[65536];
      while (!stop) {
        pollfd p{pty.master.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (::read(pty.master.get(), buf, sizeof buf) <= 0) break;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_viewer = paced(10, child.pid(), [](Cost&) {});
    stop = true;
    reader.join();
    child.kill();
    child.wait();
    state.SetIterationTime(g_viewer.frames / 10.0);
  }
  report(state, g_viewer);
}

Cost previewed(int hz) {
  long runs = 0, bytes = 0;
  FrameCapturer capturer(
      [&](const std::string& pane, const std::vector<qt::RowRange>& ranges, const qt::RowsOtherwise* otherwise) {
        auto rows = qt::capture_rows(pane, ranges, otherwise);
        if (rows) {
          runs += runs_of(*rows);
          for (const auto& text : rows->ranges) bytes += static_cast<long>(text.size());
        }
        return rows;
      },
      now_s);
  // The first look, and our control client up (a start under load may be put off), before the figure.
  (void)capturer.capture(g_stream->pane());
  for (int i = 0; i < 600 && !qt::detail::connection().client_pid(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)capturer.capture(g_stream->pane());
  }
  const long client = qt::detail::connection().client_pid().value_or(0);
  if (client == 0) std::fprintf(stderr, "no control client: the captures ran as processes\n");
  runs = bytes = 0;
  Cost out = paced(hz, client, [&](Cost& c) {
    const auto before = capturer.counts();
    const double t = thread_cpu();
    (void)capturer.capture(g_stream->pane());
    c.own += thread_cpu() - t;
    c.whole += capturer.counts().whole - before.whole;
  });
  out.runs = runs;
  out.bytes = bytes;
  return out;
}

void BM_PreviewNormal4Hz(benchmark::State& state) {
  for (auto _ : state) {
    g_normal = previewed(4);
    state.SetIterationTime(g_normal.frames / 4.0);
  }
  report(state, g_normal);
}

void BM_PreviewInteractive10Hz(benchmark::State& state) {
  for (auto _ : state) {
    g_interactive = previewed(10);
    state.SetIterationTime(g_interactive.frames / 10.0);
  }
  report(state, g_interactive);
}

BENCHMARK(BM_StreamAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StreamAttachViewer)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PreviewNormal4Hz)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PreviewInteractive10Hz)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Server CPU per second of stream above the stream alone (which runs at 10 frames a second).
double server_added_per_s(const Cost& c, int hz) {
  const double alone = g_alone.frames > 0 ? g_alone.server / (g_alone.frames / 10.0) : 0.0;
  return c.frames > 0 ? c.server / (c.frames / double(hz)) - alone : 0.0;
}

void print_preview(const char* what, const Cost& c, int hz) {
  if (!c.ran()) return;
  const double viewer = server_added_per_s(g_viewer, 10) + (g_viewer.frames > 0 ? g_viewer.clients / (g_viewer.frames / 10.0) : 0);
  const double ours = server_added_per_s(c, hz) + (c.own + c.clients) / (c.frames / double(hz));
  std::printf(
      "%s: per frame server %.0f us (%.0f above the stream alone), this process %.0f us, our control client %.0f us; "
      "%.2f tmux runs and %.1f kB a frame, %.3f whole; %.2f %% of a core above the stream against %.2f %% a tmux "
      "attach viewer adds (%.2fx)\n",
      what, c.per_frame_us(c.server), server_added_per_s(c, hz) / hz * 1e6, c.per_frame_us(c.own),
      c.per_frame_us(c.clients), double(c.runs) / c.frames, double(c.bytes) / c.frames / 1024.0,
      double(c.whole) / c.frames, ours * 100, viewer * 100, viewer > 0 ? ours / viewer : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  Stream stream;
  g_stream = &stream;
  benchsupport::Reporter reporter;
  if (const int rc = benchsupport::run_benchmarks(&argc, argv, &reporter)) return rc;
  print_preview("normal mode, 4 frames a second", g_normal, 4);
  print_preview("Interactive Mode, 10 frames a second", g_interactive, 10);
  std::printf("(a figure to compare across builds run the same way; the dashboard's goals are dashboard_bench's)\n");
  return 0;
}
