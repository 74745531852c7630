// The real dashboard program, `quorvel`, on a PTY of this program's (the
// dashboard's terminal: everything it draws is read here), with its agents
// on a private tmux server holding 20 shell sessions.
//
// 1. Keystroke to echo. In Interactive Mode on the first session, one letter
//    typed into the dashboard's terminal until it shows in what the
//    dashboard writes (escape sequences taken out); the echo comes from the
//    shell in the session. Goal: p50 < 25 ms.
//    Reference, same run, same program: the 250 ms poll alone. A fresh
//    dashboard in normal mode with the session selected has no PTY
//    connection, so only its poll can show new output; the same letter is
//    put into the pane behind its back (`tmux send-keys`, timed from the
//    moment that command has returned) until it shows.
//    And the end of a burst: a command typed there prints a letter and,
//    8 ms later (inside the connection's 16 ms report throttle), a marker;
//    the time from Enter until the marker shows, and how many never showed
//    within 1 s (the preview left stale). Goal: every burst end shown.
// 2. Idle. A fresh dashboard, the first session selected, nothing happening,
//    over a 10 s window: CPU of the dashboard process, of the tmux clients
//    it ran (its reaped children plus any live one) and of the agents' tmux
//    server; VmRSS and VmHWM of the dashboard. Goal: < 1 % of one core and
//    < 30 MB resident.
//    Reference, same run: a naive poll, one `tmux capture-pane` of every
//    session each second over the same window, its clients and the server.
// 3. Streaming. While the first session prints ~100 lines a second, the CPU
//    of the dashboard and its tmux clients over 5 s in Interactive Mode
//    (every output report asks for a capture). Goal: < 8x the reference,
//    captures at most ~30 a second against the poll's 4.
//    Reference, same run: the same in normal mode (the poll alone).
//
// The dashboard program is the `quorvel` of this build tree (QUORVEL_PROGRAM
// in the environment overrides it). Every wait is bounded; the dashboards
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
#include "quorvel/core/session/store.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/core/updater/state.hpp"
#include "support/latency.hpp"
#include "support/report.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace qt = quorvel::core::tmux;
using benchsupport::Samples;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSessions = 20;
constexpr unsigned short kRows = 48, kCols = 160;
constexpr double kIdleWindow = 10.0;
constexpr double kEchoTimeout = 2.0;
// Letters the dashboard shows nowhere else (not in its title, footers,
// session names or the shell's prompt), so seeing one in its output means
// the echo is on the screen.
constexpr std::string_view kMarks = "BFGJKLMOPWXYZ";

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string program_path() {
  if (const char* p = std::getenv("QUORVEL_PROGRAM"); p && *p) return p;
  return QUORVEL_PROGRAM;
}

// ---- process accounting (/proc) ---------------------------------------------------------

struct ProcTimes {
  double self = 0;      // utime + stime, seconds
  double children = 0;  // cutime + cstime: reaped children
  long ppid = 0;
};

std::optional<ProcTimes> proc_times(long pid) {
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
    if (auto t = proc_times(child); t && t->ppid == pid) out[child] = t->self;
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

std::string tmux_check(const std::vector<std::string>& args) {
  base::RunOptions opts;
  opts.stdin_mode = base::StdinMode::DevNull;
  opts.timeout_s = 10.0;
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
    std::string templ = (fs::temp_directory_path() / "quorvel-dashboard-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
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

 private:
  void start() {
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "home");
    ::setenv("TMUX_TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("QUORVEL_TMUX_SOCKET", ("qdash-" + std::to_string(::getpid())).c_str(), 1);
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
      try {
        tmux_check({"kill-server"});
      } catch (...) {
      }
      started_ = false;
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void start_shells() {
    for (int i = 1; i <= kSessions; ++i) {
      const std::string target = "=" + std::string(qt::detail::PREFIX) + name(i) + ":";
      panes_.push_back(tmux_check({"display-message", "-p", "-t", target, "#{pane_id}"}));
      tmux_check({"send-keys", "-t", panes_.back(), "seq 1 60", "Enter"});
    }
    server_pid_ = std::stol(tmux_check({"display-message", "-p", "-t", panes_.front(), "#{pid}"}));
    // Ready once the first shell has printed its prompt again.
    const auto t0 = Clock::now();
    while (secs_since(t0) < 10.0) {
      const std::string screen = tmux_check({"capture-pane", "-p", "-t", panes_.front()});
      if (screen.find("60\n$") != std::string::npos || screen.find("60\n#") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the sessions' shells did not start");
  }

  fs::path root_;
  bool started_ = false;
  std::vector<std::string> panes_;
  long server_pid_ = 0;
};

// ---- the dashboard on our PTY ------------------------------------------------------------------

// What a terminal would print, without escape sequences and control bytes
// (fed in pieces; a sequence may be split across reads).
class VisibleText {
 public:
  void feed(std::string_view bytes) {
    for (const char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      switch (state_) {
        case State::Ground:
          if (c == 0x1b) state_ = State::Esc;
          else if (c >= 0x20 && c != 0x7f) text_ += ch;
          break;
        case State::Esc:
          if (c == '[') state_ = State::Csi;
          else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') state_ = State::String;
          else if (c >= 0x20 && c <= 0x2f) state_ = State::EscIntermediate;
          else state_ = State::Ground;
          break;
        case State::EscIntermediate:
          if (c >= 0x30) state_ = State::Ground;
          break;
        case State::Csi:
          if (c >= 0x40 && c <= 0x7e) state_ = State::Ground;
          break;
        case State::String:  // ends with BEL or ESC backslash
          if (c == 0x07) state_ = State::Ground;
          else if (c == 0x1b) state_ = State::StringEsc;
          break;
        case State::StringEsc:
          state_ = c == '\\' ? State::Ground : State::String;
          break;
      }
    }
  }
  std::size_t size() const { return text_.size(); }
  bool has_since(std::size_t mark, char ch) const { return text_.find(ch, mark) != std::string::npos; }
  bool has_since(std::size_t mark, std::string_view s) const { return text_.find(s, mark) != std::string::npos; }

 private:
  enum class State { Ground, Esc, EscIntermediate, Csi, String, StringEsc } state_ = State::Ground;
  std::string text_;
};

class Dashboard {
 public:
  explicit Dashboard(const std::string& program) {
    if (::access(program.c_str(), X_OK) != 0) throw std::runtime_error("no dashboard program at " + program);
    base::PtyPair pty = base::open_pty(kRows, kCols);
    // The child's environment is made before fork: only exec-safe calls after it.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TERM=", 5) != 0 && std::strncmp(*e, "COLORTERM=", 10) != 0) env.emplace_back(*e);
    env.emplace_back("TERM=xterm-256color");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = program;
    char* argv[] = {prog.data(), nullptr};
    const int slave = pty.slave.get();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::execve(prog.c_str(), argv, envp.data());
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
      text_.feed({buf, static_cast<std::size_t>(n)});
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
  const VisibleText& text() const { return text_; }
  std::size_t bytes() const { return bytes_; }

  // q (after Ctrl-] when typing into a session); then SIGTERM, then SIGKILL.
  void stop() {
    if (pid_ <= 0) return;
    try {
      type("\x1d");
      drain_for(0.2);
      type("q");
    } catch (...) {
    }
    for (auto [sig, wait_s] : {std::pair{0, 5.0}, std::pair{SIGTERM, 2.0}, std::pair{SIGKILL, 2.0}}) {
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
  base::UniqueFd master_;
  VisibleText text_;
  std::size_t bytes_ = 0;
};

// A dashboard showing the session list, the first session selected (its
// name drawn again, in the list's highlight and the preview's header).
std::unique_ptr<Dashboard> start_dashboard(benchmark::State& state) {
  auto d = std::make_unique<Dashboard>(program_path());
  const std::string last = AgentsServer::name(kSessions);
  if (!d->wait_for([&] { return d->text().has_since(0, last); }, 15.0)) {
    state.SkipWithError("the dashboard never listed the sessions");
    return nullptr;
  }
  d->settle(0.3, 3.0);
  const std::size_t mark = d->text().size();
  d->type("j");
  const std::string first = AgentsServer::name(1);
  if (!d->wait_for([&] { return d->text().has_since(mark, first); }, 5.0)) {
    state.SkipWithError("selecting the first session showed no preview");
    return nullptr;
  }
  d->settle(0.3, 3.0);
  return d;
}

AgentsServer* g_server = nullptr;

// ---- 1. keystroke to echo -------------------------------------------------------------------

Samples g_interactive, g_poll;
int g_interactive_missed = 0, g_poll_missed = 0;

// Waits until the dashboard draws `mark` (anything it drew from `from` on)
// and keeps the time since t0 as the iteration's; one that never shows
// within timeout_s is kept as timeout_s and counted as missed.
void keep_sample(benchmark::State& state, Dashboard& d, std::size_t from, char mark, Clock::time_point t0,
                 double timeout_s, Samples& out, int& missed) {
  const bool seen = d.wait_for([&] { return d.text().has_since(from, mark); }, timeout_s);
  const double s = seen ? secs_since(t0) : timeout_s;
  if (!seen) ++missed;
  state.SetIterationTime(s);
  out.us.push_back(s * 1e6);
}

void report_samples(benchmark::State& state, const Samples& out, int missed) {
  state.counters["p50_ms"] = out.pct(0.50) / 1e3;
  state.counters["p90_ms"] = out.pct(0.90) / 1e3;
  state.counters["missed"] = missed;
}

// One sample per iteration: a random pause (so keystrokes fall anywhere in
// the dashboard's timer periods), the letter put in by put(), then the time
// until the dashboard shows it. A line of letters is cleared with Ctrl-U by
// clear_line() every kMarks.size() samples.
template <class Put, class ClearLine>
void echo_samples(benchmark::State& state, Dashboard& d, Samples& out, int& missed, double max_pause_s, Put put,
                  ClearLine clear_line) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pause(0.0, max_pause_s);
  out.us.clear();
  missed = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    if (i % kMarks.size() == 0 && i > 0) clear_line();
    d.settle(0.06, 2.0);
    d.drain_for(pause(rng));
    // Each line starts one letter further on, so no letter lands on a cell
    // that showed the same letter before the line was cleared (a screen
    // that never showed the cleared line would not redraw that cell).
    const std::size_t line = i / kMarks.size();
    const char mark = kMarks[(i++ + line) % kMarks.size()];
    const std::size_t from = d.text().size();
    const auto t0 = put(mark);
    keep_sample(state, d, from, mark, t0, kEchoTimeout, out, missed);
  }
  report_samples(state, out, missed);
}

void BM_Echo_PollAlone(benchmark::State& state) {
  auto d = start_dashboard(state);
  if (!d) return;
  const std::string pane = g_server->panes().front();
  echo_samples(
      state, *d, g_poll, g_poll_missed, 0.25,
      [&](char mark) {
        tmux_check({"send-keys", "-t", pane, "-l", std::string(1, mark)});
        return Clock::now();
      },
      [&] { tmux_check({"send-keys", "-t", pane, "C-u"}); });
  if (!d->alive()) state.SkipWithError("the dashboard ended");
}

// A dashboard typing into the first session.
std::unique_ptr<Dashboard> start_interactive(benchmark::State& state) {
  auto d = start_dashboard(state);
  if (!d) return nullptr;
  const std::size_t mark = d->text().size();
  d->type("i");
  if (!d->wait_for([&] { return d->text().has_since(mark, "INTERACTIVE"); }, 5.0)) {
    state.SkipWithError("the dashboard did not enter Interactive Mode");
    return nullptr;
  }
  return d;
}

void BM_Echo_Interactive(benchmark::State& state) {
  auto d = start_interactive(state);
  if (!d) return;
  echo_samples(
      state, *d, g_interactive, g_interactive_missed, 0.1,
      [&](char m) {
        const auto t0 = Clock::now();
        d->type(std::string_view(&m, 1));
        return t0;
      },
      [&] { d->type("\x15"); });
  if (!d->alive()) state.SkipWithError("the dashboard ended");
}

// The end of a burst: a command typed in Interactive Mode prints a letter,
// then, 8 ms later (within the connection's 16 ms report throttle), the
// marker; the time from Enter until the marker shows. A marker never shown
// within kBurstTimeout counts as missed: the preview kept a stale screen.
constexpr double kBurstTimeout = 1.0;
Samples g_burst;
int g_burst_missed = 0;

void BM_BurstEnd_Interactive(benchmark::State& state) {
  auto d = start_interactive(state);
  if (!d) return;
  g_burst.us.clear();
  g_burst_missed = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    // Printed by octal code, so the typed command never shows the marker.
    const char mark = kMarks[i++ % kMarks.size()];
    char command[96];
    std::snprintf(command, sizeof command, "clear; printf '\\101'; sleep 0.008; printf '\\%o\\n'", mark);
    d->type(command);
    d->settle(0.06, 2.0);
    const std::size_t from = d->text().size();
    const auto t0 = Clock::now();
    d->type("\r");
    keep_sample(state, *d, from, mark, t0, kBurstTimeout, g_burst, g_burst_missed);
  }
  report_samples(state, g_burst, g_burst_missed);
  if (!d->alive()) state.SkipWithError("the dashboard ended");
}

BENCHMARK(BM_Echo_PollAlone)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_Interactive)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstEnd_Interactive)->UseManualTime()->Iterations(26)->Unit(benchmark::kMillisecond);

// ---- 2. idle ------------------------------------------------------------------------------------

struct CpuCost {
  double wall = 0;
  double own = 0, clients = 0, server = 0;  // CPU seconds
  double rss_mb = 0, hwm_mb = 0;
  double out_bytes = 0;
  double core_pct() const { return wall > 0 ? (own + clients + server) / wall * 100.0 : 0.0; }
};
CpuCost g_idle, g_naive;

double server_cpu() {
  auto t = proc_times(g_server->server_pid());
  return t ? t->self : 0.0;
}

// CPU seconds of the dashboard, of the tmux clients it ran (reaped or
// live) and of the agents' server while its output is read for `seconds`;
// nullopt when the dashboard ended.
std::optional<CpuCost> cpu_over(Dashboard& d, double seconds) {
  const auto own0 = proc_times(d.pid());
  const auto live0 = live_children(d.pid());
  const double srv0 = server_cpu();
  const auto t0 = Clock::now();
  d.drain_for(seconds);
  CpuCost out;
  out.wall = secs_since(t0);
  const auto own1 = proc_times(d.pid());
  const auto live1 = live_children(d.pid());
  if (!own0 || !own1) return std::nullopt;
  double live = 0;
  for (const auto& [pid, cpu] : live1) live += cpu - (live0.contains(pid) ? live0.at(pid) : 0.0);
  out.own = own1->self - own0->self;
  out.clients = own1->children - own0->children + live;
  out.server = server_cpu() - srv0;
  return out;
}

void BM_Idle_Dashboard(benchmark::State& state) {
  auto d = start_dashboard(state);
  if (!d) return;
  // Past the window in which recent pane activity still means "capture".
  d->drain_for(3.0);
  for (auto _ : state) {
    const std::size_t bytes0 = d->bytes();
    const auto spent = cpu_over(*d, kIdleWindow);
    if (!spent) {
      state.SkipWithError("the dashboard ended");
      return;
    }
    g_idle = *spent;
    g_idle.out_bytes = static_cast<double>(d->bytes() - bytes0);
    std::tie(g_idle.rss_mb, g_idle.hwm_mb) = memory_mb(d->pid());
    state.SetIterationTime(g_idle.wall);
  }
  state.counters["core_pct"] = g_idle.core_pct();
  state.counters["own_pct"] = g_idle.own / g_idle.wall * 100.0;
  state.counters["clients_pct"] = g_idle.clients / g_idle.wall * 100.0;
  state.counters["server_pct"] = g_idle.server / g_idle.wall * 100.0;
  state.counters["rss_mb"] = g_idle.rss_mb;
  state.counters["hwm_mb"] = g_idle.hwm_mb;
  state.counters["out_B_per_s"] = g_idle.out_bytes / g_idle.wall;
}

void BM_Idle_NaiveCapturePoll(benchmark::State& state) {
  for (auto _ : state) {
    const double kids0 = reaped_children_cpu_of_self();
    const double srv0 = server_cpu();
    const auto t0 = Clock::now();
    for (int second = 0; second < static_cast<int>(kIdleWindow); ++second) {
      for (const std::string& pane : g_server->panes()) tmux_check({"capture-pane", "-p", "-e", "-J", "-S", "-2000", "-t", pane});
      const double next = second + 1.0 - secs_since(t0);
      if (next > 0) std::this_thread::sleep_for(std::chrono::duration<double>(next));
    }
    g_naive.wall = secs_since(t0);
    g_naive.clients = reaped_children_cpu_of_self() - kids0;
    g_naive.server = server_cpu() - srv0;
    state.SetIterationTime(g_naive.wall);
  }
  state.counters["core_pct"] = g_naive.core_pct();
  state.counters["clients_pct"] = g_naive.clients / g_naive.wall * 100.0;
  state.counters["server_pct"] = g_naive.server / g_naive.wall * 100.0;
}

BENCHMARK(BM_Idle_Dashboard)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Idle_NaiveCapturePoll)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// ---- 3. streaming ----------------------------------------------------------------------------

constexpr double kStreamWindow = 5.0;
// The dashboard and its tmux clients, as a share of one core.
double dashboard_pct(const CpuCost& c) { return c.wall > 0 ? (c.own + c.clients) / c.wall * 100.0 : 0.0; }
CpuCost g_stream_interactive, g_stream_normal;

// The first session prints a line every 10 ms while the dashboard, as
// given, is measured; the loop is stopped with Ctrl-C afterwards.
void stream_cost(benchmark::State& state, Dashboard& d, CpuCost& out) {
  const std::string pane = g_server->panes().front();
  tmux_check({"send-keys", "-t", pane, "clear; while :; do echo streaming; sleep 0.01; done", "Enter"});
  d.drain_for(1.0);
  for (auto _ : state) {
    const auto spent = cpu_over(d, kStreamWindow);
    if (!spent) {
      state.SkipWithError("the dashboard ended");
      break;
    }
    out = *spent;
    state.SetIterationTime(out.wall);
  }
  tmux_check({"send-keys", "-t", pane, "C-c"});
  tmux_check({"send-keys", "-t", pane, "clear", "Enter"});
  d.settle(0.3, 3.0);
  state.counters["core_pct"] = dashboard_pct(out);
  state.counters["server_pct"] = out.wall > 0 ? out.server / out.wall * 100.0 : 0.0;
}

void BM_Streaming_Normal(benchmark::State& state) {
  auto d = start_dashboard(state);
  if (d) stream_cost(state, *d, g_stream_normal);
}

void BM_Streaming_Interactive(benchmark::State& state) {
  auto d = start_interactive(state);
  if (d) stream_cost(state, *d, g_stream_interactive);
}

BENCHMARK(BM_Streaming_Normal)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Streaming_Interactive)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (const int rc = benchsupport::run_with_rig(&argc, argv, g_server, "dashboard_bench")) return rc;

  if (!g_interactive.us.empty() && !g_poll.us.empty()) {
    const double p50 = g_interactive.pct(0.5) / 1e3, p90 = g_interactive.pct(0.9) / 1e3;
    const double ref50 = g_poll.pct(0.5) / 1e3, ref90 = g_poll.pct(0.9) / 1e3;
    char line[320];
    std::snprintf(line, sizeof line,
                  "keystroke to echo in Interactive Mode: p50 %.1f ms, p90 %.1f ms (%d of %zu missed); "
                  "the 250 ms poll alone: p50 %.1f ms, p90 %.1f ms (%d missed); %.1fx faster at p50",
                  p50, p90, g_interactive_missed, g_interactive.us.size(), ref50, ref90, g_poll_missed,
                  p50 > 0 ? ref50 / p50 : 0.0);
    benchsupport::print_goal(line, "p50 < 25 ms", p50 < 25.0 && g_interactive_missed == 0);
  }
  if (!g_burst.us.empty()) {
    char line[200];
    std::snprintf(line, sizeof line, "end of an output burst in Interactive Mode: p50 %.1f ms, p90 %.1f ms, %d of %zu never shown",
                  g_burst.pct(0.5) / 1e3, g_burst.pct(0.9) / 1e3, g_burst_missed, g_burst.us.size());
    benchsupport::print_goal(line, "every burst end shown", g_burst_missed == 0);
  }
  if (g_stream_interactive.wall > 0 && g_stream_normal.wall > 0) {
    const double on = dashboard_pct(g_stream_interactive), off = dashboard_pct(g_stream_normal);
    const double ratio = off > 0 ? on / off : 0.0;
    char line[320];
    std::snprintf(line, sizeof line,
                  "a session printing ~100 lines/s, dashboard and its tmux clients over %.0f s: Interactive Mode "
                  "%.1f %% of one core (tmux server %.1f %%), normal mode %.1f %% (tmux server %.1f %%): %.1fx",
                  g_stream_interactive.wall, on, g_stream_interactive.server / g_stream_interactive.wall * 100.0, off,
                  g_stream_normal.server / g_stream_normal.wall * 100.0, ratio);
    benchsupport::print_goal(line, "< 8x normal mode", ratio > 0 && ratio < 8.0);
  }
  if (g_idle.wall > 0 && g_naive.wall > 0) {
    const double pct = g_idle.core_pct();
    char line[400];
    std::snprintf(line, sizeof line,
                  "idle dashboard, %d sessions, %.0f s: %.2f %% of one core (dashboard %.2f, its tmux clients %.2f, "
                  "tmux server %.2f), %.1f MB resident (peak %.1f MB); naive poll (capture-pane of every session each "
                  "second) %.2f %%: %.2fx its cost",
                  kSessions, g_idle.wall, pct, g_idle.own / g_idle.wall * 100.0, g_idle.clients / g_idle.wall * 100.0,
                  g_idle.server / g_idle.wall * 100.0, g_idle.rss_mb, g_idle.hwm_mb, g_naive.core_pct(),
                  g_naive.core_pct() > 0 ? pct / g_naive.core_pct() : 0.0);
    benchsupport::print_goal(line, "< 1 % of one core and < 30 MB resident", pct < 1.0 && g_idle.rss_mb < 30.0);
  }
  return 0;
}
