/*
 * Tests the bug-report snapshot writer with `TempHome` as the home directory, so `reports_dir()`
 * resolves to `.quorvel/reports` inside it. The tests check the shape of generated report ids and
 * the category and sub-category slug tables. They check that `write()` creates owner-only
 * directories holding exactly `report.json` and `screen.txt`, with the JSON nesting the user
 * payload and the snapshot fields. They also check that refused or failing writes throw and leave
 * no partial report behind.
 */
#include "quorvel/observability/snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "support/temp_home.hpp"

namespace quorvel::observability::snapshot {
namespace {
namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::TempHome;
using testsupport::write_text;

// `lstat` reads the link itself rather than its target, and a missing path yields 0, so a missing
// file fails the mode check instead of throwing.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every field is set so the JSON test can check each one; with two sessions, index 1 is "docs".
BugReportSnapshot sample() {
  BugReportSnapshot s;
  s.program_version = "0.3.0";
  s.captured_at = "2026-12-14T21:00:00Z";
  s.tmux_version = "tmux 3.3a";
  s.terminal = "xterm-256color";
  s.sessions = {{"api", "working"}, {"docs", "idle"}};
  s.selected_session = "api";
  s.screen_text = "$ make\nok\n";
  s.event_log_tail = std::vector<std::string>{R"({"kind":"a"})", R"({"kind":"b"})"};
  return s;
}

// Twenty ids exercise the random hex suffix; the bad list covers empty and dot names, separators,
// a space and a newline.
TEST(Snapshot, ReportIdsAreSinglePathComponents) {
  const std::regex shape("[0-9]{8}-[0-9]{6}-[0-9a-f]{6}");
  for (int i = 0; i < 20; ++i) {
    const std::string id = make_report_id();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_TRUE(is_report_id(id)) << id;
  }
  for (const char* bad : {"", ".", "..", "a/b", "/", "../x", "a b", "a\nb"}) EXPECT_FALSE(is_report_id(bad)) << bad;
}

// A sub-category must belong to a known category, and its slug only needs to be unique within that
// category, since `sub_seen` restarts for each one.
TEST(Snapshot, CategorySlugsAreUniqueAndIdSafe) {
  std::set<std::string> seen;
  for (const auto& [slug, label] : CATEGORIES) {
    EXPECT_TRUE(seen.insert(slug).second) << slug;
    EXPECT_TRUE(is_report_id(slug)) << slug;
    EXPECT_FALSE(label.empty());
  }
  for (const auto& [cat, subs] : SUB_CATEGORIES) {
    EXPECT_TRUE(seen.count(cat)) << cat;
    std::set<std::string> sub_seen;
    for (const auto& [slug, label] : subs) {
      EXPECT_TRUE(sub_seen.insert(slug).second) << cat << "/" << slug;
      EXPECT_TRUE(is_report_id(slug)) << slug;
    }
  }
}

TEST(Snapshot, WriteMakesAPrivateDirectoryWithTheReportAndTheScreen) {
  TempHome home;
  const fs::path dir = reports_dir() / "20261214-210000-abcdef";
  EXPECT_EQ(reports_dir(), home.path() / ".quorvel" / "reports");
  const BugReportSnapshot snap = sample();
  const fs::path got = snap.write(dir, {"display", "", "line one\n\nline three"});
  EXPECT_EQ(got, dir);

  // Every directory created on the way gets 0700, not only the report's own directory.
  EXPECT_EQ(mode_of(home.path() / ".quorvel"), 0700u);
  EXPECT_EQ(mode_of(home.path() / ".quorvel" / "reports"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "report.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "screen.txt"), 0600u);
  // The directory holds exactly these two files, with no temporary files left over.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"report.json", "screen.txt"}));

  EXPECT_EQ(read_text(dir / "screen.txt"), "$ make\nok\n");
  const auto j = nlohmann::ordered_json::parse(read_text(dir / "report.json"));
  EXPECT_EQ(j["report_id"], "20261214-210000-abcdef");
  EXPECT_EQ(j["user_payload"],
            (nlohmann::ordered_json{{"category", "display"}, {"subcategory", ""}, {"user_description", "line one\n\nline three"}}));
  const auto& s = j["snapshot"];
  EXPECT_EQ(s["program_version"], "0.3.0");
  EXPECT_EQ(s["tmux_version"], "tmux 3.3a");
  EXPECT_EQ(s["terminal"], "xterm-256color");
  EXPECT_EQ(s["captured_at"], "2026-12-14T21:00:00Z");
  EXPECT_EQ(s["sessions"][1], (nlohmann::ordered_json{{"name", "docs"}, {"status", "idle"}}));
  EXPECT_EQ(s["selected_session"], "api");
  EXPECT_EQ(s["event_log_tail"].size(), 2u);
  EXPECT_EQ(s["screen_file"], "screen.txt");

  // Recording off and no selection: nulls; an existing reports directory
  // keeps its mode.
  fs::permissions(reports_dir(), fs::perms(0755));
  // A default snapshot has no event log and no selection, so both fields become JSON null.
  BugReportSnapshot bare;
  bare.screen_text = std::string("bad \xff byte");
  // The cut-off UTF-8 lead byte comes out in the JSON as U+FFFD, while `screen.txt` keeps the raw
  // invalid bytes.
  bare.sessions = {{std::string("n\xc3"), "idle"}};
  const fs::path dir2 = reports_dir() / "second";
  bare.write(dir2, {"other", "", ""});
  // `write()` leaves the mode of an already existing reports directory unchanged.
  EXPECT_EQ(mode_of(reports_dir()), 0755u);
  const auto j2 = nlohmann::ordered_json::parse(read_text(dir2 / "report.json"));
  EXPECT_TRUE(j2["snapshot"]["event_log_tail"].is_null());
  EXPECT_TRUE(j2["snapshot"]["selected_session"].is_null());
  EXPECT_EQ(j2["snapshot"]["sessions"][0]["name"], "n\xef\xbf\xbd");
  EXPECT_EQ(read_text(dir2 / "screen.txt"), std::string("bad \xff byte"));  // the file keeps the bytes
}

TEST(Snapshot, FailedWritesThrowAndLeaveNothingBehind) {
  TempHome home;
  const BugReportSnapshot snap = sample();
  // Not a single component: refused before anything is made.
  for (const fs::path& bad : {reports_dir() / "..", reports_dir() / ".", reports_dir() / "x" / "",
                               reports_dir() / "a b"}) {
    // `"x" / ""` ends in an empty component, and `"a b"` fails `is_report_id`.
    EXPECT_THROW(snap.write(bad, {"other", "", ""}), std::invalid_argument) << bad;
  }
  // The refusal happens before any directory is created.
  EXPECT_FALSE(fs::exists(home.path() / ".quorvel"));

  // The storage path is taken by a file.
  write_text(home.path() / ".quorvel", "not a directory");
  // A regular file at the storage path makes directory creation fail with `system_error`, and the
  // file's content is left as it was.
  EXPECT_THROW(snap.write(reports_dir() / "r1", {"other", "", ""}), std::system_error);
  EXPECT_EQ(read_text(home.path() / ".quorvel"), "not a directory");
  fs::remove(home.path() / ".quorvel");

  // An existing report directory is never written into.
  fs::create_directories(reports_dir() / "r2");
  write_text(reports_dir() / "r2" / "report.json", "earlier");
  // The existing directory makes `write()` throw rather than overwrite "earlier".
  EXPECT_THROW(snap.write(reports_dir() / "r2", {"other", "", ""}), std::system_error);
  EXPECT_EQ(read_text(reports_dir() / "r2" / "report.json"), "earlier");
}

TEST(Snapshot, AFileThatCannotBeWrittenRemovesTheHalfMadeReport) {
  TempHome home;
  // A file size limit makes the report's file fail after its directory was
  // made (as root too); SIGXFSZ ignored turns it into EFBIG.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ would kill the test process; ignoring it makes the oversized write fail
  // with an error instead.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  // The 200-character description alone exceeds 64 bytes, so writing `report.json` fails after its
  // directory exists.
  tight.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  bool threw = false;
  try {
    sample().write(reports_dir() / "r3", {"other", "", std::string(200, 'x')});
  } catch (const std::system_error&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(threw);
  // The reports directory survives, and only the half-made `r3` is removed.
  EXPECT_TRUE(fs::is_directory(reports_dir()));
  EXPECT_FALSE(fs::exists(reports_dir() / "r3"));
}

}  // namespace
}  // namespace quorvel::observability::snapshot
