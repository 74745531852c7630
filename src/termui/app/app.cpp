/*
 * Runs a terminal UI application on one UI thread, fed by a work queue (pump_) that other threads
 * post into. run starts the driver and calls begin to compose the default screen, then loops: it
 * drains queued work, runs due timers and renders pending frames until stopping. Screens sit on a
 * stack in which modal screens show the screens beneath them. Removed screens and widgets go to a
 * graveyard that is emptied between tasks. Rendering settles styles and layout for the visible
 * screens, then composes them with toasts into bytes for the driver. Key events pass through
 * priority bindings, widget handlers and bindings, and finally the app.
 */
#include "termui/app/app.hpp"

#include <algorithm>

#include "base/best_effort.hpp"
#include "termui/app/compositor.hpp"
#include "termui/app/focus.hpp"
#include "termui/app/layout.hpp"

namespace termui {

// The return after the switch covers values outside the three named ones.
std::string_view to_string(Severity severity) {
  switch (severity) {
    case Severity::information: return "information";
    case Severity::warning: return "warning";
    case Severity::error: return "error";
  }
  return "information";
}

// Matching is exact and case-sensitive. Any other text gives nullopt.
std::optional<Severity> parse_severity(std::string_view text) {
  if (text == "information") return Severity::information;
  if (text == "warning") return Severity::warning;
  if (text == "error") return Severity::error;
  return std::nullopt;
}

App::App()
    : mouse_(*this, dispatcher_, [this](Widget* before, Widget* after) { hover_changed(before, after); }),
      compositor_(std::make_unique<Compositor>()) {
  add_binding({"tab", "focus_next", "Focus Next", false, false});
  add_binding({"shift+tab", "focus_previous", "Focus Previous", false, false});
  register_action("focus_next", [this] { focus_next(); });
  register_action("focus_previous", [this] { focus_previous(); });
  // "quit" has no key bound here; it is reachable through run_action or an "app.quit" binding.
  register_action("quit", [this] { exit(); });
}

App::~App() {
  // The stopping transition comes first, so no new cross-thread calls are accepted while screens
  // are torn down.
  begin_stopping();
  // Widgets may refer to the app in their destructors: destroy them first.
  graveyard_.clear();
  screens_.clear();
}

void App::set_css(std::string css) {
  // Changing the rules can change what every widget matches, hence the full restyle.
  stylesheet_.add(css, 1);
  css_ = std::move(css);
  frames_.restyle_all();
}

// ---- running ------------------------------------------------------------------

bool App::is_running() const { return pump_.is_running(); }

bool App::is_stopping() const { return pump_.is_stopping(); }

bool App::is_ui_thread() const { return pump_.on_pump_thread(); }

void App::begin(Size size) {
  // Makes the calling thread the UI thread, which is what is_ui_thread checks and what decides
  // whether refresh must wake the loop.
  pump_.adopt_thread();
  // run() marks the app running before the driver starts; an exit asked
  // for since then (a failed input thread) must stand.
  pump_.start_unless_running();
  size_ = size;
  console_.set_size(size.width, size.height);
  writer_.resize(size);
  auto screen = std::make_unique<Screen>(WidgetOptions{.id = "_default"});
  // Null widgets returned by compose are skipped.
  for (auto& c : compose())
    if (c) screen->mount(std::move(c));
  Screen* raw = screen.get();
  screens_.push_back(std::move(screen));
  mount_screen(raw);
  on_mount();
  refresh(true);
}

void App::start_headless(Size size) { begin(size); }

void App::run(DriverFactory make_driver) {
  // Without a factory, a LinuxDriver is used.
  driver_ = make_driver ? make_driver(this) : std::make_unique<LinuxDriver>(this);
  // Every way out takes the stopping transition first: from then on no
  // call_from_thread is accepted and blocked callers are released, so an
  // input thread waiting on us cannot hold up the driver's stop.
  auto stop_driver = [this] {
    begin_stopping();
    if (driver_) driver_->stop_application_mode();
  };
  try {
    const Size size = driver_->get_terminal_size();
    // Running before the input thread starts, so its first call_from_thread
    // is queued rather than refused.
    pump_.adopt_thread();
    pump_.start();
    driver_->start_application_mode();
    begin(size);
    // The first frame goes out before any queued input is handled, so the
    // screen shows the app even when that input ends it at once.
    if (!is_stopping()) render_frame();
    // Each round drains the queue, then sleeps until new work arrives, the next timer is due or a
    // full repaint is asked for. The loop ends once wait_for_work returns false.
    do {
      process_pending();
    } while (pump_.wait_for_work(timers_.next_due(), [this] { return frames_.full_repaint_asked(); }));
  } catch (...) {
    stop_driver();
    // The cleanup runs as best effort so that its own exception cannot replace the one being
    // rethrown.
    base::best_effort("the unmount after a failed run (its own failure is lost)", [&] { shutdown(); });
    driver_.reset();
    throw;
  }
  stop_driver();
  shutdown();
  driver_.reset();
  // An input-thread failure is rethrown only after the driver has stopped and the screens are
  // unmounted, so the terminal is restored first.
  if (input_error_) std::rethrow_exception(input_error_);
}

void App::exit(std::any result) {
  begin_stopping([&] { return_value_ = std::move(result); });
}

void App::shutdown() {
  // A second call does nothing once the pump is no longer running.
  if (!pump_.is_running()) return;
  begin_stopping();
  on_unmount();
  // Screens are taken from the top down, detached, and destroyed only in collect_garbage, after
  // the timers are cleared.
  while (!screens_.empty()) {
    std::unique_ptr<Screen> s = std::move(screens_.back());
    screens_.pop_back();
    if (s->is_mounted()) s->detach({});
    graveyard_.push_back(std::move(s));
  }
  timers_.clear();
  collect_garbage();
  pump_.finish();
}

// ---- cross-thread entry points --------------------------------------------------

bool App::post_message(MessagePtr message, std::string_view coalesce_key) {
  if (!message) return false;
  return pump_.post(
      [this, message = std::move(message)] {
        // Clearing the target makes dispatch treat the message as addressed to the app.
        Dispatcher::set_target(*message, nullptr);
        dispatcher_.to_app(message);
      },
      coalesce_key);
}

bool App::call_soon(std::function<void()> fn, std::string_view coalesce_key) {
  if (!fn) return false;
  return pump_.post(std::move(fn), coalesce_key);
}

void App::post_driver_event(events::EventPtr event) {
  if (!event) return;
  // The driver's event is wrapped as a MessagePtr and routed by handle_input on the UI thread.
  pump_.post([this, event = MessagePtr(std::move(event))] { handle_input(event); });
}

void App::driver_input_failed(std::exception_ptr error) {
  {
    std::lock_guard lk(input_error_mu_);
    // Only the first failure is kept; later ones are dropped, and each of them still asks for
    // exit.
    if (!input_error_) input_error_ = error;
  }
  exit();
}

bool App::call_from_thread(std::function<void()> fn) { return pump_.call(std::move(fn)); }

// ---- the loop ---------------------------------------------------------------------

bool App::process_pending() {
  bool did = false;
  // At most 100000 tasks per call, so a task that keeps queueing more cannot stall timers and
  // rendering forever. Garbage is collected after each task, so a screen closed by one task is
  // destroyed before the next runs.
  for (int guard = 0; guard < 100000 && pump_.run_next(); ++guard) {
    collect_garbage();
    did = true;
  }
  // Once stopping, timers are not run and no frame is drawn.
  if (!is_stopping()) {
    run_timers();
    collect_garbage();
    if (!screens_.empty() && frames_.pending()) {
      render_frame();
      did = true;
    }
  }
  return did;
}

void App::wait_idle() {
  // At most 10000 rounds. This does not wait for timers that come due later.
  for (int i = 0; i < 10000; ++i) {
    process_pending();
    if (pump_.is_stopping() || (pump_.empty() && !frames_.pending())) return;
  }
}

void App::run_for(double seconds) {
  const double end = monotonic() + seconds;
  while (true) {
    process_pending();
    const double now = monotonic();
    if (now >= end) break;
    // The wait never goes past the deadline, so the loop wakes in time to end.
    if (!pump_.wait_for_work(std::min(end, timers_.next_due()), [this] { return frames_.full_repaint_asked(); }))
      break;
  }
  wait_idle();
}

void App::set_message_observer(std::function<void(const MessagePtr&)> observer) {
  dispatcher_.set_observer(std::move(observer));
}

// ---- timers -------------------------------------------------------------------------

std::shared_ptr<Timer> App::add_timer(double seconds, bool repeat, std::function<void()> cb, Widget* owner) {
  // App-level timers pass nullptr as their owner.
  return timers_.add(seconds, repeat, std::move(cb), owner);
}

std::shared_ptr<Timer> App::set_interval(double seconds, std::function<void()> callback) {
  return add_timer(seconds, true, std::move(callback), nullptr);
}

std::shared_ptr<Timer> App::set_timer(double seconds, std::function<void()> callback) {
  return add_timer(seconds, false, std::move(callback), nullptr);
}

void App::run_timers() {
  // The predicate lets run_due stop firing timers once an exit has begun.
  timers_.run_due(monotonic(), [this] { return is_stopping(); });
}

// ---- screens --------------------------------------------------------------------------

Screen& App::screen() const {
  if (screens_.empty()) throw std::logic_error("the app has no screen (not running)");
  // The top of the stack is the back of screens_.
  return *screens_.back();
}

std::vector<Screen*> App::screen_stack() const {
  std::vector<Screen*> out;
  for (const auto& s : screens_) out.push_back(s.get());
  return out;
}

void App::mount_screen(Screen* s) {
  // The focused widget below loses the keyboard (and may stop drawing a caret).
  if (!screens_.empty() && screens_.back().get() == s && screens_.size() > 1)
    if (Widget* f = screens_[screens_.size() - 2]->focused()) f->refresh();
  s->attach(*this, *this, {});
  auto_focus(s);
  frames_.restyle_all();
  refresh(true);
}

void App::push_screen(std::unique_ptr<Screen> screen) {
  if (!screen) return;
  // Resetting the gesture keeps a press or drag begun on the lower screen from continuing on the
  // new one.
  mouse_.reset_gesture();
  Screen* raw = screen.get();
  screens_.push_back(std::move(screen));
  mount_screen(raw);
  on_screen_stack_changed();
}

void App::pop_screen() {
  // The bottom screen can never be removed; close_screen likewise refuses it and returns false.
  if (screens_.size() <= 1) throw std::logic_error("pop_screen: cannot pop the last screen");
  close_screen(*screens_.back());
}

bool App::close_screen(Screen& screen_to_close) {
  Screen* s = &screen_to_close;
  // The screen may be anywhere in the stack, not only at the top.
  auto it = std::find_if(screens_.begin(), screens_.end(), [&](const auto& p) { return p.get() == s; });
  if (it == screens_.end() || screens_.size() <= 1) return false;
  std::unique_ptr<Screen> owned = std::move(*it);
  screens_.erase(it);
  if (owned->is_mounted()) owned->detach({});
  // It is destroyed later in collect_garbage, so a screen can close itself from inside its own
  // handler.
  graveyard_.push_back(std::move(owned));
  mouse_.reset_gesture();
  Screen& top = screen();
  if (!top.focused()) auto_focus(&top);
  else top.focused()->refresh();  // it has the keyboard again
  frames_.restyle_all();
  refresh(true);
  on_screen_stack_changed();
  return true;
}

void App::destroy_later(std::unique_ptr<Widget> w) { graveyard_.push_back(std::move(w)); }

void App::collect_garbage() {
  while (!graveyard_.empty()) {
    // Moving the vector out first means widgets whose destruction queues more widgets add them to
    // an empty graveyard_, which the outer loop then clears in turn.
    auto dead = std::move(graveyard_);
    graveyard_.clear();
    dead.clear();
  }
}

void App::widget_detached(Widget& w) {
  // Capture, press and drag are WidgetRefs: they turn null by themselves.
  mouse_.hover().forget(&w);
  // A screen that was holding the widget in its state is redrawn.
  for (auto& s : screens_)
    if (s->forget(&w, {})) refresh();
}

void App::widget_attached(Widget& w) {
  for (const auto& [type, css] : w.default_css()) {
    // Each widget type's default CSS is added once, on the first attach, and only then is a full
    // restyle asked for.
    if (!stylesheet_.has_default(type)) {
      stylesheet_.add_default(type, css);
      frames_.restyle_all();
    }
  }
}

// ---- focus --------------------------------------------------------------------------------

Widget* App::focused() const { return screens_.empty() ? nullptr : screen().focused(); }

std::vector<Widget*> App::focus_chain() const {
  if (screens_.empty()) return {};
  return termui::focus_chain(screen());
}

void App::set_focus(Widget* w) {
  if (screens_.empty()) return;
  // A null w clears focus on the top screen.
  Screen* s = w ? w->screen() : &screen();
  if (!s) return;
  if (w && (!w->can_focus() || w->is_disabled() || !w->is_mounted())) return;
  Widget* old = s->focused();
  if (old == w) return;
  s->set_focused(w, {});
  // :focus styles, and widgets that draw a caret only while focused.
  if (old) {
    restyle_needed(*old);
    old->refresh();
  }
  if (w) {
    restyle_needed(*w);
    w->refresh();
  }
  // on_blur may move focus itself, so on_focus runs only if w still holds focus afterwards.
  if (old) old->on_blur();
  if (w && s->focused() == w) w->on_focus();
}

void App::focus_next() {
  auto chain = focus_chain();
  if (chain.empty()) return;
  auto it = std::find(chain.begin(), chain.end(), focused());
  // Wraps around. With chain [a, b, c], focus on c moves to a, and with nothing focused it also
  // goes to a.
  set_focus(it == chain.end() || std::next(it) == chain.end() ? chain.front() : *std::next(it));
}

void App::focus_previous() {
  auto chain = focus_chain();
  if (chain.empty()) return;
  auto it = std::find(chain.begin(), chain.end(), focused());
  // With chain [a, b, c], focus on a moves to c, and with nothing focused it also goes to c.
  set_focus(it == chain.end() || it == chain.begin() ? chain.back() : *std::prev(it));
}

void App::auto_focus(Screen* s) {
  // A screen that already has a focused widget keeps it.
  if (s->focused()) return;
  if (Widget* w = first_focusable(*s)) set_focus(w);
}

// ---- bindings and actions -------------------------------------------------------------------

void App::add_binding(Binding binding) { bindings_.push_back(std::move(binding)); }

void App::register_action(std::string name, std::function<void()> fn) { actions_[std::move(name)] = std::move(fn); }

bool App::run_action(std::string_view name) {
  auto it = actions_.find(std::string(name));
  if (it == actions_.end()) return false;
  // The function is copied before it is called, so an action that re-registers or removes its own
  // name does not destroy the code that is running.
  auto fn = it->second;
  fn();
  return true;
}

namespace {

bool key_matches(const std::string& keys, const std::string& key) {
  std::size_t p = 0;
  while (p <= keys.size()) {
    auto comma = keys.find(',', p);
    // keys is a comma-separated list with spaces trimmed, so "ctrl+q, q" matches the key "q". Each
    // entry must equal key exactly.
    std::string_view k(keys.data() + p, (comma == std::string::npos ? keys.size() : comma) - p);
    while (!k.empty() && k.front() == ' ') k.remove_prefix(1);
    while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
    if (k == key) return true;
    if (comma == std::string::npos) break;
    p = comma + 1;
  }
  return false;
}

}  // namespace

void App::handle_key(events::Key& key) {
  Screen& s = screen();
  std::vector<WidgetRef<>> chain;
  // The chain runs from the focused widget (or the screen) up to the root. WidgetRefs turn null if
  // a handler removes a widget, and null entries are skipped.
  for (Widget* w = s.focused() ? s.focused() : &s; w; w = w->parent()) chain.emplace_back(w);

  auto run_binding = [&](auto&& owner_run, const std::vector<Binding>& bindings, bool priority) {
    // The bindings are iterated over a copy, so an action that adds bindings does not invalidate
    // the loop.
    for (const Binding& b : std::vector<Binding>(bindings)) {
      if (b.priority != priority || !key_matches(b.key, key.key)) continue;
      std::string_view action = b.action;
      if (action.starts_with("app.")) {
        // The prefix is stripped, so "app.quit" runs "quit". If the named action does not exist,
        // the search goes on to the next binding.
        if (run_action(action.substr(4))) return true;
      } else if (action.starts_with("screen.")) {
        if (screen().run_action(action.substr(7))) return true;
      } else if (owner_run(action)) {
        return true;
      }
    }
    return false;
  };
  auto app_run = [this](std::string_view a) { return run_action(a); };

  // 1. Priority bindings, from the app down to the focused widget.
  if (run_binding(app_run, bindings_, true)) return;
  // Walking the chain in reverse visits widgets from the root down to the focused widget.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    Widget* w = it->get();
    if (!w) continue;
    if (run_binding([w](std::string_view a) { return w->run_action(a); }, w->bindings(), true)) return;
  }
  // 2. The focused widget, then its ancestors: handlers, then bindings.
  for (auto& ref : chain) {
    Widget* w = ref.get();
    if (!w) continue;
    Dispatcher::to_one(key, w);
    if (key.is_stopped() || key.is_default_prevented()) return;
    if (run_binding([w](std::string_view a) { return w->run_action(a); }, w->bindings(), false)) return;
  }
  // 3. The app.
  Dispatcher::set_target(key, nullptr);
  dispatcher_.run_app_handlers(key);
  if (key.is_stopped() || key.is_default_prevented()) return;
  run_binding(app_run, bindings_, false);
}

// ---- input routing ----------------------------------------------------------------------------

void App::handle_input(const MessagePtr& event) {
  if (screens_.empty()) return;
  if (auto* key = dynamic_cast<events::Key*>(event.get())) {
    handle_key(*key);
  } else if (dynamic_cast<events::MouseEvent*>(event.get())) {
    // Mouse events go to the mouse router, which tracks hover, press and drag.
    mouse_.route(event);
  } else if (auto* paste = dynamic_cast<events::Paste*>(event.get())) {
    Widget* f = screen().focused();
    // A paste goes to the focused widget, or to the screen when nothing has focus. The app sees it
    // only if no widget stopped it.
    dispatcher_.to_widgets(*paste, f ? f : &screen());
    if (!paste->is_stopped()) dispatcher_.to_app(event);
  } else if (auto* resize_ev = dynamic_cast<events::Resize*>(event.get())) {
    // The new size is applied before app handlers see the event.
    resize(resize_ev->size);
    dispatcher_.to_app(event);
  } else {
    dispatcher_.to_app(event);
  }
}

void App::hover_changed(Widget* before, Widget* after) {
  // :hover holds for the hovered widget and its ancestors: restyle the
  // widgets whose state flipped (not the ancestors both share).
  std::vector<Widget*> was, is;
  // Example: moving from button X to its sibling Y inside box B restyles only X and Y. B and
  // everything above it are hovered both before and after.
  for (Widget* w = before; w; w = w->parent()) was.push_back(w);
  for (Widget* w = after; w; w = w->parent()) is.push_back(w);
  auto has = [](const std::vector<Widget*>& v, Widget* w) { return std::find(v.begin(), v.end(), w) != v.end(); };
  for (Widget* w : was)
    if (!has(is, w)) restyle_needed(*w);
  for (Widget* w : is)
    if (!has(was, w)) restyle_needed(*w);
}

void App::set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

// An injected clock replaces monotonic() only for now().
double App::now() const { return clock_ ? clock_() : monotonic(); }

// ---- toasts ----------------------------------------------------------------------------------

void App::notify(std::string message, std::string title, Severity severity, double timeout) {
  ToastEntry e;
  e.toast = Toast{std::move(message), std::move(title), severity, timeout};
  // The serial, not the position, identifies the toast. The expiry timer erases by serial, and if
  // the toast is already gone it finds nothing.
  e.serial = ++toast_serial_;
  const int serial = e.serial;
  e.timer = add_timer(timeout, false,
                      [this, serial] {
                        std::erase_if(toasts_, [&](const ToastEntry& t) { return t.serial == serial; });
                        refresh();
                      },
                      nullptr);
  toasts_.push_back(std::move(e));
  refresh();
}

std::vector<Toast> App::toasts() const {
  std::vector<Toast> out;
  for (const auto& e : toasts_) out.push_back(e.toast);
  return out;
}

void App::set_toast_margin(int rows) {
  compositor_->set_toast_margin(rows);
  refresh();
}

void App::clear_notifications() {
  // Stopping the timers keeps them from firing for entries that have been cleared.
  for (auto& e : toasts_) e.timer->stop();
  toasts_.clear();
  refresh();
}

// ---- rendering ---------------------------------------------------------------------------------

void App::refresh(bool layout) {
  frames_.refresh(layout);
  // A call from another thread wakes the sleeping loop so that it draws the frame.
  if (!is_ui_thread()) pump_.wake();
}

void App::request_frame(bool layout) {
  frames_.request(layout);
  if (!is_ui_thread()) pump_.wake();
}

void App::force_full_repaint() {
  // The loop checks the flag under the queue lock before it sleeps.
  pump_.wake([this] { frames_.ask_full_repaint(); });
}

void App::resize(Size size) {
  // Negative sizes and unchanged sizes are ignored, so repeated resize events cost nothing.
  if (size.width < 0 || size.height < 0 || size == size_) return;
  size_ = size;
  console_.set_size(size.width, size.height);
  writer_.resize(size);
  refresh(true);
}

void App::restyle_tree(Widget& w) {
  const Widget::StyleChange change = w.restyle({});
  if (change != Widget::StyleChange::none) {
    // Descendants that inherit colours are inside this region, and their
    // cached rows key on the inherited style.
    frames_.damage(w.visible_region());
    if (change == Widget::StyleChange::layout) frames_.layout_needed();
  }
  // Children are always visited, even when this widget's style did not change.
  for (Widget* c : w.children()) restyle_tree(*c);
}

// ---- what widgets ask of the app ----------------------------------------------------------------

void App::post_to(Widget& target, MessagePtr message) {
  pump_.post([this, to = WidgetRef<>(&target), message = std::move(message)] {
    Widget* w = to.get();
    // The message is dropped if the target was destroyed or detached before the queued task ran.
    if (!w || !w->is_mounted()) return;  // the widget left the tree
    dispatcher_.deliver(message, w);
  });
}

void App::restyle_needed(Widget& root) {
  frames_.restyle(root);
  if (!is_ui_thread()) pump_.wake();
}

void App::layout_needed() { request_frame(true); }

void App::repaint_needed(Widget& w) {
  // Before its first layout a widget covers nothing; the layout damages
  // where it lands.
  if (!w.visible_region().empty()) frames_.damage(w.visible_region());
  request_frame(false);
}

void App::rows_changed(Widget& w, int first, int count) {
  const Region content = w.content_region();
  // Rows are relative to the content region and clipped to what is visible. With content at y=5,
  // first=2 and count=3, rows 7 to 9 are damaged.
  const Region rows = Region{content.x, content.y + first, content.width, count}.intersection(w.visible_region());
  if (!rows.empty()) frames_.damage(rows);
  request_frame(false);
}

HitTest App::hit_test(Offset cell) const {
  return {compositor_->widget_at(cell.x, cell.y), compositor_->offset_at(cell.x, cell.y)};
}

void App::render_frame() {
  const std::vector<Screen*> visible = visible_screens();
  settle(visible);
  paint(visible);
}

std::vector<Screen*> App::visible_screens() const {
  // The top screen and the screens below it down to the first that is not
  // a modal.
  std::vector<Screen*> visible;
  // Visible screens are collected from the top of the stack down, stopping at the first non-modal
  // screen, and kept in bottom-to-top order. For the stack [main, dialog, modal], the result is
  // dialog and modal.
  for (std::size_t i = screens_.size(); i-- > 0;) {
    visible.insert(visible.begin(), screens_[i].get());
    if (!screens_[i]->is_modal()) break;
  }
  return visible;
}

void App::settle(const std::vector<Screen*>& visible) {
  // A restyle may change sizes and a layout may change what matches: a few
  // rounds until both are quiet.
  for (int pass = 0; pass < 4 && frames_.needs_settling(); ++pass) {
    restyle_visible(visible);
    if (frames_.take_layout()) lay_out(visible);
  }
}

void App::restyle_visible(const std::vector<Screen*>& visible) {
  // A full restyle covers every visible screen. Otherwise only the queued roots that are still
  // mounted on a visible screen are restyled.
  if (frames_.take_restyle_all()) {
    for (Screen* s : visible) restyle_tree(*s);
    return;
  }
  for (auto& r : frames_.take_restyle_roots()) {
    Widget* w = r.get();
    if (w && w->is_mounted() && std::find(visible.begin(), visible.end(), w->screen()) != visible.end())
      restyle_tree(*w);
  }
}

void App::lay_out(const std::vector<Screen*>& visible) {
  std::vector<WidgetRef<>> resized;
  for (Screen* s : visible) {
    LayoutEngine::Result placed = LayoutEngine::layout(*s, size_);
    for (Widget* w : placed.resized) resized.emplace_back(w);
    for (const Region& r : placed.damage) frames_.damage(r);
  }
  // on_resize runs only after every visible screen has been laid out, through WidgetRefs, so a
  // widget removed in the meantime is skipped.
  for (auto& r : resized)
    if (Widget* w = r.get()) w->on_resize();
}

void App::paint(const std::vector<Screen*>& visible) {
  if (frames_.take_full_repaint()) writer_.force_full_repaint();
  // Toasts are drawn over the visible screens, and only the damaged regions are recomposed.
  frame_ = compositor_->compose(visible, toasts(), size_, frames_.damaged());
  frames_.drawn();
  cursor_ = focused_caret();
  writer_.set_cursor(cursor_);
  if (driver_) {
    writer_.set_synchronized_output(driver_->synchronized_output());
    writer_.set_color_system(driver_->color_system());
  }
  // Headless too: the screen writer's cells are what a terminal would show.
  std::string bytes = writer_.render(frame_);
  // Without a driver (headless) the frame is still rendered but nothing is written out.
  if (driver_ && !bytes.empty()) driver_->write(bytes);
}

std::optional<Offset> App::focused_caret() const {
  Widget* f = focused();
  if (!f) return std::nullopt;
  const auto caret = f->caret();
  if (!caret) return std::nullopt;
  const Region content = f->content_region();
  // The caret is relative to the content region. With content at (4,2) and caret (3,0), it lands
  // at (7,2), and it is hidden if that cell is not visible.
  const Offset at{content.x + caret->x, content.y + caret->y};
  if (!f->visible_region().contains(at.x, at.y)) return std::nullopt;
  return at;
}

}  // namespace termui
