// The user's tmux server's memory while a session streams, watched three
// ways, each on a private server of its own in the same run:
//  - a plain `tmux attach` viewer on a PTY, read all along (the reference);
//  - our output watch, resumed after each report as the dashboard does;
//  - the same, with a capture of the pane after each report over a control
//    connection of ours (the preview's road);
//  - the preview's own captures (FrameCapturer over tmux::capture_rows, on
//    this process's tmux server) after each report.
// Reported: each server's resident memory at the end (/proc VmRSS) and its
// ratio to the viewer's; the goal is the watch's. QUORVEL_BENCH_STREAM_S sets how long each streams
// (default 20 s).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
std::atomic<int> g_preview_captures{0};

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

void viewer(const Server& server, const std::atomic<bool>& stop) {
  base::PtyPair pty = base::open_pty(30, 120);
  base::SpawnOptions opts;
  opts.controlling_tty = pty.slave_path;
  opts.setsid = true;
  auto env = std::vector<std::string>{"TERM=xterm-256color", "PATH=/usr/bin:/bin"};
  opts.env = env;
  auto argv = server.argv({"attach-session", "-t", "s"});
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

// The preview's road whole: this process's own server (the module's socket)
// streams, and each report is followed by the FrameCapturer's capture, as
// the dashboard's capture worker takes it. The server's memory at the end.
long preview_captures() {
  namespace qt = quorvel::core::tmux;
  base::run(qt::_tmux_cmd({"new-session", "-d", "-s", "p", "-x", "120", "-y", "30", STREAM}));
  const auto r = base::run(qt::_tmux_cmd({"display-message", "-p", "-t", "p", "#{pid} #{pane_id}"}));
  const int pid = std::atoi(r.stdout_text.c_str());
  std::string pane = r.stdout_text.substr(r.stdout_text.find(' ') + 1);
  while (!pane.empty() && pane.back() == '\n') pane.pop_back();
  std::atomic<int> reports{0};
  quorvel::core::masterline::OutputWatch watch([&](const std::string&) { ++reports; }, 0.0);
  watch.watch("p", pane);
  const auto clock = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  quorvel::tui::app::FrameCapturer capturer(qt::capture_rows, clock);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(stream_secs());
  int seen = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (reports.load() == seen) continue;
    seen = reports.load();
    if (capturer.capture(pane)) ++g_preview_captures;
    watch.resume();
  }
  const long rss = rss_kb(pid);
  watch.stop();
  base::run(qt::_tmux_cmd({"kill-session", "-t", "p"}));
  return rss;
}

}  // namespace

int main() {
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
  const long previewed = preview_captures();
  std::printf(
      "server RSS after %.0f s of a stream: viewer %ld kB, output watch %ld kB, watch + %d captures %ld kB, "
      "watch + %d preview frames %ld kB\n",
      stream_secs(), viewed, watched, g_captures.load(), captured, g_preview_captures.load(), previewed);
  if (viewed <= 0) return 1;
  char line[160];
  std::snprintf(line, sizeof line, "output watch / tmux attach viewer: %.2fx", double(watched) / double(viewed));
  benchsupport::print_goal(line, "<= 1.5x", watched <= viewed * 3 / 2);
  // A `capture-pane -p` a control client runs would leave its text in tmux 3.3a: these go through a buffer.
  std::printf("watch + captures / tmux attach viewer: %.2fx (%.1f kB kept per capture)\n",
              double(captured) / double(viewed),
              g_captures.load() > 0 ? double(captured - watched) / g_captures.load() : 0.0);
  std::snprintf(line, sizeof line, "watch + preview frames / tmux attach viewer: %.2fx", double(previewed) / double(viewed));
  benchsupport::print_goal(line, "<= 1.5x", previewed <= viewed * 3 / 2);
  return 0;
}
