// The rename and stop-confirm dialogs driven through the Pilot.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quorvel/tui/widgets/dialog_harness.hpp"
#include "quorvel/tui/widgets/dialogs.hpp"

namespace quorvel::tui::widgets::dialogs {
namespace {
using termui::Input;
using testing::DialogHarness;
using termui::wtest::rtrim;

// Each case opens a fresh dialog on the given name, may replace the field's text, presses Rename
// and expects exactly one result: the stripped field text when it differs from the name as passed,
// otherwise none. For example, with " abc " left untouched the field holds " abc ", which strips
// to "abc"; that differs from " abc ", so the result is "abc".
TEST(RenameDialog, ResultForWhatTheFieldHolds) {
  struct Case {
    const char* current;
    std::optional<std::string> typed;  // replaces the field; none leaves it
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"abc", std::nullopt, std::nullopt},    // unchanged
      {"abc", "  new-name  ", "new-name"},    // blanks removed
      {"abc", "   ", std::nullopt},           // blanks only
      {"abc", "", std::nullopt},
      {"abc", " abc ", std::nullopt},         // equal once stripped
      {"abc", "ABC", "ABC"},                  // case counts
      {" abc ", std::nullopt, "abc"},         // the stripped value differs from the name as passed
      {"abc", "a:b.c#[x]", "a:b.c#[x]"},      // the rest passes unchanged; the host checks it
      {"a\x01" "bc", std::nullopt, std::nullopt},  // shown without its control character: still unchanged
      {"a\x01" "bc", "abd", "abd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " <- " + c.typed.value_or("(unchanged)"));
    DialogHarness<RenameDialog> d(std::make_unique<RenameDialog>(c.current));
    auto& field = d.get<Input>("#new-name");
    // The field starts with the name as passed, except that the control character in "a\x01bc" is
    // left out, so that case shows "abc".
    EXPECT_EQ(field.value(), std::string(c.current) == "a\x01" "bc" ? "abc" : c.current);
    if (c.typed) {
      field.focus();
      // The test relies on ctrl+a followed by ctrl+k emptying the field, so the typed text
      // replaces the old name instead of being added to it.
      d.pilot.press("ctrl+a");
      d.pilot.press("ctrl+k");
      d.pilot.type(*c.typed);
    }
    d.pilot.click("#rename-btn");
    ASSERT_EQ(d.results.size(), 1u);
    // The click both answers and closes the dialog, so every case ends with one result and no open
    // dialog.
    EXPECT_EQ(d.results[0], c.want);
    EXPECT_FALSE(d.open());
  }
}

// A name holding markup-like brackets is drawn verbatim, Enter in the field submits nothing, and
// Cancel and Escape both answer none.
TEST(RenameDialog, LabelIsLiteralEnterDoesNothingCancelAndEscapeGiveNone) {
  for (const char* how : {"cancel", "escape"}) {
    SCOPED_TRACE(how);
    DialogHarness<RenameDialog> d(std::make_unique<RenameDialog>("[bold]api[/] [red"));
    EXPECT_NE(d.screen_text().find("Rename: [bold]api[/] [red"), std::string::npos) << d.screen_text();
    auto& field = d.get<Input>("#new-name");
    field.focus();
    d.pilot.type("x");
    d.pilot.press("enter");
    EXPECT_TRUE(d.results.empty());
    EXPECT_TRUE(d.open());
    // A paste leaves control characters out.
    d.pilot.paste("\x1b[2J\x07y");
    // ESC and BEL are dropped while the printable "[2J" and "y" are kept, all following the "x"
    // typed earlier.
    EXPECT_EQ(field.value(), "[bold]api[/] [redx[2Jy");
    if (std::string(how) == "cancel") d.pilot.click("#cancel-btn");
    else d.pilot.press("escape");
    ASSERT_EQ(d.results.size(), 1u);
    EXPECT_EQ(d.results[0], std::nullopt);
  }
}

// The session line shows name and status verbatim, brackets included, and must appear above the
// question; then each way of answering is checked on a fresh dialog.
TEST(StopConfirmDialog, ShowsTheSessionLiterallyAndAnswers) {
  struct Case {
    const char* name;
    const char* status;
    const char* line;
  };
  for (const Case& c : {Case{"api", "idle", "Session 'api' is idle."},
                        Case{"[b]x[/b]", "[red]working", "Session '[b]x[/b]' is [red]working."}}) {
    DialogHarness<StopConfirmDialog> d(std::make_unique<StopConfirmDialog>(c.name, c.status));
    const std::string text = d.screen_text();
    const auto at = text.find(c.line);
    ASSERT_NE(at, std::string::npos) << text;
    // Comparing positions shows the session line is drawn before the question, not just somewhere
    // on the screen.
    EXPECT_LT(at, text.find("Stop this session?"));
  }
  struct Answer {
    const char* how;
    bool want;
  };
  for (const Answer& a : {Answer{"#stop-yes-btn", true}, Answer{"#cancel-btn", false}, Answer{"escape", false}}) {
    SCOPED_TRACE(a.how);
    DialogHarness<StopConfirmDialog> d(std::make_unique<StopConfirmDialog>("api", "idle"));
    // How-strings starting with '#' are button selectors to click; the rest are keys to press.
    if (a.how[0] == '#') d.pilot.click(a.how);
    else d.pilot.press(a.how);
    ASSERT_EQ(d.results.size(), 1u);
    EXPECT_EQ(d.results[0], a.want);
    EXPECT_FALSE(d.open());
    // Once closed, the dialog ignores a further Escape: no second result appears.
    d.pilot.press("escape");
    EXPECT_EQ(d.results.size(), 1u);
  }
}

}  // namespace
}  // namespace quorvel::tui::widgets::dialogs
