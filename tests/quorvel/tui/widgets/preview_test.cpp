// PreviewPanel: views, header, permission bar, clear, the click message, the
// welcome banner, content updates with change detection, windowing and the
// footer; and the view's click selection as a user drives it.
#include "quorvel/tui/widgets/preview.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "preview_host.hpp"
#include "quorvel/observability/observability.hpp"
#include "support/recorded_events.hpp"
#include "support/styled_text.hpp"
#include "support/temp_home.hpp"
#include "termui/event/events.hpp"
#include "termui/widgets/static.hpp"

namespace quorvel::tui::widgets::preview {
namespace {

using previewtest::Fixture;
using previewtest::Host;
using previewtest::numbered;
using previewtest::rtrim;
using termui::Offset;
using termui::Selection;
using termui::Size;
using termui::Static;

struct Panel {
  Panel() : pilot(app, {80, 16}) {}
  Static& child(const char* id) { return app.panel().query_one<Static>(id); }
  Host app;
  termui::Pilot pilot;
};

TEST(PreviewPanel, ComposesFiveChildrenInOrder) {
  Panel p;
  const auto kids = p.app.panel().children();
  ASSERT_EQ(kids.size(), 5u);
  const char* ids[] = {"preview-header", "welcome", "preview-log", "preview-truncation", "permission-bar"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(kids[i]->id(), ids[i]);
  EXPECT_FALSE(p.child("#preview-header").markup());
  EXPECT_TRUE(p.child("#welcome").markup());
  EXPECT_FALSE(p.app.view().can_focus());
  EXPECT_EQ(p.app.view().computed().overflow_x, termui::ScrollOverflow::hidden);
  // The lookups are by id and kind: the wrong kind fails.
  EXPECT_THROW(p.app.panel().query_one<Static>("#preview-log"), termui::WrongType);
  PreviewPanel loose;
  EXPECT_THROW(loose.update_header("x", "", ""), termui::NoMatches);
}

TEST(PreviewPanel, WelcomeBanner) {
  Panel p;
  const termui::Text& t = p.child("#welcome").text();
  std::vector<std::string> rows;
  std::size_t pos = 0;
  for (std::size_t nl; (nl = t.plain().find('\n', pos)) != std::string::npos; pos = nl + 1)
    rows.push_back(t.plain().substr(pos, nl - pos));
  rows.push_back(t.plain().substr(pos));
  ASSERT_EQ(rows.size(), 17u);
  EXPECT_EQ(rows[7], "Agent Dashboard for Kelm Coding");
  std::string rule;
  for (int i = 0; i < 31; ++i) rule += "━";
  EXPECT_EQ(rows[9], rule);
  EXPECT_EQ(rows[16], rule);
  EXPECT_EQ(rows[11], "  n  New Session");
  EXPECT_EQ(rows[13], "j/k  Navigate Sessions");
  EXPECT_EQ(rows[14], "a/d  Allow / Deny");
  for (int r = 0; r < 6; ++r) EXPECT_NE(rows[static_cast<std::size_t>(r)].back(), ' ');
  EXPECT_EQ(rows[5].find("█"), std::string::npos);  // the last logo row is shadow only
  // The whole logo is one colour span; the hints' keys and labels have their own.
  const std::string described = testsupport::describe(t);
  EXPECT_EQ(described.rfind(rows[0], 0), 0u);
  EXPECT_NE(described.find(rows[5] + "{#444444}"), std::string::npos);
  EXPECT_NE(described.find("  n{#505050}|  |New Session{#383838}"), std::string::npos);
}

TEST(PreviewPanel, ViewsHeaderAndClear) {
  Panel p;
  PreviewPanel& panel = p.app.panel();
  auto shown = [&](const char* id) { return panel.query_one(id).display(); };
  panel.update_header("alpha", "claude-code", "busy");
  EXPECT_TRUE(panel.has_session());
  EXPECT_FALSE(shown("#welcome"));
  EXPECT_TRUE(shown("#preview-header"));
  EXPECT_TRUE(shown("#preview-log"));
  EXPECT_FALSE(shown("#preview-truncation"));
  EXPECT_EQ(p.child("#preview-header").text().plain(), " alpha");
  panel.update_header("alpha", "shell", "idle", "/work/[/x] [bold]dir");  // literal, never markup
  // The full name stays beside the directory: the list may cut it.
  EXPECT_EQ(p.child("#preview-header").text().plain(), " alpha  \u00b7  /work/[/x] [bold]dir");
  const std::string long_name(300, 'n');
  panel.update_header(long_name, "shell", "idle", "/w");
  EXPECT_EQ(p.child("#preview-header").text().plain(), " " + long_name + "  \u00b7  /w");
  // A footer shown between two header updates stays shown.
  panel.update_content(numbered(5), std::nullopt, 2);
  EXPECT_TRUE(shown("#preview-truncation"));
  panel.update_header("beta", "", "");
  EXPECT_TRUE(shown("#preview-truncation"));
  EXPECT_EQ(p.child("#preview-header").text().plain(), " beta");

  panel.show_waiting("Run rm?", true, 3);
  for (int round = 0; round < 2; ++round) {
    panel.clear();
    EXPECT_FALSE(panel.has_session());
    EXPECT_TRUE(shown("#welcome"));
    EXPECT_FALSE(shown("#preview-header"));
    EXPECT_FALSE(shown("#preview-log"));
    EXPECT_FALSE(shown("#preview-truncation"));
    EXPECT_EQ(p.child("#preview-truncation").text().plain(), "");
    EXPECT_EQ(p.child("#permission-bar").text().plain(), "");
    EXPECT_FALSE(p.child("#permission-bar").has_class("visible"));
    EXPECT_EQ(p.app.view().row_count(), 0);
    EXPECT_EQ(panel.last_content(), "");
    EXPECT_FALSE(panel.last_cursor());
    EXPECT_EQ(panel.last_viewport_width(), 0);
  }
  panel.update_header("gamma", "", "");
  EXPECT_TRUE(shown("#preview-log"));
  EXPECT_FALSE(shown("#preview-truncation"));
}

TEST(PreviewPanel, PermissionBarIsPlainText) {
  Panel p;
  PreviewPanel& panel = p.app.panel();
  Static& bar = p.child("#permission-bar");
  panel.update_header("alpha", "", "");
  panel.show_waiting("Edit [/x] file?", true, 3);
  EXPECT_EQ(bar.text().plain(), "⚠ Edit [/x] file?\n  [a] Allow  [d] Deny  [1-3] Select");
  // A question: its choices' digits only, nothing to allow or deny.
  panel.show_waiting("Which database?", false, 4);
  EXPECT_EQ(bar.text().plain(), "⚠ Which database?\n  [1-4] Select");
  panel.show_waiting("", false, 0);
  EXPECT_EQ(bar.text().plain(), "⚠ \n  Waiting for your input");
  EXPECT_EQ(std::count(bar.classes().begin(), bar.classes().end(), "visible"), 1);
  p.pilot.pause();
  EXPECT_EQ(rtrim(p.pilot.row(14)), "⚠");
  EXPECT_EQ(rtrim(p.pilot.row(15)), "  Waiting for your input");
  panel.hide_permission();
  panel.hide_permission();
  EXPECT_FALSE(bar.has_class("visible"));
  EXPECT_EQ(bar.text().plain(), "");
}

TEST(PreviewPanel, ClickPostsOnlyWhileASessionIsShown) {
  Panel p;
  p.app._mode = previewtest::Mode::NORMAL;
  p.pilot.pause();
  p.pilot.click_at({5, 5});
  EXPECT_TRUE(p.pilot.messages_of<PreviewPanel::Clicked>().empty());
  EXPECT_EQ(p.pilot.messages_of<termui::events::Click>().size(), 1u);  // left bubbling
  p.app.panel().update_header("alpha", "", "");
  p.pilot.pause();
  p.app.clock += 1;
  p.pilot.click_at({5, 5});
  EXPECT_EQ(p.pilot.messages_of<PreviewPanel::Clicked>().size(), 1u);
  EXPECT_EQ(p.pilot.messages_of<termui::events::Click>().size(), 2u);
  p.app.panel().clear();
  p.pilot.pause();
  p.app.clock += 1;
  p.pilot.click_at({5, 5});
  EXPECT_EQ(p.pilot.messages_of<PreviewPanel::Clicked>().size(), 1u);
}

TEST(PreviewPanel, WindowContent) {
  const struct {
    std::string text;
    int max_lines;
    PreviewWindow want;
  } cases[] = {
      {"", 1000, {"", 0, 0, 0}},
      {"a\nb", 1000, {"a\nb", 2, 2, 0}},
      {"a\nb\n", 3, {"a\nb\n", 3, 3, 0}},  // a trailing line feed makes a last, empty line
      {"a\nb\nc", 3, {"a\nb\nc", 3, 3, 0}},
      {"a\nb\nc\nd", 3, {"b\nc\nd", 4, 3, 1}},
      {"a\r\nb", 1, {"b", 2, 1, 1}},
      {numbered(250), 0, {"", 250, 0, 250}},
      {"a\nb", -2, {"", 2, 0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(PreviewPanel::_window_content(c.text, c.max_lines), c.want) << c.text;
}

TEST(PreviewPanel, Footer) {
  Fixture f({100, 12});  // view 100 wide
  PreviewPanel& panel = f.app.panel();
  Static& footer = panel.query_one<Static>("#preview-truncation");
  const struct {
    int lines;
    int max_lines;
    std::optional<int> host_count;
    std::optional<int> pane;
    std::string want;  // "" = hidden
  } cases[] = {
      {1500, 1000, std::nullopt, 100, " Showing last 1000 lines  |  500 earlier lines truncated "},
      {800, 1000, 1200, 120, " Showing last 800 lines  |  1200 earlier lines truncated  |  pane 120w (= to fit) "},
      {300, 1000, std::nullopt, 80, " pane 80w (= to fit) "},
      {300, 1000, std::nullopt, std::nullopt, ""},
      {1001, 1000, std::nullopt, std::nullopt, " Showing last 1000 lines  |  1 earlier lines truncated "},
      {1000, 1000, std::nullopt, 0, ""},
      {250, 0, std::nullopt, std::nullopt, " Showing last 0 lines  |  250 earlier lines truncated "},
      {1200, 1000, -5, std::nullopt, ""},  // the host's count replaces the panel's, negative as 0
  };
  for (const auto& c : cases) {
    panel.update_content(numbered(c.lines), std::nullopt, c.max_lines, c.host_count, c.pane);
    EXPECT_EQ(footer.text().plain(), c.want) << c.lines;
    EXPECT_EQ(footer.display(), !c.want.empty()) << c.lines;
  }
  panel.update_content("", std::nullopt, 1000, std::nullopt, 60);
  EXPECT_EQ(footer.text().plain(), " pane 60w (= to fit) ");
  EXPECT_EQ(f.app.view().row_count(), 0);
}

TEST(PreviewPanel, UpdateContentChangeDetection) {
  Fixture f({40, 10});
  PreviewPanel& panel = f.app.panel();
  TerminalView& v = f.app.view();
  const PreviewCursor cur{true, 2, 0, 1};
  panel.update_content("a\nb", cur);
  f.pilot.pause();
  ASSERT_TRUE(v.cursor_strip());  // built by the first render, dropped by every set_content
  // Identical: only the footer and a repaint; a changed pane width still shows.
  panel.update_content("a\nb", cur, 1000, std::nullopt, 30);
  EXPECT_TRUE(v.cursor_strip());
  EXPECT_EQ(v.pane_width(), 30);
  EXPECT_EQ(panel.query_one<Static>("#preview-truncation").text().plain(), " pane 30w (= to fit) ");
  f.pilot.pause();
  EXPECT_EQ(rtrim(f.pilot.row(2)), std::string("b") + std::string(29, ' ') + "▏");
  // The limit alone is no change for the view.
  panel.update_content("a\nb", cur, 1);
  EXPECT_EQ(v.row_count(), 2);
  // Visibility alone is a change.
  panel.update_content("a\nb", PreviewCursor{false, 2, 0, 1});
  EXPECT_FALSE(v.cursor_strip());
  EXPECT_EQ(v.cursor_content_y(), -1);
  // Width alone is a change: every line rewrapped at the new width.
  f.pilot.resize({50, 10});
  panel.update_content("a\nb", PreviewCursor{false, 2, 0, 1});
  EXPECT_EQ(panel.last_viewport_width(), 50);
  EXPECT_EQ(v.last_cache_misses(), 2);
  // The panel keeps the newest lines and hands the limit on.
  panel.update_content(numbered(30), std::nullopt, 5);
  EXPECT_EQ(v.raw_lines().size(), 5u);
  EXPECT_EQ(v.raw_lines().front(), "line 25");
  EXPECT_EQ(panel.last_content(), numbered(30));
}

// Successive frames that share their start with the one before: the view
// must show exactly the new frame's newest lines whatever was reused.
TEST(PreviewPanel, SuccessiveFramesShowExactlyTheNewText) {
  Fixture f({20, 10});
  PreviewPanel& panel = f.app.panel();
  TerminalView& v = f.app.view();
  const struct {
    std::string text;
    int max_lines;
  } frames[] = {
      {"a\nb\nc", 3},
      {"a\nb\ncd", 3},          // typing on the last line
      {"a\nb\ncd\n", 3},        // a new, empty last line: the first one drops out
      {"a\nb\ncd\ne", 3},
      {"a\nb\ncd\nE", 4},       // a different limit
      {"a\nb\ncd\nef", 4},
      {"a\nX\ncd\nef", 4},      // a middle line changed
      {"a\nX", 4},               // shorter
      {"a\nX\n" + std::string(45, 'w'), 2},  // a long line wraps
      {"a\nX\n" + std::string(46, 'w'), 2},
      {"", 2},
      {"a", 2},
      {"a\n", 1},  // the kept line is empty: the view gets an empty text, no row
      {"a\nb", 1},
  };
  for (const auto& fr : frames) {
    panel.update_content(fr.text, std::nullopt, fr.max_lines);
    const PreviewWindow w = PreviewPanel::_window_content(fr.text, fr.max_lines);
    TerminalView fresh;
    std::vector<std::string> want;
    for (std::string_view line : TerminalView::split_lines(w.content)) want.emplace_back(line);
    std::vector<std::string> got(v.raw_lines().begin(), v.raw_lines().end());
    EXPECT_EQ(got, want) << fr.text;
    std::string rows;
    for (int r = 0; r < v.row_count(); ++r) rows += v.strip(r).text() + "|";
    std::string expected;
    int total_rows = 0;
    for (const std::string& line : want)
      for (const termui::Strip& s : v._render_ansi_line(line, 20)) {
        (void)s;
        ++total_rows;
      }
    int skip = std::max(0, total_rows - fr.max_lines);
    for (const std::string& line : want)
      for (const termui::Strip& s : v._render_ansi_line(line, 20))
        if (skip-- <= 0) expected += s.text() + "|";
    EXPECT_EQ(rows, expected) << fr.text;
  }
}

TEST(PreviewPanel, ClickChainsSelectWordsAndRows) {
  Fixture f({30, 8});  // view rows start at screen row 1
  TerminalView& v = f.app.view();
  termui::Screen& s = f.app.screen();
  detail::_set_segmenter(nullptr);
  v.set_content("hello world\n" + std::string(35, 'w') + "\n\n   \nab 一二三四五六七八");
  f.pilot.pause();
  const struct {
    Offset at;
    int chain;
    std::optional<Selection> want;
  } cases[] = {
      {{8, 1}, 2, Selection{Offset{6, 0}, Offset{11, 0}}},
      {{5, 1}, 2, Selection{Offset{5, 0}, Offset{6, 0}}},    // the blank between the words
      {{25, 1}, 2, Selection{Offset{6, 0}, Offset{11, 0}}},  // past the text: the last word
      {{2, 3}, 3, Selection{Offset{0, 2}, Offset{5, 2}}},    // second visual row of the wrapped line only
      {{2, 3}, 4, Selection{Offset{0, 2}, Offset{5, 2}}},
      {{9, 6}, 2, Selection{Offset{3, 5}, Offset{9, 5}}},    // CJK run, fixed window
      {{0, 4}, 2, std::nullopt},                            // empty row
      {{1, 5}, 3, std::nullopt},                            // blanks only
      {{3, 7}, 2, std::nullopt},                            // below the content
      {{8, 1}, 1, std::nullopt},                            // a single click selects nothing
  };
  for (const auto& c : cases) {
    s.clear_selections();
    f.pilot.clear_messages();
    f.clicks(c.at, c.chain);
    if (c.want) {
      ASSERT_EQ(s.selections().size(), 1u) << c.at.x << "," << c.at.y;
      EXPECT_EQ(s.selections().at(&v), *c.want) << c.at.x << "," << c.at.y;
      // Only the chain's first click reached the panel; the selecting ones were stopped.
      EXPECT_EQ(f.pilot.messages_of<PreviewPanel::Clicked>().size(), 1u);
    } else {
      EXPECT_TRUE(s.selections().empty()) << c.at.x << "," << c.at.y;
      EXPECT_EQ(f.pilot.messages_of<PreviewPanel::Clicked>().size(), static_cast<std::size_t>(c.chain));
    }
  }
  f.clicks({8, 1}, 2);
  EXPECT_EQ(s.get_selected_text(), std::optional<std::string>("world"));
  detail::_reset_segmenter();

  // Normal mode: no selection by clicks or drags; every click reaches the panel.
  f.app._mode = previewtest::Mode::NORMAL;
  s.clear_selections();
  f.pilot.clear_messages();
  f.clicks({8, 1}, 2);
  f.pilot.drag({0, 1}, {4, 2});
  EXPECT_TRUE(s.selections().empty());
  EXPECT_EQ(f.pilot.messages_of<PreviewPanel::Clicked>().size(), 3u);
}

// A segmenter that splits every run into pairs, or throws.
class PairSegmenter : public WordSegmenter {
 public:
  explicit PairSegmenter(bool fail) : fail_(fail) {}
  std::vector<WordToken> tokenize(std::u32string_view text) override {
    if (fail_) throw std::runtime_error("no dictionary");
    std::vector<WordToken> out;
    for (int i = 0; i < static_cast<int>(text.size()); i += 2) out.push_back({i, std::min(i + 2, static_cast<int>(text.size()))});
    return out;
  }

 private:
  bool fail_;
};

TEST(PreviewPanel, DoubleClickOnCjkUsesTheSegmenterOrTheWindow) {
  Fixture f({30, 8});
  TerminalView& v = f.app.view();
  termui::Screen& s = f.app.screen();
  v.set_content("ab 一二三四五六七八");
  f.pilot.pause();
  const struct {
    std::shared_ptr<WordSegmenter> segmenter;
    Selection want;
  } cases[] = {
      {nullptr, Selection{Offset{3, 0}, Offset{9, 0}}},
      {std::make_shared<PairSegmenter>(false), Selection{Offset{5, 0}, Offset{7, 0}}},
      {std::make_shared<PairSegmenter>(true), Selection{Offset{3, 0}, Offset{9, 0}}},
  };
  for (const auto& c : cases) {
    detail::_set_segmenter(c.segmenter);
    f.clicks({10, 1}, 2);  // cell 10: the fourth CJK character, index 6
    ASSERT_EQ(s.selections().size(), 1u);
    EXPECT_EQ(s.selections().at(&v), c.want);
  }
  detail::_reset_segmenter();
}

TEST(PreviewPanel, SelectionEventsAreRecorded) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", dir.path().string());
  observability::shutdown_recorder();
  Fixture f({30, 8});
  TerminalView& v = f.app.view();
  v.set_content("hello wonderful world");
  f.pilot.pause();
  testsupport::take_recorded_events();
  f.clicks({8, 1}, 2);
  EXPECT_EQ(f.app.screen().get_selected_text(), std::optional<std::string>("wonderful"));
  EXPECT_EQ(v.get_selection(Selection{Offset{0, 5}, Offset{3, 6}}), std::nullopt);
  auto evs = testsupport::take_recorded_events("selection.");
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0]["kind"], "selection.click_select");
  EXPECT_EQ(evs[0]["chain"], 2);
  EXPECT_EQ(evs[0]["content_offset"], nlohmann::json::parse("[8, 0]"));
  EXPECT_EQ(evs[0]["row_len"], 21);
  EXPECT_EQ(evs[0]["span"], nlohmann::json::parse("[6, 15]"));
  EXPECT_EQ(evs[0]["preview"], "ello wonderful worl");
  EXPECT_EQ(evs[1]["hit"], "ok");
  EXPECT_EQ(evs[1]["extracted_first120"], "wonderful");
  EXPECT_EQ(evs[2]["hit"], "extract_empty");
  EXPECT_EQ(evs[2]["strips"], 1);
  EXPECT_EQ(evs[2]["visual_text_len"], 21);
  v.clear_content();
  EXPECT_EQ(v.get_selection(Selection{Offset{0, 0}, Offset{3, 0}}), std::nullopt);
  evs = testsupport::take_recorded_events("selection.");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["hit"], "empty_strips");
}

TEST(PreviewPanel, BuildRichText) {
  using testsupport::describe;
  EXPECT_EQ(describe(PreviewPanel::_build_rich_text("\x1b[31mab\x1b[0m\ncd")), "ab{red}|\ncd");
  EXPECT_EQ(describe(PreviewPanel::_build_rich_text("ab", PreviewCursor{false, 0, 0, 1})), "ab");
  const struct {
    std::string content;
    PreviewCursor cursor;
    std::string want;
  } cases[] = {
      {"l0\nl1\nl2", {true, 0, 0, 5}, "l{reverse}|0\nl1\nl2"},
      {"l0\nl1\nl2", {true, 0, 4, 5}, "l0\nl1\nl2\n\n| {reverse}"},
      {"ab", {true, 2, 0, 1}, "ab| {reverse}"},
      {"ab", {true, 5, 0, 1}, "ab   | {reverse}"},
      {"", {true, 0, 0, 1}, " {reverse}"},
      {"a漢b", {true, 2, 0, 1}, "a|漢{reverse}|b"},
      {"ab", {true, -3, 0, 1}, "a{reverse}|b"},
      {"", {true, -3, 0, 1}, " {reverse}"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(PreviewPanel::_build_rich_text(c.content, c.cursor)), c.want) << c.content;
  // 10 lines, pane of 4, y 1: line 7.
  const termui::Text t = PreviewPanel::_build_rich_text(numbered(10, "r"), PreviewCursor{true, 0, 1, 4});
  EXPECT_NE(describe(t).find("r{reverse}|7"), std::string::npos);
  // A cursor far below is held (no unbounded growth).
  EXPECT_LE(PreviewPanel::_build_rich_text("x", PreviewCursor{true, 1 << 30, 1 << 30, 1}).plain().size(), 40000u);
  EXPECT_EQ(PreviewPanel::_cell_column_to_index(termui::Text("a漢b"), 2), 1);
}

}  // namespace
}  // namespace quorvel::tui::widgets::preview
