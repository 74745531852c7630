#pragma once
// Ending the tmux servers and clients that test and bench programs start,
// however those programs end.
//
// A program that starts a private tmux server first marks its environment
// with QUORVEL_TEST_OWNER=<pid>-<token> (mark_owner()); every tmux server
// and client it starts inherits the mark. The program holds a lock on
// /tmp/quorvel-owner-<pid>-<token>.lock while it runs (so a reused pid is
// not taken for it), and its temporary directories are named
// quorvel-<stem>-<pid>-<token>-XXXXXX (owned_temp_dir()).
// A marked tmux process whose owner is no longer running is an orphan, and
// so is a directory of an owner that is gone: reap_orphans() ends and removes
// them, so the next run (or the suite's clean-up step) finds what a crashed
// or killed program left. Processes of owners still running are never
// touched (test programs run side by side), and neither is an unmarked tmux
// process unless its socket lay in one of our temporary directories that is
// gone already (left by programs from before the mark).
//
// Our own control client (a forked child named quorvel-tmux-c) counts as a
// tmux process too. It is not exec'd, so /proc shows the environment its
// forker was started with: the mark when a dashboard program started by a
// test forked it, none when the test program itself did (then the
// program's executable and command line tell whose it is).
//
// What outlived its program is a leftover, whoever ends it: each is noted in
// <suite>/tmux-leftovers.log (QUORVEL_TEST_SUITE, set by the test runner),
// which the suite's final check reports and fails on.
//
// Header-only: the benches use it without the test support library.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvel::testing::reaping {

inline constexpr const char* kOwnerVar = "QUORVEL_TEST_OWNER";
// Socket names our programs use; an unmarked process counts only with one.
inline constexpr const char* kSocketPrefixes[] = {"qtest-", "qdetect-", "qdash-", "qbench-"};

// A process by pid and start time, so a reused pid is never taken for it
// (start times differ between time namespaces: compare only what one
// reader saw).
struct ProcId {
  pid_t pid = 0;
  unsigned long long start = 0;
  bool operator==(const ProcId&) const = default;
};

// The program that marked a tmux process: its pid and a random token naming
// the lock file it holds while it (or a child forked from it) runs.
struct Owner {
  pid_t pid = 0;
  std::string token;
  std::string str() const { return std::to_string(pid) + "-" + token; }
  std::string lock_path() const { return "/tmp/quorvel-owner-" + str() + ".lock"; }
  // Held by the owner's watchdog while it runs (it ends and notes what the
  // owner left, after a grace period).
  std::string watch_path() const { return "/tmp/quorvel-owner-" + str() + ".watch"; }
  bool operator==(const Owner&) const = default;
};

// A /proc file whole; empty when it cannot be read (the process may end
// while it is read, which std::ifstream reports by throwing).
inline std::string read_whole(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return out;
}

inline std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::string::size_type at = 0;
  while (at < s.size()) {
    auto end = s.find('\0', at);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// A process's command line, its arguments joined by spaces.
inline std::string program_of(pid_t pid) {
  std::string out;
  for (const auto& a : split_nul(read_whole("/proc/" + std::to_string(pid) + "/cmdline")))
    out += (out.empty() ? "" : " ") + a;
  return out;
}

// The executable a process runs (a forked child keeps its parent's).
inline std::string exe_of(pid_t pid) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// State letter and start time of a process; nullopt when there is none.
struct ProcStat {
  char state;
  unsigned long long start;
  pid_t ppid;
};
inline std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string s = read_whole("/proc/" + std::to_string(pid) + "/stat");
  const auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(s.substr(close + 1));
  std::string field;
  ProcStat st{};
  // Fields after the name: state (3rd), parent (4th) ... start time (22nd).
  for (int i = 3; i <= 22 && in >> field; ++i) {
    if (i == 3) st.state = field.empty() ? '?' : field[0];
    if (i == 4) st.ppid = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
    if (i == 22) {
      try {
        st.start = std::stoull(field);
      } catch (const std::exception&) {
        return std::nullopt;
      }
      return st;
    }
  }
  return std::nullopt;
}

// True while the process runs (a zombie has ended: only its entry is left).
inline bool running(const ProcId& p) {
  auto st = proc_stat(p.pid);
  return st && st->start == p.start && st->state != 'Z' && st->state != 'X';
}

// True while the owner runs: its pid is there and its lock is held. A lock
// file that cannot be opened tells nothing, and then a running pid counts:
// a process of a running program is never taken for an orphan.
inline bool running(const Owner& o) {
  auto st = proc_stat(o.pid);
  if (!st || st->state == 'Z' || st->state == 'X') return false;
  const int fd = ::open(o.lock_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  return !free;
}

inline std::optional<Owner> parse_owner(const std::string& s) {
  static const std::regex re("^([0-9]+)-([0-9a-f]+)$");
  std::smatch m;
  if (!std::regex_match(s, m, re)) return std::nullopt;
  try {
    return Owner{static_cast<pid_t>(std::stol(m[1])), m[2]};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A file at path, made and locked before it appears under its name (so no
// one finds it free); its descriptor, or -1.
inline int locked_file(const std::string& path, const std::string& content) {
  const std::string fresh = path + ".new";
  int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (!content.empty() && ::write(fd, content.data(), content.size()) < 0) {
  }
  if (::flock(fd, LOCK_EX) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
    ::close(fd);
    ::unlink(fresh.c_str());
    fd = -1;
  }
  return fd;
}

// True while someone holds the lock on path (false when there is no file).
inline bool locked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  return !free;
}

// True while the owner's watchdog runs: what the owner left is its to end
// and note, once the owner's processes had their moment to leave.
inline bool watched(const Owner& o) { return locked(o.watch_path()); }

// The owner's command line (kept in its lock file); its mark when unknown.
inline std::string owner_name(const Owner& o) {
  std::string name = read_whole(o.lock_path());
  return name.empty() ? "owner " + o.str() : name;
}

// This process as an owner: made (token and held lock) once per process.
// The lock file names the program, for the report of what it left.
inline const Owner& self() {
  static Owner me;
  static int lock_fd = -1;
  if (me.pid == ::getpid()) return me;
  if (lock_fd >= 0) ::close(lock_fd);  // a forked child: the lock is its parent's
  std::random_device rd;
  char token[17];
  std::snprintf(token, sizeof token, "%08x%08x", rd(), rd());
  me = Owner{::getpid(), token};
  lock_fd = locked_file(me.lock_path(), program_of(::getpid()));
  return me;
}

// Marks this process (and so whatever it starts from now on) as the owner.
// With a watchdog program (tests/tmux_leftovers), also starts it once per
// process, outside our process group and not as our child: it waits for the
// end of a pipe only this process (and children forked from it) holds
// open, then ends what we left, however we ended. Its lock (fd 4) is taken
// here, so there is no moment when we run unwatched.
inline void mark_owner(const char* watchdog = nullptr) {
  ::setenv(kOwnerVar, self().str().c_str(), 1);
  static pid_t watched_pid = 0;
  if (!watchdog || !*watchdog || watched_pid == ::getpid()) return;
  watched_pid = ::getpid();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const int watch_fd = locked_file(self().watch_path(), "");
  // sh starts the watchdog in the background and exits: it is nobody's child
  // of ours, so waits for "no child left" still hold.
  const char* script = "\"$0\" watch <&3 3<&- >/dev/null 2>&1 &";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
  if (watch_fd >= 0) posix_spawn_file_actions_adddup2(&actions, watch_fd, 4);
  std::string prog(watchdog);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script), prog.data(), nullptr};
  pid_t sh = -1;
  if (::posix_spawn(&sh, "/bin/sh", &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    while (::waitpid(sh, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (watch_fd >= 0) ::close(watch_fd);  // the watchdog holds the lock now
  // fds[1] stays open for the life of the process: its end is the signal.
}

// A fresh directory <temp>/quorvel-<stem>-<owner>-XXXXXX.
inline std::filesystem::path owned_temp_dir(const std::string& stem) {
  std::string templ =
      (std::filesystem::temp_directory_path() / ("quorvel-" + stem + "-" + self().str() + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
  return templ;
}

// The name our control client gives itself (what ps shows).
inline constexpr const char* kClientName = "quorvel-tmux-c";

// A running tmux process (or client of ours), with the socket it serves or
// talks to.
struct TmuxProcess {
  ProcId id;
  std::optional<Owner> owner;  // from the mark
  std::string socket_path;     // as tmux resolves it from its arguments and environment (tmux's own only)
  std::string suite;           // QUORVEL_TEST_SUITE, when the test runner set one
  bool client = false;         // our control client, forked by a program of ours
  bool orphan = false;         // a client whose forker has ended (its parent runs another program)
  std::string exe;             // clients: the forker's executable
  std::string program;         // clients: the forker's command line
};

// The socket a tmux command line uses: -S path, else -L name (or "default")
// in $TMUX_TMPDIR/tmux-<uid>, else the one in $TMUX.
inline std::string tmux_socket_path(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                    uid_t uid) {
  auto get = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& e : env)
      if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
    return std::nullopt;
  };
  std::optional<std::string> path, label;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--" || a.size() < 2 || a[0] != '-') break;
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (std::string_view("cfLST").find(c) == std::string_view::npos) continue;
      std::string value = k + 1 < a.size() ? a.substr(k + 1) : (i + 1 < argv.size() ? argv[++i] : "");
      if (c == 'S') path = value;
      if (c == 'L') label = value;
      break;
    }
  }
  if (path) return *path;
  if (!label) {
    if (auto t = get("TMUX"); t && !t->empty()) return t->substr(0, t->find(','));
    label = "default";
  }
  std::string dir = get("TMUX_TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  return dir + "/tmux-" + std::to_string(uid) + "/" + *label;
}

inline std::vector<TmuxProcess> tmux_processes() {
  std::vector<TmuxProcess> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    const std::string dir = "/proc/" + std::string(e->d_name);
    std::string comm = read_whole(dir + "/comm");
    const bool client = comm == std::string(kClientName) + "\n";
    if (!client && comm != "tmux\n" && !comm.starts_with("tmux: ")) continue;  // "tmux: server", "tmux: client"
    auto st = proc_stat(static_cast<pid_t>(pid));
    if (!st || st->state == 'Z' || st->state == 'X') continue;
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) continue;
    const auto argv = split_nul(read_whole(dir + "/cmdline"));
    const auto env = split_nul(read_whole(dir + "/environ"));
    if (argv.empty()) continue;
    TmuxProcess p;
    p.id = ProcId{static_cast<pid_t>(pid), st->start};
    if (client) {
      p.client = true;
      p.exe = exe_of(p.id.pid);
      p.program = program_of(p.id.pid);
      // A forked child runs its forker's executable; once the forker has
      // ended, its new parent (init, a subreaper) runs another one.
      p.orphan = st->ppid <= 1 || exe_of(st->ppid) != p.exe;
    } else {
      p.socket_path = tmux_socket_path(argv, env, info.st_uid);
    }
    for (const auto& v : env) {
      if (v.starts_with(std::string(kOwnerVar) + "="))
        p.owner = parse_owner(v.substr(std::string(kOwnerVar).size() + 1));
      if (v.starts_with("QUORVEL_TEST_SUITE=")) p.suite = v.substr(19);
    }
    out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

// A client forked by the program (pid) itself or by a fork of it: no mark
// of its own, the same executable and command line.
inline bool forked_by(const TmuxProcess& p, const std::string& exe, const std::string& program) {
  return p.client && !p.owner && !exe.empty() && p.exe == exe && p.program == program;
}

// What a leftover is, for the report.
inline std::string describe(const TmuxProcess& p) {
  std::string s = p.client ? "our control client (" + std::string(kClientName) + ") pid " + std::to_string(p.id.pid) +
                                 " started by " + (p.program.empty() ? "?" : p.program)
                           : "tmux pid " + std::to_string(p.id.pid) + " on " + p.socket_path;
  if (p.owner) s += " (test program " + owner_name(*p.owner) + ")";
  return s;
}

// Notes a leftover in its suite's log (nothing outside a suite). One write
// per line, appended: programs of the suite note side by side.
inline std::filesystem::path leftovers_log(const std::string& suite) {
  return std::filesystem::path(suite) / "tmux-leftovers.log";
}
inline void note_leftover(const std::string& suite, const std::string& what) {
  if (suite.empty()) return;
  const int fd = ::open(leftovers_log(suite).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = what + "\n";
  if (::write(fd, line.data(), line.size()) < 0) {
  }
  ::close(fd);
}

// Waits (polling, bounded) until none of procs runs; true when none does.
inline bool wait_gone(const std::vector<ProcId>& procs, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    bool any = false;
    for (const auto& p : procs) any = any || running(p);
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// SIGTERM (and SIGCONT, for a stopped one), then SIGKILL for what is left.
// True when all are gone.
inline bool end_processes(const std::vector<ProcId>& procs, double term_wait_s = 2.0) {
  auto signal_all = [&](int sig) {
    for (const auto& p : procs)
      if (running(p)) ::kill(p.pid, sig);
  };
  signal_all(SIGTERM);
  signal_all(SIGCONT);
  if (wait_gone(procs, term_wait_s)) return true;
  signal_all(SIGKILL);
  return wait_gone(procs, 10.0);
}

// Ends this process's tmux server and clients on socket_path. They get
// wait_s to leave by themselves first (after a kill-server), then SIGTERM,
// then SIGKILL, clients and server together (a server told to exit waits
// for its clients).
// With a directory, also what runs on any socket under it (a directory about
// to be removed holds no running server's socket).
inline bool end_own_tmux(const std::string& socket_path, double wait_s, const std::string& under_dir = "") {
  const Owner& me = self();
  const std::string prefix = under_dir.empty() ? "" : under_dir + "/";
  auto ours = [&] {
    std::vector<ProcId> ids;
    for (const auto& p : tmux_processes()) {
      const bool mine = p.socket_path == socket_path || (!prefix.empty() && p.socket_path.starts_with(prefix));
      if (p.owner == me && mine) ids.push_back(p.id);
    }
    return ids;
  };
  auto ids = ours();
  if (wait_gone(ids, wait_s)) return true;
  end_processes(ids);
  return ours().empty();
}

// An unmarked process of ours from before the mark: its socket lay in one of
// our temporary directories, which is gone.
inline bool is_stray_unmarked(const TmuxProcess& p) {
  namespace fs = std::filesystem;
  const fs::path sock(p.socket_path);
  const std::string name = sock.filename().string();
  bool ours = false;
  for (const char* prefix : kSocketPrefixes) ours = ours || name.starts_with(prefix);
  if (!ours) return false;
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  const std::string s = p.socket_path;
  const bool in_temp = s.starts_with("/tmp/quorvel-") || (!ec && s.starts_with((temp / "quorvel-").string()));
  return in_temp && !fs::exists(sock.parent_path(), ec);
}

// Owners that have ended while their watchdog still runs (it is about to
// end and note what they left).
inline std::vector<Owner> ended_watched_owners() {
  std::vector<Owner> out;
  static const std::regex watch_re("^quorvel-owner-([0-9]+-[0-9a-f]+)\\.watch$");
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/tmp", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, watch_re)) continue;
    auto owner = parse_owner(m[1]);
    if (owner && !running(*owner) && watched(*owner)) out.push_back(*owner);
  }
  return out;
}

// Ends the tmux processes of owners that are gone (and unmarked strays), then
// removes the temporary directories of owners that are gone, unless a tmux
// process still uses one. An owner whose watchdog still runs is left to it.
// With note, each process ended is noted as a leftover of its suite.
// Returns the number of processes it ended.
inline int reap_orphans(bool note = true) {
  namespace fs = std::filesystem;
  std::vector<ProcId> orphans;
  for (const auto& p : tmux_processes()) {
    const bool orphan = p.owner ? !running(*p.owner) && !watched(*p.owner) : is_stray_unmarked(p);
    if (!orphan) continue;
    orphans.push_back(p.id);
    if (note) note_leftover(p.suite, describe(p) + ": ended by the clean-up of another program");
  }
  if (!orphans.empty()) end_processes(orphans);

  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return static_cast<int>(orphans.size());
  static const std::regex dir_re("^quorvel-[a-z]+-([0-9]+-[0-9a-f]+)-[A-Za-z0-9]{6}$");
  const auto live = tmux_processes();
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, dir_re)) continue;
    auto owner = parse_owner(m[1]);
    if (!owner || running(*owner) || watched(*owner)) continue;
    bool in_use = false;
    const std::string prefix = it->path().string() + "/";
    for (const auto& p : live) in_use = in_use || p.socket_path.starts_with(prefix);
    if (in_use) continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
  }
  // The lock files of owners that are gone.
  static const std::regex lock_re("^quorvel-owner-([0-9]+-[0-9a-f]+)\\.(lock|watch)$");
  for (fs::directory_iterator it("/tmp", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, lock_re)) continue;
    auto owner = parse_owner(m[1]);
    if (owner && !running(*owner) && !watched(*owner)) ::unlink(it->path().c_str());
  }
  return static_cast<int>(orphans.size());
}

}  // namespace quorvel::testing::reaping
