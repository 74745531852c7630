// The user's tmux server's memory while a session streams, watched several
// ways, each on a private server of its own in the same run:
//  - a plain `tmux attach` viewer on a PTY, read all along (the reference);
//  - our output watch, resumed after each report as the dashboard does;
//  - the same, with a capture of the pane after each report over a control
//    connection of ours;
//  - normal mode's road: the watch and the preview's own captures
//    (FrameCapturer over tmux::capture_rows) after each report;
//  - Interactive Mode's road: an attach client read all along and the
//    preview's captures 10 a second.
// Reported: each server's resident memory at the end (/proc VmRSS) and its
// ratio to the viewer's; goal for the watch and both roads: at most 1.2x.
// QUORVEL_BENCH_STREAM_S sets how long each streams (default 20 s; the
// goal is stated for 600).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/pty.hpp"
#include "quorvel/core/output_watch.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/core/tmux_control.hpp"
#include "quorvel/tui/app/frame_capturer.hpp"
#include "support/private_tmux.hpp"
#include "support/report.hpp"

namespace fs = std::filesystem;
namespace qc = quorvel::core::tmux_control;

namespace {

const char* STREAM =
    "while :; do echo 0123456789012345678901234567890123456789012345678901234567890123456789; sleep 0.002; done";

double stream_secs() {
  if (const char* v = std::getenv("QUORVEL_BENCH_STREAM_S"); v && std::atof(v) > 0) return std::atof(v);
  return 20.0;
}

std::atomic<int> g_captures{0};

long rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// A private server of its own (killed when the object goes) with one streaming session.
class Server {
 public:
  explicit Server(const std::string& name) {
    const fs::path dir = fs::temp_directory_path();
    socket_ = (dir / ("quorvel-membench-" + name + "-" + std::to_string(::getpid()))).string();
    base::run(argv({"new-session", "-d", "-s", "s", "-x", "120", "-y", "30", STREAM}));
    base::run(argv({"set-option", "-s", "exit-empty", "off"}));
    const auto r = base::run(argv({"display-message", "-p", "-t", "s", "#{pid} #{pane_id}"}));
    pid_ = std::atoi(r.stdout_text.c_str());
    pane_ = r.stdout_text.substr(r.stdout_text.find(' ') + 1);
    while (!pane_.empty() && pane_.back() == '\n') pane_.pop_back();
  }
  ~Server() {
    base::run(argv({"kill-server"}));
    // A control client whose output nobody reads any more keeps a killed
    // server waiting for it: the server goes in any case.
    for (int i = 0; i < 50 && pid_ > 0 && ::kill(pid_, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (pid_ > 0 && ::kill(pid_, 0) == 0) ::kill(pid_, SIGKILL);
    std::error_code ec;
    fs::remove(socket_, ec);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::vector<std::string> prefix() const { return {"tmux", "-S", socket_, "-f", "/dev/null"}; }
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    auto v = prefix();
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
  int pid() const { return pid_; }
  const std::string& pane() const { return pane_; }

 private:
  std::string socket_;
  int pid_ = 0;
  std::string pane_;
};

// Runs `watch` for the stream's time; the server's resident memory at the end.
long measure(const Server& server, const std::function<void(const std::atomic<bool>& stop)>& watch) {
  std::atomic<bool> stop{false};
  std::thread t([&] { watch(stop); });
  std::this_thread::sleep_for(std::chrono::duration<double>(stream_secs()));
  const long rss = rss_kb(server.pid());
  stop = true;
  t.join();
  return rss;
}

// A tmux attach client (argv) on a PTY, read all along until stop.
void attached(const std::vector<std::string>& argv, const std::atomic<bool>& stop) {
  base::PtyPair pty = base::open_pty(30, 120);
  base::SpawnOptions opts;
  opts.controlling_tty = pty.slave_path;
  opts.setsid = true;
  auto env = std::vector<std::string>{"TERM=xterm-256color", "PATH=/usr/bin:/bin"};
  opts.env = env;
  base::Child child = base::spawn(argv, opts);
  pty.slave.reset();
  char buf[65536];
  while (!stop) {
    pollfd p{pty.master.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(pty.master.get(), buf, sizeof buf) <= 0) break;
  }
  child.kill();
  child.wait();
}

void viewer(const Server& server, const std::atomic<bool>& stop) {
  attached(server.argv({"attach-session", "-t", "s"}), stop);
}

void watcher(const Server& server, const std::atomic<bool>& stop, bool capture) {
  qc::Connection watch_connection(server.prefix());
  qc::Connection commands(server.prefix());
  std::atomic<int> reports{0};
  // No throttle: a report held back by one would leave the pane paused with nobody to resume it.
  quorvel::core::masterline::OutputWatch watch([&](const std::string&) { ++reports; }, 0.0, watch_connection);
  watch.watch("s", server.pane());
  int seen = 0;
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (reports.load() == seen) continue;
    seen = reports.load();
    if (capture) {
      // As the dashboard captures over a control client: through a buffer.
      const std::string buffer = qc::capture_buffer_name();
      std::vector<std::string> args{"capture-pane", "-eJ", "-b", buffer, "-t", server.pane()};
      for (auto& a : qc::show_capture_buffer_args(buffer)) args.push_back(std::move(a));
      if (commands.run(args, 10, server.pane()).status == qc::Connection::Status::Ok) ++g_captures;
    }
    watch.resume();
  }
  watch.stop();
}

// The preview's road whole, in this program run again on a server of its
// own (the tmux module's socket is the environment's): normal mode's (the
// output watch, and after each report the FrameCapturer's capture, as the
// dashboard's capture worker takes it) or Interactive Mode's (the attach
// client the dashboard types through, read all along, and a capture every
// 0.1 s, the pace its reports come at). Prints the server's memory at the
// end and the frames taken.
int preview_case(bool interactive) {
  namespace qt = quorvel::core::tmux;
  base::run(qt::_tmux_cmd({"-f", "/dev/null", "new-session", "-d", "-s", "p", "-x", "120", "-y", "30", STREAM}));
  const auto r = base::run(qt::_tmux_cmd({"display-message", "-p", "-t", "p", "#{pid} #{pane_id}"}));
  const int pid = std::atoi(r.stdout_text.c_str());
  std::string pane = r.stdout_text.substr(r.stdout_text.find(' ') + 1);
  while (!pane.empty() && pane.back() == '\n') pane.pop_back();
  std::atomic<int> reports{0};
  std::atomic<bool> stop{false};
  std::thread typist;
  std::optional<quorvel::core::masterline::OutputWatch> watch;
  if (interactive) {
    typist = std::thread([&] { attached(qt::_tmux_cmd({"attach-session", "-t", "p"}), stop); });
  } else {
    watch.emplace([&](const std::string&) { ++reports; }, 0.0);
    watch->watch("p", pane);
  }
  const auto clock = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  quorvel::tui::app::FrameCapturer capturer(qt::capture_rows, clock);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(stream_secs());
  int seen = 0, frames = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(interactive ? 100 : 50));
    if (!interactive && reports.load() == seen) continue;
    seen = reports.load();
    if (capturer.capture(pane)) ++frames;
    if (watch) watch->resume();
  }
  const long rss = rss_kb(pid);
  if (watch) watch->stop();
  stop = true;
  if (typist.joinable()) typist.join();
  std::printf("%ld %d\n", rss, frames);
  base::run(qt::_tmux_cmd({"kill-server"}));
  for (int i = 0; i < 50 && pid > 0 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

// preview_case in a child on a socket of its own: the server's memory and the frames.
std::pair<long, int> preview_captures(const char* self, bool interactive) {
  const std::string socket = std::string("qmembench-") + (interactive ? "typed-" : "preview-") + std::to_string(::getpid());
  ::setenv("QUORVEL_TMUX_SOCKET", socket.c_str(), 1);
  base::RunOptions opts;
  opts.stdin_mode = base::StdinMode::DevNull;
  const auto r = base::run({self, "--preview-case", interactive ? "interactive" : "normal"}, opts);
  long rss = 0;
  int frames = 0;
  if (std::sscanf(r.stdout_text.c_str(), "%ld %d", &rss, &frames) != 2) return {-1, 0};
  return {rss, frames};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--preview-case") return preview_case(std::string(argv[2]) == "interactive");
  benchsupport::PrivateTmux env("qmembench");  // TMUX_TMPDIR and the module's socket kept apart
  long viewed = 0, watched = 0, captured = 0;
  {
    Server s("viewer");
    viewed = measure(s, [&](const std::atomic<bool>& stop) { viewer(s, stop); });
  }
  {
    Server s("watch");
    watched = measure(s, [&](const std::atomic<bool>& stop) { watcher(s, stop, false); });
  }
  {
    Server s("capture");
    captured = measure(s, [&](const std::atomic<bool>& stop) { watcher(s, stop, true); });
  }
  const auto [previewed, preview_frames] = preview_captures("/proc/self/exe", false);
  const auto [typed, typed_frames] = preview_captures("/proc/self/exe", true);
  std::printf(
      "server RSS after %.0f s of a stream: viewer %ld kB, output watch %ld kB, watch + %d captures %ld kB, "
      "normal mode's road (%d frames) %ld kB, Interactive Mode's road (%d frames) %ld kB\n",
      stream_secs(), viewed, watched, g_captures.load(), captured, preview_frames, previewed, typed_frames, typed);
  if (viewed <= 0) return 1;
  char line[160];
  std::snprintf(line, sizeof line, "output watch / tmux attach viewer: %.2fx", double(watched) / double(viewed));
  benchsupport::print_goal(line, "<= 1.2x", watched * 5 <= viewed * 6);
  // A `capture-pane -p` a control client runs would leave its text in tmux 3.3a: these go through a buffer.
  std::printf("watch + captures / tmux attach viewer: %.2fx (%.1f kB kept per capture)\n",
              double(captured) / double(viewed),
              g_captures.load() > 0 ? double(captured - watched) / g_captures.load() : 0.0);
  std::snprintf(line, sizeof line, "normal mode's road / tmux attach viewer: %.2fx", double(previewed) / double(viewed));
  benchsupport::print_goal(line, "<= 1.2x", previewed > 0 && previewed * 5 <= viewed * 6);
  std::snprintf(line, sizeof line, "Interactive Mode's road / tmux attach viewer: %.2fx", double(typed) / double(viewed));
  benchsupport::print_goal(line, "<= 1.2x", typed > 0 && typed * 5 <= viewed * 6);
  return 0;
}
