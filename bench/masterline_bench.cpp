// End-to-end keystroke latency into a tmux pane: one byte written to a
// persistent PTY connection, against the same byte sent with
// `tmux send-keys -H` (one tmux process per key), both timed until the
// program in the pane has read the byte. The pane runs `cat` on a raw
// terminal into a FIFO that this program reads, so a sample ends the moment
// the byte comes out of the pane's program.
//
// Prints p50/p95 of both paths and their ratio (goal: PTY path >= 10x faster
// at p50). Needs tmux; uses a private server on its own socket.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/process.hpp"
#include "quorvel/core/masterline.hpp"
#include "quorvel/core/tmux.hpp"

namespace fs = std::filesystem;
namespace ml = quorvel::core::masterline;
namespace tmux = quorvel::core::tmux;

namespace {

constexpr const char* kSession = "quorvel-bench";

struct Samples {
  std::vector<double> us;
  double pct(double p) const {
    if (us.empty()) return 0.0;
    std::vector<double> v = us;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
  }
};

// A private tmux server whose one pane copies its raw input into a FIFO.
class Rig {
 public:
  Rig() {
    std::string templ = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
    fs::create_directories(root_ / "tmp");
    fifo_ = root_ / "keys.fifo";
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fifo_fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo_fd_ < 0) throw std::runtime_error("open fifo failed");

    ::setenv("TMUX_TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("QUORVEL_TMUX_SOCKET", ("qbench-" + std::to_string(::getpid())).c_str(), 1);
    for (const char* n : {"TMUX", "TMUX_PANE", "QUORVEL_TMUX_BIN", "WYK_TMUX_BIN", "WYK_TMUX_SOCKET"}) ::unsetenv(n);

    tmux_run({"-f", "/dev/null", "start-server", ";", "set-option", "-g", "default-shell", "/bin/sh", ";",
              "new-session", "-d", "-s", kSession, "-x", "250", "-y", "50",
              "stty raw -echo; exec cat > '" + fifo_.string() + "'"});
    pane_id_ = tmux_run({"display-message", "-p", "-t", std::string("=") + kSession + ":", "#{pane_id}"});
    while (!pane_id_.empty() && (pane_id_.back() == '\n' || pane_id_.back() == '\r')) pane_id_.pop_back();

    conn_ = std::make_unique<ml::PtyConnection>(kSession);
    conn_->connect();
    // Ready once a byte makes the round trip (the pane's terminal is raw and
    // the attach client is up).
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
      conn_->send_raw("w");
      ready = wait_byte(0.1);
    }
    if (!ready) throw std::runtime_error("the pane never echoed a byte");
    drain();
  }

  ~Rig() {
    conn_.reset();
    try {
      tmux_run({"kill-server"});
    } catch (...) {
    }
    if (fifo_fd_ >= 0) ::close(fifo_fd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  ml::PtyConnection& conn() { return *conn_; }
  const std::string& pane_id() const { return pane_id_; }

  // Reads one byte from the FIFO; false when none came within timeout_s.
  bool wait_byte(double timeout_s) {
    pollfd p{fifo_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return false;
    char c;
    return ::read(fifo_fd_, &c, 1) == 1;
  }
  void drain() {
    char buf[256];
    while (wait_byte(0.05)) {
      while (::read(fifo_fd_, buf, sizeof buf) > 0) {
      }
    }
  }

 private:
  static std::string tmux_run(const std::vector<std::string>& args) {
    base::RunOptions opts;
    opts.stdin_mode = base::StdinMode::DevNull;
    opts.timeout_s = 10.0;
    auto r = base::run(tmux::_tmux_cmd(args), opts);
    if (r.returncode != 0) throw std::runtime_error("tmux " + args.front() + ": " + r.stderr_text);
    return r.stdout_text;
  }

  fs::path root_, fifo_;
  int fifo_fd_ = -1;
  std::string pane_id_;
  std::unique_ptr<ml::PtyConnection> conn_;
};

Rig* g_rig = nullptr;
Samples g_pty, g_tmux;

template <class Send>
void measure(benchmark::State& state, Samples& out, Send send) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    send();
    if (!g_rig->wait_byte(5.0)) {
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

void BM_Keystroke_PtyWrite(benchmark::State& state) {
  g_pty.us.clear();
  measure(state, g_pty, [] { g_rig->conn().send_raw("x"); });
}

void BM_Keystroke_TmuxSendKeysHex(benchmark::State& state) {
  g_tmux.us.clear();
  measure(state, g_tmux, [] { (void)tmux::send_keys_hex(g_rig->pane_id(), "x"); });
}

BENCHMARK(BM_Keystroke_PtyWrite)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Keystroke_TmuxSendKeysHex)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    Rig rig;
    g_rig = &rig;
    benchmark::RunSpecifiedBenchmarks();
    g_rig = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "masterline_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  if (!g_pty.us.empty() && !g_tmux.us.empty()) {
    double p50_pty = g_pty.pct(0.5), p50_tmux = g_tmux.pct(0.5);
    std::printf("keystroke latency, write until the pane's program has read it:\n");
    std::printf("  PTY write          p50 %9.1f us  p95 %9.1f us  (%zu samples)\n", p50_pty, g_pty.pct(0.95),
                g_pty.us.size());
    std::printf("  tmux send-keys -H  p50 %9.1f us  p95 %9.1f us  (%zu samples)\n", p50_tmux, g_tmux.pct(0.95),
                g_tmux.us.size());
    double ratio = p50_pty > 0 ? p50_tmux / p50_pty : 0.0;
    std::printf("  ratio at p50: PTY path %.1fx faster (goal >= 10x: %s)\n", ratio, ratio >= 10 ? "met" : "NOT met");
  }
  return 0;
}
