/*
 * Drives the update badge and the update panel inside a headless app and checks what each updater
 * phase shows, which classes it sets and which messages or actions it produces. The badge tests
 * mount an UpdateBadge in a title bar and feed it states through apply_state. They let the pilot
 * settle the app with pause, then read the badge's text, classes, display flag and the row drawn
 * on screen. The panel tests push an UpdatePanel as a modal screen and record whatever value its
 * dismissal hands back in PanelApp::results. Each case or table row builds a fresh app, so a
 * remembered phase or an open screen never carries over between them.
 */
#include "quorvel/tui/widgets/versionbay.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/tui/widgets/versionbay_requests.hpp"
#include "support/tmux_server.hpp"
#include "termui/app/app.hpp"
#include "termui/app/pilot.hpp"
#include "termui/text/unicode.hpp"
#include "termui/widgets/containers.hpp"
#include "termui/widgets/widgets.hpp"

using namespace quorvel::tui::widgets::versionbay;
using quorvel::core::updater::state::ALL_PHASES;
using quorvel::core::updater::state::value;

namespace {

// The title bar: counts the clicks that reach it.
class TitleBar : public termui::Horizontal {
 public:
  TitleBar() : termui::Horizontal(termui::WidgetOptions{.id = "title-bar"}) {
    handle<termui::events::Click>([this](termui::events::Click&) { ++clicks; });
  }
  // Stays zero as long as the badge stops every click it handles, because only clicks that bubble
  // up from the badge reach this handler.
  int clicks = 0;
};

// Puts the badge after a static title inside TitleBar. A click on the badge therefore bubbles to
// the bar unless the badge stops it, and the drawn row starts with the title.
class BadgeApp : public termui::App {
 public:
  std::vector<std::unique_ptr<termui::Widget>> compose() override {
    auto bar = std::make_unique<TitleBar>();
    bar->mount(std::make_unique<termui::Static>("Quorvel", termui::WidgetOptions{.id = "title"}));
    bar->mount(std::make_unique<UpdateBadge>(termui::WidgetOptions{.id = "badge"}));
    std::vector<std::unique_ptr<termui::Widget>> out;
    out.push_back(std::move(bar));
    return out;
  }
  // Both lookups go by id through the active screen, so they only work while this app's composed
  // screen is on top.
  UpdateBadge& badge() { return screen().query_one<UpdateBadge>("#badge"); }
  TitleBar& bar() { return screen().query_one<TitleBar>("#title-bar"); }
};

// Builds a state with only phase and latest version set; every other field keeps its default, so
// the channel, error and auto-check values are the defaults.
UpdateState state_of(Phase phase, std::optional<std::string> latest) {
  UpdateState s;
  s.phase = phase;
  s.latest_version = std::move(latest);
  return s;
}

// Reads the badge's text without style, which is the form the tables compare against.
std::string plain(const UpdateBadge& b) { return b.text().plain(); }

// A badge built without any app has no remembered phase or version, so its first apply_state can
// never be skipped as unchanged.
TEST(UpdateBadge, StartsHiddenAndEmpty) {
  UpdateBadge b;
  EXPECT_FALSE(b.display());
  EXPECT_EQ("", plain(b));
  EXPECT_FALSE(b._last_phase);
  EXPECT_FALSE(b._last_version);
  EXPECT_FALSE(b.markup());
}

TEST(UpdateBadge, PhaseByVersionTable) {
  struct Row {
    Phase phase;
    std::optional<std::string> latest;
    std::string text;  // "" when hidden
    const char* cls;   // "-staged", "-failed" or ""
  };
  // A missing and an empty version both show as "?", and hidden phases leave the text empty. In
  // the last two rows the version is cut to 24 cells including the ellipsis. "1." plus 21 ones
  // plus the ellipsis is 24 cells. Thirty x would not fit, so 23 x plus the ellipsis make 24, and
  // the two wide characters after them are dropped.
  const std::vector<Row> rows = {
      {Phase::UPDATE_AVAILABLE, "1.2.3", "● 1.2.3 可用", ""},
      {Phase::UPDATE_AVAILABLE, std::nullopt, "● ? 可用", ""},
      {Phase::UPDATE_AVAILABLE, "", "● ? 可用", ""},
      {Phase::DOWNLOADING, "1.2.3", "↓ 准备 1.2.3", ""},
      {Phase::STAGED_READY, "1.2.3", "● 升级到 1.2.3", "-staged"},
      {Phase::APPLYING, "2.0", "⚙ 应用中 2.0", ""},
      {Phase::RELAUNCHING, "2.0", "↻ 重启中 → 2.0", ""},
      {Phase::FAILED, "2.0", "⚠ 更新失败", "-failed"},
      {Phase::FAILED, std::nullopt, "⚠ 更新失败", "-failed"},
      {Phase::IDLE, "2.0", "", ""},
      {Phase::SNOOZED, "2.0", "", ""},
      {Phase::SKIPPED, std::nullopt, "", ""},
      // Feed text is shown as it is: no markup, control characters replaced.
      {Phase::UPDATE_AVAILABLE, "[b]1.0[/b]", "● [b]1.0[/b] 可用", ""},
      {Phase::UPDATE_AVAILABLE, "1.0\x1b[2J\x07\xc2\x9b\xe2\x80\xae", "● 1.0\uFFFD[2J\uFFFD\uFFFD\uFFFD 可用", ""},
      // A feed's version is cut to what fits, so the title stays in view.
      {Phase::UPDATE_AVAILABLE, "1." + std::string(803, '1'), "● 1." + std::string(21, '1') + "\u2026 可用", ""},
      {Phase::STAGED_READY, std::string(30, 'x') + "\u7248\u672c", "● 升级到 " + std::string(23, 'x') + "\u2026", "-staged"},
  };
  // A fresh 60 by 3 app per row keeps the previous row's remembered pair from suppressing this
  // row's render.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(value(r.phase)) + " " + r.latest.value_or("(none)"));
    BadgeApp app;
    termui::Pilot pilot(app, {60, 3});
    UpdateBadge& b = app.badge();
    b.apply_state(state_of(r.phase, r.latest));
    // Lets the app process the layout and repaint before display, classes and the screen row are
    // read.
    pilot.pause();
    EXPECT_EQ(!r.text.empty(), b.display());
    EXPECT_EQ(r.text, plain(b));
    EXPECT_EQ(std::string(r.cls) == "-staged", b.has_class("-staged"));
    EXPECT_EQ(std::string(r.cls) == "-failed", b.has_class("-failed"));
    // The remembered pair is the phase and the version, or "" when it is absent, which is the pair
    // that unchanged calls are compared against.
    EXPECT_EQ(r.phase, b._last_phase);
    EXPECT_EQ(r.latest.value_or(""), b._last_version);
    if (!r.text.empty()) {
      // Drawn at the right end of the bar with a blank on each side.
      std::string row = pilot.row(0);
      EXPECT_TRUE(row.ends_with(" " + r.text + " ")) << row;
      // The title must still open the row, so even a cut version leaves room for it within the 60
      // columns.
      EXPECT_TRUE(row.starts_with("Quorvel")) << row;
    }
  }
}

// Reads the resolved style after each phase change on the same badge. For the normal phase it
// checks foreground, background and bold. For staged and failed only the foreground colour is
// checked.
TEST(UpdateBadge, DefaultColours) {
  BadgeApp app;
  termui::Pilot pilot(app, {60, 3});
  app.badge().apply_state(state_of(Phase::UPDATE_AVAILABLE, "1.2.3"));
  pilot.pause();
  termui::Style normal = app.badge().rich_style();
  app.badge().apply_state(state_of(Phase::STAGED_READY, "1.2.3"));
  pilot.pause();
  termui::Style staged = app.badge().rich_style();
  app.badge().apply_state(state_of(Phase::FAILED, "1.2.3"));
  pilot.pause();
  termui::Style failed = app.badge().rich_style();
  EXPECT_EQ(termui::Color::parse("#b08800"), normal.color);
  EXPECT_EQ(termui::Color::parse("#161616"), normal.bgcolor);
  EXPECT_EQ(true, normal.bold());
  EXPECT_EQ(termui::Color::parse("#3a7d44"), staged.color);
  EXPECT_EQ(termui::Color::parse("#c0392b"), failed.color);
}

// There is no pause between calls here, so display, classes and text must change inside
// apply_state itself.
TEST(UpdateBadge, TransitionsBetweenPhases) {
  BadgeApp app;
  termui::Pilot pilot(app, {60, 3});
  UpdateBadge& b = app.badge();
  // First call always renders, also to hide.
  b.apply_state(state_of(Phase::IDLE, std::nullopt));
  // An absent version is remembered as the empty string.
  EXPECT_EQ(Phase::IDLE, b._last_phase);
  EXPECT_EQ("", b._last_version);
  EXPECT_FALSE(b.display());
  b.apply_state(state_of(Phase::STAGED_READY, "3.0"));
  EXPECT_TRUE(b.has_class("-staged"));
  b.apply_state(state_of(Phase::FAILED, "3.0"));
  // Going from staged to failed swaps the classes rather than adding the second one.
  EXPECT_FALSE(b.has_class("-staged"));
  EXPECT_TRUE(b.has_class("-failed"));
  EXPECT_EQ("⚠ 更新失败", plain(b));
  // Hiding leaves the classes; the next shown phase clears them.
  b.apply_state(state_of(Phase::SNOOZED, "3.0"));
  EXPECT_FALSE(b.display());
  EXPECT_EQ("", plain(b));
  EXPECT_TRUE(b.has_class("-failed"));
  b.apply_state(state_of(Phase::DOWNLOADING, "3.0"));
  EXPECT_FALSE(b.has_class("-failed"));
  EXPECT_TRUE(b.display());
}

// Shows that apply_state returns early when phase and version equal the remembered pair, leaving
// any text or class set by hand untouched.
TEST(UpdateBadge, AnUnchangedPairChangesNothing) {
  BadgeApp app;
  termui::Pilot pilot(app, {60, 3});
  UpdateBadge& b = app.badge();
  b.apply_state(state_of(Phase::STAGED_READY, std::nullopt));
  pilot.pause();
  // Marks the widget so that any re-render would show.
  b.update("marker");
  b.remove_class("-staged");
  b.apply_state(state_of(Phase::STAGED_READY, ""));  // none and "" are the same version
  b.apply_state(state_of(Phase::STAGED_READY, std::nullopt));
  // Both calls match the remembered pair (STAGED_READY, ""), so neither the default text nor the
  // removed class comes back.
  EXPECT_EQ("marker", plain(b));
  EXPECT_FALSE(b.has_class("-staged"));
  // Hidden phases remembered too.
  b.apply_state(state_of(Phase::IDLE, "1"));
  // Showing the badge by hand after the hidden phase proves that the second identical IDLE call
  // does not hide it again.
  b.set_display(true);
  b.apply_state(state_of(Phase::IDLE, "1"));
  EXPECT_TRUE(b.display());
  // Another version re-renders.
  b.apply_state(state_of(Phase::STAGED_READY, "4.0"));
  EXPECT_EQ("● 升级到 4.0", plain(b));
}

// Only STAGED_READY posts DirectUpgrade. Every other shown phase in the table posts
// OpenUpdatePanel instead, and in every case the click goes no further than the badge.
TEST(UpdateBadge, ClickRouting) {
  struct Row {
    Phase phase;
    bool direct;
  };
  for (Row r : {Row{Phase::STAGED_READY, true}, Row{Phase::DOWNLOADING, false}, Row{Phase::APPLYING, false},
                Row{Phase::RELAUNCHING, false}, Row{Phase::FAILED, false}, Row{Phase::UPDATE_AVAILABLE, false}}) {
    SCOPED_TRACE(value(r.phase));
    BadgeApp app;
    termui::Pilot pilot(app, {60, 3});
    app.badge().apply_state(state_of(r.phase, "2.0"));
    pilot.pause();
    // Drops messages posted while mounting and applying, so only the click's own messages are
    // counted.
    pilot.clear_messages();
    // Clicks at column 1, row 0 inside the badge's region.
    pilot.click("#badge", {1, 0});
    EXPECT_EQ(r.direct ? 1u : 0u, pilot.messages_of<DirectUpgrade>().size());
    EXPECT_EQ(r.direct ? 0u : 1u, pilot.messages_of<OpenUpdatePanel>().size());
    EXPECT_EQ(0, app.bar().clicks);  // the click was stopped
  }
}

// The message choice comes from the phase stored by apply_state, not from the caller's state
// object, so changing s afterwards has no effect.
TEST(UpdateBadge, ClickRestsOnThePhaseLastApplied) {
  BadgeApp app;
  termui::Pilot pilot(app, {60, 3});
  UpdateState s = state_of(Phase::STAGED_READY, "2.0");
  app.badge().apply_state(s);
  pilot.pause();
  s.phase = Phase::FAILED;  // not applied
  pilot.clear_messages();
  pilot.click("#badge", {1, 0});
  EXPECT_EQ(1u, pilot.messages_of<DirectUpgrade>().size());
}

// Calls on_click directly on a hidden badge. It neither stops the event nor posts either message,
// so the event stays free for other handlers.
TEST(UpdateBadge, HiddenBadgeIgnoresClicks) {
  BadgeApp app;
  termui::Pilot pilot(app, {60, 3});
  app.badge().apply_state(state_of(Phase::IDLE, "2.0"));
  pilot.pause();
  pilot.clear_messages();
  termui::events::Click click(1, 0, 1);
  app.badge().on_click(click);
  pilot.pause();
  EXPECT_FALSE(click.is_stopped());
  EXPECT_TRUE(pilot.messages_of<DirectUpgrade>().empty());
  EXPECT_TRUE(pilot.messages_of<OpenUpdatePanel>().empty());
}

// ---- panel --------------------------------------------------------------------------

class PanelApp : public termui::App {
 public:
  // Pushes a fresh UpdatePanel holding the state and the optional progress teller. The callback
  // appends the dismissal result, which is nullopt for cancel and escape.
  void open(const UpdateState& s, UpdatePanel::Progress progress = {}) {
    std::unique_ptr<termui::ModalScreen<std::optional<UpdatePanelAction>>> panel =
        std::make_unique<UpdatePanel>(s, std::move(progress));
    push_screen(std::move(panel), std::function<void(std::optional<UpdatePanelAction>)>(
                                      [this](std::optional<UpdatePanelAction> a) { results.push_back(std::move(a)); }));
  }
  // One entry per dismissal, in the order they happened.
  std::vector<std::optional<UpdatePanelAction>> results;
};

struct Shown {
  std::vector<std::string> ids;     // every label and button id, in tree order
  std::vector<std::string> texts;   // their texts
};

// Walks every descendant of the panel container and keeps only labels and buttons. Widgets in
// nested rows, such as the button bars, therefore appear inline in tree order.
Shown shown(termui::App& app) {
  Shown out;
  auto& box = app.screen().query_one<termui::Vertical>("#update-panel-container");
  for (termui::Widget* w : box.query<termui::Widget>("*")) {
    // Labels contribute their plain text, buttons their label.
    if (auto* l = dynamic_cast<termui::Label*>(w)) {
      out.ids.push_back(w->id());
      out.texts.push_back(l->text().plain());
    } else if (auto* b = dynamic_cast<termui::Button*>(w)) {
      out.ids.push_back(w->id());
      out.texts.push_back(b->label());
    }
  }
  return out;
}

// For every phase, the main button row and _buttons_for_phase must agree on labels, ids and their
// order.
TEST(UpdatePanel, ButtonsPerPhase) {
  using V = std::vector<std::string>;
  struct Row {
    Phase phase;
    V labels, ids;
  };
  const std::vector<Row> rows = {
      {Phase::UPDATE_AVAILABLE, {"立即更新", "下次启动", "跳过此版本"}, {"btn-update-now", "btn-snooze", "btn-skip"}},
      {Phase::DOWNLOADING, {"关闭"}, {"btn-cancel"}},
      {Phase::APPLYING, {"关闭"}, {"btn-cancel"}},
      {Phase::RELAUNCHING, {"关闭"}, {"btn-cancel"}},
      {Phase::STAGED_READY, {"立即升级", "下次启动再说", "撤销此次更新"}, {"btn-restart-now", "btn-next-launch", "btn-undo"}},
      // A failure can be checked for anew at once, not only the next day.
      {Phase::FAILED,
       {"重试", "立即检查更新", "查看日志", "关闭"},
       {"btn-retry", "btn-check-now", "btn-view-log", "btn-cancel"}},
      {Phase::IDLE, {"立即检查更新", "关闭"}, {"btn-check-now", "btn-cancel"}},
      {Phase::SNOOZED, {"立即检查更新", "关闭"}, {"btn-check-now", "btn-cancel"}},
      {Phase::SKIPPED, {"立即检查更新", "关闭"}, {"btn-check-now", "btn-cancel"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(value(r.phase));
    UpdateState s;
    s.phase = r.phase;
    PanelApp app;
    termui::Pilot pilot(app, {100, 30});
    app.open(s);
    pilot.pause();
    // Only #update-buttons is queried, so the auto-check switch in its own row is not counted
    // here.
    auto& bar = app.screen().query_one<termui::Horizontal>("#update-buttons");
    V labels, ids;
    for (auto* b : bar.query<termui::Button>("Button")) {
      labels.push_back(b->label());
      ids.push_back(b->id());
    }
    EXPECT_EQ(r.labels, labels);
    EXPECT_EQ(r.ids, ids);
    // _buttons_for_phase yields (label, id) pairs in display order.
    auto pairs = dynamic_cast<UpdatePanel&>(app.screen())._buttons_for_phase();
    ASSERT_EQ(r.ids.size(), pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(std::pair(r.labels[i], r.ids[i]), pairs[i]);
  }
}

// Checks label and button ids and texts in tree order, with a latest version set and an error
// whose message holds an escape sequence and markup.
TEST(UpdatePanel, Labels) {
  UpdateState s;
  s.current_version = "0.3.0";
  s.channel = "beta";
  s.latest_version = "0.4.0";
  // The expected text below replaces the control characters and keeps the markup tags as literal
  // text.
  s.record_error("feed", "network: \x1b]0;pwned\x07 [red]x[/red]");
  PanelApp app;
  termui::Pilot pilot(app, {100, 30});
  app.open(s);
  pilot.pause();
  Shown got = shown(app);
  EXPECT_EQ((std::vector<std::string>{"dialog-title", "update-current", "update-latest", "update-channel",
                                      "update-auto-check", "update-last-error", "btn-check-now", "btn-cancel",
                                      "btn-disable"}),
            got.ids);
  EXPECT_EQ((std::vector<std::string>{"Quorvel 更新", "当前版本: 0.3.0", "最新版本: 0.4.0", "通道: beta",
                                      "自动检查: 开(启动时及每天)",
                                      "上次错误: network: \uFFFD]0;pwned\uFFFD [red]x[/red]", "立即检查更新", "关闭",
                                      "关闭自动检查"}),
            got.texts);
  // The labels sit in the container, the buttons in their own row inside it.
  auto& box = app.screen().query_one<termui::Vertical>("#update-panel-container");
  EXPECT_EQ(&box, app.screen().query_one<termui::Horizontal>("#update-buttons").parent());
  // Nothing of the feed text reaches the terminal as an escape.
  for (const std::string& row : pilot.rows()) EXPECT_EQ(std::string::npos, row.find('\x1b'));

  // No latest version, an empty error message.
  for (std::optional<std::string> latest : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // An absent latest version and an empty one both leave out the update-latest label, which
    // shifts the indexes below by one.
    UpdateState t;
    t.current_version = "0.3.0";
    t.latest_version = latest;
    t.record_error("feed", "");
    PanelApp app2;
    termui::Pilot pilot2(app2, {100, 30});
    app2.open(t);
    pilot2.pause();
    Shown g = shown(app2);
    EXPECT_EQ((std::vector<std::string>{"dialog-title", "update-current", "update-channel", "update-auto-check",
                                        "update-last-error", "btn-check-now", "btn-cancel", "btn-disable"}),
              g.ids);
    // An empty recorded error still shows its label, with nothing after the prefix.
    EXPECT_EQ("上次错误: ", g.texts[4]);
    // With no channel set, the channel line reads stable.
    EXPECT_EQ("通道: stable", g.texts[2]);
  }
}

// Each click must dismiss the panel exactly once. btn-cancel yields nullopt, and every other
// listed button yields its action name.
TEST(UpdatePanel, ActionsPerButton) {
  struct Row {
    Phase phase;
    const char* id;
    std::optional<std::string> action;
  };
  const std::vector<Row> rows = {
      {Phase::UPDATE_AVAILABLE, "btn-update-now", "update_now"}, {Phase::UPDATE_AVAILABLE, "btn-snooze", "snooze"},
      {Phase::UPDATE_AVAILABLE, "btn-skip", "skip"},             {Phase::UPDATE_AVAILABLE, "btn-disable", "disable"},
      {Phase::STAGED_READY, "btn-restart-now", "restart_now"},   {Phase::STAGED_READY, "btn-next-launch", "next_launch"},
      {Phase::STAGED_READY, "btn-undo", "undo"},                 {Phase::FAILED, "btn-retry", "retry"},
      {Phase::FAILED, "btn-view-log", "view_log"},               {Phase::FAILED, "btn-cancel", std::nullopt},
      {Phase::FAILED, "btn-check-now", "check_now"},             {Phase::DOWNLOADING, "btn-disable", "disable"},
      {Phase::IDLE, "btn-check-now", "check_now"},               {Phase::DOWNLOADING, "btn-cancel", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    UpdateState s;
    s.phase = r.phase;
    PanelApp app;
    termui::Pilot pilot(app, {100, 30});
    app.open(s);
    pilot.pause();
    pilot.click(std::string("#") + r.id, {1, 0});
    ASSERT_EQ(1u, app.results.size());
    if (r.action) {
      EXPECT_EQ(UpdatePanelAction{*r.action}, app.results[0]);
    } else {
      EXPECT_EQ(std::nullopt, app.results[0]);
    }
    EXPECT_EQ(1u, app.screen_stack().size());  // the panel is gone
  }
}

TEST(UpdatePanel, EscapeAndUnknownButtons) {
  UpdateState s;
  s.phase = Phase::UPDATE_AVAILABLE;
  PanelApp app;
  termui::Pilot pilot(app, {100, 30});
  app.open(s);
  pilot.pause();
  auto& panel = dynamic_cast<UpdatePanel&>(app.screen());
  // A button of no id, or of an id outside the table, leaves the panel open.
  auto* bar = &panel.query_one<termui::Horizontal>("#update-buttons");
  // mount returns the mounted button, so press can be called on it directly.
  auto* stray = bar->mount(std::make_unique<termui::Button>("x", termui::WidgetOptions{.id = "btn-other"}));
  auto* bare = bar->mount(std::make_unique<termui::Button>("y"));
  // Neither press dismisses the panel, since neither button's id appears in the phase's table.
  stray->press();
  bare->press();
  pilot.pause();
  EXPECT_TRUE(app.results.empty());
  EXPECT_EQ(&panel, &app.screen());
  // The state object changing does not reach the open panel.
  s.phase = Phase::FAILED;
  s.latest_version = "9.9";
  // There are still three buttons, the UPDATE_AVAILABLE set, because the panel keeps the state it
  // was opened with.
  EXPECT_EQ(3u, panel._buttons_for_phase().size());
  // No latest version was set at open time, so that label was never mounted.
  EXPECT_THROW(panel.query_one<termui::Label>("#update-latest"), termui::NoMatches);
  // Escape dismisses with nullopt and pops back to the base screen.
  pilot.press("escape");
  ASSERT_EQ(1u, app.results.size());
  EXPECT_EQ(std::nullopt, app.results[0]);
  EXPECT_EQ(1u, app.screen_stack().size());
}

// Whatever the phase, the panel says whether automatic checks are on and
// offers to switch them.
TEST(UpdatePanel, AutomaticChecksSwitchInEveryPhase) {
  // ALL_PHASES covers every phase, and each one runs with automatic checks both on and off.
  for (Phase phase : ALL_PHASES) {
    for (bool on : {true, false}) {
      SCOPED_TRACE(std::string(value(phase)) + (on ? " on" : " off"));
      UpdateState s;
      s.phase = phase;
      s.auto_check = on;
      PanelApp app;
      termui::Pilot pilot(app, {100, 30});
      app.open(s);
      pilot.pause();
      EXPECT_EQ(on ? "自动检查: 开(启动时及每天)" : "自动检查: 关",
                app.screen().query_one<termui::Label>("#update-auto-check").text().plain());
      // The auto-check switch sits alone in #update-auto-buttons.
      auto buttons = app.screen().query_one<termui::Horizontal>("#update-auto-buttons").query<termui::Button>("Button");
      ASSERT_EQ(1u, buttons.size());
      EXPECT_EQ(on ? "关闭自动检查" : "开启自动检查", buttons[0]->label());
      const std::string id = on ? "btn-disable" : "btn-enable";
      EXPECT_EQ(id, buttons[0]->id());
      pilot.click("#" + id, {1, 0});
      ASSERT_EQ(1u, app.results.size());
      // The action is the opposite of the current setting: disable when on, enable when off.
      EXPECT_EQ(UpdatePanelAction{on ? "disable" : "enable"}, app.results[0]);
    }
  }
}

// While pip downloads, a line says so and is told again every second.
TEST(UpdatePanel, ProgressLineWhileDownloading) {
  struct Row {
    Phase phase;
    std::optional<std::string> line;  // what the host tells; nullopt: no teller
    std::optional<std::string> shown;  // the progress label; nullopt: none
  };
  // In the long row the label is cut to PANEL_LINE_CELLS cells. The prefix takes 6 cells (two wide
  // characters, a colon and a space) and the ellipsis one, which leaves PANEL_LINE_CELLS - 7 for
  // the line itself.
  const std::vector<Row> rows = {
      {Phase::DOWNLOADING, "pip 正在下载 1.5.0,已用 3 秒", "进度: pip 正在下载 1.5.0,已用 3 秒"},
      {Phase::DOWNLOADING, "", "进度: pip 已结束"},
      {Phase::DOWNLOADING, std::nullopt, "进度: pip 运行中\u2026"},
      {Phase::DOWNLOADING, std::string(100, 'p'), "进度: " + std::string(PANEL_LINE_CELLS - 7, 'p') + "\u2026"},
      {Phase::UPDATE_AVAILABLE, "pip 正在下载 1.5.0,已用 3 秒", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(value(r.phase)) + " " + r.line.value_or("(none)"));
    UpdateState s;
    s.phase = r.phase;
    // The teller reads through a shared string, so the test can change what it returns after the
    // panel is open.
    auto told = std::make_shared<std::string>(r.line.value_or(""));
    UpdatePanel::Progress progress;
    // Left empty when the row has no teller, which the panel shows as its fixed running text.
    if (r.line) progress = [told] { return *told; };
    PanelApp app;
    termui::Pilot pilot(app, {100, 30});
    app.open(s, progress);
    pilot.pause();
    auto found = app.screen().query<termui::Label>("#update-progress");
    // Outside DOWNLOADING no progress label is mounted at all, even when a teller is given.
    if (!r.shown) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(*r.shown, found[0]->text().plain());
    // Only the short, non-empty line is told again; the empty and cut rows stop after their first
    // check.
    if (r.line && !r.line->empty() && r.line->size() < 50) {
      *told = "pip 正在下载 1.5.0,已用 4 秒";
      // Polls in 0.05 s pauses for up to 30 s, which gives the panel's once-a-second refresh time
      // to pick up the new text.
      EXPECT_TRUE(quorvel::testing::wait_until([&] {
        pilot.pause(0.05);
        return found[0]->text().plain() == "进度: pip 正在下载 1.5.0,已用 4 秒";
      }, 30.0));
    }
  }
}

// What a feed says is cut to the panel's lines: a version to one line, an
// error to a few.
TEST(UpdatePanel, LongFeedTextsAreCutToFit) {
  UpdateState s;
  // An 805-character version and an 816-character error. The version label must come out exactly
  // PANEL_LINE_CELLS wide and the error label exactly PANEL_ERROR_CELLS wide, each ending in an
  // ellipsis.
  s.latest_version = "1." + std::string(803, '1');
  s.record_error("feed", "manifest parse: " + std::string(800, 'e'));
  PanelApp app;
  // A 40-row screen, on which the cut error must still leave the button row visible.
  termui::Pilot pilot(app, {100, 40});
  app.open(s);
  pilot.pause();
  const std::string latest = app.screen().query_one<termui::Label>("#update-latest").text().plain();
  EXPECT_EQ(PANEL_LINE_CELLS, termui::cell_len(latest));
  EXPECT_TRUE(latest.starts_with("最新版本: 1.111") && latest.ends_with("1\u2026")) << latest;
  const std::string error = app.screen().query_one<termui::Label>("#update-last-error").text().plain();
  EXPECT_EQ(PANEL_ERROR_CELLS, termui::cell_len(error));
  EXPECT_TRUE(error.ends_with("e\u2026")) << error;
  // The buttons stay on screen.
  bool buttons_shown = false;
  // Looks for the check-now button's label anywhere on screen.
  for (const std::string& row : pilot.rows()) buttons_shown |= row.find("立即检查更新") != std::string::npos;
  EXPECT_TRUE(buttons_shown);
}

// Built without any app, because only its binding table is read.
TEST(UpdatePanel, EscapeBindingIsPlain) {
  UpdatePanel p{UpdateState{}};
  // Exactly one binding: escape runs cancel, with show set and priority unset.
  ASSERT_EQ(1u, p.bindings().size());
  EXPECT_EQ("escape", p.bindings()[0].key);
  EXPECT_EQ("cancel", p.bindings()[0].action);
  EXPECT_EQ("Cancel", p.bindings()[0].description);
  EXPECT_TRUE(p.bindings()[0].show);
  EXPECT_FALSE(p.bindings()[0].priority);
}

}  // namespace
