#include "quorvel/core/tmux_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <set>
#include <system_error>

#include "base/sigpipe.hpp"
#include "quorvel/core/client_gate.hpp"

namespace quorvel::core::tmux_control {

namespace {

using client_gate::steady_now;  // the clock the gate's deadlines are given in

bool safe_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ' ': case '%': case '@': case '$': case '#': case '{': case '}': case ':': case '_':
    case ',': case '.': case '=': case '|': case '+': case '-': case ';': case '?': case '<':
    case '\t': case '\x1f':
      return true;
    default:
      return false;
  }
}

bool is_pane(std::string_view id) {
  if (id.size() < 2 || id.front() != '%') return false;
  for (char c : id.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::string new_nonce() { return "__QUORVEL_CTL_" + random_hex() + random_hex(); }

// "T N F" of a frame line after its keyword, or empty when it is none.
std::string_view frame_of(std::string_view line, std::string_view keyword) {
  if (!line.starts_with(keyword)) return {};
  return line.substr(keyword.size());
}

// The command number of a frame's "T N F".
std::optional<unsigned long long> number_of(std::string_view triple) {
  const auto a = triple.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = triple.find(' ', a + 1);
  if (b == std::string_view::npos || b == a + 1) return std::nullopt;
  unsigned long long n = 0;
  for (char c : triple.substr(a + 1, b - a - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

bool write_all(int fd, std::string_view data, double deadline) {
  base::SigpipeBlock no_sigpipe;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const double left = deadline - steady_now();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::string random_hex() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

std::optional<std::string> command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    if (a == ";") {
      line += ';';
      continue;
    }
    if (a.empty() || a.back() == ';') return std::nullopt;
    for (unsigned char c : a)
      if (!safe_char(c)) return std::nullopt;
    line += '\'';
    line += a;
    line += '\'';
  }
  if (line.empty()) return std::nullopt;
  return line;
}

Scan parse_reply(std::string_view text, std::string_view nonce, base::RunResult& out, std::size_t& used) {
  // The nonce line, framed by its own block's begin and end lines.
  std::string needle = "\n";
  needle += nonce;
  needle += '\n';
  const auto at = text.find(needle);
  if (at == std::string_view::npos) return Scan::Incomplete;
  const auto end_start = at + needle.size();
  const auto end_nl = text.find('\n', end_start);
  if (end_nl == std::string_view::npos) return Scan::Incomplete;
  if (at == 0) return Scan::Refused;
  const auto begin_start = text.rfind('\n', at - 1);
  const std::size_t bs = begin_start == std::string_view::npos ? 0 : begin_start + 1;
  const auto nonce_frame = frame_of(text.substr(bs, at - bs), "%begin ");
  if (nonce_frame.empty() || text.substr(end_start, end_nl - end_start) != "%end " + std::string(nonce_frame))
    return Scan::Refused;
  used = end_nl + 1;

  // The blocks before it, as tmux frames them.
  std::set<std::string, std::less<>> frames;
  std::vector<std::string_view> texts;  // lines of text, checked against the frames afterwards
  std::optional<unsigned long long> last_number;
  std::string_view open;  // the open block's "T N F"; empty outside
  std::size_t block_start = 0;  // where the open block's text starts in stdout_text
  bool failed = false;
  std::string stdout_text, stderr_text;
  std::string_view rest = text.substr(0, bs);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return Scan::Refused;
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (open.empty()) {
      if (auto f = frame_of(line, "%begin "); !f.empty()) {
        const auto n = number_of(f);
        if (!n || (last_number && *n <= *last_number) || !frames.emplace(f).second) return Scan::Refused;
        last_number = n;
        open = f;
        block_start = stdout_text.size();
      } else if (!line.starts_with('%') || line.starts_with("%end ") || line.starts_with("%error ")) {
        return Scan::Refused;  // a notification is one line starting with '%'
      }
      continue;
    }
    if (frame_of(line, "%end ") == open || frame_of(line, "%error ") == open) {
      if (line.starts_with("%error ")) {
        // tmux prints a failed command's error as its block's text.
        failed = true;
        stderr_text.append(stdout_text, block_start);
        stdout_text.resize(block_start);
      }
      open = {};
      continue;
    }
    texts.push_back(line);
    stdout_text.append(line);
    stdout_text.push_back('\n');
  }
  if (!open.empty()) return Scan::Refused;
  // A frame line of this reply inside a block's text means the blocks were
  // cut where tmux did not cut them.
  for (std::string_view line : texts) {
    for (std::string_view kw : {"%begin ", "%end ", "%error "}) {
      const auto f = frame_of(line, kw);
      if (!f.empty() && frames.contains(f)) return Scan::Refused;
    }
  }
  if (auto n = number_of(nonce_frame); !n || (last_number && *n <= *last_number)) return Scan::Refused;
  out = base::RunResult{};
  out.returncode = failed ? 1 : 0;
  out.stdout_text = std::move(stdout_text);
  out.stderr_text = std::move(stderr_text);
  return Scan::Done;
}

// --- Connection ----------------------------------------------------------------

Connection::Connection(std::vector<std::string> tmux_prefix) : prefix_(std::move(tmux_prefix)) {}

Connection::~Connection() { close(); }

void Connection::close() {
  std::lock_guard lk(mu_);
  reset(false);
}

void Connection::set_enabled(bool enabled) {
  std::lock_guard lk(mu_);
  enabled_ = enabled;
  if (!enabled) reset(false);
}

std::optional<int> Connection::client_pid() const {
  std::lock_guard lk(mu_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

void Connection::reset(bool kill) {
  // End of input ends a control client; one that does not (its server
  // stalled) is killed.
  to_client_.reset();
  from_client_.reset();
  pending_.clear();
  if (!child_) return;
  auto change = client_gate::change();  // its end is told to the other control clients
  if (kill || !child_->wait(1.0)) {
    child_->kill();
    child_->wait(1.0);
  }
  child_.reset();
}

Connection::Status Connection::connect(std::string_view pane, double deadline) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Status::NotThere;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Status::NotThere;
  }
  base::UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  base::UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  base::SpawnOptions opts;
  opts.stdin_fd = in_read.get();
  opts.stdout_fd = out_write.get();
  opts.stderr_fd = null_fd.get();
  // Not while tmux may be telling control clients of a change: a short
  // wait, else the process path serves meanwhile.
  const double now = client_gate::steady_now();
  client_gate::Start start = client_gate::begin_start(std::min(deadline, now + 2 * client_gate::QUIET_S));
  if (!start.held()) return Status::NotThere;
  // -N: attach-session would otherwise start a server (reading the user's
  // configuration) when none runs.
  std::vector<std::string> argv = prefix_;
  argv.insert(argv.begin() + 1, "-N");
  for (const char* a : {"-C", "attach-session", "-f", "ignore-size,no-output", "-t"}) argv.emplace_back(a);
  argv.emplace_back(pane);
  try {
    child_.emplace(base::spawn(argv, opts));
  } catch (const std::system_error&) {
    return Status::NotThere;
  }
  // Only the client keeps its ends: its exit is then an end of file here.
  in_read.reset();
  out_write.reset();
  null_fd.reset();
  ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  to_client_ = std::move(in_write);
  from_client_ = std::move(out_read);
  // The attach's own reply and first notifications come before the first
  // command's: a first exchange reads past them.
  const Status status = exchange("", deadline).status;
  start.done();
  if (status != Status::Ok) reset(true);
  return status;
}

Connection::Result Connection::exchange(const std::string& line, double deadline) {
  Result res;
  const std::string nonce = new_nonce();
  std::string request = line.empty() ? std::string() : line + "\n";
  request += "display-message -p " + nonce + "\n";
  if (!write_all(to_client_.get(), request, deadline)) {
    res.status = steady_now() >= deadline ? Status::TimedOut : Status::NotThere;
    return res;
  }
  std::string got = std::move(pending_);
  pending_.clear();
  // Before this command's first block only notifications can come; a
  // first exchange also skips the attach's own reply.
  const bool first = line.empty();
  char buf[65536];
  for (;;) {
    std::size_t used = 0;
    std::string_view view = got;
    if (first) {
      // Everything up to the nonce block is the attach's: keep only the nonce.
      const auto at = view.find("\n" + nonce + "\n");
      if (at != std::string_view::npos) {
        const auto end = view.find('\n', at + nonce.size() + 2);
        if (end != std::string_view::npos) {
          pending_ = std::string(view.substr(end + 1));
          res.status = Status::Ok;
          return res;
        }
      }
    } else {
      switch (parse_reply(view, nonce, res.reply, used)) {
        case Scan::Done:
          pending_ = std::string(view.substr(used));
          res.status = Status::Ok;
          return res;
        case Scan::Refused:
          res.status = Status::NotThere;
          return res;
        case Scan::Incomplete:
          break;
      }
    }
    const double left = deadline - steady_now();
    if (left <= 0) {
      res.status = Status::TimedOut;
      return res;
    }
    pollfd p{from_client_.get(), POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (pr < 0 && errno != EINTR) {
      res.status = Status::NotThere;
      return res;
    }
    if (pr <= 0) continue;
    const ssize_t n = ::read(from_client_.get(), buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      res.status = Status::NotThere;  // the client ended: its session or server went
      return res;
    }
  }
}

Connection::Result Connection::run(const std::vector<std::string>& args, double timeout_s,
                                   std::string_view attach_pane) {
  Result res;
  const auto line = command_line(args);
  if (!line) return res;
  std::lock_guard lk(mu_);
  if (!enabled_) return res;
  const double deadline = steady_now() + timeout_s;
  if (!child_) {
    if (!is_pane(attach_pane) || steady_now() < retry_after_) return res;
    res.status = connect(attach_pane, deadline);
    if (res.status != Status::Ok) {
      retry_after_ = steady_now() + RETRY_S;
      return res;
    }
  }
  res = exchange(*line, deadline);
  if (res.status != Status::Ok) reset(res.status == Status::TimedOut);
  return res;
}

}  // namespace quorvel::core::tmux_control
