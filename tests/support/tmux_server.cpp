#include "support/tmux_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/tmux_reaping.hpp"

namespace quorvel::testing {

namespace fs = std::filesystem;

namespace {

// The module under test settles its socket name on first use, so every
// fixture of one process uses the same name; each fixture's own TMUX_TMPDIR
// keeps its server apart from the others. The first fixture picks the name.
const std::string& process_socket_name(const std::string& suffix) {
  static const std::string name = [&] {
    std::random_device rd;
    std::ostringstream s;
    s << "qtest-" << ::getpid() << "-" << std::hex << rd() << suffix;
    return s.str();
  }();
  return name;
}

std::string python3() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

}  // namespace

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool wait_until(const std::function<bool()>& pred, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// --- TmuxServer ----------------------------------------------------------------

TmuxServer::TmuxServer(bool start, const std::string& socket_suffix) {
  // What programs that died before us left; then the mark every tmux process
  // we start inherits, so that what we leave can be found the same way.
  reaping::reap_orphans();
#ifdef QUORVEL_TMUX_LEFTOVERS
  reaping::mark_owner(QUORVEL_TMUX_LEFTOVERS);
#else
  reaping::mark_owner();
#endif
  root_ = reaping::owned_temp_dir("tmux");
  dir_ = root_ / "work";
  fs::create_directories(root_ / "tmp");
  fs::create_directories(root_ / "home");
  fs::create_directories(dir_);
  socket_ = process_socket_name(socket_suffix);
  if (!socket_suffix.empty() && !socket_.ends_with(socket_suffix)) {
    ADD_FAILURE() << "a socket suffix needs the first fixture of a process (run the test in a process of its own)";
  }
  tmux_ = base::which("tmux").value_or("tmux");
  // Where tmux -L puts the socket under this TMUX_TMPDIR; the fixture's own
  // commands name it by path, whatever TMUX_TMPDIR says when they run.
  const fs::path socket_dir = root_ / "tmp" / ("tmux-" + std::to_string(::getuid()));
  fs::create_directories(socket_dir);
  fs::permissions(socket_dir, fs::perms::owner_all, fs::perm_options::replace);
  socket_path_ = (socket_dir / socket_).string();

  ::setenv("TMUX_TMPDIR", (root_ / "tmp").c_str(), 1);
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("QUORVEL_TMUX_SOCKET", socket_.c_str(), 1);
  for (const char* n : {"TMUX", "TMUX_PANE", "WYK_TMUX_SOCKET", "WYK_TMUX_BIN", "QUORVEL_TMUX_BIN"}) ::unsetenv(n);

  if (start) {
    check({"start-server", ";", "set-option", "-s", "exit-empty", "off", ";", "set-option", "-g", "default-shell",
           "/bin/sh"});
  }
}

namespace {

// Clients of ours that outlived the program that forked them (a dashboard
// this process ran, or a fork of this process) are leftovers even though
// ending the server ends them: each gets a moment to leave, then is noted
// for the suite's check and ended.
void end_orphaned_clients() {
  const std::string exe = reaping::exe_of(::getpid()), program = reaping::program_of(::getpid());
  auto orphans = [&] {
    std::vector<reaping::TmuxProcess> out;
    for (const auto& p : reaping::tmux_processes())
      if (p.client && p.orphan && (p.owner == reaping::self() || reaping::forked_by(p, exe, program))) out.push_back(p);
    return out;
  };
  std::vector<reaping::ProcId> ids;
  for (const auto& p : orphans()) ids.push_back(p.id);
  if (ids.empty() || reaping::wait_gone(ids, 10.0)) return;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string where = test ? std::string(test->test_suite_name()) + "." + test->name() : program;
  ids.clear();
  for (const auto& p : orphans()) {
    const std::string what = reaping::describe(p) + ": outlived the program that started it, in " + where;
    std::fprintf(stderr, "tmux leftover: %s\n", what.c_str());
    const char* suite = std::getenv("QUORVEL_TEST_SUITE");  // this program's, for a client without a mark
    reaping::note_leftover(p.owner ? p.suite : std::string(suite ? suite : ""), what);
    ids.push_back(p.id);
  }
  reaping::end_processes(ids);
}

}  // namespace

TmuxServer::~TmuxServer() {
  end_orphaned_clients();
  bool told = false;
  try {
    base::RunOptions opts;
    opts.stdin_mode = base::StdinMode::DevNull;
    opts.timeout_s = 5.0;  // a stopped or stuck server is ended by pid below
    told = base::run(argv({"kill-server"}), opts).returncode == 0;
  } catch (...) {
  }
  // kill-server may fail (no socket, a stopped server) or leave a server
  // waiting for a control client: our server and clients are ended by pid.
  if (!reaping::end_own_tmux(socket_path_, told ? 5.0 : 0.0, root_.string())) {
    ADD_FAILURE() << "tmux of " << socket_path_ << " would not end; " << root_ << " left in place";
    return;  // never remove a running server's socket
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::vector<std::string> TmuxServer::argv(const std::vector<std::string>& args) const {
  std::vector<std::string> v{tmux_, "-S", socket_path_, "-f", "/dev/null"};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

base::RunResult TmuxServer::run(const std::vector<std::string>& args) const {
  base::RunOptions opts;
  opts.stdin_mode = base::StdinMode::DevNull;
  opts.timeout_s = 30.0;
  return base::run(argv(args), opts);
}

void TmuxServer::kill_server() const {
  std::vector<reaping::ProcId> server;
  if (const auto r = run({"display-message", "-p", "#{pid}"}); r.returncode == 0) {
    const pid_t pid = std::stoi(r.stdout_text);
    if (const auto st = reaping::proc_stat(pid)) server.push_back({pid, st->start});
  }
  check({"kill-server"});
  EXPECT_TRUE(reaping::wait_gone(server, 30.0)) << "the killed server still runs";
}

std::string TmuxServer::check(const std::vector<std::string>& args) const {
  auto r = run(args);
  EXPECT_EQ(r.returncode, 0) << "tmux " << (args.empty() ? "" : args[0]) << ": " << r.stderr_text;
  return r.stdout_text;
}

std::vector<std::string> TmuxServer::session_names() const {
  auto r = run({"list-sessions", "-F", "#{session_name}"});
  std::vector<std::string> names;
  if (r.returncode != 0) return names;
  std::istringstream in(r.stdout_text);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

void TmuxServer::new_session(const std::string& name, const std::string& command) const {
  std::vector<std::string> args{"new-session", "-d", "-s", name, "-x", "80", "-y", "24"};
  if (!command.empty()) args.push_back(command);
  check(args);
}

// --- ByteRecorder ----------------------------------------------------------------

ByteRecorder::ByteRecorder(const fs::path& dir, bool bracketed_paste) : bracketed_paste_(bracketed_paste) {
  static std::atomic<int> counter{0};
  auto base = dir / ("byte-recorder-" + std::to_string(counter++));
  script_ = base.string() + ".py";
  out_ = base.string() + ".bin";
  ready_ = base.string() + ".ready";
  std::ofstream(script_) << R"PY(import os, sys, tty
tty.setraw(0)
if len(sys.argv) > 3:
    os.write(1, b"\x1b[?2004h")
out = open(sys.argv[1], "ab", buffering=0)
open(sys.argv[2], "w").close()
while True:
    b = os.read(0, 4096)
    if not b:
        break
    out.write(b)
    os.write(1, b.hex().encode() + b" ")
)PY";
}

std::string ByteRecorder::command() const {
  // Temp paths hold no quote characters.
  return python3() + " '" + script_.string() + "' '" + out_.string() + "' '" + ready_.string() + "'" +
         (bracketed_paste_ ? " paste" : "");
}

bool ByteRecorder::wait_ready(double timeout_s) const {
  return wait_until([&] { return fs::exists(ready_); }, timeout_s);
}

std::string ByteRecorder::bytes() const { return read_file(out_); }

bool ByteRecorder::wait_for(std::size_t n, double timeout_s) const {
  return wait_until([&] { return bytes().size() >= n; }, timeout_s);
}

}  // namespace quorvel::testing
