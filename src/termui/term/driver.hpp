#pragma once
// LinuxDriver: puts the terminal into application mode (raw input, alternate
// screen, mouse, focus and paste reporting, kitty keyboard flags), reads
// input on a thread of its own and hands parsed events to the app, and
// restores the terminal on every way out: stop, destruction, an uncaught
// exception (std::terminate -> SIGABRT) and the fatal signals SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT.
// SIGTSTP gives the terminal back and stops the process group; SIGCONT takes it
// again and asks the app to repaint everything.
//
// The input thread never touches the driver: it runs an InputLoop on an
// InputContext (descriptor, exit event, the way to the app, the terminal
// writer) that the thread itself keeps alive. A thread that does not end in
// time is left to end on its own, cut off from the app first.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "termui/event/events.hpp"
#include "termui/event/geometry.hpp"
#include "termui/term/loop.hpp"
#include "termui/term/xterm_parser.hpp"
#include "termui/text/color.hpp"

namespace termui {

// A flag one thread sets and others test or wait for. Copies share the one
// flag.
class ExitEvent {
 public:
  ExitEvent();
  void set();
  void clear();
  bool is_set() const { return state_->flag.load(std::memory_order_acquire); }
  // Waits until set or until timeout_s passed; returns is_set().
  bool wait(double timeout_s) const;
  // A descriptor poll() reports readable while the flag is set, so a thread
  // waiting for input needs no timer to notice it; -1 when none could be made.
  int wake_fd() const { return state_->wake[0]; }

 private:
  struct State {
    State();
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    std::atomic<bool> flag{false};
    std::mutex m;
    std::condition_variable cv;
    int wake[2] = {-1, -1};  // a pipe holding one byte while set
  };
  std::shared_ptr<State> state_;
};

// The colours the terminal has, from the environment as terminal programs
// read it: NO_COLOR set and not empty gives none; TERM dumb or unknown gives
// none; COLORTERM truecolor or 24bit gives truecolor; a TERM naming 256
// colours (xterm-256color, tmux-256color) gives eight_bit; any other TERM
// (xterm, linux, screen, unset) the 16 standard colours. getenv returns
// null for an unset variable.
ColorSystem detect_color_system(const std::function<const char*(const char*)>& getenv);

// What the driver hands its events to. The app implements it.
class DriverTarget {
 public:
  virtual ~DriverTarget() = default;
  // Called from the input thread and the resize watcher thread: must only
  // queue the event for the UI thread, never block on it.
  virtual void post_driver_event(events::EventPtr event) = 0;
  // The input loop ended with an error; input is no longer read.
  // Called on the input thread.
  virtual void driver_input_failed(std::exception_ptr error) { (void)error; }
  // The driver is leaving application mode (stop, or a fatal signal): from
  // here on the target takes no new cross-thread calls. May run in a signal
  // handler, so it must be async-signal-safe (set an atomic flag, no more).
  virtual void driver_stopping() noexcept {}
  // The process was continued after a stop (SIGCONT): the terminal is in
  // application mode again but shows whatever was drawn meanwhile, so the
  // whole screen must be drawn again. Called on the driver's signal
  // watcher thread: must not block.
  virtual void driver_resumed() {}
};

// What an input thread works with. The thread owns it (by shared_ptr), so
// it outlives the driver when it must; once the driver cuts it off from the
// app (detach), nothing more reaches the app through it.
class InputContext {
 public:
  InputContext(DriverTarget* target, ExitEvent exit_event, bool debug, int input_fd, int output_fd);

  // The stop signal: the loop ends soon after it is set.
  ExitEvent exit_event;
  int fileno() const { return input_fd_; }
  bool debug() const { return debug_; }

  // Hands one parsed event to the app (dropped once detached). Mode reports
  // for 2026 (synchronized output) and 2048 (in-band resize) are noted
  // first (2048 is then switched on).
  void process_message(events::EventPtr event);
  // Writes all of data to the terminal; serialised with the driver's writes.
  // Throws std::system_error when the descriptor fails.
  void write(std::string_view data);
  // Holds the terminal writer: no write is under way while it is held.
  std::unique_lock<std::mutex> lock_output() { return std::unique_lock(*write_mutex_); }
  // A fresh context for the next thread: same descriptors, target and
  // writer lock, its own exit event and lease count.
  std::shared_ptr<InputContext> renewed(ExitEvent exit) const;

  // The app, held for as long as the lease lives: detach() waits for every
  // lease to end. Empty once detached. A loop that calls into the app (or
  // into an interface the app implements) does so under a lease.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), target_(o.target_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    explicit operator bool() const { return target_ != nullptr; }
    DriverTarget* target() const { return target_; }

   private:
    friend class InputContext;
    Lease(InputContext* ctx, DriverTarget* target) : ctx_(ctx), target_(target) {}
    InputContext* ctx_ = nullptr;
    DriverTarget* target_ = nullptr;
  };
  Lease lease();
  // Cuts the context off from the app; returns once no lease is held.
  void detach();

  bool synchronized_output() const { return sync_output_.load(); }
  bool in_band_resize() const { return in_band_resize_.load(); }
  // While the terminal is given back (LinuxDriver::release_terminal), what
  // is typed there is not meant for the app: only resizes reach it.
  void set_released(bool released) { released_.store(released); }
  // Forgets the mode replies (before the terminal is asked again).
  void reset_modes() {
    sync_output_.store(false);
    in_band_resize_.store(false);
  }

 private:
  int input_fd_;
  int output_fd_;
  bool debug_;
  std::shared_ptr<std::mutex> write_mutex_ = std::make_shared<std::mutex>();
  std::atomic<bool> sync_output_{false};
  std::atomic<bool> in_band_resize_{false};
  std::atomic<bool> released_{false};
  mutable std::mutex lease_mutex_;
  std::condition_variable lease_cv_;
  DriverTarget* target_;
  int leases_ = 0;
};

class LinuxDriver {
 public:
  // app may be null (events are then dropped). The descriptors are not
  // owned; they stay open after the driver ends.
  explicit LinuxDriver(DriverTarget* app, bool debug = false, int input_fd = STDIN_FILENO,
                       int output_fd = STDOUT_FILENO);
  virtual ~LinuxDriver();
  LinuxDriver(const LinuxDriver&) = delete;
  LinuxDriver& operator=(const LinuxDriver&) = delete;

  // Saves and sets raw mode on the input descriptor (when it is a terminal),
  // installs the restore-on-signal handlers and the watcher for SIGWINCH,
  // SIGTSTP (terminal restored, process stopped) and SIGCONT (application
  // mode entered again, app told to repaint: driver_resumed), writes
  // setup_sequence() and starts the input thread. Throws std::system_error
  // (nothing stays changed then). Only one driver may be in application
  // mode at a time in a process (std::logic_error otherwise).
  void start_application_mode();
  // Tells the app first (driver_stopping, also from the fatal-signal
  // handlers), stops the signal watcher, sets exit_event, waits for the
  // input thread (up to 2 s; one that does not end is cut off from the
  // app), writes restore_sequence(), restores the saved terminal settings,
  // discards unread input and removes the signal handlers.
  // Idempotent; the destructor calls it. Never throws.
  void stop_application_mode() noexcept;
  bool in_application_mode() const { return active_; }
  // Gives the terminal back for a while without ending the driver, as a
  // suspend does (restore_sequence(), the saved settings): before the
  // process is replaced by exec. take_terminal_back() enters the modes again
  // (the app should then repaint in full); what was typed meanwhile is
  // dropped, never handed to the app. Both do nothing outside application
  // mode.
  void release_terminal();
  void take_terminal_back();

  // The input thread: started by start_application_mode (and here for a
  // driver that manages modes itself); it runs input_loop() on the context.
  // An error escaping the loop goes to the app's driver_input_failed.
  void start_input_thread();
  // Waits up to timeout_s for the input thread to end; true when it ended (or
  // never ran). A thread that does not end in time is cut off from the app
  // and left to end by itself (it keeps what it uses alive).
  bool join_input_thread(double timeout_s);

  // Writes all of data to the output descriptor with as few write(2) calls
  // as the kernel allows (one for a frame that fits the pipe/tty buffer);
  // retries on EINTR and waits on EAGAIN. Serialised between threads.
  // Throws std::system_error when the descriptor fails.
  virtual void write(std::string_view data);

  // Hands one parsed event to the app (InputContext::process_message).
  void process_message(events::EventPtr event);

  // The body of the input thread, run on the thread with its context until
  // the context's exit event is set. It must not reach into the driver,
  // which may be gone before it ends: what it needs it takes from the
  // context or carries in the function.
  using InputLoop = std::function<void(InputContext&)>;
  // The default: wait for input up to 0.1 s, read up to 4096 bytes, decode
  // UTF-8 (a character split between reads is completed by the next; invalid
  // bytes become U+FFFD), feed the parser, hand its events to
  // process_message, then tick the parser (held-back escape); until the exit
  // event is set. Then one last tick, and the parser is flushed with its
  // events discarded.
  virtual InputLoop input_loop();
  static void default_input_loop(InputContext& ctx);

  // The input descriptor.
  int fileno() const { return input_fd_; }
  int output_fd() const { return output_fd_; }

  // The output terminal's size in cells (80x25 when it cannot be asked).
  Size get_terminal_size() const;
  // The colours the terminal has (detect_color_system on the environment
  // when the driver was made).
  ColorSystem color_system() const { return color_system_; }
  // The terminal said it supports synchronized output (mode 2026).
  bool synchronized_output() const { return ctx_->synchronized_output(); }
  // The terminal said it supports in-band resize reports (mode 2048).
  bool in_band_resize() const { return ctx_->in_band_resize(); }

  // Written on start: alternate screen, SGR reset, cursor hidden, mouse 1000
  // + 1003 + 1006, focus 1004, bracketed paste 2004, kitty keyboard flags
  // pushed as ESC[>1u, then DECRQM queries for 2026 and 2048.
  static std::string_view setup_sequence();
  // Written on every exit path: kitty flags popped (ESC[<u), 2048, 2004,
  // 1004, 1006, 1003, 1000 off, SGR reset, cursor shown, main screen.
  static std::string_view restore_sequence();

  // The stop signal of the input thread; set by stop_application_mode.
  ExitEvent exit_event;

 protected:
  DriverTarget* _app;
  bool _debug;

 private:
  void resize_watcher(int wake_fd);
  // On the watcher thread: gives the terminal back, stops the process, and
  // once continued puts the terminal back into application mode.
  void suspend();
  // Raw mode, the mode replies forgotten, setup_sequence(); output lock held.
  void reenter_modes();

  int input_fd_;
  int output_fd_;
  ColorSystem color_system_;
  bool active_ = false;
  std::shared_ptr<InputContext> ctx_;

  struct ThreadState;
  std::shared_ptr<ThreadState> input_thread_;
  std::thread winch_thread_;
  int winch_stop_[2] = {-1, -1};
};

}  // namespace termui
