// The session list's rows and panel: row markup, selection, reconciling the
// rows with the host's session list, applying an order, and row ids.
#include "quorvel/tui/widgets/rosterpane.hpp"

#include <gtest/gtest.h>

#include <set>

#include "quorvel/tui/widgets/rosterpane_fixture.hpp"
#include "termui/widgets/widget_test_app.hpp"

namespace quorvel::tui::widgets::rosterpane {
namespace {

using namespace testing;
using termui::Offset;
using termui::Pilot;
using termui::wtest::rtrim;
using termui::wtest::style_of;

// A status that neither the colour table nor the icon table knows.
const auto UNLISTED = static_cast<SessionStatus>(42);

TEST(RowMarkup, HomeRowInBothStates) {
  HomeItem home;
  EXPECT_EQ(home._row_markup(), "[#909090]~[/#909090] [#909090 bold]Home[/#909090 bold]");
  home.selected = true;
  EXPECT_TRUE(home.has_class("selected"));
  EXPECT_EQ(home._row_markup(), "[#1a1a1a]~[/#1a1a1a] [#1a1a1a bold]Home[/#1a1a1a bold]");
  home.selected = false;
  EXPECT_FALSE(home.has_class("selected"));
}

TEST(RowMarkup, SessionRowByStatusAndSelection) {
  struct Case {
    SessionStatus status;
    bool selected;
    std::string name_markup;
    std::string status_markup;
  };
  const Case cases[] = {
      // Selected: near-black whatever the status; no icon entry shows "?".
      {UNLISTED, true, "[#1a1a1a]?[/#1a1a1a] [bold #1a1a1a]api[/bold #1a1a1a]", "[#1a1a1a]42[/#1a1a1a]"},
      {SessionStatus::WORKING, true, "[#1a1a1a]●[/#1a1a1a] [bold #1a1a1a]api[/bold #1a1a1a]",
       "[#1a1a1a]working[/#1a1a1a]"},
      // A colour that holds "bold" gives "bold" twice in the name tag.
      {SessionStatus::WAITING, false, "[bold yellow]◆[/bold yellow] [bold bold yellow]api[/bold bold yellow]",
       "[bold yellow]waiting[/bold yellow]"},
      {SessionStatus::UNKNOWN, false, "[dim]?[/dim] [bold dim]api[/bold dim]", "[dim]unknown[/dim]"},
      // No colour entry: "dim".
      {UNLISTED, false, "[dim]?[/dim] [bold dim]api[/bold dim]", "[dim]42[/dim]"},
      {SessionStatus::AUTO, false, "[bold #1e90ff]▶[/bold #1e90ff] [bold bold #1e90ff]api[/bold bold #1e90ff]",
       "[bold #1e90ff]auto[/bold #1e90ff]"},
      {SessionStatus::SHELL, false, "[#fa8072]$[/#fa8072] [bold #fa8072]api[/bold #fa8072]",
       "[#fa8072]shell[/#fa8072]"},
      {SessionStatus::STOPPED, false, "[red]■[/red] [bold red]api[/bold red]", "[red]stopped[/red]"},
  };
  for (const Case& c : cases) {
    SessionListItem row({"api", c.status});
    row.selected = c.selected;
    EXPECT_EQ(row.has_class("selected"), c.selected);
    const auto [name_markup, status_markup] = row._row_markup();
    EXPECT_EQ(name_markup, c.name_markup);
    EXPECT_EQ(status_markup, c.status_markup);
    // Every markup the rows make parses.
    EXPECT_NO_THROW(termui::Text::from_markup(name_markup));
    EXPECT_NO_THROW(termui::Text::from_markup(status_markup));
  }
}

TEST(RowMarkup, NamesShowExactlyAsTyped) {
  const std::vector<std::string> names = {"a[b]", "[/x]", "trail\\", "\\[", "[bold]x[/bold]", "\\\\[red]", "a]b"};
  for (const std::string& name : names) {
    SessionListItem row({name, SessionStatus::WORKING});
    for (bool selected : {false, true}) {
      row.selected = selected;
      const auto [name_markup, status_markup] = row._row_markup();
      EXPECT_EQ(termui::Text::from_markup(name_markup).plain(), "● " + name) << name;
      EXPECT_EQ(termui::Text::from_markup(status_markup).plain(), "working") << name;
    }
  }
  // On screen, in the row's colour and bold.
  ListApp app;
  Pilot pilot(app, {30, 20});
  std::vector<SessionInfo> infos;
  for (const auto& n : names) infos.push_back({n, SessionStatus::STOPPED});
  app.list().update_sessions(infos);
  pilot.wait_for_idle();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int y = 2 + 2 * static_cast<int>(i);
    EXPECT_EQ(rtrim(pilot.row(y)), "■ " + names[i] + "stopped") << names[i];
    const termui::Style s = style_of(pilot, y, names[i]);
    EXPECT_EQ(s.color, termui::Color::parse("red")) << names[i];
    EXPECT_TRUE(s.bold()) << names[i];
  }
}

TEST(Rows, DrawnAtMountRedrawnOnSelectionAndEveryRefresh) {
  ListApp app;
  Pilot pilot(app, {30, 8});
  app.list().update_sessions({{"api", SessionStatus::WAITING}});
  pilot.wait_for_idle();
  SessionListItem* api = app.list().item("api");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(rtrim(pilot.row(2)), "◆ apiwaiting");
  EXPECT_EQ(style_of(pilot, 2, "api").color, termui::Color::parse("yellow"));
  api->selected = true;
  pilot.wait_for_idle();
  EXPECT_TRUE(api->has_class("selected"));
  EXPECT_EQ(style_of(pilot, 2, "api").color, termui::Color::from_rgb(0x1a, 0x1a, 0x1a));
  api->selected = false;
  api->refresh_info({"api", SessionStatus::WORKING});
  pilot.wait_for_idle();
  EXPECT_FALSE(api->has_class("selected"));
  EXPECT_EQ(rtrim(pilot.row(2)), "● apiworking");
  EXPECT_EQ(style_of(pilot, 2, "working").color, termui::Color::parse("green"));
  // The same record again changes nothing visible.
  const auto before = pilot.rows();
  api->refresh_info({"api", SessionStatus::WORKING});
  pilot.wait_for_idle();
  EXPECT_EQ(pilot.rows(), before);
}

// ---- selection ------------------------------------------------------------------------------

std::vector<std::optional<std::string>> selections(const Pilot& pilot) {
  std::vector<std::optional<std::string>> out;
  for (const auto& m : pilot.messages_of<SessionList::SessionSelected>()) out.push_back(m->session_name);
  return out;
}

// Which entries are marked: "home" and the marked session names.
std::vector<std::string> marked(SessionList& list) {
  std::vector<std::string> out;
  if (list.home_item()->selected) out.push_back("home");
  for (const auto& n : list.names())
    if (list.item(n)->selected) out.push_back(n);
  return out;
}

TEST(Selection, ClicksSelectAndEveryClickIsReported) {
  ListApp app;
  Pilot pilot(app, {30, 10});
  auto& list = app.list();
  EXPECT_EQ(marked(list), std::vector<std::string>{"home"});
  list.update_sessions(sessions({"api", "db", "web"}));
  pilot.click_at({3, 4});  // db
  pilot.click_at({3, 5});  // db again, its lower row
  pilot.click_at({1, 0});  // Home
  pilot.click_at({1, 1});  // Home again
  EXPECT_EQ(selections(pilot),
            (std::vector<std::optional<std::string>>{"db", "db", std::nullopt, std::nullopt}));
  EXPECT_EQ(marked(list), std::vector<std::string>{"home"});
  // The rows' own messages go on to the host as well.
  EXPECT_EQ(pilot.messages_of<SessionListItem::Selected>().size(), 2u);
  EXPECT_EQ(pilot.messages_of<HomeItem::Selected>().size(), 2u);
  pilot.click_at({3, 6});
  EXPECT_EQ(list.selected_session.get(), "web");
  EXPECT_EQ(marked(list), std::vector<std::string>{"web"});
  EXPECT_TRUE(list.item("web")->has_class("selected"));
  EXPECT_FALSE(list.home_item()->has_class("selected"));
}

TEST(Selection, NextAndPrevAtBothEndsAndWithoutRows) {
  ListApp app;
  Pilot pilot(app, {30, 10});
  auto& list = app.list();
  list.select_next();
  list.select_prev();
  list.selected_session = "ghost";
  list.select_next();
  list.select_prev();
  pilot.wait_for_idle();
  EXPECT_TRUE(selections(pilot).empty());  // no rows: nothing happens

  list.selected_session = std::nullopt;
  list.update_sessions(sessions({"api", "db"}));
  list.select_prev();  // on Home: nothing
  list.select_next();  // Home -> api
  list.select_next();  // -> db
  list.select_next();  // last stays last, reported again
  list.select_prev();  // -> api
  list.select_prev();  // first -> Home
  pilot.wait_for_idle();
  EXPECT_EQ(selections(pilot),
            (std::vector<std::optional<std::string>>{"api", "db", "db", "api", std::nullopt}));
  EXPECT_EQ(marked(list), std::vector<std::string>{"home"});
}

TEST(Selection, AssigningTheSelectionMarksNothingUntilTheNextUpdate) {
  ListApp app;
  Pilot pilot(app, {30, 10});
  auto& list = app.list();
  list.update_sessions(sessions({"api", "db"}));
  list.selected_session = "db";
  pilot.wait_for_idle();
  EXPECT_EQ(marked(list), std::vector<std::string>{"home"});
  EXPECT_TRUE(selections(pilot).empty());
  list.update_sessions(sessions({"api", "db"}));
  EXPECT_EQ(marked(list), std::vector<std::string>{"db"});
}

// ---- update_sessions ------------------------------------------------------------------------

TEST(UpdateSessions, OrderAndMarks) {
  ListApp app;
  Pilot pilot(app, {30, 12});
  auto& list = app.list();
  auto& box = list.query_one("#session-list-inner");
  list.update_sessions(sessions({"api", "db"}));
  list.select("db");
  pilot.wait_for_idle();

  // A new session first in the list is mounted and moved under Home at once.
  list.update_sessions(sessions({"zed", "api", "db"}));
  EXPECT_EQ(list.names(), (std::vector<std::string>{"zed", "api", "db"}));
  EXPECT_EQ(child_ids(box), (std::vector<std::string>{"home-item", "session-zed", "session-api", "session-db"}));
  EXPECT_EQ(marked(list), std::vector<std::string>{"db"});
  pilot.wait_for_idle();
  EXPECT_EQ(rtrim(pilot.row(2)), "○ zedidle");

  // The same list twice: nothing changes on screen.
  const auto screen = pilot.rows();
  list.update_sessions(sessions({"zed", "api", "db"}));
  pilot.wait_for_idle();
  EXPECT_EQ(pilot.rows(), screen);

  // A new order is taken as given.
  list.update_sessions(sessions({"db", "zed", "api"}));
  EXPECT_EQ(child_ids(box), (std::vector<std::string>{"home-item", "session-db", "session-zed", "session-api"}));

  // The selected session vanishes: nothing is marked, the name stays.
  pilot.clear_messages();
  list.update_sessions(sessions({"zed", "api"}));
  EXPECT_EQ(list.names(), (std::vector<std::string>{"zed", "api"}));
  EXPECT_TRUE(marked(list).empty());
  EXPECT_EQ(list.selected_session.get(), "db");
  list.select_prev();
  EXPECT_EQ(list.selected_session.get(), std::nullopt);
  list.select("db");
  list.select_next();
  EXPECT_EQ(list.selected_session.get(), "zed");
  // A vanished selection comes back marked.
  list.select("db");
  list.update_sessions(sessions({"zed", "db"}));
  EXPECT_EQ(marked(list), std::vector<std::string>{"db"});

  // An empty list leaves only Home, marked only when Home is selected.
  list.update_sessions({});
  EXPECT_TRUE(list.names().empty());
  EXPECT_EQ(child_ids(box), std::vector<std::string>{"home-item"});
  EXPECT_TRUE(marked(list).empty());
  list.select(std::nullopt);
  list.update_sessions({});
  EXPECT_EQ(marked(list), std::vector<std::string>{"home"});
  pilot.wait_for_idle();
  // update_sessions posts nothing itself.
  EXPECT_EQ(pilot.messages_of<SessionList::SessionSelected>().size(), 5u);
}

TEST(UpdateSessions, BeforeTheListIsComposedTheLookupFails) {
  SessionList loose;
  EXPECT_THROW(loose.update_sessions(sessions({"api"})), termui::NoMatches);
  EXPECT_THROW(loose.apply_order({"api"}), termui::NoMatches);
  EXPECT_TRUE(loose.names().empty());
}

// ---- apply_order ------------------------------------------------------------------------------

// Each case starts from the rows api, db, web, zed with db selected: the
// listed rows come first under Home in the given order, the rest follow in
// their previous order, on screen and in the list alike; a name without a
// row, or listed again, is skipped; no mark moves and nothing is posted.
TEST(ApplyOrder, ListedRowsFirstTheRestAfterNoMarkMoves) {
  using Names = std::vector<std::string>;
  const struct {
    const char* what;
    std::optional<std::string> selected;
    Names names;
    Names want;
  } cases[] = {
      {"a complete order", "db", {"zed", "db", "web", "api"}, {"zed", "db", "web", "api"}},
      {"the order as it stands", "db", {"api", "db", "web", "zed"}, {"api", "db", "web", "zed"}},
      {"rows left out follow in their order", "db", {"web", "api"}, {"web", "api", "db", "zed"}},
      {"a name without a row is skipped", "db", {"ghost", "zed", "gone"}, {"zed", "api", "db", "web"}},
      {"a name listed twice keeps its first place", "db", {"web", "api", "web"}, {"web", "api", "db", "zed"}},
      {"an empty list moves nothing", "db", {}, {"api", "db", "web", "zed"}},
      {"only unknown names move nothing", "db", {"ghost"}, {"api", "db", "web", "zed"}},
      {"Home selected stays selected", std::nullopt, {"zed", "api"}, {"zed", "api", "db", "web"}},
      {"a vanished selection marks nothing", "gone", {"db", "api"}, {"db", "api", "web", "zed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ListApp app;
    Pilot pilot(app, {30, 12});
    auto& list = app.list();
    auto& box = list.query_one("#session-list-inner");
    list.update_sessions(sessions({"api", "db", "web", "zed"}));
    list.select(c.selected);
    pilot.wait_for_idle();
    const auto marks = marked(list);
    pilot.clear_messages();

    list.apply_order(c.names);
    EXPECT_EQ(list.names(), c.want);
    Names ids{"home-item"};
    for (const auto& n : c.want) {
      ids.push_back("session-" + n);
      EXPECT_EQ(list.item(n)->info.name, n);  // the same row under its name
    }
    EXPECT_EQ(child_ids(box), ids);
    EXPECT_EQ(marked(list), marks);
    EXPECT_EQ(list.selected_session.get(), c.selected);
    pilot.wait_for_idle();
    for (std::size_t i = 0; i < c.want.size(); ++i)
      EXPECT_EQ(rtrim(pilot.row(static_cast<int>(2 + 2 * i))).substr(0, 4 + c.want[i].size()), "○ " + c.want[i]);
    EXPECT_TRUE(pilot.messages().empty());
  }
}

TEST(RowIds, UniqueInEveryCase) {
  ListApp app;
  Pilot pilot(app, {30, 20});
  auto& list = app.list();
  auto& box = list.query_one("#session-list-inner");
  auto ids_are_unique = [&] {
    const auto ids = child_ids(box);
    return std::set<std::string>(ids.begin(), ids.end()).size() == ids.size();
  };
  EXPECT_EQ(_sanitize_id("a b.c/é-_9"), "a_b_c__-_9");
  EXPECT_EQ(_sanitize_id(""), "");

  // Names that sanitise alike, one of them equal to another's sanitised form.
  ASSERT_NO_THROW(list.update_sessions(sessions({"a b", "a.b", "a_b", "a_b-2", ""})));
  EXPECT_TRUE(ids_are_unique()) << ::testing::PrintToString(child_ids(box));
  EXPECT_EQ(list.item("a b")->id(), "session-a_b");
  EXPECT_EQ(list.item("")->id(), "session-");
  EXPECT_EQ(list.names(), (std::vector<std::string>{"a b", "a.b", "a_b", "a_b-2", ""}));

  // A rename whose new name has the old row's id, in one update.
  ASSERT_NO_THROW(list.update_sessions(sessions({"x y"})));
  ASSERT_NO_THROW(list.update_sessions(sessions({"x.y"})));
  EXPECT_EQ(box.child_count(), 2u);
  EXPECT_TRUE(ids_are_unique());
  EXPECT_EQ(list.item("x y"), nullptr);
  ASSERT_NE(list.item("x.y"), nullptr);
  // Both ways at once: one leaves, two arrive with the same sanitised form.
  ASSERT_NO_THROW(list.update_sessions(sessions({"x y", "x/y"})));
  EXPECT_TRUE(ids_are_unique());
  pilot.wait_for_idle();
  EXPECT_EQ(rtrim(pilot.row(2)), "○ x yidle");
  // A name the host repeats keeps one row, at its first place.
  ASSERT_NO_THROW(list.update_sessions(sessions({"x y", "x/y", "x y"})));
  EXPECT_EQ(list.names(), (std::vector<std::string>{"x y", "x/y"}));
  EXPECT_TRUE(ids_are_unique());
  EXPECT_EQ(rtrim(pilot.row(4)), "○ x/yidle");
}

// ---- more sessions than rows, long names, no colour ------------------------------------------

// 40 sessions under Home in a list 10 rows high: s07 and s30 wait.
class Crowded : public ::testing::Test {
 protected:
  Crowded() : app(1), pilot(app, {30, 10}) {
    std::vector<SessionInfo> all;
    for (int i = 0; i < 40; ++i) {
      const std::string name = (i < 10 ? "s0" : "s") + std::to_string(i);
      all.push_back({name, i == 7 || i == 30 ? SessionStatus::WAITING : SessionStatus::IDLE});
    }
    app.list().update_sessions(all);
    pilot.wait_for_idle();
  }
  // Screen rows of the list's scrolling box.
  termui::Region rows_box() { return app.list().query_one("#session-list-inner").region(); }
  bool in_view(const std::string& name) {
    const termui::Region r = app.list().item(name)->region();
    return r.height > 0 && r.y >= rows_box().y && r.bottom() <= rows_box().bottom();
  }
  std::string screen() {
    std::string out;
    for (const auto& row : pilot.rows()) out += row + "\n";
    return out;
  }
  ListApp app;
  Pilot pilot;
};

TEST_F(Crowded, TheSelectedRowIsAlwaysInView) {
  for (int i = 0; i < 40; ++i) {
    app.list().select_next();
    pilot.wait_for_idle();
    const std::string name = *app.list().selected_session.get();
    ASSERT_TRUE(in_view(name)) << name;
    EXPECT_NE(screen().find(name), std::string::npos) << name;
  }
  for (int i = 0; i < 40; ++i) {
    app.list().select_prev();
    pilot.wait_for_idle();
    if (const auto& name = app.list().selected_session.get()) {
      ASSERT_TRUE(in_view(*name)) << *name;
    }
  }
  EXPECT_TRUE(app.list().home_item()->region().y >= rows_box().y);
}

TEST_F(Crowded, TheWheelScrollsAndHiddenWaitingSessionsAreCounted) {
  // Home and s00-s07 in view above the count line.
  EXPECT_EQ(rtrim(pilot.row(9)), " \u2193" + std::to_string(32) + " (1 waiting)");
  const int top = rows_box().y;
  for (int notch = 0; notch < 4; ++notch) {
    app.post_driver_event(std::make_shared<termui::events::MouseScrollDown>(3, 3, 0));
    pilot.wait_for_idle();
  }
  EXPECT_GT(top - app.list().home_item()->region().y, 0);
  EXPECT_FALSE(in_view("s00"));
  EXPECT_EQ(app.list().selected_session.get(), std::nullopt);  // the wheel selects nothing
  const std::string line = rtrim(pilot.row(9));
  EXPECT_NE(line.find("\u2191"), std::string::npos) << line;
  EXPECT_NE(line.find("\u2193"), std::string::npos) << line;
  EXPECT_NE(line.find("(1 waiting)"), std::string::npos) << line;  // s30 below
  // All rows in view: no count line.
  pilot.resize({30, 50});
  pilot.wait_for_idle();
  EXPECT_EQ(app.list().hidden_summary(), "");
  EXPECT_FALSE(app.list().query_one("#session-list-hidden").display());
}

TEST(RowMarkup, LongNamesAreCutWithAnEllipsis) {
  const termui::Text long_text("abcdefghij");
  const struct {
    int width;
    std::string want;
  } cuts[] = {{20, "abcdefghij"}, {10, "abcdefghij"}, {9, "abcdefgh\u2026"}, {1, "\u2026"}, {0, "abcdefghij"}};
  for (const auto& c : cuts) EXPECT_EQ(detail::fit_width(long_text, c.width).plain(), c.want) << c.width;
  // A wide character that would straddle the cut goes whole.
  EXPECT_EQ(detail::fit_width(termui::Text("ab\u4e2d\u4e2d"), 4).plain(), "ab\u2026");

  ListApp app(1);
  // The host's row layout: the name takes what the status leaves.
  app.set_css(list_css(1) + ".session-name { width: 1fr; padding: 0 1; } .session-status { width: auto; padding: 0 1; }");
  Pilot pilot(app, {32, 6});
  const std::string n22 = "abcdefghijklmnopqrstuv";
  const std::string n300(300, 'z');
  app.list().update_sessions({{n22, SessionStatus::WORKING}, {n300, SessionStatus::UNKNOWN}});
  pilot.wait_for_idle();
  // 32 cells less 9 for the status and 2 of padding: 21 for icon and name.
  EXPECT_EQ(rtrim(pilot.row(1)), " \u25cf abcdefghijklmnopqr\u2026  working");
  EXPECT_EQ(rtrim(pilot.row(2)), " ? zzzzzzzzzzzzzzzzzz\u2026  unknown");
}

TEST(RowMarkup, WithoutColoursTheSelectedRowIsReversed) {
  ListApp app(1);
  Pilot pilot(app, {30, 6});
  app.list().update_sessions(sessions({"api", "db"}));
  app.list().set_colourless(true);
  pilot.wait_for_idle();
  EXPECT_TRUE(style_of(pilot, 0, "Home").reverse().value_or(false));  // Home is selected
  EXPECT_FALSE(style_of(pilot, 1, "api").reverse().value_or(false));
  app.list().select("api");
  pilot.wait_for_idle();
  EXPECT_TRUE(style_of(pilot, 1, "api").reverse().value_or(false));
  EXPECT_TRUE(style_of(pilot, 1, "idle").reverse().value_or(false));
  EXPECT_FALSE(style_of(pilot, 0, "Home").reverse().value_or(false));
  EXPECT_FALSE(style_of(pilot, 2, "db").reverse().value_or(false));
}

}  // namespace
}  // namespace quorvel::tui::widgets::rosterpane
