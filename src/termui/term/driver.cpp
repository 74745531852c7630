#include "termui/term/driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "base/best_effort.hpp"
#include "base/utf8.hpp"

namespace termui {
namespace {

constexpr std::string_view SETUP =
    "\x1b[?1049h"                         // alternate screen
    "\x1b[0m"                             // plain attributes
    "\x1b[?25l"                           // cursor hidden
    "\x1b[?1000h\x1b[?1003h\x1b[?1006h"  // mouse: buttons, all motion, SGR form
    "\x1b[?1004h"                         // focus reports
    "\x1b[?2004h"                         // bracketed paste
    "\x1b[>1u"                            // kitty keyboard: disambiguate
    "\x1b[?2026$p\x1b[?2048$p";           // ask: synchronized output, in-band resize

constexpr std::string_view RESTORE =
    "\x1b[?2026l"                         // end a frame cut short
    "\x1b[<u"                             // kitty keyboard flags popped
    "\x1b[?2048l"
    "\x1b[?2004l"
    "\x1b[?1004l"
    "\x1b[?1006l\x1b[?1003l\x1b[?1000l"
    "\x1b[0m"
    "\x1b[?25h"
    "\x1b[?1049l";

constexpr std::array<int, 9> FATAL_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV,
                                              SIGBUS, SIGFPE,  SIGILL, SIGABRT};

// Process-wide state for the signal handlers: only what a handler may touch
// (plain values written before the handlers are installed, atomics).
std::atomic<LinuxDriver*> g_active{nullptr};
// The app of the driver in application mode, told first on a fatal signal.
std::atomic<DriverTarget*> g_stop_target{nullptr};
std::atomic<bool> g_restore_pending{false};
int g_out_fd = -1;
int g_in_fd = -1;
bool g_have_termios = false;
struct termios g_saved_termios {};
int g_winch_write = -1;
struct sigaction g_old_actions[FATAL_SIGNALS.size()];
struct sigaction g_old_winch {};
struct sigaction g_old_tstp {};
struct sigaction g_old_cont {};
bool g_tstp_installed = false;
bool g_installed[FATAL_SIGNALS.size()] = {};

// Restores the terminal with async-signal-safe calls only; runs once.
void restore_terminal_raw() {
  if (!g_restore_pending.exchange(false)) return;
  const char* p = RESTORE.data();
  std::size_t left = RESTORE.size();
  int spins = 0;
  while (left > 0 && spins < 1000) {
    const ssize_t n = ::write(g_out_fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      break;
    }
    ++spins;
  }
  if (g_have_termios) ::tcsetattr(g_in_fd, TCSANOW, &g_saved_termios);
}

void fatal_handler(int sig) {
  const int saved_errno = errno;
  if (DriverTarget* t = g_stop_target.load()) t->driver_stopping();  // async-signal-safe by contract
  restore_terminal_raw();
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    if (FATAL_SIGNALS[i] == sig) ::sigaction(sig, &g_old_actions[i], nullptr);
  }
  // Delivered again once this handler returns (the signal is blocked while
  // it runs), now with the previous disposition: the process ends as it
  // would have without us.
  ::raise(sig);
  errno = saved_errno;
}

// SIGWINCH, SIGTSTP and SIGCONT only wake the watcher thread, which acts:
// 'w' resize, 'z' suspend, 'c' continued.
void wake_watcher(char what) {
  const int saved_errno = errno;
  if (g_winch_write >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(g_winch_write, &what, 1);
  }
  errno = saved_errno;
}

void winch_handler(int) { wake_watcher('w'); }
void tstp_handler(int) { wake_watcher('z'); }
void cont_handler(int) { wake_watcher('c'); }

void install_tstp_handler() {
  struct sigaction sa {};
  sa.sa_handler = tstp_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTSTP, &sa, nullptr);
}

void install_handlers() {
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    struct sigaction old {};
    ::sigaction(FATAL_SIGNALS[i], nullptr, &old);
    g_installed[i] = false;
    if (old.sa_handler == SIG_IGN && !(old.sa_flags & SA_SIGINFO)) continue;  // leave ignored signals alone
    g_old_actions[i] = old;
    struct sigaction sa {};
    sa.sa_handler = fatal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (::sigaction(FATAL_SIGNALS[i], &sa, nullptr) == 0) g_installed[i] = true;
  }
  struct sigaction sa {};
  sa.sa_handler = winch_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, &g_old_winch);
  sa.sa_handler = cont_handler;
  ::sigaction(SIGCONT, &sa, &g_old_cont);
  // Job control: left alone when the process was started with it ignored.
  ::sigaction(SIGTSTP, nullptr, &g_old_tstp);
  g_tstp_installed = !(g_old_tstp.sa_handler == SIG_IGN && !(g_old_tstp.sa_flags & SA_SIGINFO));
  if (g_tstp_installed) install_tstp_handler();
}

void remove_handlers() {
  if (g_tstp_installed) ::sigaction(SIGTSTP, &g_old_tstp, nullptr);
  g_tstp_installed = false;
  ::sigaction(SIGCONT, &g_old_cont, nullptr);
  ::sigaction(SIGWINCH, &g_old_winch, nullptr);
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    if (g_installed[i]) ::sigaction(FATAL_SIGNALS[i], &g_old_actions[i], nullptr);
    g_installed[i] = false;
  }
}

// Raw mode from the saved settings; false (errno set) when refused.
bool enter_raw_mode(int fd) {
  struct termios raw = g_saved_termios;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return ::tcsetattr(fd, TCSANOW, &raw) == 0;
}

// The clock XTermParser holds by when none is given.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_nonblock_cloexec(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Writes all of data; EINTR retried, EAGAIN waited out. Throws on error.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
      continue;
    }
    throw std::system_error(errno, std::generic_category(), "write to terminal");
  }
}

}  // namespace

// --- ExitEvent -----------------------------------------------------------

ExitEvent::State::State() {
  if (::pipe(wake) != 0) {
    wake[0] = wake[1] = -1;
    return;
  }
  set_nonblock_cloexec(wake[0]);
  set_nonblock_cloexec(wake[1]);
}

ExitEvent::State::~State() {
  for (int fd : wake)
    if (fd >= 0) ::close(fd);
}

ExitEvent::ExitEvent() : state_(std::make_shared<State>()) {}

void ExitEvent::set() {
  {
    std::lock_guard lock(state_->m);
    if (!state_->flag.exchange(true, std::memory_order_acq_rel) && state_->wake[1] >= 0) {
      const char b = 1;
      [[maybe_unused]] const ssize_t n = ::write(state_->wake[1], &b, 1);
    }
  }
  state_->cv.notify_all();
}

void ExitEvent::clear() {
  std::lock_guard lock(state_->m);
  state_->flag.store(false, std::memory_order_release);
  if (state_->wake[0] < 0) return;
  char buf[16];
  while (::read(state_->wake[0], buf, sizeof buf) > 0) {
  }
}

bool ExitEvent::wait(double timeout_s) const {
  std::unique_lock lock(state_->m);
  state_->cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return is_set(); });
  return is_set();
}

// --- InputContext ----------------------------------------------------------

InputContext::InputContext(DriverTarget* target, ExitEvent exit, bool debug, int input_fd, int output_fd)
    : exit_event(std::move(exit)), input_fd_(input_fd), output_fd_(output_fd), debug_(debug), target_(target) {}

InputContext::Lease::~Lease() {
  if (!ctx_) return;
  {
    std::lock_guard lock(ctx_->lease_mutex_);
    --ctx_->leases_;
  }
  ctx_->lease_cv_.notify_all();
}

InputContext::Lease InputContext::lease() {
  std::lock_guard lock(lease_mutex_);
  if (!target_) return {};
  ++leases_;
  return Lease(this, target_);
}

void InputContext::detach() {
  std::unique_lock lock(lease_mutex_);
  target_ = nullptr;
  lease_cv_.wait(lock, [this] { return leases_ == 0; });
}

std::shared_ptr<InputContext> InputContext::renewed(ExitEvent exit) const {
  auto next = std::make_shared<InputContext>(nullptr, std::move(exit), debug_, input_fd_, output_fd_);
  next->write_mutex_ = write_mutex_;
  {
    std::lock_guard lock(lease_mutex_);
    next->target_ = target_;
  }
  return next;
}

void InputContext::write(std::string_view data) {
  std::lock_guard lock(*write_mutex_);
  write_all(output_fd_, data);
}

void InputContext::process_message(events::EventPtr event) {
  if (!event) return;
  if (released_.load() && !dynamic_cast<const events::Resize*>(event.get())) return;
  if (const auto* report = dynamic_cast<const events::ModeReport*>(event.get())) {
    if (report->mode == 2026 && report->supported()) sync_output_.store(true);
    if (report->mode == 2048 && report->supported() && !in_band_resize_.exchange(true)) {
      try {
        write("\x1b[?2048h");
      } catch (const std::system_error&) {
        in_band_resize_.store(false);
      }
    }
  }
  if (Lease l = lease()) l.target()->post_driver_event(std::move(event));
}

// --- LinuxDriver ---------------------------------------------------------

// One input thread: it holds this (and so its context and loop) itself.
struct LinuxDriver::ThreadState {
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<InputContext> ctx;
  LinuxDriver::InputLoop loop;
};

ColorSystem detect_color_system(const std::function<const char*(const char*)>& getenv) {
  const auto var = [&](const char* name) -> std::string_view {
    const char* v = getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  if (!var("NO_COLOR").empty()) return ColorSystem::none;
  const std::string_view term = var("TERM");
  if (term == "dumb" || term == "unknown") return ColorSystem::none;
  const std::string_view colorterm = var("COLORTERM");
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorSystem::truecolor;
  if (term.find("256color") != std::string_view::npos) return ColorSystem::eight_bit;
  return ColorSystem::standard;
}

LinuxDriver::LinuxDriver(DriverTarget* app, bool debug, int input_fd, int output_fd)
    : _app(app),
      _debug(debug),
      input_fd_(input_fd),
      output_fd_(output_fd),
      color_system_(detect_color_system([](const char* name) { return std::getenv(name); })),
      ctx_(std::make_shared<InputContext>(app, exit_event, debug, input_fd, output_fd)) {}

LinuxDriver::~LinuxDriver() {
  stop_application_mode();
  if (input_thread_) {
    exit_event.set();
    join_input_thread(2.0);
  }
}

std::string_view LinuxDriver::setup_sequence() { return SETUP; }
std::string_view LinuxDriver::restore_sequence() { return RESTORE; }

void LinuxDriver::start_application_mode() {
  if (active_) return;
  LinuxDriver* expected = nullptr;
  if (!g_active.compare_exchange_strong(expected, this)) {
    throw std::logic_error("another terminal driver is already in application mode");
  }
  int winch[2] = {-1, -1};
  try {
    struct termios saved {};
    g_have_termios = false;
    if (::tcgetattr(input_fd_, &saved) == 0) {
      g_saved_termios = saved;
      g_have_termios = true;
    } else if (errno != ENOTTY && errno != EINVAL) {
      throw std::system_error(errno, std::generic_category(), "tcgetattr");
    }
    if (::pipe(winch) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    set_nonblock_cloexec(winch[0]);
    set_nonblock_cloexec(winch[1]);
    if (::pipe(winch_stop_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    set_nonblock_cloexec(winch_stop_[0]);
    set_nonblock_cloexec(winch_stop_[1]);
    g_out_fd = output_fd_;
    g_in_fd = input_fd_;
    g_winch_write = winch[1];
    g_restore_pending.store(true);
    g_stop_target.store(_app);
    install_handlers();

    if (g_have_termios && !enter_raw_mode(input_fd_)) {
      throw std::system_error(errno, std::generic_category(), "tcsetattr");
    }
    write(SETUP);
  } catch (...) {
    restore_terminal_raw();
    remove_handlers();
    g_winch_write = -1;
    for (int fd : {winch[0], winch[1], winch_stop_[0], winch_stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    winch_stop_[0] = winch_stop_[1] = -1;
    g_stop_target.store(nullptr);
    g_active.store(nullptr);
    throw;
  }
  active_ = true;
  exit_event.clear();
  const int wake = winch[0];
  winch_thread_ = std::thread([this, wake] { resize_watcher(wake); });
  start_input_thread();
}

void LinuxDriver::stop_application_mode() noexcept {
  if (!active_) return;
  active_ = false;
  // The app first: from here on it takes no new cross-thread calls, so no
  // thread waits on it while we wait for the threads.
  if (_app) _app->driver_stopping();
  // Then the resize watcher: it posts through the context, which a
  // given-up input thread's join replaces.
  if (winch_stop_[1] >= 0) {
    const char b = 'q';
    [[maybe_unused]] const ssize_t n = ::write(winch_stop_[1], &b, 1);
  }
  if (winch_thread_.joinable()) winch_thread_.join();
  exit_event.set();
  join_input_thread(2.0);
  {
    // No frame may be half written when the restore goes out.
    const auto lock = ctx_->lock_output();
    restore_terminal_raw();
  }
  if (g_have_termios) ::tcflush(input_fd_, TCIFLUSH);  // replies and keys typed meanwhile
  remove_handlers();
  const int wfd = g_winch_write;
  g_winch_write = -1;
  if (wfd >= 0) ::close(wfd);
  for (int& fd : winch_stop_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  g_stop_target.store(nullptr);
  g_active.store(nullptr);
}

void LinuxDriver::resize_watcher(int wake_fd) {
  std::array<pollfd, 2> fds{pollfd{wake_fd, POLLIN, 0}, pollfd{winch_stop_[0], POLLIN, 0}};
  while (true) {
    const int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      bool resized = false, suspend_asked = false, continued = false;
      ssize_t n;
      while ((n = ::read(wake_fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          resized |= buf[i] == 'w';
          suspend_asked |= buf[i] == 'z';
          continued |= buf[i] == 'c';
        }
      }
      if (suspend_asked) {
        suspend();
        continued = true;
      } else if (continued && g_have_termios) {
        // Stopped and continued by someone else: the shell may have
        // changed the terminal settings meanwhile.
        enter_raw_mode(input_fd_);
      }
      // The app may be going away; the next resize tells again.
      base::best_effort("a resize or resume notice to the app", [&] {
        if (resized || continued) process_message(std::make_shared<events::Resize>(get_terminal_size()));
        if (continued) {
          if (auto l = ctx_->lease()) l.target()->driver_resumed();
        }
      });
    } else if (fds[0].revents) {
      break;
    }
  }
  ::close(wake_fd);
}

void LinuxDriver::suspend() {
  // Holding the writer: no frame is half written when the terminal is given
  // back, and none goes out while the process is stopped.
  const auto lock = ctx_->lock_output();
  restore_terminal_raw();
  // The whole process group, as job-aware programs do: a parent waiting for
  // us in it (`make run`) stops too, so the shell gets the terminal back.
  // Ignored here meanwhile: sent to the group it would reach this process
  // as a signal any thread may take, after the handler is back.
  struct sigaction act {};
  act.sa_handler = SIG_IGN;
  sigemptyset(&act.sa_mask);
  ::sigaction(SIGTSTP, &act, nullptr);
  ::kill(0, SIGTSTP);
  // Then this process, as SIGTSTP would have without us: sent to this
  // thread, it stops the process before raise returns; the shell's SIGCONT
  // (fg) resumes.
  act.sa_handler = SIG_DFL;
  ::sigaction(SIGTSTP, &act, nullptr);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
  ::raise(SIGTSTP);
  // Continued: take the terminal again, every mode as at the start.
  install_tstp_handler();
  reenter_modes();
}

void LinuxDriver::reenter_modes() {
  if (g_have_termios) enter_raw_mode(input_fd_);
  ctx_->reset_modes();
  g_restore_pending.store(true);
  try {
    write_all(output_fd_, SETUP);
  } catch (const std::system_error&) {
    // the terminal is gone; input ends on its own
  }
}

void LinuxDriver::release_terminal() {
  if (!active_) return;
  const auto lock = ctx_->lock_output();
  ctx_->set_released(true);
  restore_terminal_raw();
}

void LinuxDriver::take_terminal_back() {
  if (!active_) return;
  const auto lock = ctx_->lock_output();
  // Typed at a terminal that was not ours: a line still unread would reach
  // the app once the raw mode is back.
  if (g_have_termios) ::tcflush(input_fd_, TCIFLUSH);
  ctx_->set_released(false);
  reenter_modes();
}

void LinuxDriver::start_input_thread() {
  if (input_thread_) {
    std::lock_guard lock(input_thread_->m);
    if (!input_thread_->done) return;  // still running
  }
  if (input_thread_ && input_thread_->thread.joinable()) input_thread_->thread.join();
  auto state = std::make_shared<ThreadState>();
  state->ctx = ctx_;
  state->loop = input_loop();
  input_thread_ = state;
  state->thread = std::thread([state] {
    try {
      if (state->loop) state->loop(*state->ctx);
    } catch (...) {
      base::best_effort("telling the app that input failed", [&, error = std::current_exception()] {
        if (auto l = state->ctx->lease()) l.target()->driver_input_failed(error);
      });
    }
    state->loop = nullptr;  // what the loop carries ends with the thread
    {
      std::lock_guard lock(state->m);
      state->done = true;
    }
    state->cv.notify_all();
  });
}

bool LinuxDriver::join_input_thread(double timeout_s) {
  auto state = input_thread_;
  if (!state) return true;
  if (state->thread.get_id() == std::this_thread::get_id()) {
    // Stopped from inside the input thread (an event handler on it): it
    // ends by itself once its body returns.
    state->thread.detach();
    input_thread_.reset();
    return false;
  }
  bool done;
  {
    std::unique_lock lock(state->m);
    done = state->cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return state->done; });
  }
  if (done) {
    if (state->thread.joinable()) state->thread.join();
  } else {
    // Left to end by itself: it owns its context, but must not reach the
    // app any more. A later thread gets a fresh context and exit event.
    state->thread.detach();
    exit_event = ExitEvent();
    auto next = ctx_->renewed(exit_event);
    ctx_->detach();
    ctx_ = std::move(next);
  }
  input_thread_.reset();
  return done;
}

void LinuxDriver::write(std::string_view data) { ctx_->write(data); }

void LinuxDriver::process_message(events::EventPtr event) { ctx_->process_message(std::move(event)); }

LinuxDriver::InputLoop LinuxDriver::input_loop() { return &LinuxDriver::default_input_loop; }

Size LinuxDriver::get_terminal_size() const {
  struct winsize ws {};
  for (int fd : {output_fd_, input_fd_}) {
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      return {ws.ws_col, ws.ws_row};
    }
  }
  return {80, 25};
}

void LinuxDriver::default_input_loop(InputContext& ctx) {
  XTermParser parser(ctx.debug());
  std::string held;  // an incomplete UTF-8 character from the last read
  std::array<char, 4096> buf{};
  bool at_eof = false;
  const auto hand_on = [&ctx](events::EventList events) {
    for (auto& e : events) ctx.process_message(std::move(e));
  };
  try {
    while (!ctx.exit_event.is_set()) {
      if (at_eof) {
        // Nothing more will come; only the held escape is left to release.
        ctx.exit_event.wait(std::min(0.1, parser.next_release()));
        hand_on(parser.tick());
        continue;
      }
      pollfd p{ctx.fileno(), POLLIN, 0};
      // Wakes when a held escape is due, so Esc is not late by a poll.
      const double due = std::min(0.1, parser.next_release());
      // Holds are judged as of a time taken before the last look for input:
      // a thread that ran late reads what came meanwhile before it releases.
      const double at = due <= 0.0 ? steady_seconds() : -std::numeric_limits<double>::infinity();
      const int r = ::poll(&p, 1, static_cast<int>(std::ceil(due * 1000)));
      if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
      if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::read(ctx.fileno(), buf.data(), buf.size());
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
          if (errno == EIO) {
            at_eof = true;  // the terminal went away
          } else {
            throw std::system_error(errno, std::generic_category(), "read from terminal");
          }
        } else if (n == 0) {
          at_eof = true;
        } else if (n > 0) {
          held.append(buf.data(), static_cast<std::size_t>(n));
          const std::size_t complete = base::utf8::complete_prefix_len(held);
          std::string text = base::utf8::sanitize(std::string_view(held).substr(0, complete));
          held.erase(0, complete);
          if (held.size() > 3) held.clear();  // cannot be one character
          if (!text.empty()) hand_on(parser.feed(text));
        }
      }
      hand_on(parser.tick(at));
    }
    hand_on(parser.tick());
  } catch (...) {
    base::best_effort("flushing the parser after a failed read", [&] { (void)parser.feed(""); });
    throw;
  }
  (void)parser.feed("");  // what it still held is discarded
}

}  // namespace termui
