// The real dashboard program, `quorvel`, on a PTY of this program's (the
// dashboard's terminal: everything it draws is read here), with its agents
// on a private tmux server holding 20 shell sessions: s01 with a short
// history (12 lines), s02 with a full one (2,000 lines). Each figure is put
// against its reference measured in the same run; the closing lines say
// which goal each checks and whether it is met. CPU figures are the whole
// cost: the dashboard, the tmux clients it runs and the tmux server; noisy
// ones are taken three times and judged on the median.
//
// 1. Keystroke to echo in Interactive Mode, one letter typed into the
//    dashboard's terminal until its terminal shows it after the shell's
//    prompt (a screen kept from what the dashboard writes, so only what is on
//    it counts), on s01 and on s02. Goal for both:
//    p50 < 5 ms, p99 < 16 ms; on s02 also p50 and p99 no worse than the
//    build before's in the same run. References: `tmux attach` on a PTY of ours
//    (the same letter typed into it); the 250 ms poll alone (a dashboard in
//    normal mode watching the session, the letter put in behind its back
//    with `tmux send-keys`).
//    Typing fast: letters 40-70 ms apart into s02. Goal: p90 < 16 ms.
//    And the end of a burst: a command prints a letter and, 8 ms later, a
//    marker; every marker must show.
// 2. A quiet session's first output: in normal mode, after 3 s of silence,
//    a letter put into the selected session until it shows. Goal: p50 <
//    150 ms. Reference: the same while the session is busy (the poll test).
// 3. Streaming: s02 (full history) printing ~100 numbered lines a second,
//    over 5 s. Goals: Interactive Mode at most 2.5x the whole cost of a
//    `tmux attach` viewer of the same stream (its client and the server);
//    normal mode adds at most 2x the points of one core above the stream
//    unwatched that the viewer adds on a quiet machine, within 3x at a load
//    of 10 (the load of the run is printed beside). References: that
//    viewer; the build before, when given; a 4 Hz capture loop
//    (`capture-pane -peJ -S -2000`); the stream with nobody watching (the
//    server's own cost of it, the floor).
// 4. Idle, nothing happening, 10 s: 20 sessions, goal < 1 % of one core
//    and < 30 MB resident; 100 sessions, goal at most 2x a control-mode
//    client of the server asked for every pane each second (the least that
//    keeps a list). Reference: one `tmux capture-pane` of every session
//    each second.
// 5. Switching while another session floods (s05 runs `yes`):
//    - keystrokes ~0.6 s apart into s02 (full history) for 60 s, so the
//      periodic whole capture falls among them: p99 < 16 ms (reference:
//      tmux attach, above);
//    - `k` from s06 back to the flooding s05 until s05's own text shows on
//      the screen:
//      p50 < 50 ms, max < 150 ms. Reference: the same switch to a quiet
//      session (s07), and one `tmux capture-pane` of the flooding pane;
//    - Alt+Down x20 then Alt+Up x20 in Interactive Mode, s03 and s04
//      printing 100 lines/s and s05 flooding, 10 rounds, the dashboard in a
//      pane of a second tmux server (its terminal) whose screen is read
//      throughout: no state in which the preview shows one session's text
//      under another's name may last longer than 100 ms.
//
// The dashboard program is the `quorvel` of this build tree (QUORVEL_PROGRAM
// in the environment overrides it); QUORVEL_PROGRAM_BEFORE names the build
// before, measured beside it for the echo and streaming figures. Every wait is bounded; the dashboards
// are ended (q, then SIGTERM, then SIGKILL) and the server killed on exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/process.hpp"
#include "base/pty.hpp"
#include "quorvel/core/session/panes.hpp"
#include "quorvel/core/session/store.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/core/updater/state.hpp"
#include "support/lasting_mismatch.hpp"
#include "support/latency.hpp"
#include "support/private_tmux.hpp"
#include "support/report.hpp"
#include "support/screen.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace qt = quorvel::core::tmux;
namespace cs = quorvel::core::session;
using benchsupport::Samples;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSessions = 20;
constexpr int kFullHistory = 2;  // s02: a full history
constexpr unsigned short kRows = 48, kCols = 160;
constexpr double kIdleWindow = 10.0;
constexpr double kEchoTimeout = 2.0;
// Letters typed or printed to be seen on the screen, none of them one the
// dashboard shows itself (its footers name Ctrl-P, so no P).
constexpr std::string_view kMarks = "BFGJKLMOWXYZ";

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string program_path() {
  if (const char* p = std::getenv("QUORVEL_PROGRAM"); p && *p) return p;
  return QUORVEL_PROGRAM;
}

// The build before, measured in the same run as this one where a figure is
// judged against it (QUORVEL_PROGRAM_BEFORE); empty when not given.
std::string before_program_path() {
  const char* p = std::getenv("QUORVEL_PROGRAM_BEFORE");
  return p && *p ? p : "";
}

// ---- process accounting (/proc) ---------------------------------------------------------

struct ProcTimes {
  double self = 0;      // utime + stime, seconds
  double children = 0;  // cutime + cstime: reaped children
  long ppid = 0;
  // Each thread's run time to the nanosecond (the scheduler's own count):
  // utime and stime come in 10 ms ticks, a 0.2-point step over a 5 s
  // window. Empty when the kernel keeps no such count.
  std::map<long, double> threads;
};

// Run time of each thread of pid, in seconds (/proc/<pid>/task/*/schedstat).
std::map<long, double> thread_times(long pid) {
  std::map<long, double> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "schedstat");
    double ns = 0;
    if (!(in >> ns)) continue;
    out[std::stol(e.path().filename().string())] = ns / 1e9;
  }
  return out;
}

// CPU seconds of a process between two readings: from the per-thread
// counts when every thread of the first is still there (none of its time
// went with an ended thread), else from the ticks.
double self_between(const ProcTimes& a, const ProcTimes& b) {
  if (a.threads.empty()) return b.self - a.self;
  for (const auto& [tid, t0] : a.threads) {
    if (!b.threads.contains(tid)) return b.self - a.self;
  }
  double sum = 0;
  for (const auto& [tid, t1] : b.threads) sum += t1 - (a.threads.contains(tid) ? a.threads.at(tid) : 0.0);
  return sum;
}

std::optional<ProcTimes> proc_times(long pid, bool per_thread = true) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  for (std::string tok; rest >> tok && f.size() < 15;) f.push_back(tok);
  if (f.size() < 15) return std::nullopt;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcTimes t;
  t.ppid = std::stol(f[1]);
  t.self = (std::stod(f[11]) + std::stod(f[12])) / tick;
  t.children = (std::stod(f[13]) + std::stod(f[14])) / tick;
  if (per_thread) t.threads = thread_times(pid);
  return t;
}

// CPU of the live direct children of pid, by child pid.
std::map<long, double> live_children(long pid) {
  std::map<long, double> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    const long child = std::stol(n);
    if (auto t = proc_times(child, false); t && t->ppid == pid) out[child] = t->self;
  }
  return out;
}

// VmRSS and VmHWM in MB; 0 when unknown.
std::pair<double, double> memory_mb(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  double rss = 0, hwm = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stod(line.substr(6)) / 1024.0;
  }
  return {rss, hwm};
}

double reaped_children_cpu_of_self() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// ---- the agents' tmux server --------------------------------------------------------------

std::string tmux_check(const std::vector<std::string>& args, double timeout_s = 10.0) {
  base::RunOptions opts;
  opts.stdin_mode = base::StdinMode::DevNull;
  opts.timeout_s = timeout_s;
  auto r = base::run(qt::_tmux_cmd(args), opts);
  if (r.returncode != 0) throw std::runtime_error("tmux " + args.front() + ": " + r.stderr_text);
  std::string out = r.stdout_text;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A private server (own socket, TMUX_TMPDIR and HOME, no config file) with
// kSessions managed sessions, each a shell that has printed a screenful, so
// its prompt sits on the pane's bottom row as in a shell in use.
class AgentsServer {
 public:
  AgentsServer() {
    root_ = benchsupport::claim_tmux_dir("qdash");
    try {
      start();
    } catch (...) {
      cleanup();  // a constructor that throws gets no destructor run
      throw;
    }
  }
  ~AgentsServer() { cleanup(); }
  AgentsServer(const AgentsServer&) = delete;
  AgentsServer& operator=(const AgentsServer&) = delete;

  static std::string name(int i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "s%02d", i);
    return buf;
  }
  const std::vector<std::string>& panes() const { return panes_; }
  long server_pid() const { return server_pid_; }
  const fs::path& root() const { return root_; }  // the bench's private directory

 private:
  void start() {
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "home");
    ::setenv("TMUX_TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    socket_ = "qdash-" + std::to_string(::getpid());
    ::setenv("QUORVEL_TMUX_SOCKET", socket_.c_str(), 1);
    for (const char* n : {"TMUX", "TMUX_PANE", "QUORVEL_TMUX_BIN", "WYK_TMUX_BIN", "WYK_TMUX_SOCKET", "QUORVEL_DEBUG",
                          "WYK_DEBUG"})
      ::unsetenv(n);
    // No update check over the network while measuring: the user's own
    // switch for it, in the update state of this HOME.
    quorvel::core::updater::state::UpdateState updates;
    updates.auto_check = false;
    quorvel::core::updater::state::save_state(updates);
    // Shell sessions as the dashboard's own dialog records them.
    quorvel::core::session::SessionStore store(quorvel::core::session::SessionStore::default_path());
    store.load();
    for (int i = 1; i <= kSessions; ++i) store.remember_launch({name(i), (root_ / "home").string(), "shell"});
    ::setenv("ENV", "/dev/null", 1);  // no rc file for the shells
    ::setenv("PS1", "$ ", 1);

    std::vector<std::string> args = {"-f", "/dev/null", "start-server", ";", "set-option", "-g", "default-shell",
                                     "/bin/sh", ";", "set-option", "-s", "exit-empty", "off"};
    for (int i = 1; i <= kSessions; ++i) {
      for (const char* a : {";", "new-session", "-d", "-x", "250", "-y", "50", "-s"}) args.push_back(a);
      args.push_back(std::string(qt::detail::PREFIX) + name(i));
    }
    started_ = true;  // from here on, whatever tmux managed to start is killed on failure
    tmux_check(args);
    start_shells();
  }

  void cleanup() noexcept {
    if (started_) {
      started_ = false;
      // A server still running keeps its socket (and directory).
      if (!benchsupport::end_tmux(qt::_tmux_cmd({"kill-server"}),
                                  (root_ / "tmp" / ("tmux-" + std::to_string(::getuid())) / socket_).string(),
                                  root_.string()))
        return;
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void start_shells() {
    for (int i = 1; i <= kSessions; ++i) {
      const std::string target = "=" + std::string(qt::detail::PREFIX) + name(i) + ":";
      panes_.push_back(tmux_check({"display-message", "-p", "-t", target, "#{pane_id}"}));
      // s02 fills its whole history (2,000 lines).
      tmux_check({"send-keys", "-t", panes_.back(), i == kFullHistory ? "seq 1 2500" : "seq 1 60", "Enter"});
    }
    server_pid_ = std::stol(tmux_check({"display-message", "-p", "-t", panes_.front(), "#{pid}"}));
    // Ready once the first two shells have printed their prompts again.
    const auto t0 = Clock::now();
    auto ready = [](const std::string& screen, const char* last) {
      return screen.find(std::string(last) + "\n$") != std::string::npos ||
             screen.find(std::string(last) + "\n#") != std::string::npos;
    };
    while (secs_since(t0) < 10.0) {
      if (ready(tmux_check({"capture-pane", "-p", "-t", panes_[0]}), "60") &&
          ready(tmux_check({"capture-pane", "-p", "-t", panes_[kFullHistory - 1]}), "2500"))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the sessions' shells did not start");
  }

  fs::path root_;
  std::string socket_;
  bool started_ = false;
  std::vector<std::string> panes_;
  long server_pid_ = 0;
};

// ---- the dashboard on our PTY ------------------------------------------------------------------

// A program on a PTY of ours: the dashboard, or a tmux client for reference.
class Dashboard {
 public:
  explicit Dashboard(const std::string& program) : Dashboard(std::vector<std::string>{program}) { quits_ = true; }
  explicit Dashboard(std::vector<std::string> argv_in) {
    const std::string program = argv_in.front();
    if (program.find('/') != std::string::npos && ::access(program.c_str(), X_OK) != 0)
      throw std::runtime_error("no program at " + program);
    base::PtyPair pty = base::open_pty(kRows, kCols);
    // The child's environment is made before fork: only exec-safe calls after it.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TERM=", 5) != 0 && std::strncmp(*e, "COLORTERM=", 10) != 0) env.emplace_back(*e);
    env.emplace_back("TERM=xterm-256color");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : argv_in) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string prog = program;
    const int slave = pty.slave.get();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::execvpe(prog.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    master_ = std::move(pty.master);
    ::fcntl(master_.get(), F_SETFL, ::fcntl(master_.get(), F_GETFL) | O_NONBLOCK);
  }

  ~Dashboard() { stop(); }
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  long pid() const { return pid_; }
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void type(std::string_view bytes) {
    if (::write(master_.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("writing to the dashboard's terminal failed");
  }

  // Reads what the dashboard writes for up to timeout_s, returning as soon
  // as something came; the number of bytes read.
  std::size_t pump(double timeout_s) {
    pollfd p{master_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return 0;
    std::size_t total = 0;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n <= 0) break;
      screen_.feed({buf, static_cast<std::size_t>(n)});
      total += static_cast<std::size_t>(n);
    }
    if (total == 0 && (p.revents & (POLLHUP | POLLERR))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bytes_ += total;
    return total;
  }
  // Reads until the dashboard has written nothing for quiet_s, or max_s passed.
  void settle(double quiet_s, double max_s) {
    const auto t0 = Clock::now();
    while (secs_since(t0) < max_s && pump(quiet_s) > 0) {
    }
  }
  // Reads for exactly about seconds (the dashboard never blocks on its terminal).
  void drain_for(double seconds) {
    const auto t0 = Clock::now();
    for (double left = seconds; left > 0; left = seconds - secs_since(t0)) pump(left);
  }
  // Reads until pred(mark) holds; false after timeout_s.
  bool wait_for(const std::function<bool()>& pred, double timeout_s) {
    const auto t0 = Clock::now();
    while (!pred()) {
      const double left = timeout_s - secs_since(t0);
      if (left <= 0) return false;
      pump(left);
    }
    return true;
  }
  // What its terminal shows now.
  const benchsupport::Screen& screen() const { return screen_; }
  std::size_t bytes() const { return bytes_; }

  // q (after Ctrl-] when typing into a session); then SIGTERM, then SIGKILL.
  void stop() {
    if (pid_ <= 0) return;
    try {
      if (quits_) {
        type("\x1d");
        drain_for(0.2);
        type("q");
      }
    } catch (...) {
    }
    for (auto [sig, wait_s] : {std::pair{0, quits_ ? 5.0 : 0.0}, std::pair{SIGTERM, 2.0}, std::pair{SIGKILL, 2.0}}) {
      if (sig) ::kill(pid_, sig);
      const auto t0 = Clock::now();
      while (secs_since(t0) < wait_s) {
        if (!alive()) return;
        pump(0.05);
      }
    }
  }

 private:
  long pid_ = -1;
  bool quits_ = false;  // the dashboard: leaves with q
  base::UniqueFd master_;
  benchsupport::Screen screen_{kRows, kCols};
  std::size_t bytes_ = 0;
};

// The session named in the preview's header (right of the list's border),
// or "" when none is.
std::string previewed(const std::vector<std::string>& rows) {
  const std::string bar = "\u2502";
  for (const std::string& row : rows) {
    const std::size_t at = row.find(bar);
    if (at == std::string::npos) continue;
    const std::string right = row.substr(at + bar.size());
    for (int i = 1; i <= kSessions; ++i) {
      const std::string n = AgentsServer::name(i);
      if (right.starts_with(" " + n + " ") || right == " " + n) return n;
    }
  }
  return "";
}

// Whether a row of the screen shows `text` with no mark letter right after
// it (so "$ B" is not taken from a line "$ BF" still showing).
bool shows_ending(const benchsupport::Screen& screen, const std::string& text) {
  for (const std::string& row : screen.rows()) {
    for (std::size_t at = row.find(text); at != std::string::npos; at = row.find(text, at + 1)) {
      const std::size_t end = at + text.size();
      if (end == row.size() || kMarks.find(row[end]) == std::string_view::npos) return true;
    }
  }
  return false;
}

// What a shell shows for `typed` after its prompt ("$ " or "# ").
bool shows_typed(const benchsupport::Screen& screen, const std::string& typed) {
  return shows_ending(screen, "$ " + typed) || shows_ending(screen, "# " + typed);
}

// A dashboard showing the session list, session `index` selected (its
// name in the preview's header).
std::unique_ptr<Dashboard> start_dashboard(benchmark::State& state, int index = 1,
                                           const std::string& program = program_path()) {
  auto d = std::make_unique<Dashboard>(program);
  const std::string last = AgentsServer::name(kSessions);
  if (!d->wait_for([&] { return d->screen().shows(last); }, 15.0)) {
    state.SkipWithError("the dashboard never listed the sessions");
    return nullptr;
  }
  d->settle(0.3, 3.0);
  d->type("j");
  const std::string first = AgentsServer::name(1);
  if (!d->wait_for([&] { return previewed(d->screen().rows()) == first; }, 5.0)) {
    state.SkipWithError("selecting the first session showed no preview");
    return nullptr;
  }
  d->settle(0.3, 3.0);
  for (int i = 2; i <= index; ++i) {
    d->type("j");
    if (!d->wait_for([&] { return previewed(d->screen().rows()) == AgentsServer::name(i); }, 5.0)) {
      state.SkipWithError("selecting a session showed no preview");
      return nullptr;
    }
    d->settle(0.3, 3.0);
  }
  return d;
}

AgentsServer* g_server = nullptr;

// ---- 1. keystroke to echo -------------------------------------------------------------------

struct Echo {
  Samples samples;
  int missed = 0;
};
Echo g_echo_short, g_echo_full, g_echo_fast, g_echo_attach, g_poll, g_quiet;

// Waits until the screen shows what `seen` looks for and keeps the time
// since t0 as the iteration's; one that never shows within timeout_s is
// kept as timeout_s and counted as missed.
void keep_sample(benchmark::State& state, Dashboard& d, const std::function<bool(const benchsupport::Screen&)>& shown,
                 Clock::time_point t0, double timeout_s, Echo& out) {
  const bool seen = d.wait_for([&] { return shown(d.screen()); }, timeout_s);
  const double s = seen ? secs_since(t0) : timeout_s;
  if (!seen && ++out.missed == 1) {  // the first miss: what the screen showed instead
    std::fprintf(stderr, "missed; the screen:\n");
    for (const std::string& row : d.screen().rows()) std::fprintf(stderr, "|%s\n", row.c_str());
  }
  state.SetIterationTime(s);
  out.samples.us.push_back(s * 1e6);
}

void report_samples(benchmark::State& state, const Echo& out) {
  state.counters["p50_ms"] = out.samples.pct(0.50) / 1e3;
  state.counters["p90_ms"] = out.samples.pct(0.90) / 1e3;
  state.counters["p99_ms"] = out.samples.pct(0.99) / 1e3;
  state.counters["missed"] = out.missed;
}

// One sample per iteration: a pause (pause_s(), so keystrokes fall anywhere
// in the dashboard's timer periods), the letter put in by put(), then the
// time until the dashboard shows it. A line of letters is cleared with
// clear_line() every kMarks.size() samples. With settle, the dashboard's
// output is read until it is quiet before each pause.
template <class Pause, class Put, class ClearLine>
void echo_samples(benchmark::State& state, Dashboard& d, Echo& out, bool settle, Pause pause_s, Put put,
                  ClearLine clear_line) {
  out = {};
  std::size_t i = 0;
  std::string typed;  // the marks on the line since it was cleared
  clear_line();       // what an earlier case left typed there
  d.settle(0.06, 2.0);
  for (auto _ : state) {
    if (i % kMarks.size() == 0 && i > 0) {
      clear_line();
      typed.clear();
      d.settle(0.06, 2.0);
    }
    if (settle) d.settle(0.06, 2.0);
    d.drain_for(pause_s());
    // Each line starts one letter further on, so no letter lands on a cell
    // that showed the same letter before the line was cleared (a screen
    // that never showed the cleared line would not redraw that cell).
    const std::size_t line = i / kMarks.size();
    const char mark = kMarks[(i++ + line) % kMarks.size()];
    typed += mark;
    const auto t0 = put(mark);
    keep_sample(state, d, [&](const benchsupport::Screen& screen) { return shows_typed(screen, typed); }, t0,
                kEchoTimeout, out);
  }
  report_samples(state, out);
}

// Pauses drawn from [lo, hi) seconds.
auto pauses(double lo, double hi) {
  return [rng = std::mt19937(7), dist = std::uniform_real_distribution<double>(lo, hi)]() mutable { return dist(rng); };
}

// echo_samples with the letter typed into d's terminal (the time from the
// write on) and the line cleared with Ctrl-U.
template <class Pause>
void typed_samples(benchmark::State& state, Dashboard& d, Echo& out, bool settle, Pause pause_s) {
  echo_samples(
      state, d, out, settle, std::move(pause_s),
      [&](char m) {
        const auto t0 = Clock::now();
        d.type(std::string_view(&m, 1));
        return t0;
      },
      [&] { d.type("\x15"); });
}

void BM_Echo_PollAlone(benchmark::State& state) {
  auto d = start_dashboard(state);
  if (!d) return;
  const std::string pane = g_server->panes().front();
  echo_samples(
      state, *d, g_poll, true, pauses(0.0, 0.25),
      [&](char mark) {
        tmux_check({"send-keys", "-t", pane, "-l", std::string(1, mark)});
        return Clock::now();
      },
      [&] { tmux_check({"send-keys", "-t", pane, "C-u"}); });
  if (!d->alive()) state.SkipWithError("the dashboard ended");
}

// After 3 s of silence, the selected session prints one letter.
void BM_QuietFirstOutput(benchmark::State& state) {
  auto d = start_dashboard(state);
  if (!d) return;
  const std::string pane = g_server->panes().front();
  echo_samples(
      state, *d, g_quiet, true, pauses(3.0, 3.25),
      [&](char mark) {
        tmux_check({"send-keys", "-t", pane, "-l", std::string(1, mark)});
        return Clock::now();
      },
      [&] { tmux_check({"send-keys", "-t", pane, "C-u"}); });
  if (!d->alive()) state.SkipWithError("the dashboard ended");
}

// A dashboard typing into session `index`.
std::unique_ptr<Dashboard> start_interactive(benchmark::State& state, int index = 1,
                                             const std::string& program = program_path()) {
  auto d = start_dashboard(state, index, program);
  if (!d) return nullptr;
  d->type("i");
  if (!d->wait_for([&] { return d->screen().shows("INTERACTIVE"); }, 5.0)) {
    state.SkipWithError("the dashboard did not enter Interactive Mode");
    return nullptr;
  }
  return d;
}

void typed_echo(benchmark::State& state, int index, Echo& out, const std::string& program = program_path()) {
  auto d = start_interactive(state, index, program);
  if (!d) return;
  typed_samples(state, *d, out, true, pauses(0.0, 0.1));
  if (!d->alive()) state.SkipWithError("the dashboard ended");
}

void BM_Echo_Interactive(benchmark::State& state) { typed_echo(state, 1, g_echo_short); }
void BM_Echo_InteractiveFullHistory(benchmark::State& state) { typed_echo(state, kFullHistory, g_echo_full); }

// The build before (QUORVEL_PROGRAM_BEFORE), measured right after ours.
Echo g_echo_full_before;
bool before_given(benchmark::State& state) {
  if (!before_program_path().empty()) return true;
  state.SkipWithError("no build before given (QUORVEL_PROGRAM_BEFORE)");
  return false;
}
void BM_Echo_InteractiveFullHistory_Before(benchmark::State& state) {
  if (before_given(state)) typed_echo(state, kFullHistory, g_echo_full_before, before_program_path());
}

// Letters 40-70 ms apart (from one keystroke to the next, whatever the
// echo took), into the session with the full history.
void BM_Echo_FastTyping(benchmark::State& state) {
  auto d = start_interactive(state, kFullHistory);
  if (!d) return;
  d->settle(0.06, 2.0);
  auto gap = pauses(0.040, 0.070);
  Clock::time_point last = Clock::now();
  echo_samples(
      state, *d, g_echo_fast, false, [] { return 0.0; },
      [&](char m) {
        const double wait = gap() - secs_since(last);
        if (wait > 0) d->drain_for(wait);
        last = Clock::now();
        d->type(std::string_view(&m, 1));
        return last;
      },
      [&] { d->type("\x15"); });
  if (!d->alive()) state.SkipWithError("the dashboard ended");
}

// Reference: `tmux attach` to s01 on a PTY of ours, the letter typed into it.
void BM_Echo_TmuxAttach(benchmark::State& state) {
  std::vector<std::string> argv = qt::_tmux_cmd({"attach-session", "-t", g_server->panes().front()});
  Dashboard a(argv);
  // The end of the session's seq output, above its prompt.
  if (!a.wait_for([&] { return a.screen().shows("60"); }, 5.0)) {
    std::string shown;
    for (const std::string& row : a.screen().rows()) shown += row + "\n";
    state.SkipWithError(("tmux attach drew nothing: " + shown.substr(0, 300)).c_str());
    return;
  }
  typed_samples(state, a, g_echo_attach, true, pauses(0.0, 0.1));
}

// The end of a burst: a command typed in Interactive Mode prints a letter,
// then, 8 ms later (within the connection's 16 ms report throttle), the
// marker; the time from Enter until the marker shows. A marker never shown
// within kBurstTimeout counts as missed: the preview kept a stale screen.
constexpr double kBurstTimeout = 1.0;
Echo g_burst;

void BM_BurstEnd_Interactive(benchmark::State& state) {
  auto d = start_interactive(state);
  if (!d) return;
  g_burst = {};
  std::size_t i = 0;
  for (auto _ : state) {
    // Printed by octal code, so the typed command never shows the marker.
    const char mark = kMarks[i++ % kMarks.size()];
    char command[96];
    std::snprintf(command, sizeof command, "clear; printf '\\101'; sleep 0.008; printf '\\%o\\n'", mark);
    d->type(command);
    d->settle(0.06, 2.0);
    const std::string printed = std::string("A") + mark;
    const auto t0 = Clock::now();
    d->type("\r");
    keep_sample(state, *d, [&](const benchsupport::Screen& screen) { return shows_ending(screen, printed); }, t0,
                kBurstTimeout, g_burst);
  }
  report_samples(state, g_burst);
  if (!d->alive()) state.SkipWithError("the dashboard ended");
}

BENCHMARK(BM_Echo_TmuxAttach)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_PollAlone)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuietFirstOutput)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_Interactive)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_InteractiveFullHistory)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_InteractiveFullHistory_Before)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_FastTyping)->UseManualTime()->Iterations(150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstEnd_Interactive)->UseManualTime()->Iterations(26)->Unit(benchmark::kMillisecond);

// ---- 5. switching while another session floods ---------------------------------------------

constexpr int kFlood = 5;                  // s05 runs `yes`
constexpr int kStreamA = 3, kStreamB = 4;  // print 100 lines/s during the storm
Echo g_echo_slow, g_switch_flood, g_switch_quiet, g_capture_flood;

// Keystrokes ~0.6 s apart for over 60 s into s02 (full history).
void BM_Echo_FullHistory60s(benchmark::State& state) {
  auto d = start_interactive(state, kFullHistory);
  if (!d) return;
  typed_samples(state, *d, g_echo_slow, false, pauses(0.5, 0.7));
  if (!d->alive()) state.SkipWithError("the dashboard ended");
}

std::string pane_of(int index) { return g_server->panes()[static_cast<std::size_t>(index - 1)]; }

// Each session's own word on its screen: "sNN-own" (printed by code, so the
// typed command line does not hold it).
std::string own_word(int index) { return AgentsServer::name(index) + "-own"; }
void print_own_word(int index) {
  const std::string n = AgentsServer::name(index);
  tmux_check({"send-keys", "-t", pane_of(index), "clear; printf '%s-%s\\n' " + n + " own", "Enter"});
}

// s05 floods while fn runs; stopped and cleared afterwards.
void with_flood(const std::function<void()>& fn) {
  tmux_check({"send-keys", "-t", pane_of(kFlood), "yes $(printf '%s-%s' s05 own)", "Enter"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  try {
    fn();
  } catch (...) {
    tmux_check({"send-keys", "-t", pane_of(kFlood), "C-c"});
    throw;
  }
  tmux_check({"send-keys", "-t", pane_of(kFlood), "C-c"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  tmux_check({"send-keys", "-t", pane_of(kFlood), "clear", "Enter"});
}

// One switch: `key` typed until the screen shows `word` (which the session
// switched from does not show); kept in out.
void time_switch(benchmark::State& state, Dashboard& d, const char* key, const std::string& word, Echo& out) {
  const auto t0 = Clock::now();
  d.type(key);
  const bool seen = d.wait_for([&] { return d.screen().shows(word); }, 3.0);
  const double s = seen ? secs_since(t0) : 3.0;
  if (!seen) ++out.missed;
  state.SetIterationTime(s);
  out.samples.us.push_back(s * 1e6);
}

// From s06 up to the flooding s05 and back; then, for reference, from s06
// down to the quiet s07 and back. Each return waits for s06's own word, so
// every switch draws the session's text anew.
void BM_SwitchBack_Flooding(benchmark::State& state) {
  for (int i = kFlood + 1; i <= kFlood + 2; ++i) print_own_word(i);
  auto d = start_dashboard(state, kFlood + 1);
  if (!d) return;
  g_switch_flood = {};
  g_switch_quiet = {};
  g_capture_flood = {};
  auto jitter = pauses(0.2, 0.5);
  with_flood([&] {
    for (auto _ : state) {
      d->drain_for(jitter());
      time_switch(state, *d, "k", own_word(kFlood), g_switch_flood);
      d->drain_for(0.3);
      Echo back;
      time_switch(state, *d, "j", own_word(kFlood + 1), back);
      d->drain_for(jitter());
      time_switch(state, *d, "j", own_word(kFlood + 2), g_switch_quiet);
      time_switch(state, *d, "k", own_word(kFlood + 1), back);
      const auto t0 = Clock::now();
      tmux_check({"capture-pane", "-p", "-e", "-J", "-S", "-2000", "-t", pane_of(kFlood)});
      g_capture_flood.samples.us.push_back(secs_since(t0) * 1e6);
      state.SetIterationTime(g_switch_flood.samples.us.back() / 1e6);
    }
  });
  report_samples(state, g_switch_flood);
  state.counters["max_ms"] = g_switch_flood.samples.pct(1.0) / 1e3;
  if (!d->alive()) state.SkipWithError("the dashboard ended");
}

// The dashboard in a pane of a second tmux server: its screen as a
// terminal shows it, read with capture-pane.
class OuterTerminal {
 public:
  OuterTerminal() {
    socket_ = "qdash-outer-" + std::to_string(::getpid());
    run({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(kCols), "-y", std::to_string(kRows), "-s",
         "dash", "env -u TMUX -u TMUX_PANE TERM=xterm-256color '" + program_path() + "'"});
  }
  ~OuterTerminal() {
    try {
      run({"send-keys", "-t", "dash", "C-]"});
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      run({"send-keys", "-t", "dash", "q"});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } catch (...) {
    }
    benchsupport::end_tmux({"tmux", "-L", socket_, "kill-server"}, benchsupport::tmux_socket_path(socket_));
  }
  OuterTerminal(const OuterTerminal&) = delete;
  OuterTerminal& operator=(const OuterTerminal&) = delete;

  std::string run(std::vector<std::string> args) {
    base::RunOptions opts;
    opts.stdin_mode = base::StdinMode::DevNull;
    opts.timeout_s = 10.0;
    args.insert(args.begin(), {"tmux", "-L", socket_});
    auto r = base::run(args, opts);
    if (r.returncode != 0) throw std::runtime_error("outer tmux " + args[3] + ": " + r.stderr_text);
    return r.stdout_text;
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    std::istringstream in(run({"capture-pane", "-p", "-t", "dash"}));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool wait_text(const std::string& text, double timeout_s) {
    const auto t0 = Clock::now();
    while (secs_since(t0) < timeout_s) {
      for (const auto& r : rows())
        if (r.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }
  void keys(const std::string& bytes) {
    std::vector<std::string> args{"send-keys", "-t", "dash", "-H"};
    char b[3];
    for (unsigned char c : bytes) {
      std::snprintf(b, sizeof b, "%02x", c);
      args.emplace_back(b);
    }
    run(args);
  }

 private:
  std::string socket_;
};

// The selected name (the preview's header, right of the list's border)
// and whether the preview below it holds another session's word.
struct SwitchSample {
  std::string selected;
  std::string foreign;  // the first other session's word found, or empty
};
SwitchSample read_switch(const std::vector<std::string>& rows) {
  SwitchSample out;
  const std::string bar = "\u2502";
  for (const std::string& row : rows) {
    const std::size_t at = row.find(bar);
    if (at == std::string::npos) continue;
    const std::string right = row.substr(at + bar.size());
    if (out.selected.empty()) {
      out.selected = previewed({row});
      continue;
    }
    for (int i = 1; i <= kSessions && out.foreign.empty(); ++i)
      if (AgentsServer::name(i) != out.selected && right.find(own_word(i)) != std::string::npos) out.foreign = own_word(i);
  }
  return out;
}

struct Storm {
  std::vector<double> longest_ms;  // per round: the longest state with another's text under a name
  int over = 0;                    // such states longer than 100 ms
  std::string worst;
  int samples = 0;
};
Storm g_storm;

void BM_SwitchStorm_Interactive(benchmark::State& state) {
  g_storm = {};
  for (int i = 1; i <= kSessions; ++i)
    if (i != kStreamA && i != kStreamB && i != kFlood) print_own_word(i);
  const fs::path running = g_server->root() / "storming";
  std::ofstream(running).put('\n');
  for (int i : {kStreamA, kStreamB})
    tmux_check({"send-keys", "-t", pane_of(i),
                "clear; i=0; while [ -e '" + running.string() + "' ]; do i=$((i+1)); printf '%s-%s %d\\n' " +
                    AgentsServer::name(i) + " own $i; sleep 0.01; done",
                "Enter"});
  auto end_streams = [&] {
    std::error_code ec;
    fs::remove(running, ec);
  };
  try {
    with_flood([&] {
      OuterTerminal term;
      if (!term.wait_text(AgentsServer::name(kSessions), 15.0)) {
        state.SkipWithError("the dashboard never listed the sessions");
        return;
      }
      term.keys("j");
      if (!term.wait_text(own_word(1), 5.0)) {
        state.SkipWithError("selecting the first session showed no preview");
        return;
      }
      term.keys("i");
      if (!term.wait_text("INTERACTIVE", 5.0)) {
        state.SkipWithError("the dashboard did not enter Interactive Mode");
        return;
      }
      const std::string down = "\x1b[1;3B", up = "\x1b[1;3A";
      for (auto _ : state) {
        quorvel::testing::LastingMismatch round(0.1);
        auto sample = [&] {
          const SwitchSample now = read_switch(term.rows());
          ++g_storm.samples;
          round.sample(now.selected, now.foreign, Clock::now());
        };
        auto sample_for = [&](double seconds) {
          const auto t0 = Clock::now();
          while (secs_since(t0) < seconds) sample();
        };
        const auto t0 = Clock::now();
        for (const std::string& key : {down, up}) {
          for (int k = 0; k < kSessions; ++k) {
            term.keys(key);
            sample_for(0.05);
          }
          sample_for(1.5);  // the keys stopped: what shows now stays
        }
        round.end(Clock::now());
        g_storm.over += round.over();
        const double longest_ms = round.longest_s() * 1e3;
        const auto& before = g_storm.longest_ms;
        if (before.empty() || longest_ms > *std::max_element(before.begin(), before.end())) g_storm.worst = round.worst();
        g_storm.longest_ms.push_back(longest_ms);
        state.SetIterationTime(secs_since(t0));
      }
    });
  } catch (...) {
    end_streams();
    throw;
  }
  end_streams();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i : {kStreamA, kStreamB}) tmux_check({"send-keys", "-t", pane_of(i), "clear", "Enter"});
  state.counters["over_100ms"] = g_storm.over;
  double worst = 0;
  for (double ms : g_storm.longest_ms) worst = std::max(worst, ms);
  state.counters["longest_ms"] = worst;
}

BENCHMARK(BM_Echo_FullHistory60s)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchBack_Flooding)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchStorm_Interactive)->UseManualTime()->Iterations(10)->Unit(benchmark::kSecond);

// ---- costs ----------------------------------------------------------------------------------

struct CpuCost {
  double wall = 0;
  double own = 0, clients = 0, server = 0;  // CPU seconds
  double rss_mb = 0, hwm_mb = 0;
  double pct() const { return wall > 0 ? (own + clients + server) / wall * 100.0 : 0.0; }
  double part(double cpu) const { return wall > 0 ? cpu / wall * 100.0 : 0.0; }
};

// Several measurements of one cost; judged on the median of the whole.
struct Costs {
  std::vector<CpuCost> runs;
  CpuCost median() const {
    if (runs.empty()) return {};
    std::vector<CpuCost> v = runs;
    std::sort(v.begin(), v.end(), [](const CpuCost& a, const CpuCost& b) { return a.pct() < b.pct(); });
    return v[v.size() / 2];
  }
};
constexpr int kRepeats = 3;

std::optional<ProcTimes> server_times() { return proc_times(g_server->server_pid()); }

double server_between(const std::optional<ProcTimes>& a, const std::optional<ProcTimes>& b) {
  return a && b ? self_between(*a, *b) : 0.0;
}

// CPU seconds of a program of ours on a PTY, of the tmux clients it ran
// (reaped or live) and of the agents' server while its output is read for
// `seconds` (each_second, when given, run at the start of every second);
// nullopt when the program ended.
std::optional<CpuCost> cpu_over(Dashboard& d, double seconds, const std::function<void()>& each_second = {}) {
  const auto own0 = proc_times(d.pid());
  const auto live0 = live_children(d.pid());
  const auto srv0 = server_times();
  const auto t0 = Clock::now();
  if (each_second) {
    for (int k = 0; secs_since(t0) < seconds; ++k) {
      each_second();
      d.drain_for(std::min<double>(k + 1, seconds) - secs_since(t0));
    }
  } else {
    d.drain_for(seconds);
  }
  CpuCost out;
  out.wall = secs_since(t0);
  const auto own1 = proc_times(d.pid());
  const auto live1 = live_children(d.pid());
  if (!own0 || !own1) return std::nullopt;
  double live = 0;
  for (const auto& [pid, cpu] : live1) live += cpu - (live0.contains(pid) ? live0.at(pid) : 0.0);
  out.own = self_between(*own0, *own1);
  out.clients = own1->children - own0->children + live;
  out.server = server_between(srv0, server_times());
  std::tie(out.rss_mb, out.hwm_mb) = memory_mb(d.pid());
  return out;
}

// A loop of tmux commands of ours, run `per_second` times a second for
// `seconds`: its clients and the server.
CpuCost loop_cost(double seconds, double per_second, const std::function<void()>& once) {
  const double kids0 = reaped_children_cpu_of_self();
  const auto srv0 = server_times();
  const auto t0 = Clock::now();
  for (int k = 0; secs_since(t0) < seconds; ++k) {
    once();
    const double next = (k + 1) / per_second - secs_since(t0);
    if (next > 0) std::this_thread::sleep_for(std::chrono::duration<double>(next));
  }
  CpuCost out;
  out.wall = secs_since(t0);
  out.clients = reaped_children_cpu_of_self() - kids0;
  out.server = server_between(srv0, server_times());
  return out;
}

void report_cost(benchmark::State& state, const Costs& c) {
  const CpuCost m = c.median();
  state.counters["core_pct"] = m.pct();
  state.counters["own_pct"] = m.part(m.own);
  state.counters["clients_pct"] = m.part(m.clients);
  state.counters["server_pct"] = m.part(m.server);
}

// ---- 2. idle ------------------------------------------------------------------------------------

constexpr int kManySessions = 100;
Costs g_idle, g_idle_many, g_naive, g_naive_many, g_poller_many;

void idle_cost(benchmark::State& state, Costs& out) {
  auto d = start_dashboard(state);
  if (!d) return;
  // Past the window in which recent pane activity still means "capture".
  d->drain_for(3.0);
  out = {};
  for (auto _ : state) {
    const auto spent = cpu_over(*d, kIdleWindow);
    if (!spent) {
      state.SkipWithError("the dashboard ended");
      return;
    }
    out.runs.push_back(*spent);
    state.SetIterationTime(spent->wall);
  }
  report_cost(state, out);
  state.counters["rss_mb"] = out.median().rss_mb;
}

void naive_cost(benchmark::State& state, Costs& out) {
  out = {};
  for (auto _ : state) {
    std::vector<std::string> panes;
    std::istringstream ids(tmux_check({"list-panes", "-a", "-F", "#{pane_id}"}));
    for (std::string id; std::getline(ids, id);) panes.push_back(id);
    out.runs.push_back(loop_cost(kIdleWindow, 1.0, [&] {
      for (const std::string& pane : panes) tmux_check({"capture-pane", "-p", "-e", "-J", "-S", "-2000", "-t", pane});
    }));
    state.SetIterationTime(out.runs.back().wall);
  }
  report_cost(state, out);
}

// The least a dashboard must do to keep its list: one control-mode client of
// the agents' server (`tmux -C` on a PTY of ours) asked for every pane each
// second, with the same fields the dashboard's pane query asks for.
void poller_cost(benchmark::State& state, Costs& out) {
  Dashboard poller(qt::_tmux_cmd({"-C", "attach-session", "-t", g_server->panes().front()}));
  const std::string query = "list-panes -a -F '" + cs::detail::PANE_FORMAT + "'\n";
  poller.type(query);
  if (!poller.wait_for([&] { return poller.screen().shows("%end"); }, 10.0)) {
    state.SkipWithError("the control-mode client answered nothing");
    return;
  }
  out = {};
  for (auto _ : state) {
    const auto spent = cpu_over(poller, kIdleWindow, [&] { poller.type(query); });
    if (!spent) {
      state.SkipWithError("the control-mode client ended");
      return;
    }
    out.runs.push_back(*spent);
    state.SetIterationTime(spent->wall);
  }
  report_cost(state, out);
}

// kManySessions sessions from the first benchmark that needs them on (the
// extra ones quiet shells); the server's end takes them.
void many_sessions() {
  static bool made = false;
  if (made) return;
  made = true;
  std::vector<std::string> args;
  for (int i = kSessions + 1; i <= kManySessions; ++i) {
    for (const char* a : {"new-session", "-d", "-x", "250", "-y", "50", "-s"}) args.push_back(a);
    args.push_back(std::string(qt::detail::PREFIX) + AgentsServer::name(i));
    args.push_back(";");
  }
  args.pop_back();
  tmux_check(args, 120.0);
}

void BM_Idle_Dashboard(benchmark::State& state) { idle_cost(state, g_idle); }
void BM_Idle_NaiveCapturePoll(benchmark::State& state) { naive_cost(state, g_naive); }
void BM_Idle_Dashboard100(benchmark::State& state) {
  many_sessions();
  idle_cost(state, g_idle_many);
}
void BM_Idle_NaiveCapturePoll100(benchmark::State& state) {
  many_sessions();
  naive_cost(state, g_naive_many);
}
void BM_Idle_ControlModePoller100(benchmark::State& state) {
  many_sessions();
  poller_cost(state, g_poller_many);
}

// ---- 3. streaming ----------------------------------------------------------------------------

constexpr double kStreamWindow = 5.0;
Costs g_stream_interactive, g_stream_normal, g_stream_attach, g_stream_poll4, g_stream_unwatched;

// s02 prints ~100 numbered lines a second while cost() is measured
// kRepeats times; the loop runs while a file exists and ends when it goes
// (a Ctrl-C can land between two commands of the loop and leave it running
// under every later figure). `clear` empties the history too (the one the
// last stream left), so the loop starts behind 2,500 lines that fill it
// again: the history stays full and tmux trims it as it grows, as with an
// agent's long session.
// The machine's load (1-minute average) at the end of a streaming figure:
// the highest of the run, what its goals are read against.
double g_stream_load = 0;
double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

void with_stream(benchmark::State& state, Costs& out, const std::function<std::optional<CpuCost>()>& cost) {
  const std::string pane = g_server->panes()[kFullHistory - 1];
  const fs::path running = g_server->root() / "streaming";
  std::ofstream(running).put('\n');
  tmux_check({"send-keys", "-t", pane,
              "clear; seq -f 'fill %g' 2500; i=0; while [ -e '" + running.string() +
                  "' ]; do i=$((i+1)); echo \"line $i\"; sleep 0.01; done",
              "Enter"});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  out = {};
  for (auto _ : state) {
    const auto spent = cost();
    if (!spent) {
      state.SkipWithError("the program measured ended");
      break;
    }
    out.runs.push_back(*spent);
    state.SetIterationTime(spent->wall);
  }
  g_stream_load = std::max(g_stream_load, load_average());
  state.counters["load"] = load_average();
  std::error_code ec;
  fs::remove(running, ec);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the loop's last round
  tmux_check({"send-keys", "-t", pane, "clear", "Enter"});
  report_cost(state, out);
}

void BM_Streaming_Normal(benchmark::State& state) {
  auto d = start_dashboard(state, kFullHistory);
  if (d) with_stream(state, g_stream_normal, [&] { return cpu_over(*d, kStreamWindow); });
}

void BM_Streaming_Interactive(benchmark::State& state) {
  auto d = start_interactive(state, kFullHistory);
  if (d) with_stream(state, g_stream_interactive, [&] { return cpu_over(*d, kStreamWindow); });
}

Costs g_stream_normal_before, g_stream_interactive_before;
void BM_Streaming_Normal_Before(benchmark::State& state) {
  if (!before_given(state)) return;
  auto d = start_dashboard(state, kFullHistory, before_program_path());
  if (d) with_stream(state, g_stream_normal_before, [&] { return cpu_over(*d, kStreamWindow); });
}
void BM_Streaming_Interactive_Before(benchmark::State& state) {
  if (!before_given(state)) return;
  auto d = start_interactive(state, kFullHistory, before_program_path());
  if (d) with_stream(state, g_stream_interactive_before, [&] { return cpu_over(*d, kStreamWindow); });
}

// References: a `tmux attach` viewer of the stream; a 4 Hz capture loop.
void BM_Streaming_TmuxAttach(benchmark::State& state) {
  Dashboard a(qt::_tmux_cmd({"attach-session", "-t", g_server->panes()[kFullHistory - 1]}));
  a.drain_for(0.5);
  with_stream(state, g_stream_attach, [&] { return cpu_over(a, kStreamWindow); });
}

// What the stream costs the server with nobody watching: the floor under
// every figure above.
void BM_Streaming_Unwatched(benchmark::State& state) {
  with_stream(state, g_stream_unwatched,
              [&]() -> std::optional<CpuCost> { return loop_cost(kStreamWindow, 1.0, [] {}); });
}

void BM_Streaming_CapturePoll4Hz(benchmark::State& state) {
  const std::string pane = g_server->panes()[kFullHistory - 1];
  with_stream(state, g_stream_poll4, [&]() -> std::optional<CpuCost> {
    return loop_cost(kStreamWindow, 4.0,
                     [&] { tmux_check({"capture-pane", "-p", "-e", "-J", "-S", "-2000", "-t", pane}); });
  });
}

BENCHMARK(BM_Streaming_Unwatched)->UseManualTime()->Iterations(kRepeats)->Unit(benchmark::kSecond);
BENCHMARK(BM_Streaming_TmuxAttach)->UseManualTime()->Iterations(kRepeats)->Unit(benchmark::kSecond);
BENCHMARK(BM_Streaming_CapturePoll4Hz)->UseManualTime()->Iterations(kRepeats)->Unit(benchmark::kSecond);
BENCHMARK(BM_Streaming_Normal)->UseManualTime()->Iterations(kRepeats)->Unit(benchmark::kSecond);
BENCHMARK(BM_Streaming_Normal_Before)->UseManualTime()->Iterations(kRepeats)->Unit(benchmark::kSecond);
BENCHMARK(BM_Streaming_Interactive)->UseManualTime()->Iterations(kRepeats)->Unit(benchmark::kSecond);
BENCHMARK(BM_Streaming_Interactive_Before)->UseManualTime()->Iterations(kRepeats)->Unit(benchmark::kSecond);

// Idle last: the 100 sessions stay once made.
BENCHMARK(BM_Idle_Dashboard)->UseManualTime()->Iterations(kRepeats)->Unit(benchmark::kSecond);
BENCHMARK(BM_Idle_NaiveCapturePoll)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Idle_Dashboard100)->UseManualTime()->Iterations(kRepeats)->Unit(benchmark::kSecond);
BENCHMARK(BM_Idle_NaiveCapturePoll100)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Idle_ControlModePoller100)->UseManualTime()->Iterations(kRepeats)->Unit(benchmark::kSecond);

}  // namespace

namespace {

// The same-run ratios costs are judged on.
constexpr double kStreamViewerTimes = 2.0;        // normal mode over the stream, against a tmux attach viewer (quiet)
constexpr double kStreamViewerTimesLoaded = 3.0;  // the same at a load of kLoaded
constexpr double kInteractiveViewerTimes = 2.5;   // Interactive Mode's whole cost, against the viewer's
constexpr int kIdlePollerTimes = 2;               // idle with 100 sessions, against a control-mode poller
// Below this load (1-minute average) the machine counts as quiet; the
// loaded goals are stated for kLoaded.
constexpr double kQuietLoad = 1.5, kLoaded = 10.0;

void print_echo(const char* what, const Echo& e, const char* refs, const char* goal, bool met) {
  if (e.samples.us.empty()) return;
  char line[512];
  std::snprintf(line, sizeof line, "%s: p50 %.1f ms, p90 %.1f ms, p99 %.1f ms (%d of %zu missed); %s", what,
                e.samples.pct(0.5) / 1e3, e.samples.pct(0.9) / 1e3, e.samples.pct(0.99) / 1e3, e.missed,
                e.samples.us.size(), refs);
  benchsupport::print_goal(line, goal, met && e.missed == 0);
}

// The summary of a cost; `goal` met when met() holds for its median.
void print_cost(const char* what, const Costs& c, const std::string& refs, const std::string& goal,
                const std::function<bool(const CpuCost&)>& met) {
  if (c.runs.empty()) return;
  const CpuCost m = c.median();
  std::string each;
  for (const auto& r : c.runs) each += (each.empty() ? "" : ", ") + std::to_string(r.pct()).substr(0, 5);
  char line[700];
  std::snprintf(line, sizeof line,
                "%s: median %.2f %% of one core (dashboard %.2f, its tmux clients %.2f, tmux server %.2f; runs %s); %s",
                what, m.pct(), m.part(m.own), m.part(m.clients), m.part(m.server), each.c_str(), refs.c_str());
  benchsupport::print_goal(line, goal, met(m));
}
void print_cost(const char* what, const Costs& c, const std::string& refs, const std::string& goal, double limit_pct) {
  print_cost(what, c, refs, goal, [&](const CpuCost& m) { return m.pct() < limit_pct; });
}

// Points of one core of `c` over `base` (both medians); nullopt when either was not run.
std::optional<double> points_over(const Costs& c, const Costs& base) {
  if (c.runs.empty() || base.runs.empty()) return std::nullopt;
  return c.median().pct() - base.median().pct();
}

std::string ref_pct(const char* what, const Costs& c) {
  if (c.runs.empty()) return std::string(what) + ": not run";
  char b[160];
  std::snprintf(b, sizeof b, "%s %.2f %%", what, c.median().pct());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (const int rc = benchsupport::run_with_rig(&argc, argv, g_server, "dashboard_bench")) return rc;

  char refs[400];
  std::snprintf(refs, sizeof refs, "references: tmux attach p50 %.1f ms, p99 %.1f ms; send-keys + 250 ms poll p50 %.1f ms",
                g_echo_attach.samples.pct(0.5) / 1e3, g_echo_attach.samples.pct(0.99) / 1e3, g_poll.samples.pct(0.5) / 1e3);
  auto fast_echo = [](const Echo& e) { return e.samples.pct(0.5) < 5e3 && e.samples.pct(0.99) < 16e3; };
  print_echo("keystroke to echo, 12 lines of history", g_echo_short, refs, "p50 < 5 ms, p99 < 16 ms",
             fast_echo(g_echo_short));
  print_echo("keystroke to echo, full 2,000-line history", g_echo_full, refs, "p50 < 5 ms, p99 < 16 ms",
             fast_echo(g_echo_full));
  // Against the build before, in the same run.
  if (!g_echo_full.samples.us.empty()) {
    const Echo& b = g_echo_full_before;
    char against[600] = "the build before: not run (QUORVEL_PROGRAM_BEFORE)";
    if (!b.samples.us.empty())
      std::snprintf(against, sizeof against, "the build before: p50 %.1f ms, p99 %.1f ms (%d missed); %s",
                    b.samples.pct(0.5) / 1e3, b.samples.pct(0.99) / 1e3, b.missed, refs);
    const bool no_worse = !b.samples.us.empty() && g_echo_full.samples.pct(0.5) <= b.samples.pct(0.5) &&
                          g_echo_full.samples.pct(0.99) <= b.samples.pct(0.99);
    print_echo("keystroke to echo, full 2,000-line history, against the build before", g_echo_full, against,
               "p50 and p99 no worse than the build before's", no_worse);
  }
  print_echo("typing fast (40-70 ms apart), full history", g_echo_fast, refs, "p90 < 16 ms",
             g_echo_fast.samples.pct(0.9) < 16e3);
  print_echo("end of an output burst in Interactive Mode", g_burst, "reference: none", "every burst end shown", true);
  char quiet_ref[200];
  std::snprintf(quiet_ref, sizeof quiet_ref, "reference: the same while busy (no quiet spell) p50 %.1f ms",
                g_poll.samples.pct(0.5) / 1e3);
  print_echo("normal mode, first output after 3 s of quiet", g_quiet, quiet_ref, "p50 < 150 ms",
             g_quiet.samples.pct(0.5) < 150e3);

  print_echo("keystroke to echo, full history, keys ~0.6 s apart over 60 s", g_echo_slow, refs, "p99 < 16 ms",
             g_echo_slow.samples.pct(0.99) < 16e3);
  if (!g_switch_flood.samples.us.empty()) {
    char line[400];
    std::snprintf(line, sizeof line,
                  "switch back to a flooding session: p50 %.1f ms, max %.1f ms (%d missed); references: the same "
                  "switch to a quiet session p50 %.1f ms, max %.1f ms; tmux capture-pane of the flood p50 %.1f ms",
                  g_switch_flood.samples.pct(0.5) / 1e3, g_switch_flood.samples.pct(1.0) / 1e3, g_switch_flood.missed,
                  g_switch_quiet.samples.pct(0.5) / 1e3, g_switch_quiet.samples.pct(1.0) / 1e3,
                  g_capture_flood.samples.pct(0.5) / 1e3);
    benchsupport::print_goal(line, "p50 < 50 ms, max < 150 ms",
                             g_switch_flood.missed == 0 && g_switch_flood.samples.pct(0.5) < 50e3 &&
                                 g_switch_flood.samples.pct(1.0) < 150e3);
  }
  if (!g_storm.longest_ms.empty()) {
    std::string each;
    for (double ms : g_storm.longest_ms) each += (each.empty() ? "" : ", ") + std::to_string(static_cast<int>(ms));
    char line[600];
    std::snprintf(line, sizeof line,
                  "Alt+Down/Up storm, 2 streams and a flood, %zu rounds: %d states over 100 ms with another "
                  "session's text under the name; longest per round (ms) %s%s%s; %d screens read; reference: the "
                  "switch to a quiet session above, p50 %.1f ms",
                  g_storm.longest_ms.size(), g_storm.over, each.c_str(), g_storm.worst.empty() ? "" : "; worst: ",
                  g_storm.worst.c_str(), g_storm.samples, g_switch_quiet.samples.pct(0.5) / 1e3);
    benchsupport::print_goal(line, "none over 100 ms", g_storm.over == 0);
  }

  const std::string floor = "; " + ref_pct("the stream unwatched (tmux server alone)", g_stream_unwatched);
  char load[160];
  std::snprintf(load, sizeof load, "; load %.1f (%s)", g_stream_load,
                g_stream_load < kQuietLoad ? "a quiet machine" : "not a quiet machine");
  const bool quiet = g_stream_load < kQuietLoad;
  {
    const double viewer = g_stream_attach.runs.empty() ? 0.0 : g_stream_attach.median().pct();
    char against[200] = "tmux attach viewer: not run";
    if (viewer > 0)
      std::snprintf(against, sizeof against, "%.2fx the whole cost of a tmux attach viewer (%.2f %%)",
                    g_stream_interactive.median().pct() / viewer, viewer);
    print_cost("Interactive Mode, s02 streaming ~100 lines/s with a full history", g_stream_interactive,
               std::string(against) + "; references: " + ref_pct("the build before", g_stream_interactive_before) +
                   floor + load,
               "at most 2.5x the viewer's whole cost",
               [&](const CpuCost& m) { return viewer > 0 && m.pct() <= kInteractiveViewerTimes * viewer; });
  }
  // Normal mode against what a viewer of the same stream adds: the points
  // of one core each puts above the stream unwatched. The quiet goal is
  // judged on a quiet machine, the loaded one otherwise (stated for a load
  // of kLoaded: past it, NOT met may be the machine's).
  {
    const auto ours = points_over(g_stream_normal, g_stream_unwatched);
    const auto before = points_over(g_stream_normal_before, g_stream_unwatched);
    const auto viewer = points_over(g_stream_attach, g_stream_unwatched);
    char added[300] = "points above the stream unwatched: not measured";
    if (ours && viewer)
      std::snprintf(added, sizeof added,
                    "%.2f points above the stream unwatched against %.2f a tmux attach viewer adds (%.2fx; the build "
                    "before %s)",
                    *ours, *viewer, *viewer > 0 ? *ours / *viewer : 0.0,
                    before && *viewer > 0 ? (std::to_string(*before / *viewer).substr(0, 4) + "x").c_str() : "not run");
    const double times = quiet ? kStreamViewerTimes : kStreamViewerTimesLoaded;
    char goal[200];
    std::snprintf(goal, sizeof goal, "at most %.0fx the points a tmux attach viewer adds (%s)", times,
                  quiet ? "quiet machine" : "loaded machine, the goal stated for a load of 10");
    print_cost("normal mode, the same stream", g_stream_normal,
               std::string(added) + "; references: " + ref_pct("4 Hz capture loop", g_stream_poll4) + "; " +
                   ref_pct("tmux attach viewer", g_stream_attach) + floor + load,
               goal, [&](const CpuCost&) { return ours && viewer && *viewer > 0 && *ours <= times * *viewer; });
    if (!quiet)
      std::printf("normal mode's quiet goal (at most %.0fx) cannot be judged here: the machine's load was %.1f\n",
                  kStreamViewerTimes, g_stream_load);
    if (g_stream_load > kLoaded)
      std::printf("the load (%.1f) was above the %.0f the loaded goal is stated for\n", g_stream_load, kLoaded);
  }
  char idle_goal[80];
  std::snprintf(idle_goal, sizeof idle_goal, "< 1 %% and < 30 MB resident (now %.1f MB)", g_idle.median().rss_mb);
  print_cost("idle, 20 sessions", g_idle, "reference: " + ref_pct("1 Hz capture of every session", g_naive), idle_goal,
             g_idle.median().rss_mb < 30.0 ? 1.0 : 0.0);
  // 100 sessions against the least a dashboard must do to keep its list.
  {
    const double poller = g_poller_many.runs.empty() ? 0.0 : g_poller_many.median().pct();
    char against[200] = "control-mode poller: not run";
    if (poller > 0)
      std::snprintf(against, sizeof against, "%.1fx a control-mode client asked for every pane each second (%.2f %%)",
                    g_idle_many.median().pct() / poller, poller);
    print_cost("idle, 100 sessions", g_idle_many,
               std::string(against) + "; reference: " + ref_pct("1 Hz capture of every session", g_naive_many),
               "at most " + std::to_string(kIdlePollerTimes) + "x the control-mode poller",
               [&](const CpuCost& m) { return poller > 0 && m.pct() <= kIdlePollerTimes * poller; });
  }
  return 0;
}
