// The new-session dialog driven through the Pilot.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "quorvel/tui/app/stylesheet.hpp"
#include "quorvel/tui/widgets/dialog_harness.hpp"
#include "quorvel/tui/widgets/dialogs.hpp"
#include "support/temp_home.hpp"

namespace quorvel::tui::widgets::dialogs {
namespace {
namespace fs = std::filesystem;
using termui::Button;
using termui::Input;
using termui::Severity;
using testing::DialogHarness;

struct NewSession : DialogHarness<NewSessionDialog> {
  explicit NewSession(std::optional<History> history = std::nullopt)
      : DialogHarness(history ? std::make_unique<NewSessionDialog>(*history) : std::make_unique<NewSessionDialog>()) {}
  Input& name() { return get<Input>("#session-name"); }
  Input& dir() { return get<Input>("#session-dir"); }
  // Ids of the tool buttons that carry "tool-active".
  std::vector<std::string> marked() {
    std::vector<std::string> out;
    for (Button* b : dialog->query<Button>("#tool-buttons Button"))
      if (b->has_class("tool-active")) out.push_back(b->id());
    return out;
  }
  void type_into(Input& field, const std::string& text) {
    field.focus();
    pilot.type(text);
  }
};

const History TWO_APIS = {
    {"api", "~/code/api", "codex"},
    {"web", "~/code/web", "shell"},
    {"api", "~/tmp/api", "shell"},
    {"claw", "~/claw", "open-claw"},
    {"odd", "~/odd", "emacs"},
};

TEST(NewSessionDialog, LayoutFocusAndTheToolButtons) {
  testsupport::TempHome home;
  NewSession d;
  const std::string text = d.screen_text();
  for (const char* s : {"New Session", "Name:", "my-session", "Working Directory:", "~/projects/myproject", "Tool:",
                        "Claude Code", "Shell", "Open Claw", "Codex", "Create", "Cancel"})
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  EXPECT_EQ(d.app.focused(), &d.name());
  EXPECT_EQ(d.marked(), std::vector<std::string>{"tool-claude-code"});
  EXPECT_TRUE(d.get<Button>("#tool-open-claw").disabled());
  for (const char* id : {"#tool-claude-code", "#tool-shell", "#tool-codex"}) EXPECT_FALSE(d.get<Button>(id).disabled());

  // Pressing Shell moves the mark; pressing it again changes nothing.
  d.pilot.click("#tool-shell");
  EXPECT_EQ(d.marked(), std::vector<std::string>{"tool-shell"});
  d.pilot.click("#tool-shell");
  EXPECT_EQ(d.marked(), std::vector<std::string>{"tool-shell"});
  EXPECT_EQ(d.dialog->selected_tool(), "shell");

  // The disabled button: no click, no keyboard focus, no press.
  d.pilot.click("#tool-open-claw");
  auto& claw = d.get<Button>("#tool-open-claw");
  EXPECT_FALSE(claw.press());
  for (int i = 0; i < 10; ++i) {
    d.pilot.press("tab");
    EXPECT_NE(d.app.focused(), &claw);
  }
  EXPECT_EQ(d.marked(), std::vector<std::string>{"tool-shell"});
  EXPECT_TRUE(d.pilot.messages_of<Button::Pressed>().size() == 2u);  // the two Shell presses bubbled on
  EXPECT_TRUE(d.open());
}

TEST(NewSessionDialog, HistoryFillsTheFormOnAnExactName) {
  testsupport::TempHome home;
  struct Case {
    const char* typed;
    const char* dir;  // after typing
    std::vector<std::string> marked;
    const char* tool;
  };
  const std::vector<Case> cases = {
      {"api", "~/tmp/api", {"tool-shell"}, "shell"},           // the last record of a name wins
      {"  api  ", "~/tmp/api", {"tool-shell"}, "shell"},       // blanks around the name
      {"API", "", {"tool-claude-code"}, "claude-code"},        // case counts
      {"ap", "", {"tool-claude-code"}, "claude-code"},         // a prefix does not fill
      {"claw", "~/claw", {"tool-open-claw"}, "open-claw"},     // a disabled tool is still taken
      {"odd", "~/odd", {}, "emacs"},                           // an unknown tool: nothing marked
      {"web", "~/code/web", {"tool-shell"}, "shell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    NewSession d(TWO_APIS);
    d.pilot.type(c.typed);
    EXPECT_EQ(d.dir().value(), c.dir);
    EXPECT_EQ(d.marked(), c.marked);
    EXPECT_EQ(d.dialog->selected_tool(), c.tool);
    d.pilot.click("#create-btn");
    if (*c.dir) {
      ASSERT_EQ(d.results.size(), 1u);
      const NewSessionRequest want{"", c.dir, c.tool};
      ASSERT_TRUE(d.results[0]);
      EXPECT_EQ(d.results[0]->working_dir, want.working_dir);
      EXPECT_EQ(d.results[0]->tool, want.tool);  // returned as is, whatever the table says
    } else {
      EXPECT_TRUE(d.results.empty());
    }
  }
}

TEST(NewSessionDialog, NoHistoryProposesAndFillsNothing) {
  testsupport::TempHome home;
  for (auto history : {std::optional<History>(), std::optional<History>(History{})}) {
    NewSession d(history);
    d.pilot.type("api");
    EXPECT_EQ(d.name().value(), "api");
    EXPECT_EQ(d.dir().value(), "");
    d.pilot.press("right");  // nothing to accept
    EXPECT_EQ(d.name().value(), "api");
    EXPECT_EQ(d.marked(), std::vector<std::string>{"tool-claude-code"});
  }
}

TEST(NewSessionDialog, AProposalAcceptedFillsAndLaterEditsKeepTheFill) {
  testsupport::TempHome home;
  NewSession d(TWO_APIS);
  d.pilot.type("cl");
  d.pilot.press("right");  // takes the proposed "claw"
  EXPECT_EQ(d.name().value(), "claw");
  EXPECT_EQ(d.dir().value(), "~/claw");
  d.pilot.type("2");  // no record "claw2": the fill stays
  EXPECT_EQ(d.dir().value(), "~/claw");
  EXPECT_EQ(d.marked(), std::vector<std::string>{"tool-open-claw"});
  // A tool press after the fill wins over it.
  d.pilot.click("#tool-codex");
  d.pilot.click("#create-btn");
  ASSERT_EQ(d.results.size(), 1u);
  EXPECT_EQ(d.results[0], (NewSessionRequest{"claw2", "~/claw", "codex"}));
}

TEST(NewSessionDialog, CreateNeedsBothFieldsAndReturnsThemStripped) {
  testsupport::TempHome home;
  struct Case {
    const char* name;
    const char* dir;
  };
  for (const Case& c : {Case{"   ", "~/src"}, Case{"demo", ""}, Case{"", ""}, Case{"demo", " \u3000 "}}) {
    SCOPED_TRACE(std::string(c.name) + "|" + c.dir);
    NewSession d;
    d.type_into(d.name(), c.name);
    d.type_into(d.dir(), c.dir);
    d.pilot.click("#create-btn");
    ASSERT_EQ(d.pilot.toasts().size(), 1u);
    EXPECT_EQ(d.pilot.toasts()[0].message, "Name and directory are required");
    EXPECT_EQ(d.pilot.toasts()[0].severity, Severity::error);
    EXPECT_TRUE(d.results.empty());
    EXPECT_TRUE(d.open());
    EXPECT_EQ(d.name().value(), c.name);  // untouched
    EXPECT_EQ(d.dir().value(), c.dir);
  }
  NewSession d;
  d.type_into(d.name(), "  demo ");
  d.type_into(d.dir(), " ~/src/  ");
  d.pilot.click("#create-btn");
  ASSERT_EQ(d.results.size(), 1u);
  EXPECT_EQ(d.results[0], (NewSessionRequest{"demo", "~/src/", "claude-code"}));
  EXPECT_FALSE(d.open());
  d.pilot.press("escape");  // gone: one result only
  EXPECT_EQ(d.results.size(), 1u);
}

TEST(NewSessionDialog, EscapeAndCancelGiveNoneAndEnterDoesNothing) {
  testsupport::TempHome home;
  for (const char* how : {"escape", "cancel", "escape-from-dir"}) {
    SCOPED_TRACE(how);
    NewSession d(TWO_APIS);
    d.pilot.type("api");
    d.pilot.press("enter");  // the name field: nothing
    d.dir().focus();
    d.pilot.press("enter");  // the directory field: nothing
    EXPECT_TRUE(d.results.empty());
    EXPECT_TRUE(d.open());
    EXPECT_EQ(d.app.focused(), &d.dir());
    if (std::string(how) == "cancel") d.pilot.click("#cancel-btn");
    else d.pilot.press("escape");
    ASSERT_EQ(d.results.size(), 1u);
    EXPECT_EQ(d.results[0], std::nullopt);
    EXPECT_FALSE(d.open());
  }
}

TEST(NewSessionDialog, ControlCharactersNeverReachTheFields) {
  testsupport::TempHome home;
  fs::create_directories(home.path() / "work");
  NewSession d(History{{"ctl", "~/a\x01" "b\x1b[31m", "shell"}});
  // Pasted: control characters left out, everything else kept.
  d.name().focus();
  d.pilot.paste("my\x07 na\x1bme\x7f$(x)");
  EXPECT_EQ(d.name().value(), "my name$(x)");
  d.dir().focus();
  d.pilot.paste("~/wo\x08rk\xc2\x9b\u202e");
  EXPECT_EQ(d.dir().value(), "~/work");
  // A history directory holding them goes in without them.
  d.name().set_value("ctl");
  d.pilot.pause();
  EXPECT_EQ(d.dir().value(), "~/ab[31m");
  d.name().set_value("my name$(x)");
  d.dir().set_value("~/work");
  d.pilot.click("#create-btn");
  ASSERT_EQ(d.results.size(), 1u);
  EXPECT_EQ(d.results[0], (NewSessionRequest{"my name$(x)", "~/work", "shell"}));
}

TEST(NewSessionDialog, TabTakesAProposedNameAndTypingGoesOnAtTheEndOfTheFilledDirectory) {
  testsupport::TempHome home;
  NewSession d(TWO_APIS);
  EXPECT_NE(d.screen_text().find("Tab completes"), std::string::npos) << d.screen_text();  // how to move on
  d.pilot.type("cl");
  d.pilot.press("tab");  // takes the proposed "claw": directory and tool follow
  EXPECT_EQ(d.name().value(), "claw");
  EXPECT_EQ(d.dir().value(), "~/claw");
  EXPECT_EQ(d.marked(), std::vector<std::string>{"tool-open-claw"});
  EXPECT_EQ(d.app.focused(), &d.name());
  d.pilot.press("tab");  // nothing more to take: on to the directory
  EXPECT_EQ(d.app.focused(), &d.dir());
  EXPECT_EQ(d.dir().cursor_position(), 6);
  d.pilot.type("/x");
  EXPECT_EQ(d.dir().value(), "~/claw/x");
}

TEST(NewSessionDialog, DownMovesOnAndLeftRightPickAmongTheToolsAsTheHintSays) {
  testsupport::TempHome home;
  NewSession d;
  const std::string text = d.screen_text();
  for (const char* s : {"Down moves on", "Left/Right pick a tool"})
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  auto focused = [&] { return d.app.focused() ? d.app.focused()->id() : std::string(); };
  d.type_into(d.name(), "w");
  d.type_into(d.dir(), "~/w");
  d.name().focus();
  d.pilot.press("down");
  EXPECT_EQ(focused(), "session-dir");
  d.pilot.press("down");
  EXPECT_EQ(focused(), "tool-claude-code");
  struct Step {
    const char* key;
    const char* want;  // focused and marked
  };
  // The disabled Open Claw is passed over; the ends stay put. The button
  // reached is the one marked: moving picks.
  for (const Step& s : {Step{"left", "tool-claude-code"}, Step{"right", "tool-shell"}, Step{"right", "tool-codex"},
                        Step{"right", "tool-codex"}, Step{"left", "tool-shell"}}) {
    d.pilot.press(s.key);
    EXPECT_EQ(focused(), s.want) << s.key;
    EXPECT_EQ(d.marked(), std::vector<std::string>{s.want}) << s.key;
  }
  d.pilot.press("down");
  EXPECT_EQ(focused(), "create-btn");
  // Create starts the tool shown as chosen.
  d.pilot.press("enter");
  ASSERT_EQ(d.results.size(), 1u);
  EXPECT_EQ(d.results[0], (NewSessionRequest{"w", "~/w", "shell"}));
}

// With the host's stylesheet (the dialog as wide as it is drawn) every label
// shows its whole text: a long one folds onto more rows.
TEST(NewSessionDialog, EveryLabelShowsWholeAtTheDialogsWidth) {
  testsupport::TempHome home;
  DialogHarness<NewSessionDialog> d(std::make_unique<NewSessionDialog>(), {80, 40}, std::string(app::STYLESHEET));
  EXPECT_EQ(d.cut_labels(), std::vector<std::string>{}) << d.screen_text();
  EXPECT_GT(d.get("#dialog-hint").region().height, 1);  // the hint is longer than one row
  EXPECT_LE(d.get("#dialog-hint").region().right(), d.get("#new-session-container").content_region().right());
}

TEST(NewSessionDialog, ARefusedCreateKeepsTheFormAndShowsTheReason) {
  testsupport::TempHome home;
  NewSession d;
  std::vector<NewSessionRequest> tried;
  d.dialog->set_launcher([&](const NewSessionRequest& r) -> std::optional<std::string> {
    tried.push_back(r);
    if (tried.size() == 1) return "A session named 'a:b' cannot exist";
    return std::nullopt;
  });
  d.type_into(d.name(), "a:b");
  d.type_into(d.dir(), "~/src");
  d.pilot.click("#create-btn");
  EXPECT_TRUE(d.open());
  EXPECT_TRUE(d.results.empty());
  EXPECT_EQ(d.dialog->error_text(), "A session named 'a:b' cannot exist");
  EXPECT_NE(d.screen_text().find("cannot exist"), std::string::npos) << d.screen_text();
  EXPECT_EQ(d.name().value(), "a:b");
  EXPECT_EQ(d.dir().value(), "~/src");
  // Mended, it goes through.
  d.name().set_value("ab");
  d.pilot.click("#create-btn");
  ASSERT_EQ(d.results.size(), 1u);
  EXPECT_EQ(d.results[0], (NewSessionRequest{"ab", "~/src", "claude-code"}));
  EXPECT_EQ(tried.size(), 2u);
}

}  // namespace
}  // namespace quorvel::tui::widgets::dialogs
