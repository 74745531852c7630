// The bug-report dialog driven through the Pilot, writing real reports into
// a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "quorvel/tui/app/stylesheet.hpp"
#include "quorvel/tui/widgets/dialog_harness.hpp"
#include "quorvel/tui/widgets/dialogs.hpp"
#include "support/temp_home.hpp"

namespace quorvel::tui::widgets::dialogs {
namespace {
namespace fs = std::filesystem;
namespace snapshot = observability::snapshot;
using termui::RadioButton;
using termui::RadioSet;
using termui::Severity;
using termui::TextArea;
using testing::DialogHarness;
using testsupport::read_text;
using testsupport::TempHome;

// Every dialog in these tests is built from this fixed snapshot; its one session "api" and its
// screen text are what the submit test later finds in report.json and screen.txt.
snapshot::BugReportSnapshot sample() {
  snapshot::BugReportSnapshot s;
  s.program_version = "0.3.0";
  s.sessions = {{"api", "working"}};
  s.selected_session = "api";
  s.screen_text = "$ ls\nsrc\n";
  return s;
}

// The bug-report dialog on an 80x60 screen, with its two radio sets and its text area looked up by
// id on each call.
struct BugReport : DialogHarness<BugReportDialog> {
  BugReport() : DialogHarness(std::make_unique<BugReportDialog>(sample()), {80, 60}) {}
  RadioSet& categories() { return get<RadioSet>("#bug-category"); }
  RadioSet& details() { return get<RadioSet>("#bug-detail"); }
  TextArea& description() { return get<TextArea>("#bug-description"); }
  // Ids of the detail set's current buttons in the set's order, for direct comparison with
  // sub_ids.
  std::vector<std::string> detail_ids() {
    std::vector<std::string> out;
    for (RadioButton* b : details().buttons()) out.push_back(b->id());
    return out;
  }
  // The detail button ids a category should produce: "sub-" plus each slug of its SUB_CATEGORIES
  // entry, in order. A category with no entry gives an empty list, which matches an empty detail
  // set.
  std::vector<std::string> sub_ids(const std::string& cat) {
    std::vector<std::string> out;
    if (auto it = snapshot::SUB_CATEGORIES.find(cat); it != snapshot::SUB_CATEGORIES.end())
      for (const auto& [slug, label] : it->second) out.push_back("sub-" + slug);
    return out;
  }
  // Entries under the reports directory. The error_code overload turns a missing directory into an
  // empty list instead of an exception.
  std::vector<fs::path> reports() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(snapshot::reports_dir(), ec)) out.push_back(e.path());
    return out;
  }
};

// A category without details, and two that share a detail slug.
std::string category_without_details() {
  // Returns the first category, in CATEGORIES order, that has no SUB_CATEGORIES entry. If every
  // category has details it returns an empty string, which the caller asserts against.
  for (const auto& [slug, label] : snapshot::CATEGORIES)
    if (!snapshot::SUB_CATEGORIES.count(slug)) return slug;
  return "";
}

// TempHome comes first in every test so no report can land in the real home. The dialog opens with
// no category, an empty detail set and the focus on the category set.
TEST(BugReportDialog, LayoutAndTheStartingState) {
  TempHome home;
  BugReport d;
  const std::string text = d.screen_text();
  for (const char* s : {"Report a Bug", "Category", "Detail", "描述（可选）", "Submit", "Cancel"})
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  ASSERT_EQ(d.categories().buttons().size(), snapshot::CATEGORIES.size());
  for (std::size_t i = 0; i < snapshot::CATEGORIES.size(); ++i) {
    EXPECT_EQ(d.categories().buttons()[i]->id(), "cat-" + snapshot::CATEGORIES[i].first);
    EXPECT_EQ(d.categories().buttons()[i]->label(), snapshot::CATEGORIES[i].second);
  }
  EXPECT_EQ(d.dialog->query<termui::Label>(".bug-section-label").size(), 3u);
  EXPECT_TRUE(d.details().buttons().empty());
  EXPECT_EQ(d.app.focused(), &d.categories());
  EXPECT_EQ(d.dialog->selected_category(), std::nullopt);
}

// With the host's stylesheet the note on what the report captures, longer
// than the dialog is wide, folds onto more rows and shows whole.
TEST(BugReportDialog, EveryLabelShowsWholeAtTheDialogsWidth) {
  TempHome home;
  // Passing app::STYLESHEET instead of DIALOG_CSS lays the dialog out at the host's width and
  // margins, so cut_labels sees any truncation a user would see.
  DialogHarness<BugReportDialog> d(std::make_unique<BugReportDialog>(sample()), {80, 60},
                                   std::string(app::STYLESHEET));
  EXPECT_EQ(d.cut_labels(), std::vector<std::string>{}) << d.screen_text();
  // A height above one row is how the folded note shows up.
  EXPECT_GT(d.get("#bug-report-captures").region().height, 1);
}

TEST(BugReportDialog, SubmitWithoutACategoryWarnsAndDrawsNoReport) {
  TempHome home;
  // Each submit path, the ctrl+s key and the button click, runs against a fresh dialog. A leading
  // '#' marks a selector to click rather than a key to press.
  for (const char* how : {"ctrl+s", "#submit-btn"}) {
    SCOPED_TRACE(how);
    BugReport d;
    d.description().focus();
    d.pilot.type("it broke");
    if (how[0] == '#') d.pilot.click(how);
    else d.pilot.press(how);
    ASSERT_EQ(d.pilot.toasts().size(), 1u);
    EXPECT_EQ(d.pilot.toasts()[0].message, "Please select a category");
    EXPECT_EQ(d.pilot.toasts()[0].severity, Severity::warning);
    EXPECT_TRUE(d.results.empty());
    EXPECT_TRUE(d.open());
    EXPECT_EQ(d.description().text(), "it broke");
    EXPECT_FALSE(fs::exists(home.path() / ".quorvel"));  // nothing drawn, nothing written
  }
}

TEST(BugReportDialog, ArrowsMoveTheRadioHighlightOnlyFromARadioSet) {
  TempHome home;
  BugReport d;
  auto& cats = d.categories();
  const int n = static_cast<int>(cats.buttons().size());
  // The starting highlight is read rather than assumed. The expectation wraps with % n, so with n
  // = 5 and start = 4 the highlight is expected on button 0.
  const int start = cats.highlighted_index();
  d.pilot.press("down");
  EXPECT_EQ(cats.highlighted_index(), (start + 1) % n);
  // A down followed by an up cancels out, leaving the highlight one past start.
  d.pilot.press({"down", "up"});
  EXPECT_EQ(cats.highlighted_index(), (start + 1) % n);
  d.pilot.press("enter");  // choosing stays with the radio set's own keys
  EXPECT_EQ(d.dialog->selected_category(), snapshot::CATEGORIES[static_cast<std::size_t>((start + 1) % n)].first);
  // Choosing a category fills the detail set with exactly that category's sub ids.
  EXPECT_EQ(d.detail_ids(), d.sub_ids(*d.dialog->selected_category()));

  // The detail set takes the arrows as well once it has the focus.
  d.details().focus();
  const int detail_start = d.details().highlighted_index();
  d.pilot.press("down");
  EXPECT_NE(d.details().highlighted_index(), detail_start);

  // From the text area and from a button they do nothing.
  const int cat_highlight = cats.highlighted_index();
  const int det_highlight = d.details().highlighted_index();
  // Enter between the two words gives the text area two lines, so up and down have a line to move
  // to; the cursor must still stay where the typing left it.
  d.description().focus();
  d.pilot.type("one");
  d.pilot.press("enter");
  d.pilot.type("two");
  const auto cursor = d.description().cursor_location();
  d.pilot.press({"up", "up", "down"});
  EXPECT_EQ(d.description().cursor_location(), cursor);
  d.get<termui::Button>("#cancel-btn").focus();
  d.pilot.press({"up", "down", "down"});
  // Neither set's highlight moved while the button held the focus, and the dialog is still open.
  EXPECT_EQ(cats.highlighted_index(), cat_highlight);
  EXPECT_EQ(d.details().highlighted_index(), det_highlight);
  EXPECT_TRUE(d.open());
}

TEST(BugReportDialog, CategoryPicksRebuildTheDetailsAndResetTheChoice) {
  TempHome home;
  BugReport d;
  // Two categories that share detail slugs, and one without details.
  const std::string a = "display", b = "input";
  ASSERT_EQ(d.sub_ids(a).back(), d.sub_ids(b).back());
  const std::string bare = category_without_details();
  ASSERT_FALSE(bare.empty());

  // Picking the last detail of a sets selected_subcategory to its id without the four-character
  // "sub-" prefix, so an id "sub-x" gives "x".
  d.pilot.click("#cat-" + a);
  EXPECT_EQ(d.detail_ids(), d.sub_ids(a));
  d.pilot.click("#" + d.sub_ids(a).back());
  EXPECT_EQ(d.dialog->selected_subcategory(), d.sub_ids(a).back().substr(4));
  // Switching back and forth between a and b must clear the detail choice every time. The last
  // slug exists under both, so a shared slug is not carried over to the new category.
  for (const std::string& cat : {b, a, b, a}) {
    d.pilot.click("#cat-" + cat);
    EXPECT_EQ(d.dialog->selected_category(), cat);
    EXPECT_EQ(d.dialog->selected_subcategory(), std::nullopt);
    EXPECT_EQ(d.detail_ids(), d.sub_ids(cat));
    EXPECT_EQ(d.details().pressed_button(), nullptr);
  }
  // A category without details leaves the detail set empty and the dialog open.
  d.pilot.click("#cat-" + bare);
  EXPECT_TRUE(d.detail_ids().empty());
  EXPECT_TRUE(d.open());
}

TEST(BugReportDialog, SubmitWritesTheReportAndReturnsItsDirectory) {
  struct Case {
    std::vector<std::string> clicks;
    std::string pasted;
    snapshot::UserPayload want;
  };
  // In the first case, mouse is picked under input and the category is then switched to display,
  // so the subcategory comes out empty and the ESC byte is dropped, leaving "[31m". In the second
  // case, a description of only spaces and newlines becomes "", and a last click on "#submit-btn"
  // selects the button path.
  const std::vector<Case> cases = {
      // The detail choice goes with the old category; the description is
      // stripped, inner blank lines and tabs kept, control characters out.
      {{"#cat-input", "#sub-mouse", "#cat-display"},
       "  \n first line\x1b[31m\n\n\tthird line \n\n ",
       {"display", "", "first line[31m\n\n\tthird line"}},
      {{"#cat-sessions", "#sub-status", "#submit-btn"}, " \n \n ", {"sessions", "status", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.category);
    TempHome home;
    BugReport d;
    // "#submit-btn" is skipped here so the description is pasted before submitting; the last entry
    // of clicks then picks the button or ctrl+s.
    for (const std::string& sel : c.clicks)
      if (sel != "#submit-btn") d.pilot.click(sel);
    d.description().focus();
    d.pilot.paste(c.pasted);
    if (c.clicks.back() == "#submit-btn") d.pilot.click("#submit-btn");
    else d.pilot.press("ctrl+s");
    ASSERT_EQ(d.results.size(), 1u);
    // The result is an optional path, and it holds a value only when the report was written.
    ASSERT_TRUE(d.results[0]);
    const fs::path dir = *d.results[0];
    // The returned directory is the only entry under reports, so one submit writes exactly one
    // report.
    EXPECT_EQ(d.reports(), std::vector<fs::path>{dir});
    EXPECT_EQ(dir.parent_path(), home.path() / ".quorvel" / "reports");
    EXPECT_TRUE(snapshot::is_report_id(dir.filename().string()));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so only owner read,
    // write and execute with nothing else set passes.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto j = nlohmann::ordered_json::parse(read_text(dir / "report.json"));
    EXPECT_EQ(j["user_payload"], (nlohmann::ordered_json{{"category", c.want.category},
                                                         {"subcategory", c.want.subcategory},
                                                         {"user_description", c.want.user_description}}));
    EXPECT_EQ(j["snapshot"]["sessions"][0]["name"], "api");
    // screen.txt holds the snapshot's screen text unchanged.
    EXPECT_EQ(read_text(dir / "screen.txt"), "$ ls\nsrc\n");
    EXPECT_FALSE(d.open());
  }
}

TEST(BugReportDialog, AFailedWriteKeepsTheDialogOpenWithItsForm) {
  TempHome home;
  fs::create_directories(home.path() / ".quorvel");
  // A regular file sits where the reports directory should be, so the report directory cannot be
  // created under it.
  testsupport::write_text(home.path() / ".quorvel" / "reports", "a file where the reports go");
  BugReport d;
  d.pilot.click("#cat-input");
  d.pilot.click("#sub-mouse");
  d.description().focus();
  d.pilot.type("keep me");
  d.pilot.press("ctrl+s");
  EXPECT_TRUE(d.results.empty());
  EXPECT_TRUE(d.open());
  ASSERT_EQ(d.pilot.toasts().size(), 1u);
  EXPECT_EQ(d.pilot.toasts()[0].severity, Severity::error);
  EXPECT_TRUE(d.pilot.toasts()[0].message.starts_with("Could not write the bug report: ")) << d.pilot.toasts()[0].message;
  EXPECT_EQ(d.dialog->selected_category(), "input");
  EXPECT_EQ(d.dialog->selected_subcategory(), "mouse");
  EXPECT_EQ(d.description().text(), "keep me");
  // The failed write leaves the blocking file's contents untouched.
  EXPECT_EQ(read_text(home.path() / ".quorvel" / "reports"), "a file where the reports go");

  // Once the way is clear the same form goes through.
  fs::remove(home.path() / ".quorvel" / "reports");
  // With the file removed, the same kept form submits on a second ctrl+s without being filled in
  // again.
  d.pilot.press("ctrl+s");
  ASSERT_EQ(d.results.size(), 1u);
  const auto j = nlohmann::ordered_json::parse(read_text(*d.results[0] / "report.json"));
  EXPECT_EQ(j["user_payload"]["subcategory"], "mouse");
  EXPECT_EQ(j["user_payload"]["user_description"], "keep me");
}

TEST(BugReportDialog, EscapeAndCancelWriteNothing) {
  TempHome home;
  for (const char* how : {"escape", "#cancel-btn"}) {
    SCOPED_TRACE(how);
    BugReport d;
    d.pilot.click("#cat-other");
    d.description().focus();
    d.pilot.type("x");
    if (how[0] == '#') d.pilot.click(how);
    else d.pilot.press(how);
    ASSERT_EQ(d.results.size(), 1u);
    // Dismissing the dialog hands back exactly one empty optional, and .quorvel is never created.
    EXPECT_EQ(d.results[0], std::nullopt);
    EXPECT_FALSE(fs::exists(home.path() / ".quorvel"));
  }
}

}  // namespace
}  // namespace quorvel::tui::widgets::dialogs
