#include "quorvel/core/tmux_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "base/best_effort.hpp"
#include "base/sigpipe.hpp"
#include "quorvel/core/control_client.hpp"
#include "quorvel/core/tmux_client.hpp"
#include "quorvel/observability/recorder.hpp"

namespace quorvel::core::tmux_control {

namespace {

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

// The pane of a pane-output notification ("%output %3 ...", or tmux's own
// pause of a pane that printed, "%pause %3"), else empty.
std::string_view output_pane(std::string_view line) {
  for (std::string_view kw : {"%output ", "%extended-output ", "%pause "}) {
    if (!line.starts_with(kw)) continue;
    line.remove_prefix(kw.size());
    line = line.substr(0, line.find(' '));
    return is_pane(line) ? line : std::string_view();
  }
  return {};
}

// A notification that panes may have come into or left the client's session.
bool moves_panes(std::string_view line) {
  for (std::string_view kw : {"%layout-change ", "%window-add ", "%window-close ", "%unlinked-window-add ",
                              "%unlinked-window-close ", "%session-changed ", "%session-window-changed ",
                              "%window-pane-changed ", "%sessions-changed"})
    if (line.starts_with(kw)) return true;
  return false;
}

// The panes of the output notifications among text's complete lines, outside
// command blocks (what our own commands printed is skipped). True when a
// notification among them tells that panes may have moved (moves_panes).
bool collect_outputs(std::string_view text, std::vector<std::string>& outputs) {
  bool moved = false;
  std::string_view open;  // the open block's "T N F"
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (!open.empty()) {
      if (frame_of(line, "%end ") == open || frame_of(line, "%error ") == open) open = {};
    } else if (auto f = frame_of(line, "%begin "); !f.empty()) {
      open = f;
    } else if (auto pane = output_pane(line); !pane.empty()) {
      outputs.emplace_back(pane);
    } else {
      moved = moved || moves_panes(line);
    }
  }
  return moved;
}

// True when a line of text starts with `start`.
bool has_line(std::string_view text, std::string_view start) {
  return text.starts_with(start) || text.find("\n" + std::string(start)) != std::string_view::npos;
}

bool contains(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Writes data up to the deadline; what is left unwritten stays in data.
bool write_all(int fd, std::string_view& data, double deadline) {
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

std::atomic<int> refusals_told{0};

}  // namespace

int refusal_notices() { return refusals_told.load(); }

std::optional<std::string> refusal(std::string_view said) {
  constexpr std::string_view exit_line = "%exit protocol version mismatch";
  std::size_t at = said.starts_with(exit_line) ? 0 : said.find("\n" + std::string(exit_line));
  if (at == std::string_view::npos) return std::nullopt;
  if (said[at] == '\n') ++at;
  std::string_view line = said.substr(at + 6);  // after "%exit "
  line = line.substr(0, line.find('\n'));
  return std::string(line.substr(0, 80));
}

std::string random_hex() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

namespace {
// Appended to a capture's buffer before it is shown: a tab, then a dot. tmux
// 3.3a prints a buffer to a control client escaped, the tab as `\t`; 3.4 and
// later print it as it is, the tab raw. So the mark's last bytes tell which.
constexpr std::string_view CAPTURE_MARK = "\t.";
constexpr std::string_view SHOWN_RAW_END = "\t.\n";
constexpr std::string_view SHOWN_ESCAPED_END = "\\t.\n";

// What 3.3a's show-buffer escaped (`\\`, `\$`, C escapes, `\ooo`), decoded.
std::optional<std::string> unescaped(std::string_view shown) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(shown.size() + 1);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const char c = shown[i];
    if (c != '\\') {
      // The text up to the next escape in one go.
      const std::size_t next = std::min(shown.find('\\', i), shown.size());
      out.append(shown.substr(i, next - i));
      i = next - 1;
      continue;
    }
    if (++i == shown.size()) return std::nullopt;
    switch (shown[i]) {
      case '\\': out += '\\'; break;
      case '$': out += '$'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'a': out += '\a'; break;
      case 'v': out += '\v'; break;
      case 't': out += '\t'; break;
      case 'f': out += '\f'; break;
      case 's': out += ' '; break;
      case 'e': out += '\x1b'; break;
      default:
        if (i + 2 < shown.size() && shown[i] >= '0' && shown[i] <= '3' && octal(shown[i + 1]) &&
            octal(shown[i + 2])) {
          out += static_cast<char>((shown[i] - '0') * 64 + (shown[i + 1] - '0') * 8 + (shown[i + 2] - '0'));
          i += 2;
        } else if (shown[i] == '0') {
          out += '\0';
        } else {
          return std::nullopt;
        }
    }
  }
  return out;
}
}  // namespace

std::string capture_buffer_name() {
  static const std::string prefix = "quorvel_cap_" + random_hex() + "_";
  static std::atomic<unsigned long long> counter{0};
  return prefix + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

std::vector<std::string> show_capture_buffer_args(const std::string& name) {
  return {";", "set-buffer", "-a", "-b", name, std::string(CAPTURE_MARK), ";", "show-buffer", "-b", name,
          ";", "delete-buffer", "-b", name};
}

std::optional<std::string> shown_capture_text(std::string_view shown) {
  // The mark, then the newline the print adds. A raw tab ends only a raw
  // print: an escaped one holds no tab.
  std::optional<std::string> out;
  if (shown.ends_with(SHOWN_RAW_END)) {
    shown.remove_suffix(SHOWN_RAW_END.size());
    out = std::string(shown);
  } else if (shown.ends_with(SHOWN_ESCAPED_END)) {
    shown.remove_suffix(SHOWN_ESCAPED_END.size());
    out = unescaped(shown);
  }
  if (!out) return std::nullopt;
  // As -p prints it: one final newline.
  if (!out->empty() && out->back() == '\n') out->pop_back();
  *out += '\n';
  return out;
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

Scan parse_reply(std::string_view text, std::string_view nonce, base::RunResult& out, std::size_t& used,
                 std::vector<std::string>* outputs, std::vector<std::size_t>* block_ends) {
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
  std::vector<std::string> seen;  // panes of the output notifications
  std::vector<std::size_t> ends;   // where each block's text ends in stdout_text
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
      } else if (auto pane = output_pane(line); !pane.empty()) {
        seen.emplace_back(pane);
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
      ends.push_back(stdout_text.size());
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
  if (outputs) outputs->insert(outputs->end(), seen.begin(), seen.end());
  if (block_ends) *block_ends = std::move(ends);
  return Scan::Done;
}

// --- Connection ----------------------------------------------------------------

namespace {

void drain(int fd) {
  std::uint64_t n;
  while (::read(fd, &n, sizeof n) > 0) {
  }
}

// Reads and drops what comes on fd until its writers have all closed it.
void drain_until_closed(int fd) {
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

}  // namespace

Connection::Connection(std::vector<std::string> tmux_prefix)
    : prefix_(std::move(tmux_prefix)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_.get();
  if (wake_fd_ && epoll_fd_ && ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev) != 0)
    epoll_fd_.reset();
}

Connection::~Connection() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  wake();
  if (reader_.joinable()) reader_.join();
  close();
}

void Connection::wake() const noexcept {
  if (!wake_fd_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

// The reader waits for the client's output only between commands: a command
// takes it out of the reader's set (no wake-up for its reply) and puts it
// back once its reply is read.
// It reads a client owed a reply (its output is the reply) and, while the
// watch is on, an attached one.
void Connection::listen(bool on) {
  const bool wanted = ClientLife::waits(life_.state) || (life_.state == ClientLife::State::attached && listen_);
  on = on && wanted && life_.from_client;
  if (on == registered_) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = life_.from_client.get();
  ::epoll_ctl(epoll_fd_.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, life_.from_client.get(), &ev);
  registered_ = on;
}

void Connection::close() {
  std::lock_guard lk(mu_);
  end_client(ClientLife::Event::dropped, true);
}

void Connection::set_enabled(bool enabled) {
  std::lock_guard lk(mu_);
  enabled_ = enabled;
  if (!enabled) end_client(ClientLife::Event::dropped, true);
}

std::optional<int> Connection::client_pid() const {
  std::lock_guard lk(mu_);
  if (life_.state == ClientLife::State::none) return std::nullopt;
  return life_.child.pid();
}

void Connection::step(ClientLife::Event event) {
  using A = ClientLife::Action;
  const auto row = ClientLife::step(life_.state, event);
  if (!row) return;  // a fault of ours, told by ClientLife::step: nothing moves
  life_.state = row->to;
  switch (row->action) {
    case A::none:
      return;
    case A::answered:
      life_.retry.answered();
      return;
    case A::end_now:
    case A::kill_now:
    case A::leave_to_end:
      break;
  }
  base::Child child = std::move(life_.child);
  base::UniqueFd to_client = std::move(life_.to_client);
  base::UniqueFd from_client = std::move(life_.from_client);
  if (row->action == A::leave_to_end) {
    // End of input ends it once the server reads again; no other client of
    // this connection starts until it has.
    to_client.reset();
    reap_later(std::move(child), std::move(from_client), unended_);
  } else {
    end_later(std::move(child), std::move(to_client), std::move(from_client), row->action == A::kill_now);
  }
  step(ClientLife::Event::handed_over);
}

void Connection::reset(ClientLife::Event why) {
  listen(false);
  listen_ = false;
  step(why);
  life_.pending.clear();
  life_.owed = Owed{};
  life_.following = 0;
  life_.client_name.reset();
  outputs_.ended();
  audit_ = false;
}

void Connection::end_client(ClientLife::Event why, bool ends_watch) {
  // A watch this client did not serve yet goes on with a new one.
  const std::uint64_t served = life_.following;
  reset(why);
  std::lock_guard wl(watch_mu_);
  to_pause_.clear();
  resume_ = false;
  if (ends_watch || (served != 0 && served == ticket_)) alive_ = false;
  if (reader_started_) wake();  // a watch that goes on starts a client
}

Connection::Status Connection::connect(std::string_view pane, bool output, double deadline,
                                       std::vector<std::string>& outputs) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Status::NotThere;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Status::NotThere;
  }
  base::UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  if (auto why = control_client::not_checked(prefix_)) {
    refused(*why);
    return Status::NotThere;
  }
  // Our own client, not `tmux -C`: tmux's introduces itself in an order
  // that lets the server crash (control_client.hpp).
  const auto socket = control_client::socket_path(prefix_, std::max(0.0, std::min(deadline - steady_now(), PROBE_S)));
  if (!socket) return Status::NotThere;
  const std::vector<std::string> command = {"attach-session", "-f", output ? PaneOutputs::OUTPUT_FLAGS : "ignore-size,no-output",
                                            "-t", std::string(pane)};
  try {
    life_.child = control_client::start(*socket, command, in_read.get(), out_write.get());
  } catch (const std::system_error&) {
    return Status::NotThere;
  }
  // Only the client keeps its ends: its exit is then an end of file here.
  in_read.reset();
  out_write.reset();
  ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  life_.to_client = std::move(in_write);
  life_.from_client = std::move(out_read);
  step(ClientLife::Event::spawned);
  // The attach's own reply and first notifications come before the first
  // command's: a first exchange reads past them, until it has attached (a
  // command tmux reads first may run before the attach).
  const Status status = exchange("", deadline, Mode::Attach, outputs).status;
  if (status == Status::TimedOut) {
    // The server is silent: the client is kept until it has attached (or ended).
    life_.owed.output = output;
    return status;
  }
  if (status != Status::Ok) {
    if (auto why = refusal(life_.pending)) refused(*why);
    reset(ClientLife::Event::failed);
    return status;
  }
  step(ClientLife::Event::answered);
  attached(output);
  return status;
}

void Connection::owe(Owed owed) {
  life_.owed = std::move(owed);
  step(ClientLife::Event::timed_out);
}

// The server refused our client (another protocol), or it is not used with
// this tmux: said once, and no start for REFUSED_RETRY_S; the process path
// serves meanwhile.
void Connection::refused(const std::string& why) {
  life_.retry.refused(steady_now(), REFUSED_RETRY_S);
  static std::mutex told_mu;
  static std::set<std::string> told;
  {
    std::lock_guard lk(told_mu);
    if (!told.insert(why).second) return;
  }
  refusals_told.fetch_add(1);
  base::best_effort("telling of a refused control client", [&] {
    observability::get_recorder()->emit("tmux_control_refused", {{"why", why}, {"then", "process path"}});
  });
}

Connection::Result Connection::exchange(const std::string& line, double deadline, Mode mode,
                                        std::vector<std::string>& outputs) {
  const std::string nonce = new_nonce();
  std::string request = line;
  if (!request.empty() && request.back() != '\n') request += '\n';
  request += "display-message -p " + nonce + "\n";
  std::string_view rest = request;
  const double sent = steady_now();
  if (!write_all(life_.to_client.get(), rest, deadline)) {
    Result res;
    if (steady_now() < deadline) return res;  // the client ended
    // The server stopped reading: the rest is written once it reads again.
    owe(Owed{.nonce = nonce, .mode = mode, .sent = sent, .unsent = std::string(rest)});
    res.status = Status::TimedOut;
    return res;
  }
  Result res = read_reply(nonce, deadline, mode, outputs);
  if (res.status == Status::TimedOut) owe(Owed{.nonce = nonce, .mode = mode, .sent = sent});
  return res;
}

Connection::Result Connection::read_reply(const std::string& nonce, double deadline, Mode mode,
                                          std::vector<std::string>& outputs) {
  Result res;
  std::string got = std::move(life_.pending);
  life_.pending.clear();
  char buf[65536];
  // A long reply (a capture of a whole history) comes in many reads: the
  // nonce's line is looked for only in what is new.
  const std::string nonce_line = "\n" + nonce + "\n";
  std::size_t looked = 0;
  bool nonce_in = false;
  for (;;) {
    std::size_t used = 0;
    std::string_view view = got;
    if (!nonce_in) {
      nonce_in = view.find(nonce_line, looked) != std::string_view::npos;
      looked = view.size() < nonce_line.size() ? 0 : view.size() - nonce_line.size() + 1;
    }
    if (!nonce_in) {
      // Nothing to read yet.
    } else if (mode != Mode::Reply) {
      // Everything up to the nonce block is our own commands' (or the
      // attach's): only pane output is kept.
      const auto at = view.find(nonce_line);
      if (at != std::string_view::npos) {
        const auto end = view.find('\n', at + nonce.size() + 2);
        if (end != std::string_view::npos && (mode == Mode::Skip || has_line(view, "%session-changed "))) {
          if (collect_outputs(view.substr(0, end + 1), outputs)) audit_ = true;
          life_.pending = std::string(view.substr(end + 1));
          res.status = Status::Ok;
          return res;
        }
      }
    } else {
      switch (parse_reply(view, nonce, res.reply, used, &outputs, &res.block_ends)) {
        case Scan::Done:
          life_.pending = std::string(view.substr(used));
          res.status = Status::Ok;
          return res;
        case Scan::Refused:
          res.status = Status::NotThere;
          return res;
        case Scan::Incomplete:
          break;
      }
    }
    // What has come is read even past the deadline.
    const double left = deadline - steady_now();
    pollfd p{life_.from_client.get(), POLLIN, 0};
    const int pr = ::poll(&p, 1, left > 0 ? static_cast<int>(left * 1000) + 1 : 0);
    if (pr < 0 && errno != EINTR) {
      res.status = Status::NotThere;
      return res;
    }
    if (pr <= 0) {
      if (left > 0) continue;
      // Not answered in time: the caller makes the reply owed.
      life_.pending = std::move(got);
      res.status = Status::TimedOut;
      return res;
    }
    const ssize_t n = ::read(life_.from_client.get(), buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      life_.pending = std::move(got);  // what it said last (why it ended)
      res.status = Status::NotThere;  // the client ended: its session or server went
      return res;
    }
  }
}

// Reads what has come of the reply owed (nothing is sent meanwhile): Ok once
// it is in (the server answers again), TimedOut while not, NotThere when the
// client ended (then reset).
Connection::Status Connection::settle(double deadline, std::vector<std::string>& outputs) {
  using E = ClientLife::Event;
  if (!ClientLife::waits(life_.state)) return Status::Ok;
  if (!life_.owed.unsent.empty()) {
    std::string_view rest = life_.owed.unsent;
    const bool sent = write_all(life_.to_client.get(), rest, deadline);
    life_.owed.unsent = std::string(rest);
    if (!sent) {
      if (steady_now() < deadline) {
        end_client(E::failed);
        return Status::NotThere;
      }
      return Status::TimedOut;
    }
  }
  // The owed reply itself is dropped (its caller has given up): only pane output is kept.
  const Owed& owed = life_.owed;
  const Status status =
      read_reply(owed.nonce, deadline, owed.mode == Mode::Reply ? Mode::Skip : owed.mode, outputs).status;
  if (status == Status::TimedOut) return status;
  if (status != Status::Ok) {
    end_client(E::failed);
    return status;
  }
  const Owed done = std::exchange(life_.owed, Owed{});
  step(E::answered);
  if (done.mode == Mode::Attach) {
    attached(done.output);
    life_.following = done.follows;
  }
  return status;
}

Connection::Result Connection::run(const std::vector<std::string>& args, double timeout_s,
                                   std::string_view attach_pane) {
  Result res;
  tmux_client::refuse_change(args);
  const auto line = command_line(args);
  if (!line) return res;
  std::vector<std::string> outputs;
  {
    std::lock_guard lk(mu_);
    if (!enabled_) return res;
    const double deadline = steady_now() + timeout_s;
    if (ClientLife::waits(life_.state)) {
      // The server has not answered the client's last command: nothing more
      // is sent (and no process started) until it has.
      listen(false);
      res.status = settle(steady_now(), outputs);
      if (res.status != Status::Ok) {
        keep_listening();
        if (res.status == Status::NotThere) life_.retry.clear();
        return res;
      }
    }
    if (life_.state == ClientLife::State::none) {
      // Not beside a client of ours its server has not answered (the
      // process path serves meanwhile).
      if (!is_pane(attach_pane) || !life_.retry.allows(steady_now()) || unended_->load() > 0) return res;
      res.status = connect(attach_pane, false, deadline, outputs);
      if (res.status != Status::Ok) {
        life_.retry.failed(steady_now());
        keep_listening();
        return res;
      }
      if (reader_started_) wake();  // a watch moves the new client over
    }
    if (!ClientLife::may_send(life_.state)) return Result{};
    listen(false);
    res = exchange(*line, deadline, Mode::Reply, outputs);
    if (res.status == Status::NotThere) {
      end_client(ClientLife::Event::failed);
    } else if (res.status == Status::TimedOut) {
      keep_listening();
    } else if (listen_) {
      take_lines(outputs);  // notifications read past the reply
      listen(true);
    }
  }
  if (note_output(outputs)) tell_listener();
  return res;
}

// The reader waits for a silent client's owed reply (when it runs).
void Connection::keep_listening() {
  if (ClientLife::waits(life_.state) && reader_started_) listen(true);
}

void Connection::reap_later(base::Child child, base::UniqueFd from_client,
                            std::shared_ptr<std::atomic<int>> unended) {
  ++*unended;
  try {
    std::thread([c = std::move(child), from = std::move(from_client), unended]() mutable {
      // tmux lets a control client exit only once it has written all it owes
      // it: what comes is read and dropped until the client has gone.
      base::best_effort("reading what a dropped control client is sent", [&] { drain_until_closed(from.get()); });
      from.reset();
      base::best_effort("waiting for a control client", [&] { c.wait(); });
      --*unended;
    }).detach();
  } catch (const std::system_error&) {
    --*unended;  // no thread: it is left to end unwatched (its input is closed)
  }
}

namespace {

// Ends a control client of ours: its input closed, then killed if it has not
// exited within RESET_WAIT_S (or at once when `kill`).
void end_control_client(base::Child& child, base::UniqueFd& to_client, base::UniqueFd& from_client,
                        bool kill) {
  to_client.reset();
  from_client.reset();
  if (kill) child.kill();
  if (!child.wait(RESET_WAIT_S)) {
    child.kill();
    child.wait();
  }
}

}  // namespace

// Never on the caller's thread: the client's exit is waited for.
void Connection::end_later(base::Child child, base::UniqueFd to_client, base::UniqueFd from_client, bool kill) {
  base::best_effort("ending a control client in the background", [&] {
    std::thread([c = std::move(child), to = std::move(to_client), from = std::move(from_client), kill]() mutable {
      base::best_effort("ending a control client", [&] { end_control_client(c, to, from, kill); });
    }).detach();
  });
}

// --- the watch ----------------------------------------------------------------

std::uint64_t Connection::watch(std::string_view pane_id, OutputListener listener) {
  if (!is_pane(pane_id) || !enabled_ || !epoll_fd_) return 0;
  std::uint64_t ticket = 0;
  {
    std::lock_guard ll(listener_mu_);
    std::lock_guard wl(watch_mu_);
    ticket = ++last_ticket_;
    ticket_ = ticket;
    alive_ = true;
    pane_ = std::string(pane_id);
    to_pause_.clear();
    listener_ = std::move(listener);
    if (!reader_.joinable()) {
      try {
        reader_ = std::thread([this] { read_loop(); });
        reader_started_ = true;
      } catch (const std::system_error&) {
        ticket_ = 0;
        alive_ = false;
        listener_ = {};
        return 0;
      }
    }
  }
  wake();
  return ticket;
}

void Connection::resume(std::uint64_t ticket) {
  {
    std::lock_guard wl(watch_mu_);
    if (ticket == 0 || ticket != ticket_) return;
    // What was reported before now is not paused any more. Always asked of
    // the reader: it may have taken the reported panes and not yet paused
    // them, so a look here cannot tell that nothing is paused.
    to_pause_.clear();
    resume_ = true;
  }
  wake();
}

void Connection::unwatch(std::uint64_t ticket) noexcept {
  {
    std::lock_guard ll(listener_mu_);
    std::lock_guard wl(watch_mu_);
    if (ticket == 0 || ticket != ticket_) return;
    ticket_ = 0;
    alive_ = false;
    to_pause_.clear();
    listener_ = {};
  }
  wake();
}

bool Connection::watching(std::uint64_t ticket) const {
  std::lock_guard wl(watch_mu_);
  return ticket != 0 && ticket == ticket_ && alive_;
}

void Connection::end_watch(std::uint64_t ticket) {
  std::lock_guard wl(watch_mu_);
  if (ticket == ticket_) alive_ = false;
}

// Output of these panes was read: each is paused once reported (the reader
// sends it). True when the watch is on (the listener is told).
bool Connection::note_output(const std::vector<std::string>& panes) {
  if (panes.empty()) return false;
  bool added = false;
  {
    std::lock_guard wl(watch_mu_);
    if (ticket_ == 0 || !alive_) return false;
    for (const std::string& p : panes) {
      if (contains(to_pause_, p)) continue;
      to_pause_.push_back(p);
      added = true;
    }
  }
  if (added) wake();
  return true;
}

void Connection::tell_listener() {
  std::lock_guard ll(listener_mu_);
  {
    std::lock_guard wl(watch_mu_);
    if (!listener_ || !alive_) return;
  }
  base::best_effort("an output report", [&] { listener_(); });
}

// Starts the client for the watch: attached to the watched session, with pane
// output. False when it cannot (the watch then ends; a new watch() tries again).
bool Connection::start_for_watch(std::vector<std::string>& outputs) {
  std::uint64_t ticket;
  std::string pane;
  {
    std::lock_guard wl(watch_mu_);
    ticket = ticket_;
    pane = pane_;
  }
  if (quit_) return false;
  // Not beside a client of ours its server has not answered.
  if (!life_.retry.allows(steady_now()) || !enabled_ || unended_->load() > 0) {
    end_watch(ticket);
    return false;
  }
  const Status status = connect(pane, true, steady_now() + WATCH_COMMAND_S, outputs);
  if (status == Status::TimedOut) {
    life_.owed.follows = ticket;  // it serves the watch once it has attached
    return true;
  }
  if (status != Status::Ok) {
    life_.retry.failed(steady_now());
    end_watch(ticket);
    return false;
  }
  life_.following = ticket;
  return true;
}

// Brings the client to the watch as asked: its session, pane output on or
// off, the panes paused and continued. Under the lock, with a client.
void Connection::apply_watch(std::vector<std::string>& outputs) {
  std::uint64_t ticket;
  std::string pane;
  {
    std::lock_guard wl(watch_mu_);
    ticket = alive_ ? ticket_ : 0;
    pane = pane_;
  }
  const double deadline = steady_now() + WATCH_COMMAND_S;
  auto failed = [&](const Result& r) {
    if (r.status == Status::Ok) return false;
    // A time-out keeps it: the reply is owed.
    if (r.status == Status::NotThere) end_client(ClientLife::Event::failed);
    return true;
  };
  if (ticket && ticket != life_.following) {
    if (!life_.client_name) {
      const Result r =
          exchange(*command_line({"display-message", "-p", "#{client_name}"}), deadline, Mode::Reply, outputs);
      if (failed(r)) return;
      std::string name = r.reply.stdout_text;
      if (!name.empty() && name.back() == '\n') name.pop_back();
      life_.client_name = r.reply.returncode == 0 && command_line({name}) ? name : std::string();
    }
    // Named: without -c tmux switches its "current" client, which for a
    // control client without a session (its session just ended) is
    // whichever client of the server was used last. A name that cannot be
    // written: the client starts again, attached to the watched session.
    if (life_.client_name->empty()) {
      reset(ClientLife::Event::dropped);
      return;
    }
    const Result r =
        exchange(*command_line({"switch-client", "-c", *life_.client_name, "-t", pane}), deadline, Mode::Reply, outputs);
    if (failed(r)) return;
    if (r.reply.returncode == 0) {
      life_.following = ticket;
      audit_ = true;  // the panes of the session left are paused
    } else {
      end_watch(ticket);  // its pane went: the watch ends
      ticket = 0;
    }
  }
  std::vector<std::string> reported;
  bool resume = false;
  {
    std::lock_guard wl(watch_mu_);
    resume = resume_ && ticket != 0;
    resume_ = false;
    if (ticket) reported = std::move(to_pause_);
    to_pause_.clear();
  }
  const bool output = ticket != 0;
  if (!output && !outputs_.output()) {
    audit_ = false;  // no-output: tmux holds no offset of ours
    return;
  }
  std::string lines;
  if (output == outputs_.output() && !audit_ && !resume) {
    lines = outputs_.pause(reported);  // a pause holds nothing: no listing needed
  } else {
    // Turning a pane on, leaving a session or a pane moved: the session's panes first.
    const Result r = exchange(*command_line({"list-panes", "-s", "-F", "#{pane_id}"}), deadline, Mode::Reply, outputs);
    if (failed(r)) return;
    PaneOutputs::Ask ask{.output = output, .session = {}, .reported = std::move(reported), .resume = resume};
    if (r.reply.returncode == 0) {
      std::string_view text = r.reply.stdout_text;
      while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view id = text.substr(0, nl);
        if (is_pane(id)) ask.session.emplace_back(id);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
      }
    }
    audit_ = false;
    lines = outputs_.plan(ask);
  }
  any_paused_ = outputs_.any_paused();
  if (lines.empty()) return;
  failed(exchange(lines, deadline, Mode::Skip, outputs));
}

// The client has attached, with pane output or without.
void Connection::attached(bool output) {
  outputs_.attached(output);
  any_paused_ = false;
  audit_ = output;  // its session's panes are listed before any is turned on
}

// Reads what the client wrote while no command runs: notifications only.
void Connection::read_notifications(std::vector<std::string>& outputs) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(life_.from_client.get(), buf, sizeof buf);
    if (n > 0) {
      life_.pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    end_client(ClientLife::Event::failed);  // the client ended: its session or server went
    return;
  }
  take_lines(outputs);
}

// The complete lines read past the last reply: notifications.
void Connection::take_lines(std::vector<std::string>& outputs) {
  const auto last = life_.pending.rfind('\n');
  if (last == std::string::npos) return;
  if (collect_outputs(std::string_view(life_.pending).substr(0, last + 1), outputs)) audit_ = true;
  life_.pending.erase(0, last + 1);
}

void Connection::read_loop() noexcept {
  std::vector<std::string> outputs;
  for (;;) {
    bool on;
    {
      std::lock_guard wl(watch_mu_);
      on = ticket_ != 0 && alive_;
    }
    {
      std::unique_lock lk(mu_);
      if (quit_) return;
      // A silent server: the owed reply is waited for (its output wakes
      // this thread), never a new client.
      using S = ClientLife::State;
      if (ClientLife::waits(life_.state)) settle(steady_now(), outputs);
      if (on && life_.state == S::none && !start_for_watch(outputs)) on = false;
      if (quit_) return;
      if (life_.state == S::attached) apply_watch(outputs);
      if (!ClientLife::waits(life_.state)) {
        listen_ = on && life_.state == S::attached;
        if (listen_) read_notifications(outputs);
        if (audit_ && life_.state == S::attached) wake();  // panes moved: looked at next round
      }
      listen(true);
    }
    if (note_output(outputs)) tell_listener();
    outputs.clear();
    // Until told, or until the client writes while no command runs.
    epoll_event ev[2];
    if (::epoll_wait(epoll_fd_.get(), ev, 2, -1) < 0 && errno != EINTR) return;
    drain(wake_fd_.get());
  }
}

}  // namespace quorvel::core::tmux_control
