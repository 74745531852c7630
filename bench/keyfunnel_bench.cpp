// Interactive Mode input path.
//
// 1. Pipeline cost per read chunk, without the write(2) itself (the pair has
//    no descriptor, so the session write returns at once): a 1-byte key, a
//    3-byte arrow, a 64-byte paste and a chunk holding a mouse report. Goal:
//    under 2 us median for the 1-byte key.
// 2. Stdin-to-pane latency: one byte typed into a PTY standing in for the
//    user's terminal, read by RawBypassDriver's input thread and written to a
//    persistent PTY connection, until the program in a real tmux pane has
//    read it; against the same byte sent with `tmux send-keys -H` (one tmux
//    process per key), measured in the same run. The pane runs `cat` on a raw
//    terminal into a FIFO that this program reads.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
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
#include "base/pty.hpp"
#include "quorvel/core/masterline.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/tui/keyfunnel.hpp"

namespace fs = std::filesystem;
namespace kf = quorvel::tui::keyfunnel;
namespace ml = quorvel::core::masterline;
namespace tmux = quorvel::core::tmux;

namespace {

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

class Host : public kf::BypassHost, public termui::DriverTarget {
 public:
  Host() { _notify_keystroke = [] {}; }
  bool call_from_thread(std::function<void()> fn) override {
    fn();
    return true;
  }
  void post_driver_event(termui::events::EventPtr) override {}
};

// --- 1. pipeline cost per chunk -------------------------------------------------

Samples g_chunk_1;

void run_chunk(benchmark::State& state, std::string chunk, Samples* keep) {
  Host host;
  const kf::BypassPair pair{base::make_shared_fd(-1), "%1"};
  kf::InputPipeline pipe(&host, [](std::string_view) {});
  if (keep) keep->us.clear();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    pipe.route_chunk(chunk, pair, false, true);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    if (keep) keep->us.push_back(s * 1e6);
  }
}

void BM_Chunk_OneByteKey(benchmark::State& state) { run_chunk(state, "x", &g_chunk_1); }
void BM_Chunk_Arrow(benchmark::State& state) { run_chunk(state, "\x1b[A", nullptr); }
void BM_Chunk_Paste64(benchmark::State& state) {
  run_chunk(state, "The quick brown fox jumps over the lazy dog; pack my box with 5 d", nullptr);
}
void BM_Chunk_MouseReport(benchmark::State& state) { run_chunk(state, "ab\x1b[<0;12;5Mcd", nullptr); }

BENCHMARK(BM_Chunk_OneByteKey)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_Chunk_Arrow)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_Chunk_Paste64)->UseManualTime()->Iterations(100000);
BENCHMARK(BM_Chunk_MouseReport)->UseManualTime()->Iterations(100000);

// --- 2. stdin to pane ---------------------------------------------------------------

constexpr const char* kSession = "quorvel-kfbench";

// A private tmux server whose one pane copies its raw input into a FIFO, a
// PTY connection to it, and the driver reading a stand-in terminal.
class Rig {
 public:
  Rig() {
    std::string templ = (fs::temp_directory_path() / "quorvel-kfbench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
    fs::create_directories(root_ / "tmp");
    fifo_ = root_ / "keys.fifo";
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fifo_fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo_fd_ < 0) throw std::runtime_error("open fifo failed");

    ::setenv("TMUX_TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("QUORVEL_TMUX_SOCKET", ("qkfbench-" + std::to_string(::getpid())).c_str(), 1);
    for (const char* n : {"TMUX", "TMUX_PANE", "QUORVEL_TMUX_BIN", "WYK_TMUX_BIN", "WYK_TMUX_SOCKET", "QUORVEL_DEBUG"})
      ::unsetenv(n);

    tmux_run({"-f", "/dev/null", "start-server", ";", "set-option", "-g", "default-shell", "/bin/sh", ";",
              "new-session", "-d", "-s", kSession, "-x", "250", "-y", "50",
              "stty raw -echo; exec cat > '" + fifo_.string() + "'"});
    pane_id_ = tmux_run({"display-message", "-p", "-t", std::string("=") + kSession + ":", "#{pane_id}"});
    while (!pane_id_.empty() && (pane_id_.back() == '\n' || pane_id_.back() == '\r')) pane_id_.pop_back();

    conn_ = std::make_unique<ml::PtyConnection>(kSession);
    conn_->connect();

    term_ = base::open_pty(24, 80);
    termios t{};
    ::tcgetattr(term_.slave.get(), &t);
    ::cfmakeraw(&t);
    ::tcsetattr(term_.slave.get(), TCSANOW, &t);
    out_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    driver_ = std::make_unique<kf::RawBypassDriver>(&host_, false, term_.slave.get(), out_);
    host_.publish_bypass(conn_->master_handle(), pane_id_);
    driver_->start_input_thread();

    // Ready once a typed byte makes the whole trip.
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
      type("w");
      ready = wait_byte(0.1);
    }
    if (!ready) throw std::runtime_error("the pane never received a typed byte");
    drain();
  }

  ~Rig() {
    host_.clear_bypass();
    if (driver_) {
      driver_->exit_event.set();
      driver_->join_input_thread(3.0);
      driver_.reset();
    }
    conn_.reset();
    try {
      tmux_run({"kill-server"});
    } catch (...) {
    }
    if (fifo_fd_ >= 0) ::close(fifo_fd_);
    if (out_ >= 0) ::close(out_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const std::string& pane_id() const { return pane_id_; }
  void type(const char* bytes) {
    if (::write(term_.master.get(), bytes, std::char_traits<char>::length(bytes)) < 0)
      throw std::runtime_error("terminal write failed");
  }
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
  int out_ = -1;
  std::string pane_id_;
  std::unique_ptr<ml::PtyConnection> conn_;
  base::PtyPair term_;
  Host host_;
  std::unique_ptr<kf::RawBypassDriver> driver_;
};

Rig* g_rig = nullptr;
Samples g_driver, g_tmux;

template <class Send>
void measure(benchmark::State& state, Samples& out, Send send) {
  out.us.clear();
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

void BM_StdinToPane_Driver(benchmark::State& state) {
  measure(state, g_driver, [] { g_rig->type("x"); });
}
void BM_StdinToPane_TmuxSendKeys(benchmark::State& state) {
  measure(state, g_tmux, [] { (void)tmux::send_keys_hex(g_rig->pane_id(), "x"); });
}

BENCHMARK(BM_StdinToPane_Driver)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdinToPane_TmuxSendKeys)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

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
    std::fprintf(stderr, "keyfunnel_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  if (!g_chunk_1.us.empty()) {
    const double p50 = g_chunk_1.pct(0.5);
    std::printf("pipeline, 1-byte key without the write: p50 %.3f us (goal < 2 us: %s)\n", p50,
                p50 < 2.0 ? "met" : "NOT met");
  }
  if (!g_driver.us.empty() && !g_tmux.us.empty()) {
    const double a = g_driver.pct(0.5), b = g_tmux.pct(0.5);
    std::printf("stdin to pane, until the pane's program has read the byte:\n");
    std::printf("  RawBypassDriver    p50 %9.1f us  p95 %9.1f us  (%zu samples)\n", a, g_driver.pct(0.95),
                g_driver.us.size());
    std::printf("  tmux send-keys -H  p50 %9.1f us  p95 %9.1f us  (%zu samples)\n", b, g_tmux.pct(0.95),
                g_tmux.us.size());
    std::printf("  ratio at p50: driver path %.1fx faster\n", a > 0 ? b / a : 0.0);
  }
  return 0;
}
