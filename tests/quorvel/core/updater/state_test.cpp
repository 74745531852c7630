/*
 * Tests the update state record and its file: defaults, phase names and error recording. It checks
 * save and load round trips with file and directory modes, older files missing keys, and damaged
 * or oversized files rejected with StateError. It also covers merged saves that detect changes
 * another process made, a failed save that leaves the old file, and non-UTF-8 text replaced on
 * save.
 */
#include "quorvel/core/updater/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/version.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace quorvel::core::updater::state;

namespace {

// Every field is set away from its default, so a round trip that lost any field would fail. The
// fractional timestamps check that doubles survive, and the error message holds multi-byte UTF-8.
UpdateState busy_state() {
  UpdateState s;
  s.phase = Phase::STAGED_READY;
  s.current_version = "0.3.0";
  s.channel = "beta";
  s.latest_version = "0.4.0b1";
  s.last_check = 1765000000.25;
  s.snoozed_until = 1765086400.5;
  s.record_error("feed", "network: \xe2\x9c\x93 timed out");
  s.staged = StagedInfo{"0.4.0b1", "/home/u/.quorvel/updates/staged/0.4.0b1", true, "ab12",
                        "/home/u/.local/pipx/venvs/quorvel"};
  s.skipped_versions = {"0.3.5", "0.3.6"};
  s.auto_check = false;
  return s;
}

TEST(UpdateState, FreshState) {
  UpdateState s;
  EXPECT_EQ(Phase::IDLE, s.phase);
  EXPECT_EQ(base::QUORVEL_VERSION, s.current_version);
  EXPECT_EQ("stable", s.channel);
  EXPECT_EQ(0.0, s.last_check);
  // Every optional field starts empty.
  EXPECT_FALSE(s.latest_version || s.snoozed_until || s.last_error || s.staged);
  EXPECT_TRUE(s.skipped_versions.empty());
  EXPECT_TRUE(s.auto_check);
}

TEST(UpdateState, PhaseValuesRoundTrip) {
  // value and parse_phase are inverses over ALL_PHASES; names are lowercase with underscores, and
  // parsing is case-sensitive.
  for (Phase p : ALL_PHASES) EXPECT_EQ(p, parse_phase(value(p)));
  EXPECT_EQ("update_available", value(Phase::UPDATE_AVAILABLE));
  EXPECT_FALSE(parse_phase("IDLE"));
}

TEST(UpdateState, RecordErrorKeepsCodeAndMessage) {
  UpdateState s;
  // An empty message is still recorded, with its code.
  s.record_error("apply", "");
  ASSERT_TRUE(s.last_error);
  EXPECT_EQ("apply", s.last_error->code);
  EXPECT_EQ("", s.last_error->msg);
}

TEST(UpdateState, MissingFileGivesFreshStateAndSaveLoadRoundTrips) {
  testsupport::TempHome home;
  EXPECT_EQ(home.path() / ".quorvel" / "update-state.json", default_state_path());
  // A missing file gives a default state, not an error.
  EXPECT_EQ(UpdateState{}, load_state());
  UpdateState s = busy_state();
  save_state(s);
  EXPECT_EQ(s, load_state());
  struct stat st {};
  ASSERT_EQ(0, ::stat(default_state_path().c_str(), &st));
  // The file is readable only by its owner (0600) and the directory it was created in is 0700.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((home.path() / ".quorvel").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  // An explicit path, in a directory that exists, with nothing left beside it.
  testsupport::TempDir dir;
  save_state(UpdateState{}, dir / "s.json");
  save_state(s, dir / "s.json");
  EXPECT_EQ(s, load_state(dir / "s.json"));
  // Two saves to one path leave exactly one entry in the directory, so nothing written on the way
  // to it is left beside it.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}));
}

TEST(UpdateState, OlderFileWithoutNewerKeysLoadsWithDefaults) {
  testsupport::TempDir dir;
  // The unknown key "extra" is ignored, missing keys take their defaults, and an integer is
  // accepted for a double field.
  testsupport::write_text(dir / "s.json", R"({"phase": "snoozed", "snoozed_until": 5, "extra": [1]})");
  UpdateState s = load_state(dir / "s.json");
  EXPECT_EQ(Phase::SNOOZED, s.phase);
  EXPECT_EQ(5.0, s.snoozed_until);
  EXPECT_TRUE(s.auto_check);
  EXPECT_EQ("stable", s.channel);
}

TEST(UpdateState, DamagedFileThrows) {
  testsupport::TempDir dir;
  // Each text fails in one way: not JSON, not an object, an unknown phase or format, or a field of
  // the wrong type.
  for (const char* text : {"", "{", "[]", "null", "\"x\"", R"({"phase": "sleeping"})", R"({"phase": 1})",
                           R"({"last_check": "soon"})", R"({"staged": [1]})", R"({"staged": {"ready": 1}})",
                           R"({"skipped_versions": ["1.0", 2]})", R"({"auto_check": "no"})",
                           R"({"last_error": {"msg": 5}})", R"({"format": 99})", R"({"latest_version": 2})"}) {
    testsupport::write_text(dir / "s.json", text);
    EXPECT_THROW(load_state(dir / "s.json"), StateError) << text;
  }
  // A directory where the file should be.
  fs::create_directory(dir / "d.json");
  // A directory in the file's place also gives StateError rather than some other exception.
  EXPECT_THROW(load_state(dir / "d.json"), StateError);
  // Valid JSON past a bound: too large, or nested too deep.
  const std::string state = to_json(busy_state());
  // Padding with newlines keeps the JSON valid at exactly MAX_FILE_BYTES + 1 bytes, so only the
  // size bound can reject it.
  testsupport::write_text(dir / "big.json", state + std::string(MAX_FILE_BYTES + 1 - state.size(), '\n'));
  EXPECT_THROW(load_state(dir / "big.json"), StateError);
  // MAX_NESTING arrays inside the outer object make the depth MAX_NESTING + 1, one past the bound.
  testsupport::write_text(dir / "deep.json", R"({"x": )" + std::string(MAX_NESTING, '[') +
                                                 std::string(MAX_NESTING, ']') + "}");
  EXPECT_THROW(load_state(dir / "deep.json"), StateError);
}

// What a file means is compared, not its text: an editor's layout or keys a
// fresh state fills in are no change of another dashboard's.
TEST(UpdateState, MergedSaveComparesMeaningNotText) {
  testsupport::TempDir dir;
  const fs::path file = dir / "s.json";
  testsupport::write_text(file, R"({"phase":"skipped","skipped_versions":["0.3.5"]})");
  // seen is the view this process loaded from a compact file lacking most keys; the merge compares
  // it with the file by value.
  const UpdateState seen = load_state(file);
  UpdateState mine = seen;
  mine.auto_check = false;
  auto saved = save_state_merged(seen, mine, file);
  EXPECT_FALSE(saved.changed_elsewhere);
  EXPECT_EQ(mine, saved.state);
  EXPECT_EQ(mine, load_state(file));

  // A real change elsewhere is still one, and kept.
  UpdateState theirs = mine;
  theirs.skipped_versions.push_back("0.3.6");
  save_state(theirs, file);
  UpdateState again = mine;
  again.channel = "beta";
  saved = save_state_merged(mine, again, file);
  EXPECT_TRUE(saved.changed_elsewhere);
  EXPECT_EQ(saved.state.skipped_versions, theirs.skipped_versions);
  EXPECT_EQ(saved.state.channel, "beta");
}

TEST(UpdateState, FailedSaveLeavesTheOldFile) {
  testsupport::TempDir dir;
  UpdateState s = busy_state();
  save_state(s, dir / "s.json");
  // The parent is a file: nothing can be written.
  testsupport::write_text(dir / "f", "");
  // The parent path is a regular file, so the save throws, and the existing s.json must still load
  // unchanged.
  EXPECT_THROW(save_state(UpdateState{}, dir / "f" / "s.json"), std::exception);
  EXPECT_EQ(s, load_state(dir / "s.json"));
}

TEST(UpdateState, TextThatIsNotUtf8IsStoredReplaced) {
  testsupport::TempDir dir;
  UpdateState s;
  s.record_error("feed", "manifest parse: bad byte \xff here");
  save_state(s, dir / "s.json");
  UpdateState back = load_state(dir / "s.json");
  ASSERT_TRUE(back.last_error);
  // The 0xff byte comes back as the UTF-8 replacement character, and the rest of the message is
  // unchanged.
  EXPECT_EQ("manifest parse: bad byte \xef\xbf\xbd here", back.last_error->msg);
}

}  // namespace
