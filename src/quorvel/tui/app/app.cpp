// QuorvelApp core: workers, layout, the key table, footer hints and the
// session listing.
#include "quorvel/tui/app/app.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include "base/best_effort.hpp"
#include "base/process.hpp"
#include "base/version.hpp"
#include "quorvel/observability/recorder.hpp"
#include "quorvel/tui/app/stylesheet.hpp"
#include "quorvel/tui/widgets/versionbay_requests.hpp"
#include "termui/event/events.hpp"
#include "termui/text/unicode.hpp"
#include "termui/term/driver.hpp"
#include "termui/widgets/containers.hpp"

namespace quorvel::tui::app {

using widgets::gripbar::DragHandle;
using widgets::preview::PreviewPanel;
using widgets::rosterpane::SessionList;
using widgets::versionbay::DirectUpgrade;
using widgets::versionbay::OpenUpdatePanel;
using widgets::versionbay::UpdateBadge;

// ---- Worker ---------------------------------------------------------------------------------

struct Worker::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  bool done = false;
};

Worker::Worker(bool threaded) : state_(std::make_shared<State>()), threaded_(threaded) {
  if (!threaded_) return;
  std::thread([s = state_] {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(s->mu);
        s->cv.wait(lk, [&] { return s->stopping || !s->queue.empty(); });
        if (s->stopping) break;
        fn = std::move(s->queue.front());
        s->queue.pop_front();
      }
      base::best_effort("a background task's result", fn);
    }
    std::lock_guard lk(s->mu);
    s->done = true;
    s->cv.notify_all();
  }).detach();
}

Worker::~Worker() { stop(); }

bool Worker::post(std::function<void()> fn) {
  if (!threaded_) {
    {
      std::lock_guard lk(state_->mu);
      if (state_->stopping) return false;
    }
    base::best_effort("a background task's result", fn);
    return true;
  }
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(fn));
  }
  state_->cv.notify_all();
  return true;
}

void Worker::request_stop() { stop(0.0); }

void Worker::stop(double timeout_s) {
  std::unique_lock lk(state_->mu);
  if (!state_->stopping) {
    state_->stopping = true;
    state_->queue.clear();
    state_->cv.notify_all();
  }
  if (!threaded_) return;
  state_->cv.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return state_->done; });
}

// ---- AppLink ----------------------------------------------------------------------------------

bool AppLink::call_soon(std::function<void()> fn, std::string_view key) {
  std::lock_guard lk(mu_);
  return app_ && app_->call_soon(std::move(fn), key);
}

void AppLink::cut() {
  std::lock_guard lk(mu_);
  app_ = nullptr;
}

namespace {

// "escape" -> "Esc", "ctrl+s" -> "Ctrl-S", "tab" -> "Tab": the first key of a binding.
std::string key_name(std::string_view keys) {
  std::string_view key = keys.substr(0, keys.find(','));
  std::string out;
  if (key.starts_with("ctrl+")) {
    out = "Ctrl-";
    key.remove_prefix(5);
  }
  if (key == "escape") return out + "Esc";
  if (key.size() == 1) return out + (out.empty() ? std::string(key) : std::string(1, static_cast<char>(std::toupper(key[0]))));
  std::string word(key);
  word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return out + word;
}

// The footer's hint of a row ("" when it has none).
std::string hint_of(const KeyBinding& row) {
  if (row.hint.empty()) return "";
  return (row.hint_keys.empty() ? key_name(row.keys) : row.hint_keys) + " " + row.hint;
}

FeedTiming feed_timing(const AppOptions& o) {
  return {.spacing = o.capture_spacing,
          .busy_after = o.busy_after,
          .busy_gap = o.busy_gap,
          .busy_spacing = o.busy_spacing,
          .output_throttle = core::masterline::output_debounce_secs(),
          .typed_busy_spacing = o.typed_busy_spacing,
          .poll_interval = o.poll_interval};
}

// `tmux -V`; "" when it cannot be had.
std::string tmux_version() {
  try {
    base::RunOptions opts;
    opts.timeout_s = 5.0;
    opts.stdin_mode = base::StdinMode::DevNull;
    auto r = base::run({core::tmux::detail::tmux_bin(), "-V"}, opts);
    if (r.timed_out) return "";
    std::string v = r.stdout_text;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
  } catch (const std::exception&) {
    return "";
  }
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The footer: as many whole hints as its width holds.
class HintBar : public termui::Static {
 public:
  using termui::Static::Static;
  void set_hints(std::vector<std::string> hints) {
    if (hints == hints_) return;
    hints_ = std::move(hints);
    // The plain text says the same as what is drawn (readers of text()).
    std::string joined;
    for (const auto& h : hints_) joined += (joined.empty() ? "" : "  ") + h;
    update(joined);
    refresh();
  }
  termui::Text render() override { return termui::Text(QuorvelApp::fit_hints(hints_, size().width)); }
  void on_resize() override { refresh(); }

 private:
  std::vector<std::string> hints_;
};

}  // namespace

// ---- construction and layout -------------------------------------------------------------------

QuorvelApp::QuorvelApp(AppOptions options)
    : options_(std::move(options)),
      store_(options_.store_path.value_or(sess::SessionStore::default_path())),
      link_(std::make_shared<AppLink>(this)),
      roster_(store_, lifecycle_, roster_hooks()),
      actions_(options_.tmux_action_limit, action_hooks()),
      commands_(store_, roster_, lifecycle_, actions_, [this](const std::string& message) { error_toast(message); }),
      supervisor_(store_, roster_, actions_, commands_, std::make_shared<sess::SessionMonitor>(), supervisor_hooks()),
      feed_(feed_timing(options_), feed_hooks()),
      capturer_(std::make_shared<FrameCapturer>(core::tmux::capture_rows, termui::monotonic)),
      list_worker_(options_.start_workers),
      capture_worker_(options_.start_workers),
      action_worker_(options_.start_workers),
      notify_worker_(options_.start_workers),
      interactive_(*this, roster_, store_, interactive_hooks()),
      updates_(options_.updates, update_hooks()) {
  set_css(std::string(STYLESHEET));
  store_.load();
  follow_lifecycle();
  install_bindings();
  install_handlers();
  install_callbacks();
  if (options_.start_workers) {
    watch_ = std::make_unique<core::masterline::OutputWatch>(
        [link = link_, this](const std::string& name) {
          link->call_soon([this, name] { feed_.output(name); }, "app.watch:" + name);
        },
        core::masterline::output_debounce_secs());
  }
}

QuorvelApp::~QuorvelApp() {
  clear_bypass();
  link_->cut();
  if (watch_) watch_->stop();
  for (Worker* w : {&list_worker_, &capture_worker_, &action_worker_, &notify_worker_}) w->request_stop();
  interactive_.close_all();
}

std::vector<std::unique_ptr<termui::Widget>> QuorvelApp::compose() {
  std::vector<std::unique_ptr<termui::Widget>> out;
  auto title = std::make_unique<termui::Horizontal>(termui::WidgetOptions{.id = "title-bar"});
  title->mount(std::make_unique<termui::Static>(std::string(" Quorvel  v") + base::QUORVEL_VERSION,
                                                termui::WidgetOptions{.id = "title-text"}));
  title->mount(std::make_unique<UpdateBadge>(termui::WidgetOptions{.id = "update-badge"}));
  out.push_back(std::move(title));

  auto main = std::make_unique<termui::Horizontal>(termui::WidgetOptions{.id = "main-container"});
  main->mount(std::make_unique<SessionList>(termui::WidgetOptions{.id = "session-list"}));
  main->mount(std::make_unique<DragHandle>(termui::WidgetOptions{.id = "drag-handle"}));
  main->mount(std::make_unique<PreviewPanel>(termui::WidgetOptions{.id = "preview"}));
  out.push_back(std::move(main));

  auto footer = std::make_unique<HintBar>("", termui::WidgetOptions{.id = "footer"});
  footer->set_hints(footer_hints(Mode::NORMAL));
  out.push_back(std::move(footer));
  return out;
}

void QuorvelApp::on_mount() {
  apply_panel_width();
  set_toast_margin(1);  // the footer
  session_list().set_colourless(termui::detect_color_system([](const char* n) { return std::getenv(n); }) ==
                                termui::ColorSystem::none);
  // The panel starts with every child shown: the welcome view hides the
  // session view's, so the banner gets the panel's whole height.
  preview().clear();
  if (auto warning = store_.take_warning()) notify(*warning, termui::Severity::warning, 10.0);
  tell_recording_failure();
  // `tmux -V` for bug reports, asked once off the interface thread.
  list_worker_.post([link = link_, this] {
    link->call_soon([this, version = tmux_version()] { tmux_version_ = version; });
  });
  updates_.start();
  if (!options_.start_workers) return;
  roster_.refresh();
  list_timer_ = set_interval(options_.list_interval, [this] {
    roster_.refresh();
    // A listing tmux has not answered for a while: said now, not only once
    // its own bound has passed.
    if (!tmux_silent_ && roster_.waiting() >= STALL_NOTICE_S) {
      tmux_silent_ = true;
      refresh_footer();
    }
  });
  poll_timer_ = set_interval(options_.poll_interval, [this] { poll_preview(); });
}

void QuorvelApp::on_unmount() {
  // Nothing may type into a session once the interface is gone.
  clear_bypass();
  _mode = Mode::NORMAL;
  if (list_timer_) list_timer_->stop();
  if (poll_timer_) poll_timer_->stop();
  link_->cut();
  if (watch_) watch_->stop();
  updates_.stop();
  // A worker inside a tmux command a stalled server does not answer is left
  // to finish on its own: quitting waits for the three together only briefly.
  for (Worker* w : {&list_worker_, &capture_worker_, &action_worker_}) w->request_stop();
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(WORKER_EXIT_WAIT_S);
  for (Worker* w : {&list_worker_, &capture_worker_, &action_worker_}) {
    const std::chrono::duration<double> left = until - std::chrono::steady_clock::now();
    w->stop(std::max(0.0, left.count()));
  }
}

namespace {
// The main screen's widget, from the reference while it is in the tree.
template <class T>
T& main_widget(const termui::App& app, termui::WidgetRef<T>& ref, std::string_view selector) {
  if (T* w = ref.get()) return *w;
  T& found = app.screen_stack().front()->query_one<T>(selector);
  ref = &found;
  return found;
}
}  // namespace

SessionList& QuorvelApp::session_list() const { return main_widget(*this, session_list_, "#session-list"); }
std::optional<std::string> QuorvelApp::selected_session() const {
  if (screen_stack().empty()) return std::nullopt;  // torn down: nothing is selected
  return session_list().selected_session.get();
}
PreviewPanel& QuorvelApp::preview() const { return main_widget(*this, preview_, "#preview"); }
DragHandle& QuorvelApp::drag_handle() const { return main_widget(*this, drag_handle_, "#drag-handle"); }
UpdateBadge& QuorvelApp::update_badge() const { return main_widget(*this, update_badge_, "#update-badge"); }
termui::Static& QuorvelApp::footer() const { return main_widget(*this, footer_, "#footer"); }

bool QuorvelApp::modal_open() const { return screen_stack().size() > 1; }

void QuorvelApp::error_toast(const std::string& message) { notify(message, termui::Severity::error, 8.0); }

void QuorvelApp::tell(const std::string& message, termui::Severity severity) {
  if (severity == termui::Severity::error)
    error_toast(message);
  else
    notify(message, severity);
}

PreviewFeed::SetTimer QuorvelApp::timer_hook() {
  return [this](double seconds, std::function<void()> fire) -> PreviewFeed::Cancel {
    auto timer = set_timer(seconds, std::move(fire));
    return [timer] { timer->stop(); };
  };
}

void QuorvelApp::tell_recording_failure() {
  if (auto failure = observability::take_recording_failure()) notify(*failure, termui::Severity::warning, 10.0);
}

bool QuorvelApp::change_store(const std::function<void()>& change, const std::string& failure) {
  bool saved = true;
  try {
    change();
  } catch (const std::exception& e) {
    error_toast(failure + ": " + e.what());
    saved = false;
  }
  if (auto notice = store_.take_notice()) {
    notify(*notice, termui::Severity::information, 6.0);
    roster_.refresh();
  }
  return saved;
}

// ---- keys --------------------------------------------------------------------------------------

const std::vector<KeyBinding>& QuorvelApp::bindings() {
  using W = KeyBinding::When;
  using core::session::Answer;
  // In the footer's order: the keys a user needs most come first, so a
  // narrow footer still shows them.
  static const std::vector<KeyBinding> table = {
      {"n", [](QuorvelApp& a) { a.action_new_session(); }, W::NORMAL, "New", true, "new"},
      {"i,enter", [](QuorvelApp& a) { a.enter_interactive(); }, W::NORMAL, "Interactive", true, "interactive", "i/Enter"},
      // Quitting needs no tmux: it works while an action waits for it.
      {"q,ctrl+c", [](QuorvelApp& a) { a.exit(); }, W::MAIN_SCREEN, "Quit", true, "quit"},
      {"r", [](QuorvelApp& a) { a.action_rename_session(); }, W::NORMAL, "Rename", true, "rename"},
      {"x", [](QuorvelApp& a) { a.action_stop_session(); }, W::NORMAL, "Stop", true, "stop"},
      {"=", [](QuorvelApp& a) { a.action_fit_width(); }, W::NORMAL, "Fit width", true, "fit width"},
      {"ctrl+backslash", [](QuorvelApp& a) { a.toggle_panel(); }, W::NO_DIALOG, "Panel", true, "panel", "Ctrl-\\"},
      // Status detection.
      {"a", [](QuorvelApp& a) { a.supervisor_.answer(Answer::allow()); }, W::NORMAL, "Allow", true, "answer", "a/d/1-9"},
      {"d", [](QuorvelApp& a) { a.supervisor_.answer(Answer::deny()); }, W::NORMAL, "Deny"},
      {"1", [](QuorvelApp& a) { a.supervisor_.answer(Answer::choose(1)); }, W::NORMAL, "Choose", false},
      {"2", [](QuorvelApp& a) { a.supervisor_.answer(Answer::choose(2)); }, W::NORMAL, "Choose", false},
      {"3", [](QuorvelApp& a) { a.supervisor_.answer(Answer::choose(3)); }, W::NORMAL, "Choose", false},
      {"4", [](QuorvelApp& a) { a.supervisor_.answer(Answer::choose(4)); }, W::NORMAL, "Choose", false},
      {"5", [](QuorvelApp& a) { a.supervisor_.answer(Answer::choose(5)); }, W::NORMAL, "Choose", false},
      {"6", [](QuorvelApp& a) { a.supervisor_.answer(Answer::choose(6)); }, W::NORMAL, "Choose", false},
      {"7", [](QuorvelApp& a) { a.supervisor_.answer(Answer::choose(7)); }, W::NORMAL, "Choose", false},
      {"8", [](QuorvelApp& a) { a.supervisor_.answer(Answer::choose(8)); }, W::NORMAL, "Choose", false},
      {"9", [](QuorvelApp& a) { a.supervisor_.answer(Answer::choose(9)); }, W::NORMAL, "Choose", false},
      {"ctrl+p", [](QuorvelApp& a) { a.supervisor_.toggle_pilot(); }, W::NO_DIALOG, "Autopilot", true, "autopilot"},
      {"s", [](QuorvelApp& a) { a.supervisor_.restart(); }, W::NORMAL, "Restart", true, "restart"},
      {"b", [](QuorvelApp& a) { a.action_bug_report(); }, W::NORMAL, "Bug report", true, "bug report"},
      {"ctrl+u", [](QuorvelApp& a) { a.open_update_panel(); }, W::NORMAL, "Updates", false, "updates"},
      {"ctrl+z", [](QuorvelApp&) { std::raise(SIGTSTP); }, W::NORMAL, "Suspend", false, "suspend"},
      // The selection takes effect at once (not when the list's message
      // comes round), so a key typed right behind j or k acts on the new
      // session.
      {"j,down", [](QuorvelApp& a) { a.step_selection(+1); }, W::NORMAL, "Next", false, "move", "j/k"},
      {"k,up", [](QuorvelApp& a) { a.step_selection(-1); }, W::NORMAL, "Previous", false},
      // Copy keys reach the app in both modes (the driver hands them over).
      {"super+c,shift+super+c,ctrl+shift+c", [](QuorvelApp& a) { a.action_copy(); }, W::NO_DIALOG, "Copy", false,
       "copy", "Ctrl+Shift+C"},
      {"escape", [](QuorvelApp& a) { a.actions_.stop_waiting(); }, W::NO_DIALOG, "Stop waiting", false},
  };
  return table;
}

const std::vector<InteractiveHotkey>& QuorvelApp::interactive_hotkeys() {
  using H = keyfunnel::BypassHost;
  static const std::vector<InteractiveHotkey> table = {
      {&H::_on_exit_interactive, [](QuorvelApp& a) { a.exit_interactive(); }, "Ctrl-] leave"},
      {&H::_on_interactive_prev_session, [](QuorvelApp& a) { a.interactive_step(-1); }, ""},
      {&H::_on_interactive_next_session, [](QuorvelApp& a) { a.interactive_step(+1); }, "Alt+Up/Down switch session"},
      {&H::_on_toggle_pilot, [](QuorvelApp& a) { a.supervisor_.toggle_pilot(); }, hint_of(row_of("ctrl+p"))},
      {&H::_on_toggle_panel, [](QuorvelApp& a) { a.toggle_panel(); }, hint_of(row_of("ctrl+backslash"))},
      {nullptr, nullptr, hint_of(row_of("super+c,shift+super+c,ctrl+shift+c"))},
  };
  return table;
}

const KeyBinding& QuorvelApp::row_of(std::string_view keys) {
  for (const KeyBinding& row : bindings())
    if (row.keys == keys) return row;
  throw std::logic_error("no key table row for " + std::string(keys));
}

std::vector<std::string> QuorvelApp::footer_hints(Mode mode) {
  std::vector<std::string> out;
  // Interactive Mode's keys are the input driver's hotkeys, not the table's.
  if (mode == Mode::INTERACTIVE) {
    out.push_back("INTERACTIVE");
    for (const InteractiveHotkey& h : interactive_hotkeys())
      if (!h.hint.empty()) out.push_back(h.hint);
    return out;
  }
  for (const KeyBinding& row : bindings())
    if (std::string hint = hint_of(row); !hint.empty()) out.push_back(std::move(hint));
  return out;
}

std::vector<std::string> QuorvelApp::dialog_hints() const {
  std::vector<std::string> out;
  std::vector<std::string> keys;
  const auto add = [&](const termui::Binding& b) {
    if (!b.show || b.description.empty()) return;
    const std::string key = key_name(b.key);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    keys.push_back(key);
    out.push_back(key + " " + lowered(b.description));
  };
  const termui::Screen& top = screen();
  for (const termui::Binding& b : top.bindings()) add(b);
  for (const termui::Widget* w : top.query("*"))
    for (const termui::Binding& b : w->bindings()) add(b);
  // Moving between fields, where there is more than one to move to.
  if (focus_chain().size() > 1) {
    if (std::find(keys.begin(), keys.end(), "Tab") == keys.end()) out.push_back("Tab next");
    out.push_back("Shift+Tab back");
  }
  // A notice without keys of its own; the session-ended one drops Esc.
  if (out.empty() && interactive_.state() == keyfunnel::Interactive::lost)
    out = {"Ctrl-] or a click: back to the dashboard"};
  if (out.empty()) out.push_back("Esc close");
  return out;
}

std::string QuorvelApp::fit_hints(const std::vector<std::string>& hints, int width) {
  std::string out;
  int used = 0;
  for (const std::string& hint : hints) {
    const int need = (out.empty() ? 1 : 2) + termui::cell_len(hint);
    if (used + need > width) continue;  // a shorter hint further on may still fit
    out += out.empty() ? " " : "  ";
    out += hint;
    used += need;
  }
  return out;
}

void QuorvelApp::on_screen_stack_changed() {
  // A dialog came or went; nothing to show while the dashboard is torn down.
  const std::vector<termui::Screen*> stack = screen_stack();
  if (stack.empty() || !stack.front()->is_mounted()) return;
  refresh_footer();
}

void QuorvelApp::refresh_footer() {
  auto& bar = dynamic_cast<HintBar&>(footer());
  if (auto waiting = actions_.pending())
    bar.set_hints({"Waiting for tmux: " + *waiting, "Esc stop waiting", "q quit"});
  else if (tmux_silent_ && !modal_open()) {
    std::vector<std::string> hints{"tmux is not answering: the list and statuses wait for it"};
    for (std::string& hint : footer_hints(_mode.load())) hints.push_back(std::move(hint));
    bar.set_hints(hints);
  } else
    bar.set_hints(modal_open() ? dialog_hints() : footer_hints(_mode.load()));
  preview().set_class(interactive(), "-interactive");
}

void QuorvelApp::install_bindings() {
  // Whether a key of the table acts now.
  const auto acts = [this](KeyBinding::When when) {
    switch (when) {
      case KeyBinding::When::NORMAL:
        return !modal_open() && !interactive() && !actions_.pending();
      case KeyBinding::When::NO_DIALOG:
        return !modal_open();
      case KeyBinding::When::MAIN_SCREEN:
        return !modal_open() && !interactive();
    }
    return false;
  };
  for (const KeyBinding& row : bindings()) {
    const std::string action = "key:" + row.keys;
    add_binding({row.keys, action, row.description, row.show, false});
    register_action(action, [this, acts, &row] {
      if (acts(row.when)) row.run(*this);
    });
  }
}

void QuorvelApp::step_selection(int delta) {
  SessionList& list = session_list();
  if (delta > 0)
    list.select_next();
  else
    list.select_prev();
  show_selection();
}

void QuorvelApp::install_handlers() {
  handle<SessionList::SessionSelected>([this](SessionList::SessionSelected&) { show_selection(); });
  // The order is the store's: the rows move once it is saved, and stay
  // where they were when it cannot be.
  handle<SessionList::ReorderRequested>([this](SessionList::ReorderRequested& m) {
    if (change_store([&] { store_.set_order(m.order); }, "Could not save the order")) roster_.follow_order();
  });
  handle<PreviewPanel::Clicked>([this](PreviewPanel::Clicked&) {
    if (!modal_open() && !interactive()) enter_interactive();
  });
  handle<DragHandle::Dragged>([this](DragHandle::Dragged& m) { resize_panel(m.delta_x); });
  // A terminal made narrower than the list would leave no preview and no
  // splitter to drag back: the list gives way, and takes its width again
  // once there is room.
  handle<termui::events::Resize>([this](termui::events::Resize&) { apply_panel_width(); });
  // The badge's requests.
  handle<OpenUpdatePanel>([this](OpenUpdatePanel&) {
    if (!modal_open()) open_update_panel();
  });
  handle<DirectUpgrade>([this](DirectUpgrade&) {
    if (!modal_open()) updates_.direct_upgrade();
  });
}

// ---- sessions ----------------------------------------------------------------------------------

SessionRoster::Hooks QuorvelApp::roster_hooks() {
  return {
      .list = [query = std::make_shared<sess::PaneQuery>()] { return (*query)(); },
      .background = [this](SessionRoster::Task task) { list_worker_.post(std::move(task)); },
      .deliver = [link = link_](SessionRoster::Task task) { link->call_soon(std::move(task), "app.panes"); },
      .listed = [this](const std::optional<SessionRoster::Panes>& panes) { apply_panes(panes); },
      .show = [this](const std::vector<SessionInfo>& rows) { session_list().update_sessions(rows); },
      .order = [this](const std::vector<std::string>& names) { session_list().apply_order(names); },
      .status = [this](const std::string& name) { return supervisor_.status(name); },
  };
}

void QuorvelApp::apply_panes(const std::optional<std::vector<sess::PaneInfo>>& result) {
  tell_recording_failure();
  // tmux did not answer: the list is kept, statuses turn unknown, and the
  // footer says why while it lasts.
  if (std::exchange(tmux_silent_, !result) != !result) refresh_footer();
  if (!result) {
    supervisor_.detect(std::nullopt);
    return;
  }
  // Renames outside the dashboard and sessions that ended are announced
  // from here.
  roster_.apply(*result);
  // What a late report or capture brought back of a session gone goes.
  feed_.forget_unless([this](const std::string& name) { return roster_.listed(name); });
  select_arrived();
  supervisor_.detect(*result);  // status detection joins each listing
}

void QuorvelApp::follow_lifecycle() {
  // Within a stage, subscribers act in the order they follow: this one.
  interactive_.follow(lifecycle_);   // keyboard: lets go of the session first
  roster_.follow(lifecycle_);        // state: panes and rows
  supervisor_.follow(lifecycle_);    // state: the monitor's statuses and autopilot
  feed_.follow(lifecycle_);          // state: captures
  follow_records(lifecycle_);        // state: the store's records
  follow_selection(lifecycle_);      // view: the selection and the output watch
}

void QuorvelApp::follow_records(SessionLifecycle& lifecycle) {
  lifecycle.subscribe(SessionLifecycle::Stage::state, [this](const SessionEvent& event) {
    std::visit(OnSession{
                   [this](const SessionCreated& e) {
                     // Made, awaited or not: it is remembered like any other. The
                     // disk may have filled since the trial: the session runs,
                     // without what its record gives.
                     change_store([&] { store_.remember_launch(e.launch); },
                                  "'" + e.launch.name +
                                      "' was created, but without its record it has no restart, no tool and no autopilot");
                   },
                   [this](const SessionRenamed& e) {
                     // Another dashboard may have moved that session's record already.
                     change_store([&] { store_.rename(e.from, e.to, e.tmux_session); },
                                  "Could not save the session store");
                   },
                   [this](const SessionForgotten& e) {
                     change_store([&] { store_.forget(e.name); }, "Could not save the session store");
                   },
               },
               event);
  });
}

}  // namespace quorvel::tui::app
