#include "quorvel/core/control_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

extern char** environ;

namespace quorvel::core::control_client {

namespace {

// tmux's client protocol, version 8 (the peer id of each message), as tmux
// 3.3a to 3.8 speak it: a 16-byte header (type, length with the header, peer
// id = the version, pid), then the data. Up to 3.5a the length is 16 bits and
// the next 16 are flags, 1 for a message that carries a descriptor
// (Framing::classic); 3.8 takes 32 bits of length, a descriptor marked by the
// top bit (Framing::marked), and drops a client that sends the other. Run
// against 3.3a, 3.5a and 3.8; 3.4 and 3.5 have 3.5a's messages.
constexpr std::uint32_t VERSION = 8;
constexpr std::uint16_t HAS_FD = 1;
constexpr std::uint32_t FD_MARK = 0x80000000U;
constexpr std::size_t HEADER = 16;
constexpr std::size_t MAX_MESSAGE = 16384;

enum : std::uint32_t {
  M_VERSION = 12,
  M_FLAGS = 100,
  M_TERM = 101,
  M_TTYNAME = 102,
  M_STDIN = 104,
  M_ENVIRON = 105,
  M_DONE = 106,
  M_CLIENTPID = 107,
  M_CWD = 108,
  M_FEATURES = 109,
  M_STDOUT = 110,
  M_LONGFLAGS = 111,
  M_COMMAND = 200,
  M_DETACH = 201,
  M_DETACHKILL = 202,
  M_EXIT = 203,
  M_EXITED = 204,
  M_EXITING = 205,
  M_SHUTDOWN = 210,
  M_EXEC = 217,
  M_READ_OPEN = 300,
  M_READ_DONE = 302,
  M_WRITE_OPEN = 303,
  M_WRITE_READY = 305,
};

// The client flags tmux's client sends for `tmux -N -C` (control mode, never
// start a server), with UTF-8 as it decides it: the same values from 3.3a to
// 3.8 (tmux.h's CLIENT_CONTROL, CLIENT_NOSTARTSERVER, CLIENT_UTF8).
constexpr std::uint64_t CONTROL = 0x2000;
constexpr std::uint64_t NO_START_SERVER = 0x1000;
constexpr std::uint64_t UTF8 = 0x10000;

// A message's header, written where the child can too (no allocation).
void header(char* out, std::uint32_t type, std::size_t len, bool fd, Framing framing) {
  const auto total = static_cast<std::uint32_t>(HEADER + len);
  const std::uint32_t pid = 0;
  std::memcpy(out, &type, 4);
  if (framing == Framing::marked) {
    const std::uint32_t marked = total | (fd ? FD_MARK : 0);
    std::memcpy(out + 4, &marked, 4);
  } else {
    const auto len16 = static_cast<std::uint16_t>(total);
    const std::uint16_t flags = fd ? HAS_FD : 0;
    std::memcpy(out + 4, &len16, 2);
    std::memcpy(out + 6, &flags, 2);
  }
  std::memcpy(out + 8, &VERSION, 4);
  std::memcpy(out + 12, &pid, 4);
}

void put(std::string& out, Framing framing, std::uint32_t type, const void* data, std::size_t len,
         bool fd = false) {
  char h[HEADER];
  header(h, type, len, fd, framing);
  out.append(h, HEADER);
  if (len) out.append(static_cast<const char*>(data), len);
}

void put_string(std::string& out, Framing framing, std::uint32_t type, const std::string& s) {
  put(out, framing, type, s.c_str(), s.size() + 1);
}

bool utf8_locale() {
  if (const char* t = std::getenv("TMUX"); t != nullptr) return true;
  const char* s = nullptr;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    s = std::getenv(name);
    if (s != nullptr && *s != '\0') break;
  }
  if (s == nullptr) return false;
  std::string v(s);
  for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v.find("UTF-8") != std::string::npos || v.find("UTF8") != std::string::npos;
}

// --- in the child: system calls only ------------------------------------------

[[noreturn]] void leave(int status) { ::syscall(SYS_exit_group, status); __builtin_unreachable(); }

// The child's end of the lifeline (lifeline() below): hung up once our
// process has ended, however it ended.
constexpr int LIFELINE = 3;

// Our process has ended: the client leaves at once. tmux lets a control
// client exit only once it has written the client's queued output, to a
// pipe nobody reads any more (or, while its server is stopped, never), so
// the client would stay attached and keep the server from exiting. Its
// socket closed, the server drops it as soon as it reads again.
void leave_if_orphaned() {
  pollfd p{LIFELINE, POLLIN, 0};
  timespec now{};
  if (::syscall(SYS_ppoll, &p, 1, &now, nullptr, 0) > 0 && p.revents != 0) leave(1);
}

void nap(double s) {
  if (s <= 0) return;
  timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<double>(static_cast<time_t>(s))) * 1e9)};
  while (::syscall(SYS_nanosleep, &ts, &ts) != 0 && errno == EINTR) {
  }
}

bool send_part(int sock, const char* data, std::size_t len, int fd) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  while (len > 0) {
    iovec iov{const_cast<char*>(data), len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    const long n = ::syscall(SYS_sendmsg, sock, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
    fd = -1;  // sent with the first byte
  }
  return true;
}

// Until the server has read everything sent so far: what comes next is then
// read whole by one read of the server's. A stopped server may take long: the
// look is made less often as the wait goes on.
void wait_read(int sock) {
  double pause = 0.0005;
  for (;;) {
    int queued = 0;
    if (::syscall(SYS_ioctl, sock, SIOCOUTQ, &queued) != 0 || queued <= 0) return;
    leave_if_orphaned();
    nap(pause);
    pause = pause * 2 < 0.05 ? pause * 2 : 0.05;
  }
}

void reply(int sock, std::uint32_t type, const void* data, std::size_t len, Framing framing) {
  char buf[HEADER + 16];
  header(buf, type, len, false, framing);
  if (len) std::memcpy(buf + HEADER, data, len);
  send_part(sock, buf, HEADER + len, -1);
}

void write_out(std::string_view s) {
  while (!s.empty()) {
    const long w = ::syscall(SYS_write, 1, s.data(), s.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(w));
  }
}

void write_number(std::uint32_t n) {
  char digits[10];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  write_out(std::string_view(digits + at, sizeof digits - at));
}

// What tmux's client does once introduced, in control mode: it waits for the
// server to end it, and says so on its output. Returns (only when `hung_up`
// is given) when the server closes without a word: it may have dropped a
// client whose messages it cannot read.
void serve(int sock, Framing framing, bool* hung_up) {
  static char buf[2 * (HEADER + MAX_MESSAGE)];
  std::size_t have = 0;
  int status = 0;
  bool heard = false;
  for (;;) {
    pollfd p[2] = {{sock, POLLIN, 0}, {LIFELINE, POLLIN, 0}};
    if (::syscall(SYS_ppoll, p, 2, nullptr, nullptr, 0) < 0) {
      if (errno == EINTR) continue;
      leave(1);
    }
    if (p[1].revents != 0) leave(1);
    const long n = ::syscall(SYS_read, sock, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!heard && hung_up != nullptr) {
        *hung_up = true;
        return;
      }
      write_out("%exit server exited unexpectedly\n");  // as tmux's client says it
      leave(1);
    }
    heard = true;
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    for (;;) {
      Message m;
      std::size_t used = 0;
      const Read r = read_message(std::string_view(buf + at, have - at), m, used);
      if (r == Read::bad) {
        write_out("%exit bad message from server\n");
        leave(1);
      }
      if (r == Read::oversize) {
        write_out("%exit message from server too large\n");
        leave(1);
      }
      if (r == Read::more) break;
      at += used;
      const Reaction act = react(m, status);
      status = act.status;
      if (act.what == Reaction::Do::answer) reply(sock, act.answer_type, act.answer, act.answer_size, framing);
      if (act.what == Reaction::Do::exit) {
        write_out("%exit");
        if (act.refused) {
          // As tmux's client says it.
          write_out(" protocol version mismatch (client ");
          write_number(VERSION);
          write_out(", server ");
          write_number(m.peer);
          write_out(")");
        } else if (!act.said.empty()) {
          write_out(" ");
          write_out(act.said);
        }
        write_out("\n");
        leave(status);
      }
    }
    std::memmove(buf, buf + at, have - at);
    have -= at;
  }
}

// Connects and introduces the client; the socket, also when the server
// closed it meanwhile (serve() reads what it said). The child exits on any
// other failure.
int introduce(const char* path, Introduction& intro, double pause_s) {
  const long sock = ::syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) leave(1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
  while (::syscall(SYS_connect, sock, &addr, sizeof addr) != 0) {
    if (errno != EINTR) leave(1);
  }
  const int s = static_cast<int>(sock);
  // Its own pid, as tmux names a client without a terminal after it.
  std::string& rest = intro.parts[3];
  const auto pid = static_cast<std::int32_t>(::syscall(SYS_getpid));
  std::memcpy(rest.data() + intro.pid_offset, &pid, sizeof pid);
  // Each descriptor comes with the first byte of a read of the server's, as
  // tmux's own client sends it; the flags come last, once the rest is read.
  const int fds[] = {-1, 0, 1, -1, -1};
  for (std::size_t i = 0; i < intro.parts.size(); ++i) {
    if (i > 0) nap(pause_s);
    if (fds[i] >= 0 || i + 1 == intro.parts.size()) wait_read(s);
    // A server that closed may have said why first (another protocol): what
    // it sent is read before its end.
    if (!send_part(s, intro.parts[i].data(), intro.parts[i].size(), fds[i])) {
      if (errno != EPIPE && errno != ECONNRESET) leave(1);
      return s;
    }
  }
  return s;
}

[[noreturn]] void child(const char* path, Introduction (&intros)[2], int in, int out, int null_fd,
                        int lifeline, double pause_s) {
  // As an exec'd program would be: default signals, nothing blocked, only
  // 0, 1 and 2 open.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::syscall(SYS_prctl, PR_SET_NAME, "quorvel-tmux-c", 0, 0, 0);  // what ps shows
  // dup3, not dup2: every Linux architecture has it (arm64 and riscv64 have no dup2).
  auto onto = [](int from, int to) { return from == to || ::syscall(SYS_dup3, from, to, 0) >= 0; };
  if (!onto(in, 0) || !onto(out, 1) || !onto(null_fd, 2)) leave(1);
  if (lifeline < 0 || !onto(lifeline, LIFELINE)) leave(1);
  if (::syscall(SYS_close_range, LIFELINE + 1U, ~0U, 0U) != 0) {
    rlimit lim{};
    ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &lim);  // riscv64 has no getrlimit
    for (rlim_t fd = LIFELINE + 1; fd < lim.rlim_cur && fd < 65536; ++fd) ::syscall(SYS_close, static_cast<int>(fd));
  }
  leave_if_orphaned();
  // The framing of tmux up to 3.5a first: an older server given the other
  // would take the client without its descriptors and keep it waiting; 3.8
  // drops it at once, unheard, and is then spoken to as it reads.
  for (Introduction& intro : intros) {
    const bool last = &intro == &intros[1];
    const int s = introduce(path, intro, pause_s);
    bool hung_up = false;
    serve(s, intro.framing, last ? nullptr : &hung_up);
    ::syscall(SYS_close, s);
  }
  leave(1);  // serve() ends the child on its last turn
}

// The lifeline's read end. Its write end is held by this process only
// (close-on-exec, and our clients close it): once this process has ended,
// however it ended, every client of ours reads a hang-up on it. A process
// forked from ours makes its own. -1: none.
int lifeline() {
  static std::mutex mu;
  static pid_t owner = -1;
  static int read_end = -1;
  std::lock_guard lk(mu);
  if (owner != ::getpid()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    read_end = fds[0];  // the write end stays open, unused, for the process's life
    owner = ::getpid();
  }
  return read_end;
}

}  // namespace

namespace {

// Where tmux puts a server's socket, as tmux itself works it out: -S path;
// else $TMUX's socket when no -L is given; else -L's name (or "default") in
// tmux-UID under $TMUX_TMPDIR or /tmp.
std::optional<std::string> expected_path(const std::vector<std::string>& prefix) {
  std::optional<std::string> label, path;
  for (std::size_t i = 1; i + 1 < prefix.size(); ++i) {
    if (prefix[i] == "-L") label = prefix[i + 1];
    if (prefix[i] == "-S") path = prefix[i + 1];
  }
  if (path) return path;
  if (!label) {
    if (const char* t = std::getenv("TMUX"); t != nullptr && *t != '\0') {
      std::string s(t);
      return s.substr(0, s.find(','));
    }
  }
  const char* dir = std::getenv("TMUX_TMPDIR");
  std::string base = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tmux-" + std::to_string(::getuid());
  if (char* real = ::realpath(base.c_str(), nullptr)) {
    base = real;
    std::free(real);
  }
  return base + "/" + label.value_or("default");
}

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

Read read_message(std::string_view buf, Message& m, std::size_t& used) {
  if (buf.size() < HEADER) return Read::more;
  // The length in 32 bits without the descriptor mark: the server never
  // passes a client a descriptor, so what 3.5a sends as flags is 0.
  std::uint32_t len;
  std::memcpy(&m.type, buf.data(), 4);
  std::memcpy(&len, buf.data() + 4, 4);
  std::memcpy(&m.peer, buf.data() + 8, 4);
  len &= ~FD_MARK;
  if (len < HEADER) return Read::bad;
  if (len > HEADER + MAX_MESSAGE) return Read::oversize;
  if (buf.size() < len) return Read::more;
  m.data = buf.substr(HEADER, len - HEADER);
  used = len;
  return Read::message;
}

Reaction react(const Message& m, int status) {
  Reaction r;
  r.status = status;
  switch (m.type) {
    case M_VERSION:  // a server of another protocol: refused, as tmux's client is
      r.what = Reaction::Do::exit;
      r.status = 1;
      r.refused = true;
      return r;
    case M_EXIT:
    case M_SHUTDOWN:
      // Before it attaches (a control client never gets "ready"), tmux's
      // client exits at once, with the status and message it is given.
      r.what = Reaction::Do::exit;
      if (m.data.size() >= sizeof(int)) std::memcpy(&r.status, m.data.data(), sizeof(int));
      if (m.data.size() > sizeof(int)) {
        const std::string_view said = m.data.substr(sizeof(int));
        r.said = said.substr(0, said.find('\0'));
      }
      return r;
    case M_DETACH:
    case M_DETACHKILL:
    case M_EXEC:
      r.what = Reaction::Do::answer;
      r.answer_type = M_EXITING;
      return r;
    case M_EXITED:
      r.what = Reaction::Do::exit;
      return r;
    case M_READ_OPEN:
    case M_WRITE_OPEN:
      // Files are not ours to open for the server: refused, as tmux's client
      // refuses a control client's standard streams.
      r.what = Reaction::Do::answer;
      r.answer_type = m.type == M_READ_OPEN ? M_READ_DONE : M_WRITE_READY;
      if (m.data.size() >= sizeof(int)) std::memcpy(&r.answer[0], m.data.data(), sizeof(int));
      r.answer[1] = EBADF;
      r.answer_size = sizeof r.answer;
      return r;
    default:
      return r;
  }
}

bool checked_version(std::string_view version) {
  while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.remove_suffix(1);
  if (!version.starts_with("tmux ")) return false;
  version.remove_prefix(5);
  // Major.minor and at most a letter: "3.3a", "3.4", "3.8". Anything else
  // ("next-3.9", "master", "openbsd-7.6") is not a release we know.
  int major = 0, minor = 0;
  std::size_t i = 0;
  auto number = [&](int& n) {
    const std::size_t from = i;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9' && i - from < 3) n = n * 10 + (version[i++] - '0');
    return i > from;
  };
  if (!number(major) || i >= version.size() || version[i++] != '.' || !number(minor)) return false;
  if (i < version.size() && version[i] >= 'a' && version[i] <= 'z') ++i;
  if (i != version.size()) return false;
  return major == 3 && minor >= 3 && minor <= 8;
}

std::optional<std::string> not_checked(const std::vector<std::string>& prefix) {
  if (prefix.empty()) return "no tmux";
  static std::mutex mu;
  static std::map<std::string, std::optional<std::string>> known;  // by executable
  std::lock_guard lk(mu);
  if (auto it = known.find(prefix[0]); it != known.end()) return it->second;
  base::RunOptions opts;
  opts.timeout_s = 10.0;
  opts.stdin_mode = base::StdinMode::DevNull;
  std::optional<std::string> why;
  try {
    const base::RunResult r = base::run({prefix[0], "-V"}, opts);
    std::string v = r.stdout_text;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    if (r.timed_out || r.returncode != 0) {
      why = "tmux -V did not answer";
    } else if (!checked_version(v)) {
      why = "not checked with " + v.substr(0, 40);
    }
  } catch (const std::system_error&) {
    why = "tmux -V could not run";
  }
  known.emplace(prefix[0], why);
  return why;
}

std::optional<std::string> socket_path(const std::vector<std::string>& prefix, double timeout_s) {
  if (prefix.empty()) return std::nullopt;
  // Worked out without asking: a stopped server must not keep a client of
  // ours from starting (it is then owed its attach, as tmux's own would be).
  if (auto p = expected_path(prefix); p && is_socket(*p) && p->size() < sizeof(sockaddr_un::sun_path)) return p;
  std::vector<std::string> argv = prefix;
  argv.insert(argv.begin() + 1, "-N");
  for (const char* a : {"display-message", "-p", "#{socket_path}"}) argv.emplace_back(a);
  base::RunOptions opts;
  opts.timeout_s = timeout_s;
  opts.stdin_mode = base::StdinMode::DevNull;
  base::RunResult r;
  try {
    r = base::run(argv, opts);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (r.timed_out || r.returncode != 0) return std::nullopt;
  std::string path = r.stdout_text;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return path;
}

Introduction introduction(const std::vector<std::string>& command, bool utf8, Framing framing) {
  Introduction intro;
  intro.framing = framing;
  intro.parts.resize(5);
  std::string& first = intro.parts[0];
  const char* term = std::getenv("TERM");
  put_string(first, framing, M_TERM, term ? term : "");
  const std::int32_t features = 0;
  put(first, framing, M_FEATURES, &features, sizeof features);
  put_string(first, framing, M_TTYNAME, "");
  std::string cwd = "/";
  if (char* c = ::getcwd(nullptr, 0)) {
    cwd = c;
    std::free(c);
  }
  put_string(first, framing, M_CWD, cwd);
  put(intro.parts[1], framing, M_STDIN, nullptr, 0, true);
  put(intro.parts[2], framing, M_STDOUT, nullptr, 0, true);
  std::string& rest = intro.parts[3];
  const std::int32_t pid = 0;
  put(rest, framing, M_CLIENTPID, &pid, sizeof pid);
  intro.pid_offset = HEADER;
  for (char** e = environ; e && *e; ++e) {
    const std::size_t len = std::strlen(*e) + 1;
    if (len > MAX_MESSAGE - HEADER) continue;
    put(rest, framing, M_ENVIRON, *e, len);
  }
  // The flags last, with the end: the server sets the client up as a control
  // client in the same read that tells it it is one.
  std::string& last = intro.parts[4];
  const std::uint64_t flags = CONTROL | NO_START_SERVER | (utf8 ? UTF8 : 0);
  const auto flags32 = static_cast<std::int32_t>(flags);
  put(last, framing, M_FLAGS, &flags32, sizeof flags32);
  put(last, framing, M_LONGFLAGS, &flags, sizeof flags);
  put(last, framing, M_DONE, nullptr, 0);
  std::string packed;
  const auto argc = static_cast<std::int32_t>(command.size());
  packed.append(reinterpret_cast<const char*>(&argc), sizeof argc);
  for (const std::string& a : command) packed.append(a.c_str(), a.size() + 1);
  if (packed.size() > MAX_MESSAGE - HEADER) throw std::system_error(E2BIG, std::generic_category(), "tmux command");
  put(last, framing, M_COMMAND, packed.data(), packed.size());
  return intro;
}

base::Child start(const std::string& socket, const std::vector<std::string>& command, int in, int out,
                  double pause_s) {
  if (socket.empty() || socket.size() >= sizeof(sockaddr_un::sun_path))
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "tmux socket path");
  // Everything the child needs is made before the fork.
  const bool utf8 = utf8_locale();
  Introduction intros[2] = {introduction(command, utf8, Framing::classic),
                            introduction(command, utf8, Framing::marked)};
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) throw std::system_error(errno, std::system_category(), "open /dev/null");
  const int line = lifeline();
  if (line < 0) {
    ::close(null_fd);
    throw std::system_error(EMFILE, std::system_category(), "pipe");
  }
  const pid_t pid = ::fork();
  if (pid == 0) child(socket.c_str(), intros, in, out, null_fd, line, pause_s);
  const int err = errno;
  ::close(null_fd);
  if (pid < 0) throw std::system_error(err, std::system_category(), "fork");
  return base::Child(pid);
}

}  // namespace quorvel::core::control_client
