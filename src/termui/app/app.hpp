#pragma once
// App: the UI thread's loop and everything that lives on it: the screen
// stack, focus, key bindings, mouse routing (capture, hover, click chains),
// text selection, toasts and the frame pipeline (styles -> layout ->
// compositor -> screen writer -> one write per frame). Its inbox is a
// MessagePump, its timers a TimerQueue, its damage a FrameScheduler.
// Failure: run rethrows what ended the loop; refused work returns false.
//
// Threads: the thread that runs the app (run() or a Pilot) is the UI
// thread; every widget member must be called there. From other threads use
// only post_message, call_from_thread, exit and the DriverTarget entry.
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "termui/app/css.hpp"
#include "termui/app/dispatch.hpp"
#include "termui/app/frame_scheduler.hpp"
#include "termui/app/message_pump.hpp"
#include "termui/app/timers.hpp"
#include "termui/app/mouse/click_chain.hpp"
#include "termui/app/mouse/mouse_router.hpp"
#include "termui/event/events.hpp"
#include "termui/event/geometry.hpp"
#include "termui/event/message.hpp"
#include "termui/app/screen.hpp"
#include "termui/app/widget.hpp"
#include "termui/term/driver.hpp"
#include "termui/term/screen_writer.hpp"
#include "termui/text/console.hpp"
#include "termui/text/strip.hpp"

namespace termui {

class Compositor;

enum class Severity { information, warning, error };
std::string_view to_string(Severity severity);
// "information", "warning", "error"; nullopt for anything else.
std::optional<Severity> parse_severity(std::string_view text);

struct Toast {
  std::string message;
  std::string title;
  Severity severity = Severity::information;
  double timeout = 5.0;  // seconds shown
  friend bool operator==(const Toast&, const Toast&) = default;
};

class App : public DriverTarget, private WidgetHost {
 public:
  App();
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- definition (set before running) ------------------------------------
  // The app's stylesheet (above every widget class's default CSS).
  void set_css(std::string css);
  // Children of the default screen.
  virtual std::vector<std::unique_ptr<Widget>> compose() { return {}; }
  // After the default screen is mounted.
  virtual void on_mount() {}
  // Before the app's widgets are unmounted at exit.
  virtual void on_unmount() {}

  // ---- running -----------------------------------------------------------------
  // Runs on the real terminal until exit(); the calling thread becomes the
  // UI thread. make_driver builds the driver (default: LinuxDriver on
  // stdin/stdout). The terminal is restored when this returns or throws.
  using DriverFactory = std::function<std::unique_ptr<LinuxDriver>(DriverTarget*)>;
  void run(DriverFactory make_driver = {});
  // Ends the loop after the current handler; the result is kept for the
  // caller of run() (return_value). Callable from any thread.
  void exit(std::any result = {});
  const std::any& return_value() const { return return_value_; }
  bool is_running() const;
  // exit() was called (or the app ended): call_from_thread gives up.
  bool is_stopping() const;
  bool is_ui_thread() const;
  LinuxDriver* driver() const { return driver_.get(); }

  // ---- cross-thread entry points -------------------------------------------
  // Queues a message for the app's own handlers. Any thread; never waits
  // for the UI thread. False once the app is stopping. With a coalesce key,
  // a message posted under the same key and not yet handled is replaced by
  // this one (it keeps its place in the queue): a burst is handled once.
  bool post_message(MessagePtr message, std::string_view coalesce_key = {});
  // Runs fn on the UI thread soon (after what is queued). Any thread; never
  // waits. Coalesces like post_message: ten calls under one key before the
  // UI thread gets to it run fn once (the newest). False once stopping.
  bool call_soon(std::function<void()> fn, std::string_view coalesce_key = {});
  // Runs fn on the UI thread and waits until it has run; on the UI thread
  // itself it runs at once. Returns false without running fn when the app is
  // not running or stops before fn could start (so a thread blocked here is
  // released at quit). An exception from fn is rethrown here.
  bool call_from_thread(std::function<void()> fn);
  // DriverTarget: input events from the driver's threads.
  void post_driver_event(events::EventPtr event) override;
  void driver_input_failed(std::exception_ptr error) override;
  // DriverTarget: the driver is going down (any thread, also a signal
  // handler: it only sets an atomic flag). call_from_thread refuses from
  // here on; the queue is released by the app's own stopping transition.
  void driver_stopping() noexcept override { pump_.mark_stopping(); }
  void driver_resumed() override { force_full_repaint(); }

  // ---- timers ------------------------------------------------------------------
  std::shared_ptr<Timer> set_interval(double seconds, std::function<void()> callback);
  std::shared_ptr<Timer> set_timer(double seconds, std::function<void()> callback);

  // ---- screens -------------------------------------------------------------------
  Screen& screen() const;  // the top screen
  std::vector<Screen*> screen_stack() const;
  void push_screen(std::unique_ptr<Screen> screen);
  template <class T>
  void push_screen(std::unique_ptr<ModalScreen<T>> screen, std::function<void(T)> callback) {
    screen->set_result_callback(std::move(callback));
    push_screen(std::unique_ptr<Screen>(std::move(screen)));
  }
  // Pops the top screen (never the last one).
  void pop_screen();
  // After a screen was pushed or closed.
  virtual void on_screen_stack_changed() {}

  // ---- focus -----------------------------------------------------------------------
  Widget* focused() const;
  // Focus w (on its screen); null clears the focus.
  void set_focus(Widget* w);
  void focus_next();
  void focus_previous();
  // Focusable widgets of the top screen, in focus order.
  std::vector<Widget*> focus_chain() const;

  // ---- bindings, actions, handlers -----------------------------------------------
  void add_binding(Binding binding);
  void register_action(std::string name, std::function<void()> fn);
  bool run_action(std::string_view name);
  template <class M>
  void handle(std::function<void(M&)> fn) {
    dispatcher_.add_app_handler(typed_handler<M>(std::move(fn)));
  }
  // Observer of every message that reaches the app (bubbled up or posted
  // to it), after the app's handlers. For tests and logs.
  void set_message_observer(std::function<void(const MessagePtr&)> observer);

  // ---- mouse -------------------------------------------------------------------------
  void capture_mouse(Widget* w) { mouse_.capture().set(w); }  // null releases
  void release_mouse() { capture_mouse(nullptr); }
  Widget* mouse_captured() const { return mouse_.capture().get(); }
  Widget* hovered() const { return mouse_.hover().get(); }
  // Clock of click chains (seconds); default monotonic(). For tests.
  void set_clock(std::function<double()> clock);
  double now() const;

  // ---- toasts -------------------------------------------------------------------------
  void notify(std::string message, std::string title = "", Severity severity = Severity::information,
              double timeout = 5.0);
  void notify(std::string message, Severity severity, double timeout = 5.0) {
    notify(std::move(message), "", severity, timeout);
  }
  // Toasts on screen now, oldest first.
  std::vector<Toast> toasts() const;
  // Rows at the bottom that toasts keep clear of (a footer); default 0.
  void set_toast_margin(int rows);
  void clear_notifications();

  // ---- rendering ----------------------------------------------------------------------
  Console& console() { return console_; }
  Size size() const { return size_; }
  Stylesheet& stylesheet() { return stylesheet_; }
  // The rows of the last frame.
  const std::vector<Strip>& frame() const { return frame_; }
  // Where the last frame put the terminal cursor: the caret of the focused
  // widget when it shows one in view; nullopt when the cursor is hidden.
  std::optional<Offset> cursor_position() const { return cursor_; }
  // What the terminal shows after the last frame (headless too).
  const ScreenWriter& screen_writer() const { return writer_; }
  const Compositor& compositor() const { return *compositor_; }
  // Schedules a repaint (and a new layout when asked).
  void refresh(bool layout = false);
  // The next frame rewrites the whole terminal (every cell, the cursor
  // state), e.g. after a resume from suspend. Any thread; never blocks.
  void force_full_repaint();

  // ---- loop steps (run() and Pilot) ------------------------------------------------------
  // Headless start at a size: mounts the default screen; the calling thread
  // becomes the UI thread. The app then runs by process_pending / wait_idle.
  void start_headless(Size size);
  // Runs queued work, due timers and a pending frame; true when it did
  // anything.
  bool process_pending();
  // Processes until nothing is queued and no frame is pending (timers are
  // run when due but not waited for).
  void wait_idle();
  // Processes for `seconds` of real time, waiting for work and timers.
  void run_for(double seconds);
  // Unmounts everything and marks the app ended (headless counterpart of the
  // end of run()).
  void shutdown();
  // Applies a new terminal size.
  void resize(Size size);

 private:
  // WidgetHost: what mounted widgets ask of the app.
  void post_to(Widget& target, MessagePtr message) override;
  void restyle_needed(Widget& root) override;
  void layout_needed() override;
  void repaint_needed(Widget& w) override;
  void rows_changed(Widget& w, int first, int count) override;
  void widget_attached(Widget& w) override;
  void widget_detached(Widget& w) override;
  void destroy_later(std::unique_ptr<Widget> w) override;
  bool close_screen(Screen& s) override;
  std::shared_ptr<Timer> add_timer(double seconds, bool repeat, std::function<void()> cb, Widget* owner) override;
  const Stylesheet& stylesheet() const override { return stylesheet_; }
  HitTest hit_test(Offset cell) const override;
  const Screen* active_screen() const override { return screens_.empty() ? nullptr : screens_.back().get(); }

  // The stopping transition, the first step of every way out (exit, an
  // exception in run, shutdown, destruction): the pump refuses new work and
  // releases every blocked call_from_thread.
  bool begin_stopping(const std::function<void()>& on_transition = {}) noexcept {
    return pump_.begin_stopping(on_transition);
  }
  void handle_input(const MessagePtr& event);
  void handle_key(events::Key& key);
  void hover_changed(Widget* before, Widget* after);
  void run_timers();
  void collect_garbage();
  void render_frame();
  std::vector<Screen*> visible_screens() const;
  void settle(const std::vector<Screen*>& visible);
  void restyle_visible(const std::vector<Screen*>& visible);
  void lay_out(const std::vector<Screen*>& visible);
  void paint(const std::vector<Screen*>& visible);
  std::optional<Offset> focused_caret() const;
  void restyle_tree(Widget& w);
  void request_frame(bool layout);
  void mount_screen(Screen* screen);
  void auto_focus(Screen* screen);
  void begin(Size size);

  std::string css_;
  Stylesheet stylesheet_;
  Console console_;
  Size size_{80, 24};

  std::vector<std::unique_ptr<Screen>> screens_;
  std::vector<std::unique_ptr<Widget>> graveyard_;
  Dispatcher dispatcher_;
  std::vector<Binding> bindings_;
  std::unordered_map<std::string, std::function<void()>> actions_;

  TimerQueue timers_;

  MouseRouter mouse_;
  std::function<double()> clock_;

  struct ToastEntry {
    Toast toast;
    std::shared_ptr<Timer> timer;
    int serial = 0;
  };
  std::vector<ToastEntry> toasts_;
  int toast_serial_ = 0;

  std::unique_ptr<Compositor> compositor_;
  std::vector<Strip> frame_;
  std::optional<Offset> cursor_;
  ScreenWriter writer_;
  std::unique_ptr<LinuxDriver> driver_;
  FrameScheduler frames_;

  std::any return_value_;

  MessagePump pump_;
  std::mutex input_error_mu_;
  std::exception_ptr input_error_;
};

}  // namespace termui
