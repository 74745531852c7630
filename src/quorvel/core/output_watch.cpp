#include "quorvel/core/output_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/best_effort.hpp"
#include "quorvel/core/client_gate.hpp"
#include "quorvel/core/tmux.hpp"

namespace quorvel::core::masterline {

struct OutputWatch::State {
  mutable std::mutex mu;
  std::string name;  // reported with each output
  bool stopped = false;
  std::atomic<bool> alive{false};
  base::UniqueFd to_client;          // the client's input (under mu)
  std::vector<std::string> muted;    // panes tmux pauses for this client (under mu)
  std::optional<base::Child> child;  // once started by the reader (under mu)
  // tmux's name of the client, told once it has attached; empty when the
  // name cannot be written in a command (under mu).
  std::optional<std::string> client;
  std::string pending_pane;  // a switch asked before that (under mu)
};

namespace {

// How long a new client waits for tmux to be quiet before giving up (the
// next watch() tries again).
constexpr double START_WAIT_S = 5.0;

using client_gate::steady_now;  // the clock the gate's deadlines are given in

// The reply line that tells the client's name: the attach's follow-up
// command prints it (pane output only comes as '%' lines).
constexpr std::string_view CLIENT_MARK = "quorvel-watch-client ";

// A name tmux gives a client ("client-<pid>", a tty path) that can stand
// inside single quotes in a command as it is.
bool plain_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '/' || c == '.';
  });
}

// Names the client: without -c tmux switches its "current" client, which
// for a control client without a session (not attached yet, or its session
// just ended) is whichever client of the server was used last.
std::string switch_command(const std::string& client, const std::string& pane_id) {
  return "switch-client -c '" + client + "' -t '" + pane_id + "'\n";
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the client's lines until it ends: a line of pane output reports.
// Once it has reported, a pane is paused for this client (nothing to read
// while it streams) until resume().
void read_reports(std::shared_ptr<OutputWatch::State> st, base::UniqueFd fd, OutputWatch::Callback cb,
                  double throttle_s, client_gate::Start start) noexcept {
  std::string pending;
  char buf[8192];
  double last = -1e300;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    start.done();  // its first words: tmux knows the client now
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    bool output = false;
    std::size_t start = 0;
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, nl - start);
      start = nl + 1;
      if (line.starts_with(CLIENT_MARK)) {
        line.remove_prefix(CLIENT_MARK.size());
        std::lock_guard lk(st->mu);
        if (st->client) continue;
        st->client = plain_name(line) ? std::string(line) : std::string();
        // The selection moved while the client started: it follows now.
        if (!st->pending_pane.empty() && !st->client->empty() && st->to_client)
          write_all(st->to_client.get(), switch_command(*st->client, st->pending_pane));
        st->pending_pane.clear();
        continue;
      }
      if (!line.starts_with("%output ") && !line.starts_with("%extended-output ")) continue;
      output = true;
      line.remove_prefix(line.find(' ') + 1);
      const std::string pane(line.substr(0, line.find(' ')));
      std::lock_guard lk(st->mu);
      if (!tmux::detail::is_pane_id(pane) || !st->to_client ||
          std::find(st->muted.begin(), st->muted.end(), pane) != st->muted.end())
        continue;
      st->muted.push_back(pane);
      write_all(st->to_client.get(), "refresh-client -A '" + pane + ":pause'\n");
    }
    pending.erase(0, start);
    if (!output) continue;
    const double now = steady_now();
    if (now - last < throttle_s) continue;
    last = now;
    std::string name;
    {
      std::lock_guard lk(st->mu);
      if (st->stopped) continue;
      name = st->name;
    }
    base::best_effort("an output callback", [&] {
      cb(name);
    });
  }
  st->alive = false;
  client_gate::seen();  // the client ended: tmux tells the others so
}

// The client starts once tmux may be told of it (see client_gate), then its
// reports are read until it ends.
void start_and_read(std::shared_ptr<OutputWatch::State> st, std::vector<std::string> argv, base::UniqueFd in_read,
                    base::UniqueFd out_read, base::UniqueFd out_write, OutputWatch::Callback cb,
                    double throttle_s) noexcept {
  auto stopped = [&] {
    std::lock_guard lk(st->mu);
    return st->stopped;
  };
  client_gate::Start start = client_gate::begin_start(client_gate::steady_now() + START_WAIT_S, stopped);
  {
    std::lock_guard lk(st->mu);
    if (!start.held() || st->stopped) {
      st->alive = false;
      return;
    }
    base::UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    base::SpawnOptions opts;
    opts.stdin_fd = in_read.get();
    opts.stdout_fd = out_write.get();
    opts.stderr_fd = null_fd.get();
    try {
      st->child.emplace(base::spawn(argv, opts));
    } catch (const std::system_error&) {
      st->alive = false;
      return;
    }
  }
  // Only the client keeps its ends: its exit is then an end of file here.
  in_read.reset();
  out_write.reset();
  read_reports(std::move(st), std::move(out_read), std::move(cb), throttle_s, std::move(start));
}

}  // namespace

OutputWatch::OutputWatch(Callback on_output, double throttle_s)
    : on_output_(std::move(on_output)), throttle_s_(throttle_s), state_(std::make_shared<State>()) {}

OutputWatch::~OutputWatch() { stop(); }

bool OutputWatch::watching(const std::string& name) const {
  std::lock_guard lk(state_->mu);
  return state_->alive && !state_->stopped && state_->name == name;
}

void OutputWatch::resume() {
  std::lock_guard lk(state_->mu);
  if (state_->to_client)
    for (const std::string& pane : state_->muted) write_all(state_->to_client.get(), "refresh-client -A '" + pane + ":continue'\n");
  state_->muted.clear();
}

bool OutputWatch::watch(const std::string& name, const std::string& pane_id) {
  if (!tmux::detail::is_pane_id(pane_id)) return false;
  if (reader_.joinable() && state_->alive) {
    std::lock_guard lk(state_->mu);
    // Until the client has attached and told its name, the switch waits.
    if (!state_->client) {
      state_->name = name;
      state_->pending_pane = pane_id;
      return true;
    }
    // A pane id names the session that holds it; quoted, as tmux's parser
    // refuses a bare '%' word. A client whose name cannot be written is
    // started again instead.
    if (!state_->client->empty() && state_->to_client &&
        write_all(state_->to_client.get(), switch_command(*state_->client, pane_id))) {
      state_->name = name;
      return true;
    }
  }
  stop();
  state_ = std::make_shared<State>();
  state_->name = name;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  base::UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  state_->alive = true;
  state_->to_client = std::move(in_write);
  std::vector<std::string> argv = tmux::_tmux_cmd({"-C", "attach-session", "-f", "ignore-size", "-t", pane_id, ";",
                                                   "display-message", "-p", std::string(CLIENT_MARK) + "#{client_name}"});
  reader_ = std::thread(start_and_read, state_, std::move(argv), std::move(in_read), std::move(out_read),
                        std::move(out_write), on_output_, throttle_s_);
  return true;
}

void OutputWatch::stop() noexcept {
  std::optional<base::Child> child;
  {
    // End of input ends a control client; one that lingers is ended.
    std::lock_guard lk(state_->mu);
    state_->stopped = true;
    state_->to_client.reset();
    child = std::move(state_->child);
    state_->child.reset();
  }
  if (child) {
    auto change = client_gate::change();  // its end is told to the other control clients
    if (!child->wait(1.0)) {
      child->terminate();
      if (!child->wait(1.0)) {
        child->kill();
        child->wait(1.0);
      }
    }
  }
  if (reader_.joinable()) reader_.join();
}

}  // namespace quorvel::core::masterline
