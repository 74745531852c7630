#pragma once
// quorvel.tui.app: the dashboard. QuorvelApp runs on the raw input driver and
// composes the parts: the title bar with the update badge, the session list,
// the splitter, the preview and a footer of key hints. It lists the managed
// sessions away from the interface thread, feeds the preview from captured
// frames, runs Interactive Mode (the bypass pair the driver reads) and
// carries out the dialogs.
//
// Threads: everything here runs on the interface thread except the four
// workers (pane queries and detection rounds; preview captures; actions on
// tmux; notifications), whose results come back through call_soon, and the
// drain threads of the PTY connections, whose output callback only hands a
// refresh over.
//
// State and rules live in controllers that take their collaborators in
// their constructor (SessionRoster, Supervisor, PreviewFeed,
// InteractiveController, TmuxActions, SessionCommands, UpdateWiring): another
// controller by reference, the host's own parts as hooks. The host composes
// them; main and the tests reach them through its accessors, not forwards.
// A session created, renamed, stopped, ended or forgotten is announced once
// through the SessionLifecycle, which every owner of per-session state
// follows. The host's own members are in app*.cpp, one
// file per part it wires; each controller has a file of its own:
//   app.cpp          core, layout, the key table and the footer made from it,
//                    the session listing, the store's records
//   app_preview.cpp  selection, the capture worker, the output watch, the poll
//   app_interactive.cpp  Interactive Mode's callbacks and what it shows
//   app_actions.cpp  dialogs carried out, copy, resize to fit
//   app_supervision.cpp  the supervisor's collaborators and the permission bar
//   app_updates.cpp  the update panel, the log modal, the terminal for a restart
//   session_lifecycle.cpp  a session's life announced to its owners
//   session_roster.cpp  panes, the list as shown, statuses (SessionRoster)
//   supervisor.cpp   detection rounds, answers, autopilot, restart (Supervisor)
//   update_wiring.cpp  the update loop and the panel's choices (UpdateWiring)
//   preview_feed.cpp when a session is captured, the frame as shown (PreviewFeed)
//   frame_capturer.cpp  the rows of a frame that changed (FrameCapturer)
//   interactive_controller.cpp  the PTY pool, the session typed into and its
//                    pair (InteractiveController)
//   tmux_actions.cpp the one action awaited from tmux (TmuxActions)
//   session_commands.cpp  create and stop on tmux (SessionCommands)
//   stylesheet.cpp   the host stylesheet
//   key_guide.cpp    the keys as --help and the README list them
//   main.cpp         the program's entry
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvel/core/masterline.hpp"
#include "quorvel/core/output_watch.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/core/session.hpp"
#include "quorvel/core/session/monitor.hpp"
#include "quorvel/core/session/panes.hpp"
#include "quorvel/core/session/store.hpp"
#include "quorvel/core/session/tools.hpp"
#include "quorvel/core/updater/update_loop.hpp"
#include "quorvel/tui/app/frame_capturer.hpp"
#include "quorvel/tui/app/interactive_controller.hpp"
#include "quorvel/tui/app/preview_feed.hpp"
#include "quorvel/tui/app/session_commands.hpp"
#include "quorvel/tui/app/session_lifecycle.hpp"
#include "quorvel/tui/app/session_roster.hpp"
#include "quorvel/tui/app/supervisor.hpp"
#include "quorvel/tui/app/tmux_actions.hpp"
#include "quorvel/tui/app/update_wiring.hpp"
#include "quorvel/tui/keyfunnel_pipeline.hpp"
#include "quorvel/tui/widgets/dialogs.hpp"
#include "quorvel/tui/widgets/gripbar.hpp"
#include "quorvel/tui/widgets/preview.hpp"
#include "quorvel/tui/widgets/rosterpane.hpp"
#include "quorvel/tui/widgets/versionbay.hpp"
#include "termui/app/app.hpp"
#include "termui/widgets/static.hpp"

namespace quorvel::tui::app {

// The session store, tools and pane query.
namespace sess = core::session;

using core::session::SessionInfo;
using core::session::SessionStatus;
using core::updater::update_loop::ErrorLogTail;
using core::updater::update_loop::UpdateLoop;
using core::updater::update_loop::UpdateLoopOptions;
using core::updater::update_loop::UpdateNotice;
using core::updater::update_loop::UpdateState;

struct AppOptions {
  // The session store's file; nullopt: its default place (~/.quorvel).
  std::optional<std::filesystem::path> store_path;
  // Seconds between two pane queries (the session list) and between two
  // change checks of the selected session's pane.
  double list_interval = 1.0;
  double poll_interval = 0.25;
  // False: no timers and no worker threads; background work runs inline on
  // the caller and tests drive the refreshes (roster().refresh_now()).
  bool start_workers = true;
  // The update loop's settings (state file, feed, clock); nullopt: no
  // update loop (the program runs one with the defaults).
  std::optional<UpdateLoopOptions> updates;
  // Seconds between the starts of two captures of one session, and the
  // clock it is measured with (nullptr: the monotonic clock). A session
  // that keeps printing for busy_after seconds is captured at a steadier
  // pace: typed_busy_spacing while typed into, busy_spacing otherwise; a
  // pause of busy_gap, or a key typed, ends that.
  double capture_spacing = 0.033;
  double busy_after = 0.5;
  double busy_gap = 0.3;
  double busy_spacing = 0.25;
  double typed_busy_spacing = 0.1;
  std::function<double()> capture_clock;
  // Seconds an action waits for tmux (create, rename, stop, fit width)
  // before the dashboard gives up waiting and says so: one rule with each
  // tmux command's own bound, so whichever ends the wait says the same
  // ("tmux did not answer within 10 s").
  double tmux_action_limit = core::tmux_client::COMMAND_TIMEOUT_S;
};

// How long quitting waits, all workers together, for tasks under way.
inline constexpr double WORKER_EXIT_WAIT_S = 0.2;
// How long a listing waits for tmux before the footer says tmux is not answering.
inline constexpr double STALL_NOTICE_S = 2.0;

// One background thread running tasks in order. Its state lives in a shared
// block, so a thread stuck in a tmux command past stop()'s wait is left to
// finish on its own without touching a destroyed owner.
class Worker {
 public:
  explicit Worker(bool threaded);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Runs fn on the thread (inline when not threaded). False once stopped.
  bool post(std::function<void()> fn);
  // Drops queued tasks, waits up to timeout_s for the running one.
  void stop(double timeout_s = 2.0);
  // stop() without the wait.
  void request_stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  bool threaded_;
};

// The way results reach the app from worker threads: call_soon while the app
// lives, nothing once it is going.
class AppLink {
 public:
  explicit AppLink(termui::App* app) : app_(app) {}
  bool call_soon(std::function<void()> fn, std::string_view key = {});
  void cut();

 private:
  std::mutex mu_;
  termui::App* app_;
};

class QuorvelApp;

// One row of the key table: the keys (comma-separated), the function they
// run and when, and how the footer names them.
struct KeyBinding {
  // When the keys act: in normal mode only (no dialog open, not
  // interactive, no action waiting for tmux: keys typed meanwhile may have
  // been meant for the session being entered); whenever no dialog is open;
  // or on the main screen outside Interactive Mode.
  enum class When { NORMAL, NO_DIALOG, MAIN_SCREEN };
  std::string keys;
  void (*run)(QuorvelApp&);
  When when = When::NORMAL;
  std::string description;
  bool show = true;
  // The footer's hint: what the keys do ("" keeps the row out of the
  // footer) and how it names them ("": the first key's name). The footer
  // lists hints in the table's order, most important first.
  std::string hint = {};
  std::string hint_keys = {};
};

// One hotkey of Interactive Mode. The raw input driver runs the callback in
// `slot`; a row without one is a key the driver hands over to the key table.
struct InteractiveHotkey {
  std::function<void()> keyfunnel::BypassHost::*slot;
  void (*run)(QuorvelApp&);
  std::string hint;  // in the footer, in this order
};

class QuorvelApp : public termui::App, public keyfunnel::BypassHost {
 public:
  explicit QuorvelApp(AppOptions options = {});
  ~QuorvelApp() override;

  // BypassHost: the driver hands callbacks over through the app's queue.
  bool call_from_thread(std::function<void()> fn) override {
    return termui::App::call_from_thread(std::move(fn));
  }
  bool post_from_thread(std::function<void()> fn) override { return link_ && link_->call_soon(std::move(fn)); }

  // ---- parts ----------------------------------------------------------------
  // The composition root and the tests reach the controllers themselves.
  sess::SessionStore& store() { return store_; }
  widgets::rosterpane::SessionList& session_list() const;
  // The selected session (none: Home), read from its owner, the session
  // list; the preview feed only follows it.
  std::optional<std::string> selected_session() const;
  widgets::preview::PreviewPanel& preview() const;
  widgets::gripbar::DragHandle& drag_handle() const;
  termui::Static& footer() const;
  // Panes, the list as shown (user's order), statuses; refresh_now() queries
  // on the calling thread and applies the result.
  SessionRoster& roster() { return roster_; }
  // Where a session's life is announced (tests announce through it too).
  SessionLifecycle& lifecycle() { return lifecycle_; }
  // The action awaited from tmux (shown in the footer), one at a time.
  TmuxActions& actions() { return actions_; }
  // Create and stop, as the dialogs carry them out: false with an error
  // toast when refused at once; tmux's part runs off the interface thread
  // (inline without workers), its failure an error toast.
  SessionCommands& commands() { return commands_; }
  // When the selected session is captured and what the preview is given
  // (selected()).
  PreviewFeed& feed() { return feed_; }
  // The PTY pool and the session typed into.
  InteractiveController& interactive_mode() { return interactive_; }
  // Each pane query is followed by one detection round on the worker; the
  // round's statuses, permission bar and alerts come back to the UI thread.
  // Tests drive it directly (its monitor, a round, the alert notifier).
  Supervisor& supervisor() { return supervisor_; }
  // The update loop; null when none runs (AppOptions::updates not given).
  UpdateLoop* update_loop() const { return updates_.loop(); }

  // ---- footer (app.cpp) --------------------------------------------------------
  // The footer's hints for a mode ("key what", most important first).
  static std::vector<std::string> footer_hints(Mode mode);
  // " hint  hint ..." with only the hints that fit whole in `width` cells.
  static std::string fit_hints(const std::vector<std::string>& hints, int width);

  // ---- sessions (SessionRoster, glue in app.cpp) ---------------------------------
  // One pane query's result (nullopt: tmux did not answer; a test gives that
  // without stalling a server for the command's bound).
  void apply_panes(const std::optional<std::vector<sess::PaneInfo>>& panes);

  // ---- preview road (app_preview.cpp) -----------------------------------------
  // Selects a session (nullopt: Home) in the list, the selection's one
  // owner, and shows it.
  void select_session(std::optional<std::string> name);
  // The preview (and the feed) follows the list's selection and captures it.
  void show_selection();
  // Selects the session created to be selected once a listing shows it.
  void select_arrived();
  // The 250 ms poll: captures the selected session when the last pane
  // query shows a change or recent activity (no tmux process otherwise).
  void poll_preview();

  // ---- Interactive Mode (app_interactive.cpp) ----------------------------------------
  bool interactive() const { return _mode.load() == Mode::INTERACTIVE; }
  // Enters Interactive Mode on the selected session; false (with a toast)
  // when it cannot. Decided before it returns (the attach client is started
  // here, never waited for): the input thread holds what is typed behind
  // the entry key until then.
  bool enter_interactive();
  bool session_ended_shown() const { return interactive_.state() == keyfunnel::Interactive::lost; }

  // ---- actions (app_actions.cpp) -------------------------------------------------------
  // The rename dialog's result carried out (false with an error toast when
  // refused at once); the session typed into is entered again under its
  // new name.
  bool rename_session(const std::string& old_name, const std::string& new_name);
  observability::snapshot::BugReportSnapshot take_snapshot() const;
  // True while a dialog or panel is open over the main screen.
  bool modal_open() const;

 private:
  // termui::App's, called through it only.
  std::vector<std::unique_ptr<termui::Widget>> compose() override;
  void on_mount() override;
  void on_unmount() override;
  void on_screen_stack_changed() override;

  // ---- keys and footer (app.cpp) ---------------------------------------------
  // Every key of the dashboard in one table, and the hotkeys of
  // Interactive Mode; the footer is made from both.
  static const std::vector<KeyBinding>& bindings();
  static const std::vector<InteractiveHotkey>& interactive_hotkeys();
  // The keys of the open dialog: its own bindings and those of its fields,
  // then moving between fields.
  std::vector<std::string> dialog_hints() const;
  void refresh_footer();
  widgets::versionbay::UpdateBadge& update_badge() const;

  // ---- sessions (SessionRoster, glue in app.cpp) -------------------------------------
  SessionRoster::Hooks roster_hooks();
  // Every owner of per-session state follows the lifecycle, from here
  // only: the order of the calls is their order within a stage.
  void follow_lifecycle();
  // The host's part for the owners below it: the store's records, and the
  // selection (the list's) with the output watch.
  void follow_records(SessionLifecycle& lifecycle);
  void follow_selection(SessionLifecycle& lifecycle);

  // ---- Interactive Mode (app_interactive.cpp) --------------------------------------------
  // Leaves it: the pair is cleared first; a toast when given.
  void exit_interactive(std::optional<std::string> toast = std::nullopt);
  // Alt+Up / Alt+Down: the previous / next session, staying interactive.
  void interactive_step(int delta);
  // What entering `name` came to: shown, or refused with a toast.
  bool entered(const std::string& name, InteractiveController::Entry entry);
  // Interactive Mode ended without the user asking (the session ended, went
  // away, or a switch failed): left with a toast, and a "session ended"
  // modal holds the keyboard, dropping what is typed (Esc included), until
  // Ctrl-] (alone or with Esc) or a click dismisses it.
  void interactive_lost(const std::string& message);

  // ---- updates (app_updates.cpp) ----------------------------------------------------------
  // Ctrl+U and the badge: the panel on the current update state.
  void open_update_panel();

  // ---- status detection (Supervisor, glue in app_supervision.cpp) -----------------------------
  Supervisor::Hooks supervisor_hooks();
  // The permission bar for the selected session: shown while it waits (the
  // bar keeps what it shows and skips what would not change it).
  void sync_permission_bar();

  // ---- actions (app_actions.cpp) ------------------------------------------------------------
  void action_new_session();
  void action_rename_session();
  void action_stop_session();
  void action_bug_report();
  void action_copy();
  void action_fit_width();
  void toggle_panel();
  // The splitter dragged by delta_x cells.
  void resize_panel(int delta_x);
  // The list's width as shown: never so wide that the preview gets fewer
  // than 20 columns.
  int shown_panel_width() const;

  void install_bindings();
  void install_handlers();
  void install_callbacks();
  // The row of some keys.
  static const KeyBinding& row_of(std::string_view keys);
  // j / k: the next or previous session.
  void step_selection(int delta);
  void apply_panel_width();
  void error_toast(const std::string& message);
  // Runs a change of the session store: a failed save is an error toast
  // (`failure` first), a change another dashboard saved meanwhile a notice
  // and a fresh listing. False when the save failed.
  bool change_store(const std::function<void()>& change, const std::string& failure);
  TmuxActions::Hooks action_hooks();
  // A message for the user: an error as error_toast, else a notice.
  void tell(const std::string& message, termui::Severity severity);
  // Controllers' timers on the app's own.
  PreviewFeed::SetTimer timer_hook();
  // Debug recording that cannot write: said once, at start or with the
  // next listing after the failure.
  void tell_recording_failure();
  // Updates (app_updates.cpp).
  UpdateWiring::Hooks update_hooks();

  AppOptions options_;
  sess::SessionStore store_;
  std::shared_ptr<AppLink> link_;
  // Sessions created, renamed, stopped, ended or forgotten, told once to
  // every owner of per-session state.
  SessionLifecycle lifecycle_;

  // Panes, the list as shown and the statuses.
  SessionRoster roster_;
  // The action waiting for tmux, one at a time.
  TmuxActions actions_;
  // Create and stop on tmux.
  SessionCommands commands_;
  // Detection rounds, answers, autopilot, restart.
  Supervisor supervisor_;

  // Preview.
  PreviewFeed::Hooks feed_hooks();
  PreviewFeed feed_;
  // Starts a capture on the capture worker; the frame goes to the feed.
  void start_capture(const std::string& name, FrameCapturer::Urgency urgency);
  // Used on the capture worker only; shared with its tasks, which may
  // outlive the app (see Worker).
  std::shared_ptr<FrameCapturer> capturer_;
  // Reports the selected session's output; paused while a connection of the
  // pool reports it (null without worker threads).
  std::unique_ptr<core::masterline::OutputWatch> watch_;
  // Watches the selected session, or nothing on Home; true while the watch
  // reports for it (not called while a connection reports for it).
  bool keep_watch();

  // `tmux -V`, asked once off the interface thread for bug reports.
  std::string tmux_version_;

  // Interactive Mode.
  bool tmux_silent_ = false;  // the last pane query had no answer

  // Layout.
  int panel_width_ = 32;
  bool panel_hidden_ = false;

  std::shared_ptr<termui::Timer> list_timer_;
  std::shared_ptr<termui::Timer> poll_timer_;
  // The main screen's widgets, found once: a lookup walks the tree, every
  // row of the session list on the way, and the timers ask several times a
  // second.
  mutable termui::WidgetRef<widgets::rosterpane::SessionList> session_list_;
  mutable termui::WidgetRef<widgets::preview::PreviewPanel> preview_;
  mutable termui::WidgetRef<widgets::gripbar::DragHandle> drag_handle_;
  mutable termui::WidgetRef<widgets::versionbay::UpdateBadge> update_badge_;
  mutable termui::WidgetRef<termui::Static> footer_;

  // Destroyed first: the workers stop before anything they report to, and
  // the connections close (their callbacks disarmed) before the app goes.
  Worker list_worker_;
  Worker capture_worker_;
  Worker action_worker_;
  Worker notify_worker_;
  // The PTY pool, the session typed into and its pair.
  InteractiveController::Hooks interactive_hooks();
  InteractiveController interactive_;
  // The update loop, stopped first: its callbacks reach the app.
  UpdateWiring updates_;
};

// The program: --version, --help, the launch guard, the interface; returns
// the exit status.
int main(int argc, char** argv);

}  // namespace quorvel::tui::app
