#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "base/env.hpp"
#include "base/fd.hpp"
#include "base/sigpipe.hpp"

extern char** environ;

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

int status_to_returncode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

std::optional<Clock::time_point> deadline_after(std::optional<double> timeout_s) {
  if (!timeout_s) return std::nullopt;
  double s = std::max(0.0, *timeout_s);
  // Clamp absurd values so the duration arithmetic cannot overflow.
  s = std::min(s, 1e9);
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Milliseconds until the deadline for poll(), rounded up so we never spin.
int poll_ms(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  return static_cast<int>(std::min<long long>((us + 999) / 1000, 1 << 30));
}

// waitpid(WNOHANG) once. Returns the returncode when the child has ended;
// ECHILD (reaped elsewhere) counts as ended with status 0, as Python does.
std::optional<int> try_reap(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status_to_returncode(status);
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno == ECHILD) return 0;
    throw_errno(errno, "waitpid");
  }
}

int reap_blocking(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status_to_returncode(status);
    if (errno == EINTR) continue;
    if (errno == ECHILD) return 0;
    throw_errno(errno, "waitpid");
  }
}

// Waits for the child until the deadline; nullopt when it is still running.
std::optional<int> reap_until(pid_t pid, const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return reap_blocking(pid);
  if (auto rc = try_reap(pid)) return rc;
  // A pidfd turns the wait into one poll; older kernels get short sleeps.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto sleep = std::chrono::milliseconds(1);
  for (;;) {
    int ms = poll_ms(deadline);
    if (pidfd) {
      struct pollfd p {pidfd.get(), POLLIN, 0};
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno != EINTR) pidfd.reset();
    } else if (ms > 0) {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(sleep, std::chrono::milliseconds(ms)));
      sleep = std::min(sleep * 2, std::chrono::milliseconds(20));
    }
    if (auto rc = try_reap(pid)) return rc;
    if (Clock::now() >= *deadline) return std::nullopt;
  }
}

void signal_child(pid_t pid, bool group, int sig) {
  if (group && ::kill(-pid, sig) == 0) return;
  ::kill(pid, sig);
}

// Moves a descriptor to 3 or above, so a closed 0-2 in this process can
// never make a pipe end collide with the child's standard descriptors.
UniqueFd above_stdio(int fd) {
  UniqueFd owned(fd);
  if (fd >= 0 && fd < 3) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw_errno(errno, "fcntl(F_DUPFD_CLOEXEC)");
    owned.reset(moved);
  }
  return owned;
}

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  return {above_stdio(r.release()), above_stdio(w.release())};
}

struct SpawnRequest {
  const std::vector<std::string>* argv = nullptr;
  int fds[3] = {-1, -1, -1};
  const std::optional<std::string>* controlling_tty = nullptr;
  bool setsid = false;
  bool new_process_group = false;
  const std::optional<std::vector<std::string>>* env = nullptr;
  const std::optional<std::string>* cwd = nullptr;
};

void check_rc(int rc, const char* what) {
  if (rc != 0) throw_errno(rc, what);
}

// A NUL would silently cut an argument or an entry short.
void refuse_nul_bytes(const SpawnRequest& req) {
  const auto& argv = *req.argv;
  if (argv.empty() || argv[0].empty()) throw_errno(EINVAL, "spawn: empty argument vector");
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) throw_errno(EINVAL, "spawn: argument holds a NUL byte");
  }
  if (req.env && req.env->has_value()) {
    for (const auto& e : **req.env) {
      if (e.find('\0') != std::string::npos) throw_errno(EINVAL, "spawn: environment entry holds a NUL byte");
    }
  }
}

// posix_spawn's file actions and attributes, destroyed with it.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    check_rc(::posix_spawn_file_actions_init(&fa), "posix_spawn_file_actions_init");
    if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
      ::posix_spawn_file_actions_destroy(&fa);
      throw_errno(rc, "posix_spawnattr_init");
    }
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&fa);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child's descriptors 0-2 (its terminal, or the request's), its
// directory, and nothing else open. lifted keeps the copies the actions
// name until the spawn.
void add_file_actions(posix_spawn_file_actions_t& fa, const SpawnRequest& req, bool ctty, UniqueFd (&lifted)[3]) {
  if (ctty) {
    // After setsid (which glibc applies before the file actions) the first
    // terminal a session leader opens without O_NOCTTY becomes its
    // controlling terminal.
    check_rc(::posix_spawn_file_actions_addopen(&fa, 0, (*req.controlling_tty)->c_str(), O_RDWR, 0),
             "posix_spawn_file_actions_addopen");
    check_rc(::posix_spawn_file_actions_adddup2(&fa, 0, 1), "posix_spawn_file_actions_adddup2");
    check_rc(::posix_spawn_file_actions_adddup2(&fa, 0, 2), "posix_spawn_file_actions_adddup2");
  } else {
    // A source among 0-2 (ours were closed, or one fd serves twice) is first
    // copied above 2: dup2 onto itself would keep close-on-exec, and an
    // earlier dup2 could overwrite a later source.
    for (int i = 0; i < 3; ++i) {
      int src = req.fds[i];
      if (src >= 0 && src < 3) {
        lifted[i].reset(::fcntl(src, F_DUPFD_CLOEXEC, 3));
        if (!lifted[i]) throw_errno(errno, "fcntl(F_DUPFD_CLOEXEC)");
        src = lifted[i].get();
      }
      if (src >= 0) check_rc(::posix_spawn_file_actions_adddup2(&fa, src, i), "posix_spawn_file_actions_adddup2");
    }
  }
  if (req.cwd && req.cwd->has_value()) {
    check_rc(::posix_spawn_file_actions_addchdir_np(&fa, (*req.cwd)->c_str()), "posix_spawn_file_actions_addchdir_np");
  }
  // Nothing but 0-2 reaches the child, whatever other threads have open.
  check_rc(::posix_spawn_file_actions_addclosefrom_np(&fa, 3), "posix_spawn_file_actions_addclosefrom_np");
}

// Its session or process group, default SIGPIPE and SIGXFSZ, no signal blocked.
void set_attributes(posix_spawnattr_t& attr, const SpawnRequest& req, bool ctty) {
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (req.setsid || ctty) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (req.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check_rc(::posix_spawnattr_setpgroup(&attr, 0), "posix_spawnattr_setpgroup");
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  check_rc(::posix_spawnattr_setsigdefault(&attr, &defaults), "posix_spawnattr_setsigdefault");
  sigset_t empty;
  sigemptyset(&empty);
  check_rc(::posix_spawnattr_setsigmask(&attr, &empty), "posix_spawnattr_setsigmask");
  check_rc(::posix_spawnattr_setflags(&attr, flags), "posix_spawnattr_setflags");
}

pid_t do_spawn(const SpawnRequest& req) {
  refuse_nul_bytes(req);
  const auto& argv = *req.argv;
  SpawnSetup setup;
  UniqueFd lifted[3];
  const bool ctty = req.controlling_tty && req.controlling_tty->has_value();
  add_file_actions(setup.fa, req, ctty, lifted);
  set_attributes(setup.attr, req, ctty);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  std::vector<char*> cenv;
  char** envp = environ;
  if (req.env && req.env->has_value()) {
    for (const auto& e : **req.env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    envp = cenv.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargv[0], &setup.fa, &setup.attr, cargv.data(), envp);
  if (rc != 0) throw_errno(rc, "cannot start " + argv[0]);
  return pid;
}

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) throw_errno(errno, "fcntl(O_NONBLOCK)");
}

// The ends of a run's pipes: the child's are closed once it started.
struct RunPipes {
  UniqueFd out_r, out_w, err_r, err_w, in_r, in_w;
};

RunPipes open_run_pipes(const RunOptions& opts, StdinMode in_mode) {
  RunPipes p;
  if (opts.capture_output) {
    std::tie(p.out_r, p.out_w) = make_pipe();
    std::tie(p.err_r, p.err_w) = make_pipe();
  }
  if (in_mode == StdinMode::Pipe) {
    std::tie(p.in_r, p.in_w) = make_pipe();
  } else if (in_mode == StdinMode::DevNull) {
    p.in_r = above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!p.in_r) throw_errno(errno, "open /dev/null");
  }
  return p;
}

pid_t spawn_run(const std::vector<std::string>& argv, const RunOptions& opts, const RunPipes& p) {
  SpawnRequest req;
  req.argv = &argv;
  req.fds[0] = p.in_r.get();
  req.fds[1] = p.out_w.get();
  req.fds[2] = p.err_w.get();
  req.new_process_group = opts.new_process_group;
  req.env = &opts.env;
  req.cwd = &opts.cwd;
  return do_spawn(req);
}

// Should run() leave early (a throw), the child is killed and reaped, never left.
struct ReapGuard {
  pid_t pid;
  bool group;
  bool armed = true;
  ~ReapGuard() {
    if (!armed) return;
    signal_child(pid, group, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
};

// Writes the child's input and gathers its output, until every pipe closed.
class RunIo {
 public:
  RunIo(RunPipes& p, std::string_view input, RunResult& res)
      : out_r_(p.out_r), err_r_(p.err_r), in_w_(p.in_w), pending_(input), res_(res) {
    if (!in_w_) return;
    if (pending_.empty()) {
      in_w_.reset();  // nothing to send: the child sees end of input at once
    } else {
      set_nonblocking(in_w_.get());
    }
  }

  bool open() const { return out_r_ || err_r_ || in_w_; }

  // One wait for the pipes; false once the deadline passed.
  bool turn(const std::optional<Clock::time_point>& deadline) {
    struct pollfd pfds[3];
    UniqueFd* owners[3];
    const nfds_t n = watched(pfds, owners);
    const int r = ::poll(pfds, n, poll_ms(deadline));
    if (r < 0) {
      if (errno == EINTR) return true;
      throw_errno(errno, "poll");
    }
    // Checked on every turn: a child that writes without pause must still
    // meet its deadline.
    if (deadline && Clock::now() >= *deadline) return false;
    for (nfds_t i = 0; r > 0 && i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      if (owners[i] == &in_w_) {
        write_input();
      } else {
        read_output(*owners[i]);
      }
    }
    return true;
  }

 private:
  nfds_t watched(struct pollfd* pfds, UniqueFd** owners) {
    nfds_t n = 0;
    for (UniqueFd* fd : {&out_r_, &err_r_}) {
      if (*fd) {
        pfds[n] = {fd->get(), POLLIN, 0};
        owners[n++] = fd;
      }
    }
    if (in_w_) {
      pfds[n] = {in_w_.get(), POLLOUT, 0};
      owners[n++] = &in_w_;
    }
    return n;
  }

  void write_input() {
    const ssize_t w = ::write(in_w_.get(), pending_.data(), pending_.size());
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      in_w_.reset();  // EPIPE and friends: the child does not want the rest
      res_.input_broken = true;
      return;
    }
    pending_.remove_prefix(static_cast<std::size_t>(w));
    if (pending_.empty()) in_w_.reset();
  }

  void read_output(UniqueFd& fd) {
    const ssize_t got = ::read(fd.get(), buf_, sizeof buf_);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
      fd.reset();
      return;
    }
    (&fd == &out_r_ ? res_.stdout_text : res_.stderr_text).append(buf_, static_cast<std::size_t>(got));
  }

  UniqueFd& out_r_;
  UniqueFd& err_r_;
  UniqueFd& in_w_;
  std::string_view pending_;
  RunResult& res_;
  char buf_[65536];
};

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  const auto deadline = deadline_after(opts.timeout_s);
  RunPipes pipes = open_run_pipes(opts, opts.input ? StdinMode::Pipe : opts.stdin_mode);
  const pid_t pid = spawn_run(argv, opts, pipes);
  ReapGuard guard{pid, opts.new_process_group};
  pipes.in_r.reset();
  pipes.out_w.reset();
  pipes.err_w.reset();

  SigpipeBlock sigpipe_guard;
  RunResult res;
  RunIo io(pipes, opts.input ? std::string_view(*opts.input) : std::string_view(), res);
  bool in_time = true;
  while (in_time && io.open()) in_time = io.turn(deadline);
  const auto rc = in_time ? reap_until(pid, deadline) : std::nullopt;
  if (!rc) {
    signal_child(pid, opts.new_process_group, SIGKILL);
    guard.armed = false;
    res.returncode = reap_blocking(pid);
    res.timed_out = true;
    return res;
  }
  guard.armed = false;
  res.returncode = *rc;
  return res;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), returncode_(std::exchange(o.returncode_, std::nullopt)), group_(o.group_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, -1);
    returncode_ = std::exchange(o.returncode_, std::nullopt);
    group_ = o.group_;
  }
  return *this;
}

std::optional<int> Child::poll() {
  if (returncode_ || pid_ <= 0) return returncode_;
  returncode_ = try_reap(pid_);
  return returncode_;
}

std::optional<int> Child::wait(std::optional<double> timeout_s) {
  if (returncode_ || pid_ <= 0) return returncode_;
  returncode_ = reap_until(pid_, deadline_after(timeout_s));
  return returncode_;
}

void Child::send_signal(int sig) {
  if (returncode_ || pid_ <= 0) return;
  // A child that leads its own group or session is signalled with its group,
  // so helpers it started go too.
  signal_child(pid_, group_, sig);
}

void Child::terminate() { send_signal(SIGTERM); }
void Child::kill() { send_signal(SIGKILL); }

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  SpawnRequest req;
  req.argv = &argv;
  req.fds[0] = opts.stdin_fd;
  req.fds[1] = opts.stdout_fd;
  req.fds[2] = opts.stderr_fd;
  req.controlling_tty = &opts.controlling_tty;
  req.setsid = opts.setsid;
  req.new_process_group = opts.new_process_group;
  req.env = &opts.env;
  req.cwd = &opts.cwd;
  Child c(do_spawn(req));
  c.group_ = opts.setsid || opts.new_process_group || opts.controlling_tty.has_value();
  return c;
}

std::optional<std::string> which(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto usable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (usable(name)) return name;
    return std::nullopt;
  }
  std::string path = getenv_opt("PATH").value_or("/bin:/usr/bin");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Empty and relative entries would resolve against the current directory,
    // where anybody's "tmux" could be waiting: only absolute entries count.
    if (!dir.empty() && dir.front() == '/') {
      std::string cand = dir + "/" + name;
      if (usable(cand)) return cand;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace base
