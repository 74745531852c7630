// The dashboard's wiring against a real tmux server on a private socket:
// listing and order, creating through the dialog, the preview road, rename
// and stop, Interactive Mode and its bypass pair.
#include "quorvel/tui/app/app.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "quorvel/core/tmux.hpp"
#include "quorvel/observability/recorder.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_server.hpp"
#include "termui/app/pilot.hpp"
#include "termui/term/xterm_parser.hpp"
#include "termui/widgets/widgets.hpp"

namespace quorvel::tui::app {
namespace {

namespace fs = std::filesystem;
namespace tmux = core::tmux;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;
using widgets::dialogs::NewSessionRequest;
using widgets::rosterpane::SessionList;

class AppTest : public ::testing::Test {
 protected:
  AppTest() { setenv("SHELL", "/bin/sh", 1); }

  AppOptions options() const {
    AppOptions o;
    o.store_path = tmux.dir() / "sessions.json";
    o.start_workers = false;
    return o;
  }

  // An app on a pilot, listing what tmux has.
  struct Running {
    explicit Running(AppOptions o) : spacing(o.capture_spacing), app(std::move(o)), pilot(app, {120, 30}) { refresh(); }
    void refresh() {
      app.roster().refresh_now();
      pilot.pause();
    }
    // Captures the selected session until pred holds on the preview's text;
    // then a capture held back by the spacing lands too (one taken before
    // the layout folds at no width).
    bool preview_until(const std::function<bool(const std::string&)>& pred) {
      const bool held = wait_until([&] {
        if (app.feed().selected()) app.feed().request(*app.feed().selected());
        pilot.pause();
        return app.preview().has_session() && pred(app.preview().last_content());
      });
      pilot.pause(spacing + 0.05);
      return held;
    }
    double spacing;  // between two captures of a session
    QuorvelApp app;
    termui::Pilot pilot;
  };

  // For the stalled-server tests: the server's pid (to stop it), and an
  // app whose workers list often, so tmux runs off the interface thread.
  pid_t server_pid() { return std::stoi(tmux.check({"display-message", "-p", "#{pid}"})); }
  AppOptions listing_options() const {
    AppOptions o = options();
    o.start_workers = true;
    o.list_interval = 0.05;
    return o;
  }

  TmuxServer tmux;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> names(QuorvelApp& app) {
  std::vector<std::string> out;
  for (const auto& s : app.roster().sessions()) out.push_back(s.name);
  return out;
}

// Waits for the workers' first listing of `count` sessions, then selects "one".
void listed_and_one_selected(QuorvelApp& app, termui::Pilot& pilot, std::size_t count) {
  ASSERT_TRUE(wait_until([&] {
    pilot.pause(0.02);
    return names(app).size() == count;
  }));
  app.session_list().select("one");
  pilot.pause();
}

TEST_F(AppTest, ListsManagedSessionsInTheSavedOrder) {
  tmux::create_session("bravo", "sleep 300");
  tmux::create_session("alpha", "sleep 300");
  tmux::create_session("charlie", "sleep 300");
  tmux.new_session("plain");  // not ours: never listed
  {
    sess::SessionStore store(*options().store_path);
    store.load();
    store.set_order({"charlie", "alpha"});
  }
  Running r(options());
  EXPECT_EQ(names(r.app), (std::vector<std::string>{"charlie", "alpha", "bravo"}));
  EXPECT_EQ(r.app.session_list().names(), names(r.app));
  const std::string screen = [&] {
    std::string s;
    for (const auto& row : r.pilot.rows()) s += row + "\n";
    return s;
  }();
  EXPECT_TRUE(contains(screen, "charlie"));
  EXPECT_FALSE(contains(screen, "plain"));
}

TEST_F(AppTest, ReorderIsAppliedAndPersistsAcrossARestart) {
  for (const char* n : {"one", "two", "three"}) tmux::create_session(n, "sleep 300");
  const std::vector<std::string> order{"three", "one", "two"};
  {
    Running r(options());
    r.app.session_list().post_message(std::make_shared<SessionList::ReorderRequested>(order));
    r.pilot.pause();
    EXPECT_EQ(r.app.session_list().names(), order);
    EXPECT_EQ(names(r.app), order);
  }
  Running again(options());
  EXPECT_EQ(again.app.session_list().names(), order);
}

// The order as saved, of the names given: what a dashboard started now
// would show them in.
std::vector<std::string> saved_order(const fs::path& file, std::vector<std::string> names) {
  sess::SessionStore store(file);
  store.load();
  std::sort(names.begin(), names.end());
  return store.ordered(names);
}

// The rows on screen, the roster and the file agree on the order at every
// step: rows moved up and down, sessions made, renamed and stopped between
// the moves, and a move that cannot be saved (the rows stay as they were).
TEST_F(AppTest, TheRowsShowTheSavedOrderThroughMovesAndChanges) {
  const std::string dir = tmux.dir().string();
  const fs::path file = *options().store_path;
  Running r(options());
  // Drags the row of `name` with the mouse onto the row now at `to` (an
  // index in the list), whose place it takes.
  const auto move_row = [&r](const std::string& name, std::size_t to) {
    SessionList& list = r.app.session_list();
    ASSERT_NE(list.item(name), nullptr) << name;
    ASSERT_LT(to, list.names().size());
    const termui::Region from = list.item(name)->region();
    const int x = from.x + 2, to_y = list.item(list.names()[to])->region().y;
    r.pilot.mouse_down({x, from.y});
    // Two rows of travel make it a drag, whichever way it then goes.
    r.pilot.mouse_move({x, to_y < from.y ? from.y - 2 : from.y + 2}, 1);
    r.pilot.mouse_move({x, to_y}, 1);
    r.pilot.mouse_up({x, to_y});
    r.pilot.pause();
  };
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(r.app.commands().create({n, dir, "shell"}));
  r.refresh();
  using Names = std::vector<std::string>;
  std::string full_disk_toast;
  const struct {
    const char* what;
    std::function<void()> act;
    Names shown;  // after the next listing
  } steps[] = {
      {"c up to the top", [&] { move_row("c", 0); }, {"c", "a", "b"}},
      {"c down one", [&] { move_row("c", 1); }, {"a", "c", "b"}},
      {"d made", [&] { ASSERT_TRUE(r.app.commands().create({"d", dir, "shell"})); }, {"a", "c", "b", "d"}},
      {"d up two", [&] { move_row("d", 1); }, {"a", "d", "c", "b"}},
      {"c renamed", [&] { ASSERT_TRUE(r.app.rename_session("c", "c2")); }, {"a", "d", "c2", "b"}},
      {"c2 to the bottom", [&] { move_row("c2", 3); }, {"a", "d", "b", "c2"}},
      {"d stopped", [&] { ASSERT_TRUE(r.app.commands().stop("d")); }, {"a", "b", "c2"}},
      {"a down one", [&] { move_row("a", 1); }, {"b", "a", "c2"}},
      {"a up one on a full disk",
       [&] {
         // The file may not be written again at its size: the order cannot be saved.
         testsupport::FileSizeLimit full(fs::file_size(file) - 1);
         r.app.clear_notifications();
         move_row("a", 0);
         full_disk_toast = r.pilot.toasts().empty() ? "" : r.pilot.toasts().back().message;
       },
       {"b", "a", "c2"}},
      {"a up one with room again", [&] { move_row("a", 0); }, {"a", "b", "c2"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    // At once, before any listing: the rows are in the saved order.
    const Names now = r.app.session_list().names();
    EXPECT_EQ(now, saved_order(file, now));
    EXPECT_EQ(names(r.app), now);
    r.refresh();
    EXPECT_EQ(r.app.session_list().names(), step.shown);
    EXPECT_EQ(names(r.app), step.shown);
    EXPECT_EQ(saved_order(file, step.shown), step.shown);
  }
  EXPECT_TRUE(contains(full_disk_toast, "Could not save the order")) << full_disk_toast;
  Running again(options());
  EXPECT_EQ(again.app.session_list().names(), (Names{"a", "b", "c2"}));
}

TEST_F(AppTest, NewSessionDialogCreatesAShellSessionThatIsListedAndShown) {
  Running r(options());
  r.pilot.press("n");
  ASSERT_TRUE(r.app.modal_open());
  auto& dialog = r.app.screen();
  dialog.query_one<termui::Input>("#session-name").set_value("work");
  dialog.query_one<termui::Input>("#session-dir").set_value(tmux.dir().string());
  r.pilot.pause();
  r.pilot.click("#tool-shell");
  r.pilot.click("#create-btn");
  EXPECT_FALSE(r.app.modal_open());
  EXPECT_EQ(tmux.session_names(), std::vector<std::string>{"quorvel-work"});
  EXPECT_EQ(names(r.app), std::vector<std::string>{"work"});
  EXPECT_EQ(r.app.feed().selected(), std::optional<std::string>("work"));
  EXPECT_EQ(r.app.roster().status_of("work"), SessionStatus::SHELL);
  // The shell's prompt reaches the preview.
  EXPECT_TRUE(r.preview_until([](const std::string& text) { return contains(text, "#") || contains(text, "$"); }));
  // The launch is remembered for the next dialog.
  auto history = r.app.store().launch_history();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().name, "work");
  EXPECT_EQ(history.front().tool, "shell");
}

TEST_F(AppTest, ABadNewSessionRequestIsAnErrorToastAndCreatesNothing) {
  tmux::create_session("taken", "sleep 300");
  Running r(options());
  const std::string dir = tmux.dir().string();
  const struct {
    NewSessionRequest request;
    const char* why;
  } cases[] = {
      {{"x", (tmux.dir() / "missing").string(), "shell"}, "missing directory"},
      {{"x", dir, "open-claw"}, "disabled tool"},
      {{"x", dir, "no-such-tool"}, "unknown tool"},
      {{"a:b", dir, "shell"}, "name tmux cannot take"},
      {{"taken", dir, "shell"}, "existing session"},
  };
  for (const auto& c : cases) {
    r.app.clear_notifications();
    EXPECT_FALSE(r.app.commands().create(c.request)) << c.why;
    r.pilot.pause();
    ASSERT_FALSE(r.pilot.toasts().empty()) << c.why;
    EXPECT_EQ(r.pilot.toasts().back().severity, termui::Severity::error) << c.why;
  }
  EXPECT_EQ(tmux.session_names(), std::vector<std::string>{"quorvel-taken"});
}

// The record is tried before tmux is asked, on the action worker with the
// rest of Create (inline without workers): the refusal is a toast.
TEST_F(AppTest, ASessionIsNotCreatedWhenItsRecordCannotBeSaved) {
  // A home the store cannot be written to: its directory is a plain file.
  std::ofstream(tmux.dir() / "plain") << "x";
  AppOptions o = options();
  o.store_path = tmux.dir() / "plain" / "sessions.json";
  Running r(std::move(o));
  r.app.commands().create({"work", tmux.dir().string(), "shell"});
  r.pilot.pause();
  ASSERT_FALSE(r.pilot.toasts().empty());
  EXPECT_EQ(r.pilot.toasts().back().severity, termui::Severity::error);
  EXPECT_TRUE(contains(r.pilot.toasts().back().message, "cannot be saved")) << r.pilot.toasts().back().message;
  EXPECT_TRUE(tmux.session_names().empty());
}

// A create or a rename on a full disk: the record could not be written, so
// tmux is not touched either; the file is as it was, the list keeps its one
// session with its record (no stopped row under an old name), the error
// says why; and the same action goes through once there is room. Inline,
// and on the workers, where the trial write is the action worker's: the
// interface is not held by the disk, and shows the action awaited meanwhile.
TEST_F(AppTest, OnAFullDiskCreateAndRenameTouchNothingAndSayWhy) {
  const std::string dir = tmux.dir().string();
  using Names = std::vector<std::string>;
  const struct {
    const char* what;
    std::function<bool(QuorvelApp&)> act;
    const char* awaited;  // the action shown meanwhile, with workers
    const char* said;     // the error's first words
    Names with_room;      // listed once it went through
  } cases[] = {
      {"create", [&](QuorvelApp& app) { return app.commands().create({"second", dir, "shell"}); },
       "creating 'second'", "Did not create 'second'", {"first", "second"}},
      // The longer name cannot be written.
      {"rename", [](QuorvelApp& app) { return app.rename_session("first", "first-renamed"); },
       "renaming 'first' to 'first-renamed'", "Did not rename 'first'", {"first-renamed"}},
  };
  for (const auto& c : cases) {
    for (const bool workers : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (workers ? ", with workers" : ", inline"));
      fs::remove(*options().store_path);
      for (const std::string& n : tmux.session_names()) tmux.check({"kill-session", "-t", "=" + n});
      Running r(workers ? listing_options() : options());
      r.app.commands().create({"first", dir, "shell"});
      ASSERT_TRUE(wait_until([&] {
        r.refresh();
        return names(r.app) == Names{"first"} && r.app.store().record("first");
      }));
      const fs::path file = *options().store_path;
      const std::string before = testsupport::read_text(file);
      {
        // The store file may not grow.
        testsupport::FileSizeLimit full(before.size());
        r.app.clear_notifications();
        c.act(r.app);
        if (workers) {
          EXPECT_EQ(r.app.actions().pending(), std::optional<std::string>(c.awaited));
        }
        ASSERT_TRUE(wait_until([&] {
          r.pilot.pause(0.02);
          return !r.pilot.toasts().empty() && !r.app.actions().pending();
        }));
        r.refresh();
      }
      const termui::Toast toast = r.pilot.toasts().back();
      EXPECT_EQ(toast.severity, termui::Severity::error);
      for (const char* part : {c.said, "cannot be saved", "File too large", "no restart"})
        EXPECT_TRUE(contains(toast.message, part)) << part << " in: " << toast.message;
      EXPECT_EQ(tmux.session_names(), Names{"quorvel-first"});
      EXPECT_EQ(before, testsupport::read_text(file));
      // Space again: the same list, the session with its record; then it goes through.
      r.refresh();
      EXPECT_EQ(names(r.app), Names{"first"});
      ASSERT_TRUE(r.app.store().record("first"));
      EXPECT_EQ(r.app.roster().status_of("first"), SessionStatus::SHELL);
      ASSERT_TRUE(c.act(r.app));
      // Listed, and its record kept once the action is done.
      ASSERT_TRUE(wait_until([&] {
        r.refresh();
        return names(r.app) == c.with_room && r.app.store().recorded_names() == c.with_room &&
               !r.app.actions().pending();
      }));
      Names sessions;
      for (const std::string& n : c.with_room) {
        EXPECT_EQ(r.app.store().record(n)->tool, "shell");
        sessions.push_back("quorvel-" + n);
      }
      EXPECT_EQ(tmux.session_names(), sessions);
    }
  }
}

// Two dashboards on one home: what one creates shows in the other with its
// record (its tool, so its status) with the other's next listing, though
// the other changes nothing itself; on its workers too.
TEST_F(AppTest, ASessionCreatedInOneDashboardShowsWithItsRecordInTheOther) {
  const std::string dir = tmux.dir().string();
  for (const bool workers : {false, true}) {
    SCOPED_TRACE(workers ? "the other lists on its workers" : "the other lists inline");
    Running maker(options()), other(workers ? listing_options() : options());
    const std::string name = workers ? "made-w" : "made";
    ASSERT_TRUE(maker.app.commands().create({name, dir, "shell"}));
    EXPECT_TRUE(wait_until([&] {
      other.refresh();
      return other.app.store().record(name) && other.app.roster().status_of(name) == SessionStatus::SHELL;
    })) << core::session::to_string(other.app.roster().status_of(name));
    const auto record = other.app.store().record(name);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->tool, "shell");
    EXPECT_EQ(record->working_dir, dir);
    EXPECT_TRUE(other.app.session_list().names().back() == name);
    EXPECT_FALSE(other.app.store().take_notice());
  }
}

// Two dashboards on one home and one tmux server: a rename in either is
// followed by the other's listing, and the session keeps its record in both
// and after a restart.
TEST_F(AppTest, ARenameWithTwoDashboardsOpenKeepsTheRecord) {
  const std::string dir = tmux.dir().string();
  for (const bool in_first : {true, false}) {
    SCOPED_TRACE(in_first ? "renamed in the first" : "renamed in the second");
    fs::remove(*options().store_path);
    {
      Running a(options()), b(options());
      ASSERT_TRUE(a.app.commands().create({"x1", dir, "shell"}));
      ASSERT_TRUE(a.app.commands().create({"x2", dir, "shell"}));
      a.refresh();
      b.refresh();
      Running& renamer = in_first ? a : b;
      Running& other = in_first ? b : a;
      ASSERT_TRUE(renamer.app.rename_session("x1", "x1r"));
      for (int i = 0; i < 3; ++i) {
        other.refresh();
        renamer.refresh();
      }
      for (Running* r : {&a, &b}) {
        EXPECT_EQ(names(r->app), (std::vector<std::string>{"x1r", "x2"}));
        const auto record = r->app.store().record("x1r");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->tool, "shell");
      }
      EXPECT_EQ(other.app.roster().status_of("x1r"), SessionStatus::SHELL);
    }
    Running again(options());
    EXPECT_EQ(again.app.roster().status_of("x1r"), SessionStatus::SHELL);
    EXPECT_EQ(again.app.roster().status_of("x2"), SessionStatus::SHELL);
    for (const char* n : {"x1r", "x2"}) tmux::kill_session(n);
  }
}

TEST_F(AppTest, DebugRecordingThatCannotWriteIsToldOnceAndTheDashboardGoesOn) {
  testsupport::ScopedEnv dir("QUORVEL_DEBUG_DIR", (tmux.dir() / "runs").string());
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  observability::shutdown_recorder();
  {
    testsupport::FileSizeLimit full(0);  // a full disk while the recording starts
    observability::init_recorder();
  }
  tmux::create_session("one", "sleep 300");
  Running r(options());
  auto told = [&] {
    int n = 0;
    for (const auto& t : r.pilot.toasts()) n += contains(t.message, "Debug recording cannot write");
    return n;
  };
  EXPECT_EQ(1, told());
  r.refresh();
  r.refresh();
  EXPECT_EQ(1, told());
  EXPECT_EQ(names(r.app), std::vector<std::string>{"one"});
  observability::shutdown_recorder();
}

TEST_F(AppTest, AtStartThePreviewShowsTheWholeWelcomeBanner) {
  Running r(options());
  EXPECT_FALSE(r.app.preview().has_session());
  EXPECT_FALSE(r.app.preview().query_one("#preview-log").is_displayed());
  EXPECT_FALSE(r.app.preview().query_one("#preview-header").is_displayed());
  // The banner's last hint row is on screen, not cut off by the hidden view.
  bool last_hint = false;
  for (const std::string& row : r.pilot.rows()) last_hint = last_hint || contains(row, "Allow / Deny");
  EXPECT_TRUE(last_hint);
}

TEST_F(AppTest, AnEightyColumnFooterShowsTheSessionKeys) {
  QuorvelApp app(options());
  termui::Pilot pilot(app, {80, 24});
  const std::string footer = pilot.row(23);
  for (const char* hint : {"q quit", "n new", "i/Enter", "r rename", "x stop", "= fit width", "Ctrl-\\ panel"})
    EXPECT_TRUE(contains(footer, hint)) << hint << " not in: " << footer;
}

// The footer's hints, split at the double blanks between them.
std::vector<std::string> footer_pieces(const std::string& row) {
  std::vector<std::string> out;
  std::string text = row;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::size_t start = text.find_first_not_of(' ');
  while (start != std::string::npos && start < text.size()) {
    const std::size_t end = text.find("  ", start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? end : text.find_first_not_of(' ', end);
  }
  return out;
}

TEST_F(AppTest, TheFooterShowsWholeHintsMostImportantFirstAndTheDialogsKeys) {
  QuorvelApp app(options());
  termui::Pilot pilot(app, {200, 24});
  const std::vector<std::string> all = QuorvelApp::footer_hints(Mode::NORMAL);
  for (const char* key : {"Ctrl-U updates", "Ctrl-Z suspend"})
    EXPECT_NE(std::find(all.begin(), all.end(), key), all.end()) << key;
  for (int width : {200, 120, 100, 80, 60, 30}) {
    SCOPED_TRACE(width);
    pilot.resize({width, 24});
    pilot.pause();
    const std::vector<std::string> shown = footer_pieces(pilot.row(23));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), all.front());  // the most important always
    // Only whole hints, in the table's order.
    std::size_t at = 0;
    for (const std::string& hint : shown) {
      auto it = std::find(all.begin() + static_cast<std::ptrdiff_t>(at), all.end(), hint);
      ASSERT_NE(it, all.end()) << "'" << hint << "' in: " << pilot.row(23);
      at = static_cast<std::size_t>(it - all.begin()) + 1;
    }
    if (width == 200) {
      EXPECT_EQ(shown, all);
    }
  }
  // A dialog lists its own keys; closing it brings the dashboard's back.
  pilot.resize({120, 24});
  pilot.press("n");
  ASSERT_TRUE(app.modal_open());
  std::string footer = pilot.row(23);
  EXPECT_TRUE(contains(footer, "Esc cancel")) << footer;
  EXPECT_TRUE(contains(footer, "Tab complete")) << footer;
  EXPECT_TRUE(contains(footer, "Shift+Tab back")) << footer;
  EXPECT_FALSE(contains(footer, "q quit")) << footer;
  pilot.press("escape");
  ASSERT_FALSE(app.modal_open());
  footer = pilot.row(23);
  EXPECT_TRUE(contains(footer, "q quit")) << footer;
  EXPECT_FALSE(contains(footer, "Esc cancel")) << footer;
}

TEST_F(AppTest, SelectionFillsThePreviewAndHomeClearsIt) {
  tmux::create_session("first", "printf 'first-marker\\n'; sleep 300");
  tmux::create_session("second", "printf 'second-marker\\n'; sleep 300");
  Running r(options());
  r.pilot.press("j");
  EXPECT_EQ(r.app.feed().selected(), std::optional<std::string>("first"));
  EXPECT_TRUE(r.preview_until([](const std::string& t) { return contains(t, "first-marker"); }));
  r.pilot.press("down");
  EXPECT_EQ(r.app.feed().selected(), std::optional<std::string>("second"));
  EXPECT_TRUE(r.preview_until([](const std::string& t) { return contains(t, "second-marker"); }));
  // A narrower view folds the last frame again at the poll.
  const int width = r.app.preview().last_viewport_width();
  const auto bar = r.app.drag_handle().region();
  r.pilot.drag({bar.x, bar.y + 3}, {bar.x + 10, bar.y + 3});
  r.pilot.pause();
  r.app.poll_preview();
  r.pilot.pause();
  EXPECT_EQ(r.app.preview().last_viewport_width(), width - 10);
  r.pilot.press("k");
  r.pilot.press("k");
  EXPECT_EQ(r.app.feed().selected(), std::nullopt);
  EXPECT_FALSE(r.app.preview().has_session());
  // Keys that arrive together act in order: j selects before i enters.
  r.app.post_driver_event(termui::make_key_event("j"));
  r.app.post_driver_event(termui::make_key_event("i"));
  r.pilot.pause();
  EXPECT_TRUE(r.app.interactive());
  EXPECT_EQ(r.app.interactive_mode().session(), std::optional<std::string>("first"));
}

TEST_F(AppTest, ThePreviewShowsThePanesLastScreenAfterWrappedAndLongLines) {
  const struct {
    const char* name;
    const char* program;
  } cases[] = {
      {"wrapped", "[print(str(i)+':'+'x'*300) for i in range(60)]"},
      {"long", "print('y'*10000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmux::create_session(c.name, "/bin/sh");
    ASSERT_TRUE(tmux::resize_window(c.name, 250, 50));
    const std::string target = std::string("=quorvel-") + c.name + ":";
    tmux.check({"send-keys", "-t", target, "-l",
                std::string("PS1='PROMPT> '; python3 -c \"") + c.program + "\"; echo DONE"});
    tmux.check({"send-keys", "-t", target, "Enter"});
    ASSERT_TRUE(wait_until([&] {
      const std::string shown = tmux.check({"capture-pane", "-p", "-t", target});
      return contains(shown, "DONE\nPROMPT>");
    })) << tmux.check({"capture-pane", "-p", "-t", target});
  }
  Running r(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.app.select_session(c.name);
    ASSERT_TRUE(r.preview_until([](const std::string& t) { return contains(t, "PROMPT> "); }));
    r.app.poll_preview();  // folded again at the laid-out width
    r.pilot.pause();
    // The view sits at the bottom: the last output and the prompt are on screen.
    std::string screen;
    for (const auto& row : r.pilot.rows()) screen += row + "\n";
    EXPECT_TRUE(contains(screen, "DONE")) << screen;
    EXPECT_TRUE(contains(screen, "PROMPT> ")) << screen;
  }
}

TEST_F(AppTest, AResetInsideAPaneReturnsToThePanelsColours) {
  // tmux writes a reset as SGR 0, 39 and 49: the pane's default colours.
  tmux::create_session("welcome", "printf 'Welcome to \\033[1mClaude Code\\033[0m!\\n\\033[31mred\\033[39m plain\\n'; sleep 300");
  Running r(options());
  r.app.select_session("welcome");
  ASSERT_TRUE(r.preview_until([](const std::string& t) { return contains(t, "plain"); }));
  r.app.poll_preview();  // folded again at the laid-out width
  r.pilot.pause();
  const termui::Style panel = r.app.preview().query_one("#preview-log").rich_style();
  ASSERT_TRUE(panel.color && panel.bgcolor);
  int checked = 0;
  for (const termui::Strip& row : r.pilot.strips())
    for (const termui::Segment& seg : row.segments()) {
      for (const char* part : {"!", " plain", "Welcome"})
        if (seg.text.find(part) != std::string::npos) {
          EXPECT_EQ(seg.style.color, panel.color) << seg.text;
          EXPECT_EQ(seg.style.bgcolor, panel.bgcolor) << seg.text;
          ++checked;
        }
    }
  std::string screen;
  for (const auto& row : r.pilot.rows()) screen += row + "\n";
  EXPECT_GE(checked, 3) << screen;
}

TEST_F(AppTest, RenameAndStopActOnExactlyThatSession) {
  tmux::create_session("keep", "sleep 300");
  tmux::create_session("old", "sleep 300");
  tmux::create_session("older", "sleep 300");
  Running r(options());
  r.app.select_session("old");
  ASSERT_TRUE(r.app.rename_session("old", "new"));
  r.refresh();
  EXPECT_EQ(tmux.session_names(), (std::vector<std::string>{"quorvel-keep", "quorvel-new", "quorvel-older"}));
  EXPECT_EQ(r.app.feed().selected(), std::optional<std::string>("new"));
  EXPECT_EQ(names(r.app), (std::vector<std::string>{"keep", "new", "older"}));

  // Stop through the confirmation dialog.
  r.app.session_list().select("new");
  r.pilot.pause();
  r.pilot.press("x");
  ASSERT_TRUE(r.app.modal_open());
  r.pilot.click("#stop-yes-btn");
  r.refresh();
  EXPECT_EQ(tmux.session_names(), (std::vector<std::string>{"quorvel-keep", "quorvel-older"}));
  EXPECT_EQ(names(r.app), (std::vector<std::string>{"keep", "older"}));
  EXPECT_EQ(r.app.feed().selected(), std::nullopt);
}

TEST_F(AppTest, InteractiveModePublishesThePairAndClearsItBeforeTheConnectionGoes) {
  quorvel::testing::ByteRecorder rec(tmux.dir());
  tmux::create_session("a-typed", rec.command());
  tmux::create_session("b-other", "sleep 300");
  ASSERT_TRUE(rec.wait_ready());
  Running r(options());
  r.app.session_list().select("a-typed");
  r.pilot.pause();
  r.pilot.press("i");
  ASSERT_TRUE(r.app.interactive());
  keyfunnel::BypassPairPtr pair = r.app._raw_bypass.load();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->pane_id, tmux::get_pane_id("a-typed"));
  ASSERT_EQ(r.app.interactive_mode().pool().conns().size(), 1u);
  EXPECT_EQ(pair->fd->get(), r.app.interactive_mode().pool().conns().front().second->master_fd());
  // What the input thread writes through the pair reaches the program.
  ASSERT_EQ(::write(pair->fd->get(), "hi", 2), 2);
  EXPECT_TRUE(rec.wait_for(2));
  EXPECT_EQ(rec.bytes(), "hi");

  // Alt+Down: the next session, still interactive, a pair of its own.
  r.app._on_interactive_next_session();
  r.pilot.pause();
  EXPECT_TRUE(r.app.interactive());
  EXPECT_EQ(r.app.feed().selected(), std::optional<std::string>("b-other"));
  keyfunnel::BypassPairPtr next = r.app._raw_bypass.load();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->pane_id, tmux::get_pane_id("b-other"));

  // Ctrl-]: normal mode, no pair; the connection stays for later.
  r.app._on_exit_interactive();
  EXPECT_FALSE(r.app.interactive());
  EXPECT_FALSE(r.app._raw_bypass.load());

  // Stopping the session typed into: the pair goes before the connection.
  r.pilot.press("i");
  ASSERT_TRUE(r.app._raw_bypass.load());
  ASSERT_TRUE(r.app.commands().stop("b-other"));
  EXPECT_FALSE(r.app._raw_bypass.load());
  EXPECT_FALSE(r.app.interactive());
  for (const auto& [name, conn] : r.app.interactive_mode().pool().conns()) EXPECT_NE(name, "b-other");
}

TEST_F(AppTest, ASessionThatEndsWhileTypedIntoLeavesInteractiveModeWithAToast) {
  tmux::create_session("short", "sleep 300");
  Running r(options());
  r.app.session_list().select("short");
  r.pilot.pause();
  ASSERT_TRUE(r.app.enter_interactive());
  tmux.check({"kill-session", "-t", "=quorvel-short"});
  r.refresh();
  EXPECT_FALSE(r.app.interactive());
  EXPECT_FALSE(r.app._raw_bypass.load());
  EXPECT_TRUE(r.app.interactive_mode().pool().conns().empty());
  ASSERT_FALSE(r.pilot.toasts().empty());
  EXPECT_TRUE(contains(r.pilot.toasts().back().message, "short"));
}

// Interactive Mode ending without the user asking (killed, renamed from
// outside, a switch that fails): the keys that follow were meant for a
// session and are dropped, none acts as a dashboard key (Escape, the key
// agents are most often sent, included), until Ctrl-] or a click gives the
// keyboard back.
TEST_F(AppTest, KeysAfterInteractiveModeEndedUnaskedAreDroppedUntilTheUserTakesBack) {
  struct Case {
    const char* how;
    std::function<void(TmuxServer&, Running&)> end;
    std::function<void(Running&)> take_back;
  } cases[] = {
      {"killed", [](TmuxServer& t, Running& r) { t.check({"kill-session", "-t", "=quorvel-typed"}); r.refresh(); },
       [](Running& r) {
         r.app.post_driver_event(std::make_shared<termui::events::Key>("ctrl+right_square_bracket", "\x1d", true));
       }},
      // Esc and Ctrl-] in one read (or Ctrl-] within Esc's hold) are one key.
      {"killed, then Esc and Ctrl-] together",
       [](TmuxServer& t, Running& r) {
         t.check({"kill-session", "-t", "=quorvel-typed"});
         r.refresh();
       },
       [](Running& r) {
         termui::XTermParser parser;
         for (auto& event : parser.feed("\x1b\x1d")) r.app.post_driver_event(event);
       }},
      {"renamed out of the dashboard's sessions",
       [](TmuxServer& t, Running& r) {
         t.check({"rename-session", "-t", "=quorvel-typed", "elsewhere"});
         r.refresh();
       },
       [](Running& r) {
         r.app.post_driver_event(std::make_shared<termui::events::Key>("ctrl+right_square_bracket", "\x1d", true));
       }},
      {"renamed outside, followed under its new name",
       [](TmuxServer& t, Running& r) {
         t.check({"rename-session", "-t", "=quorvel-typed", "quorvel-typed-ext"});
         r.refresh();
         EXPECT_EQ(r.app.feed().selected(), "typed-ext");
       },
       [](Running& r) { r.pilot.click_at({1, 1}); }},
      // The list still shows the session that went away.
      {"a switch onto a session that went away",
       [](TmuxServer& t, Running& r) {
         t.check({"kill-session", "-t", "=quorvel-typed2"});
         r.app._on_interactive_next_session();
         // Entering asks tmux nothing (the attach fails in its own client):
         // the next listing ends it with the notice.
         r.refresh();
       },
       [](Running& r) { r.pilot.click_at({1, 1}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    tmux::create_session("typed", "sleep 300");
    tmux::create_session("typed2", "sleep 300");
    Running r(options());
    r.app.session_list().select("typed");
    r.pilot.pause();
    ASSERT_TRUE(r.app.enter_interactive());
    c.end(tmux, r);
    EXPECT_FALSE(r.app.interactive());
    EXPECT_FALSE(r.app._raw_bypass.load());
    ASSERT_TRUE(r.app.session_ended_shown());
    const auto selected = r.app.feed().selected();
    r.pilot.press("escape");
    r.pilot.type("jjanbrx1d");
    r.pilot.press({"escape", "ctrl+p", "enter", "escape", "q", "escape", "ctrl+c"});
    r.pilot.pause();
    EXPECT_EQ(r.app.feed().selected(), selected);
    EXPECT_FALSE(r.app.is_stopping());
    EXPECT_TRUE(r.app.session_ended_shown());  // nothing but the notice is open
    EXPECT_EQ(r.app.screen_stack().size(), 2u);
    // The footer names the keys that act here, not Esc (dropped).
    const std::string footer = r.app.footer().text().plain();
    EXPECT_TRUE(contains(footer, "Ctrl-]")) << footer;
    EXPECT_FALSE(contains(footer, "Esc")) << footer;
    for (const auto& toast : r.pilot.toasts()) {
      EXPECT_EQ(toast.message.find("waiting"), std::string::npos) << toast.message;
      EXPECT_EQ(toast.message.find("utopilot"), std::string::npos) << toast.message;
    }
    c.take_back(r);
    r.pilot.pause();
    EXPECT_FALSE(r.app.session_ended_shown());
    EXPECT_FALSE(r.app.modal_open());
    r.pilot.press("n");
    EXPECT_TRUE(r.app.modal_open());  // the dashboard's keys act again
    for (const std::string& name : tmux.session_names()) tmux.run({"kill-session", "-t", "=" + name});
  }
}

TEST_F(AppTest, WorkersListSessionsAndRefreshThePreviewOffTheInterfaceThread) {
  AppOptions o = options();
  o.start_workers = true;
  o.list_interval = 0.05;
  o.poll_interval = 0.02;
  QuorvelApp app(o);
  termui::Pilot pilot(app, {100, 24});
  tmux::create_session("live", "sleep 300");
  ASSERT_TRUE(wait_until([&] {
    pilot.pause(0.02);
    return names(app) == std::vector<std::string>{"live"};
  }));
  app.session_list().select("live");
  pilot.pause();
  tmux.check({"send-keys", "-t", "=quorvel-live:", "-l", "poll-marker"});
  EXPECT_TRUE(wait_until([&] {
    pilot.pause(0.02);
    return contains(app.preview().last_content(), "poll-marker");
  }));
}

// Stops the tmux server until resume() or the end of the scope, also when
// the test fails on the way.
class StoppedServer {
 public:
  explicit StoppedServer(pid_t pid) : pid_(pid) { EXPECT_EQ(0, ::kill(pid_, SIGSTOP)); }
  ~StoppedServer() { resume(); }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

TEST_F(AppTest, AStalledTmuxServerNeverFreezesTheInterface) {
  tmux::create_session("one", "sleep 300");
  tmux::create_session("two", "sleep 300");
  const pid_t server = server_pid();
  AppOptions o = listing_options();
  o.tmux_action_limit = 600.0;  // never reached here: Esc and the resume end the waits
  QuorvelApp app(o);
  termui::Pilot pilot(app, {120, 30});
  ASSERT_NO_FATAL_FAILURE(listed_and_one_selected(app, pilot, 2));
  ASSERT_EQ(app.feed().selected(), std::optional<std::string>("one"));
  auto footer = [&] { return app.footer().text().plain(); };

  StoppedServer stopped(server);
  // Each key below returns with the server stopped: tmux runs off this thread.
  pilot.press("=");
  EXPECT_EQ(app.actions().pending(), std::optional<std::string>("fitting 'one' to the preview"));
  EXPECT_TRUE(contains(footer(), "Waiting for tmux: fitting 'one'")) << footer();
  pilot.press("escape");
  EXPECT_FALSE(app.actions().pending());
  EXPECT_FALSE(contains(footer(), "Waiting for tmux")) << footer();

  pilot.press("r");
  ASSERT_TRUE(app.modal_open());
  app.screen().query_one<termui::Input>("#new-name").set_value("renamed");
  pilot.pause();
  pilot.click("#rename-btn");
  EXPECT_FALSE(app.modal_open());
  EXPECT_EQ(app.actions().pending(), std::optional<std::string>("renaming 'one' to 'renamed'"));
  // Meanwhile the dashboard's other keys are dropped (they may have been
  // typed for a session), the screen still answers.
  pilot.press("x");
  pilot.press("j");
  EXPECT_FALSE(app.modal_open());
  EXPECT_EQ(app.feed().selected(), std::optional<std::string>("one"));
  EXPECT_TRUE(contains(footer(), "Waiting for tmux: renaming 'one' to 'renamed'")) << footer();

  // Going on: the rename is carried out and the list follows.
  stopped.resume();
  EXPECT_TRUE(wait_until(
      [&] {
        pilot.pause(0.02);
        return !app.actions().pending() && names(app) == std::vector<std::string>{"renamed", "two"};
      },
      60.0));
  EXPECT_EQ(tmux.session_names(), (std::vector<std::string>{"quorvel-renamed", "quorvel-two"}));
  EXPECT_EQ(app.feed().selected(), std::optional<std::string>("renamed"));
}

// Entering Interactive Mode asks tmux nothing on the interface thread: with
// the server stopped it is entered at once (the attach client waits in its
// own process).
TEST_F(AppTest, InteractiveModeIsEnteredWhileTheTmuxServerIsStopped) {
  tmux::create_session("one", "cat");
  const pid_t server = server_pid();
  QuorvelApp app(listing_options());
  termui::Pilot pilot(app, {120, 30});
  ASSERT_NO_FATAL_FAILURE(listed_and_one_selected(app, pilot, 1));
  // Our control clients are up.
  ASSERT_TRUE(wait_until([&] {
    pilot.pause(0.05);
    const std::string out = tmux.run({"list-clients", "-F", "#{client_control_mode}"}).stdout_text;
    return std::count(out.begin(), out.end(), '1') >= 2;
  }));
  StoppedServer stopped(server);
  pilot.press("i");
  EXPECT_TRUE(app.interactive());
  EXPECT_TRUE(pilot.toasts().empty() || !contains(pilot.toasts().back().message, "Cannot type into"))
      << pilot.toasts().back().message;
}

TEST_F(AppTest, AWaitForAStalledTmuxPastItsLimitIsGivenUpAndQuittingNeedsNoTmux) {
  tmux::create_session("one", "sleep 300");
  const pid_t server = server_pid();
  AppOptions o = listing_options();
  o.tmux_action_limit = 0.2;
  QuorvelApp app(o);
  termui::Pilot pilot(app, {120, 30});
  ASSERT_NO_FATAL_FAILURE(listed_and_one_selected(app, pilot, 1));

  StoppedServer stopped(server);
  pilot.press("=");
  EXPECT_TRUE(app.actions().pending());
  EXPECT_TRUE(wait_until([&] {
    pilot.pause(0.02);
    return !app.actions().pending();
  }));
  ASSERT_FALSE(pilot.toasts().empty());
  EXPECT_TRUE(contains(pilot.toasts().back().message, "tmux did not answer within 0.2 s")) << pilot.toasts().back().message;
  pilot.press("q");
  EXPECT_TRUE(app.is_stopping());
}

TEST_F(AppTest, SplitterResizesTheListAndCtrlBackslashHidesIt) {
  Running r(options());
  const int before = r.app.session_list().region().width;
  const auto bar = r.app.drag_handle().region();
  r.pilot.drag({bar.x, bar.y + 3}, {bar.x + 6, bar.y + 3});
  EXPECT_EQ(r.app.session_list().region().width, before + 6);
  r.pilot.drag({bar.x + 6, bar.y + 3}, {bar.x - 100, bar.y + 3});
  EXPECT_EQ(r.app.session_list().region().width, 12);  // never narrower than that
  // Ctrl-\ as the terminal's byte 0x1C arrives (Pilot names no such key).
  const auto ctrl_backslash = [&] {
    r.app.post_driver_event(std::make_shared<termui::events::Key>("ctrl+backslash", "\x1c", true));
    r.pilot.pause();
  };
  ctrl_backslash();
  EXPECT_FALSE(r.app.session_list().is_displayed());
  EXPECT_FALSE(r.app.drag_handle().is_displayed());
  ctrl_backslash();
  EXPECT_TRUE(r.app.session_list().is_displayed());
}

TEST_F(AppTest, ATerminalNarrowerThanTheListKeepsThePreviewAndTheSplitterOnScreen) {
  Running r(options());
  const auto bar = r.app.drag_handle().region();
  r.pilot.drag({bar.x, bar.y + 3}, {bar.x + 58, bar.y + 3});
  ASSERT_EQ(r.app.session_list().region().width, 90);
  r.pilot.resize({70, 30});
  r.pilot.pause();
  EXPECT_EQ(r.app.session_list().region().width, 50);
  EXPECT_LT(r.app.drag_handle().region().x, 70);
  EXPECT_GE(r.app.preview().region().width, 19);
  // A wider terminal gives the list the width it was dragged to back.
  r.pilot.resize({120, 30});
  r.pilot.pause();
  EXPECT_EQ(r.app.session_list().region().width, 90);
}

TEST_F(AppTest, CopyTakesThePreviewSelection) {
  tmux::create_session("src", "printf 'copy-me please\\n'; sleep 300");
  Running r(options());
  r.pilot.press("j");
  ASSERT_TRUE(r.preview_until([](const std::string& t) { return contains(t, "copy-me"); }));
  r.pilot.press("ctrl+shift+c");
  ASSERT_FALSE(r.pilot.toasts().empty());
  EXPECT_EQ(r.pilot.toasts().back().severity, termui::Severity::warning);  // nothing selected
  auto& view = r.app.preview().query_one<widgets::preview::TerminalView>("#preview-log");
  int row = -1;
  for (int y = 0; y < view.row_count(); ++y)
    if (view.strip(y).text().find("copy-me") != std::string::npos) row = y;
  ASSERT_GE(row, 0);
  r.app.screen().set_selections({{&view, termui::Selection{termui::Offset{0, row}, termui::Offset{7, row}}}});
  r.app.clear_notifications();
  r.pilot.press("ctrl+shift+c");
  ASSERT_FALSE(r.pilot.toasts().empty());
  EXPECT_EQ(r.pilot.toasts().back().message, "Copied 7 bytes");
}

TEST_F(AppTest, BugReportKeyOpensTheDialogWithASnapshotOfNow) {
  tmux::create_session("buggy", "printf 'screen-line\\n'; sleep 300");
  Running r(options());
  r.pilot.press("j");
  ASSERT_TRUE(r.preview_until([](const std::string& t) { return contains(t, "screen-line"); }));
  const auto snap = r.app.take_snapshot();
  EXPECT_EQ(snap.selected_session, std::optional<std::string>("buggy"));
  ASSERT_EQ(snap.sessions.size(), 1u);
  EXPECT_EQ(snap.sessions[0].name, "buggy");
  EXPECT_TRUE(contains(snap.screen_text, "screen-line"));
  EXPECT_TRUE(contains(snap.tmux_version, "tmux"));
  r.pilot.press("b");
  ASSERT_TRUE(r.app.modal_open());
  EXPECT_NO_THROW(r.app.screen().query_one("#bug-report-container"));
  // The description's frame shows before it is clicked, and the dialog says what a report holds.
  const termui::Region area = r.app.screen().query_one("#bug-description").region();
  ASSERT_GT(area.height, 2);
  const std::u32string top = base::utf8::decode(r.pilot.row(area.y));
  ASSERT_GT(static_cast<int>(top.size()), area.x);
  EXPECT_EQ(top[static_cast<std::size_t>(area.x)], U'\u256d') << r.pilot.row(area.y);
  std::string screen;
  for (const auto& row : r.pilot.rows()) screen += row + "\n";
  EXPECT_TRUE(contains(screen, "captures the visible screen")) << screen;
  r.pilot.press("escape");
  EXPECT_FALSE(r.app.modal_open());
}

TEST_F(AppTest, ARefusedNewSessionKeepsTheDialogWithTheFormAndTheReason) {
  tmux::create_session("taken", "sleep 300");
  Running r(options());
  r.pilot.press("n");
  ASSERT_TRUE(r.app.modal_open());
  auto& dialog = r.app.screen();
  dialog.query_one<termui::Input>("#session-name").set_value("taken");
  dialog.query_one<termui::Input>("#session-dir").set_value(tmux.dir().string());
  r.pilot.pause();
  r.pilot.click("#tool-shell");
  r.pilot.click("#create-btn");
  ASSERT_TRUE(r.app.modal_open());
  const auto& shown = dynamic_cast<widgets::dialogs::NewSessionDialog&>(r.app.screen());
  EXPECT_TRUE(contains(shown.error_text(), "already exists")) << shown.error_text();
  EXPECT_EQ(dialog.query_one<termui::Input>("#session-name").value(), "taken");
  EXPECT_EQ(dialog.query_one<termui::Input>("#session-dir").value(), tmux.dir().string());
  EXPECT_EQ(shown.selected_tool(), "shell");
  dialog.query_one<termui::Input>("#session-name").set_value("fresh");
  r.pilot.pause();
  r.pilot.click("#create-btn");
  EXPECT_FALSE(r.app.modal_open());
  EXPECT_EQ(tmux.session_names(), (std::vector<std::string>{"quorvel-fresh", "quorvel-taken"}));
}

}  // namespace
}  // namespace quorvel::tui::app
