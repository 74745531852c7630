// Directory and session-name completion against real directories under a
// temporary HOME.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "quorvel/tui/widgets/dialogs.hpp"
#include "quorvel/tui/widgets/dialog_harness.hpp"
#include "support/temp_home.hpp"

namespace quorvel::tui::widgets::dialogs {
namespace {
namespace fs = std::filesystem;
using testing::DialogHarness;
using testsupport::TempDir;
using testsupport::TempHome;
using testsupport::write_text;
using std::nullopt;
using Want = std::optional<std::string>;

// HOME holding the directories the cases below look at.
struct Home {
  Home() {
    const fs::path& h = home.path();
    for (const char* d : {"Desktop", "code/.git", ".cache/fonts", "projects/quorvel", "dirs/alpha", "dirs/Alpine",
                          "links", "ctl/azz", "ctl-only"})
      fs::create_directories(h / d);
    fs::create_directories(h / "ctl" / "a\x01q");
    fs::create_directories(h / "ctl-only" / "x\x1by");
    write_text(h / "notes.txt", "n");
    write_text(h / "code" / "main.c", "int main;");
    fs::create_directory_symlink(h / "code", h / "links" / "to-code");
    fs::create_symlink(h / "nowhere", h / "links" / "dangling");
    fs::create_symlink(h / "notes.txt", h / "links" / "to-file");
    fs::create_symlink(h / "links" / "loop", h / "links" / "loop");  // resolves to nothing
  }
  TempHome home;
};

TEST(PathSuggester, HomeDirectoryCases) {
  Home h;
  PathSuggester s;
  const std::string abs = h.home.path().string();
  const std::vector<std::pair<std::string, Want>> cases = {
      {"", nullopt},
      {"~", "~/Desktop"},
      {"~/", "~/Desktop"},
      {"~/c", "~/code"},
      {"~/C", "~/code"},
      {"~/n", nullopt},              // files are never proposed
      {"~/.c", nullopt},             // nor hidden directories
      {"~/.cache", "~/.cache/fonts"},
      {"~/code", nullopt},           // only a file and a hidden directory inside
      {"~/dirs/al", "~/dirs/Alpine"},  // capitals sort first; the name as on disk
      {"~/p", "~/projects"},
      {"~/projects", "~/projects/quorvel"},
      {"~/projects/", "~/projects/quorvel"},
      {"~/projects//", "~/projects/quorvel"},
      {"~/proj/", nullopt},          // ends in "/" without naming a directory
      {"~/links/", "~/links/to-code"},  // a link to a directory counts
      {"~/links/to", "~/links/to-code"},
      {"~/links/d", nullopt},        // a dangling link does not
      {"~/links/lo", nullopt},       // nor a link that loops
      {"~/links/loop", nullopt},
      {"~/links/to-f", nullopt},     // nor a link to a file
      {"~/notes.txt/x", nullopt},    // through a file
      {"~/missing/x", nullopt},
      {"~/ctl/a", "~/ctl/azz"},      // a name with a control character is passed over
      {"~/ctl-only/", nullopt},
      {std::string("~/c\0", 4), nullopt},  // no path holds a NUL
      {abs + "/c", abs + "/code"},
      {abs + "/./c", abs + "/./code"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(s.get_suggestion(value), want) << "value: " << value;
}

TEST(PathSuggester, BareTildeWhoseHomeIsNoDirectory) {
  TempDir dir;
  fs::create_directories(dir.path() / "~x");
  // Homes that are gone, one whose last component reads like the "~" typed.
  for (const char* gone : {"gone", "~"}) {
    SCOPED_TRACE(gone);
    testsupport::ScopedEnv home("HOME", (dir.path() / gone).string());
    PathSuggester s;
    EXPECT_EQ(s.get_suggestion("~"), nullopt);
    EXPECT_EQ(s.get_suggestion("~/"), nullopt);
  }
}

TEST(PathSuggester, RelativeValuesAreReadFromTheCurrentDirectory) {
  TempDir dir;
  fs::create_directories(dir.path() / "src" / "core");
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  PathSuggester s;
  const Want src = s.get_suggestion("src");
  const Want sr = s.get_suggestion("sr");
  const Want core = s.get_suggestion("src/c");
  fs::current_path(old);
  EXPECT_EQ(src, "src/core");
  EXPECT_EQ(sr, "src");
  EXPECT_EQ(core, "src/core");
}

TEST(PathSuggester, AnUnreadableParentGivesNoProposal) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  Home h;
  const fs::path locked = h.home.path() / "locked";
  fs::create_directories(locked / "inner");
  fs::permissions(locked, fs::perms::none);
  PathSuggester s;
  const Want below = s.get_suggestion("~/locked/i");
  const Want inside = s.get_suggestion("~/locked/");
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(below, nullopt);
  EXPECT_EQ(inside, nullopt);
  EXPECT_THROW(_match_case_insensitive_name(locked / "x", ""), fs::filesystem_error);
}

TEST(MatchCaseInsensitiveName, SortsByCodePointAndReportsListingFailures) {
  Home h;
  const fs::path& p = h.home.path();
  EXPECT_EQ(_match_case_insensitive_name(p / "dirs", "AL"), (std::vector<std::string>{"Alpine", "alpha"}));
  EXPECT_EQ(_match_case_insensitive_name(p, ""),
            (std::vector<std::string>{"Desktop", "code", "ctl", "ctl-only", "dirs", "links", "projects"}));
  EXPECT_TRUE(_match_case_insensitive_name(p, ".").empty());
  EXPECT_THROW(_match_case_insensitive_name(p / "missing", ""), fs::filesystem_error);
  EXPECT_THROW(_match_case_insensitive_name(p / "notes.txt", ""), fs::filesystem_error);
}

TEST(SessionNameSuggester, FirstHistoryNameInListOrderIgnoringCase) {
  auto history = std::make_shared<History>(History{{"api", "~/a", "shell"}, {"Alpha", "~/b", "codex"}, {"apple", "~/c", "shell"}});
  SessionNameSuggester s(history, false);
  const std::vector<std::pair<std::string, Want>> cases = {
      {"", nullopt}, {"a", "api"}, {"AL", "Alpha"}, {"app", "apple"}, {"apple", "apple"}, {"b", nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(s.get_suggestion(value), want) << value;
  // The list is read afresh at every proposal.
  history->insert(history->begin(), {"beta", "~/d", "shell"});
  EXPECT_EQ(s.get_suggestion("b"), "beta");
  // No history: nothing.
  SessionNameSuggester none(nullptr);
  EXPECT_EQ(none.get_suggestion("a"), nullopt);
}

TEST(PathInput, TabTakesTheProposalKeepsTheFocusAndDescendsAgain) {
  Home h;
  DialogHarness<NewSessionDialog> d(std::make_unique<NewSessionDialog>());
  auto& dir = d.get<PathInput>("#session-dir");
  dir.focus();
  d.pilot.press("tab");  // nothing proposed yet: taken, nothing changes
  EXPECT_EQ(dir.value(), "");
  EXPECT_EQ(d.app.focused(), &dir);

  d.pilot.type("~/proj");
  d.pilot.press("tab");
  // A completed directory ends in "/": the next component can follow.
  EXPECT_EQ(dir.value(), "~/projects/");
  EXPECT_EQ(dir.cursor_position(), 11);
  EXPECT_EQ(d.app.focused(), &dir);
  d.pilot.press("tab");
  EXPECT_EQ(dir.value(), "~/projects/quorvel/");
  EXPECT_EQ(dir.cursor_position(), 19);
  d.pilot.press("tab");  // no visible subdirectory: nothing
  EXPECT_EQ(dir.value(), "~/projects/quorvel/");
  EXPECT_EQ(d.app.focused(), &dir);
  d.pilot.type("src");
  EXPECT_EQ(dir.value(), "~/projects/quorvel/src");
  // Down moves on to the tool buttons.
  d.pilot.press("down");
  EXPECT_NE(d.app.focused(), &dir);
  EXPECT_TRUE(d.open());
}

}  // namespace
}  // namespace quorvel::tui::widgets::dialogs
