#include "quorvel/core/session/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/shared_file.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using quorvel::core::session::SessionLaunchRecord;
using quorvel::core::session::SessionRecord;
using quorvel::core::session::SessionStore;
using Names = std::vector<std::string>;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(p.c_str(), &st)) << p;
  return st.st_mode & 07777;
}

// Names in the directory beginning with prefix.
Names entries_with(const fs::path& dir, const std::string& prefix) {
  Names out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  fs::path file = SessionStore::default_path();

  // A second store on the same file: what a restart would see.
  std::unique_ptr<SessionStore> reloaded() const {
    auto s = std::make_unique<SessionStore>(file);
    s->load();
    return s;
  }

  // `processes` child processes at once, each with a store of its own on the
  // file running body(its index, store); each must end without an exception.
  void in_processes(int processes, const std::function<void(int, SessionStore&)>& body) const {
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int status = 0;
        try {
          SessionStore s(file);
          s.load();
          body(p, s);
        } catch (...) {
          status = 1;
        }
        ::_exit(status);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
};

TEST_F(SessionStoreTest, DefaultPathIsUnderHome) {
  EXPECT_EQ(home.path() / ".quorvel" / "sessions.json", file);
}

TEST_F(SessionStoreTest, MissingFileIsAnEmptyStoreAndNothingIsWritten) {
  SessionStore s(file);
  s.load();
  EXPECT_FALSE(s.take_warning());
  EXPECT_TRUE(s.launch_history().empty());
  EXPECT_FALSE(s.record("api"));
  EXPECT_EQ((Names{"b", "a"}), s.ordered({"b", "a"}));
  EXPECT_FALSE(fs::exists(home.path() / ".quorvel"));
}

TEST_F(SessionStoreTest, RoundTripsThroughTheFileWithPrivateModes) {
  {
    SessionStore s(file);
    s.load();
    s.remember_launch({"api", "~/code/api", "claude-code"});
    s.remember_launch({"docs \xe2\x9c\x93 #1", "/srv/docs", "shell"});
    s.set_order({"docs \xe2\x9c\x93 #1", "api"});
  }
  EXPECT_EQ(0700u, mode_of(file.parent_path()));
  EXPECT_EQ(0600u, mode_of(file));
  EXPECT_TRUE(entries_with(file.parent_path(), ".sessions.json.tmp").empty());

  auto r = reloaded();
  SessionStore& s = *r;
  EXPECT_FALSE(s.take_warning());
  EXPECT_EQ((SessionRecord{"api", "claude-code", "~/code/api"}), s.record("api"));
  EXPECT_EQ((SessionRecord{"docs \xe2\x9c\x93 #1", "shell", "/srv/docs"}), s.record("docs \xe2\x9c\x93 #1"));
  EXPECT_EQ((std::vector<SessionLaunchRecord>{{"docs \xe2\x9c\x93 #1", "/srv/docs", "shell"},
                                              {"api", "~/code/api", "claude-code"}}),
            s.launch_history());
  EXPECT_EQ((Names{"docs \xe2\x9c\x93 #1", "api"}), s.ordered({"api", "docs \xe2\x9c\x93 #1"}));
}

TEST_F(SessionStoreTest, ExistingStorageDirectoryKeepsItsMode) {
  fs::create_directories(file.parent_path());
  ::chmod(file.parent_path().c_str(), 0755);
  SessionStore s(file);
  s.set_order({"a"});
  EXPECT_EQ(0755u, mode_of(file.parent_path()));
  EXPECT_EQ(0600u, mode_of(file));
}

TEST_F(SessionStoreTest, OrderPutsSavedNamesFirstThenNewOnesAndSkipsVanishedOnes) {
  SessionStore s(file);
  s.load();
  s.set_order({"c", "gone", "a", "c"});
  struct Case {
    Names live;
    Names want;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {"c", "a", "b"}},       // b is new: after the saved ones
      {{"d", "b", "a", "c"}, {"c", "a", "d", "b"}},  // new ones keep their live order
      {{"b"}, {"b"}},                           // none of the saved ones is live
      {{}, {}},
      {{"a", "a", "c"}, {"c", "a"}},            // duplicates in live appear once
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, s.ordered(c.live));
  // Vanished names stay saved: back again, back in place.
  EXPECT_EQ((Names{"c", "gone", "a"}), reloaded()->ordered({"a", "gone", "c"}));
}

TEST_F(SessionStoreTest, RenameMovesRecordAndPlaceOnly) {
  SessionStore s(file);
  s.load();
  s.remember_launch({"api", "~/api", "codex"});
  s.remember_launch({"old", "~/old", "shell"});  // a session that has gone
  s.set_order({"x", "api", "y", "old"});

  s.rename("api", "old");
  auto rp = reloaded();
  SessionStore& r = *rp;
  EXPECT_FALSE(r.record("api"));
  EXPECT_EQ((SessionRecord{"old", "codex", "~/api"}), r.record("old"));
  EXPECT_EQ((Names{"x", "old", "y"}), r.ordered({"y", "x", "old"}));
  // The history tells what was launched: renaming changes none of it.
  EXPECT_EQ((std::vector<SessionLaunchRecord>{{"old", "~/old", "shell"}, {"api", "~/api", "codex"}}),
            r.launch_history());

  // A session the store never knew takes nothing over from the new name.
  s.rename("stranger", "x");
  EXPECT_EQ((Names{"old", "y"}), reloaded()->ordered({"old", "y"}));
  s.rename("old", "old");
  EXPECT_EQ((SessionRecord{"old", "codex", "~/api"}), reloaded()->record("old"));
}

TEST_F(SessionStoreTest, ARecordKnowsItsTmuxSessionThroughRenamesUntilRelaunched) {
  using quorvel::core::session::SessionKey;
  const SessionKey key{"$3", 1764990000};
  SessionStore s(file);
  s.load();
  s.bind("api", key);  // no record: nothing kept
  EXPECT_FALSE(fs::exists(file));
  s.remember_launch({"api", "~/api", "codex"});
  s.bind("api", key);
  EXPECT_EQ(s.bound_name(key), "api");
  EXPECT_EQ(s.bound_name({"$3", 1764990001}), std::nullopt);  // the same id on another server
  EXPECT_NE(std::string::npos,
            testsupport::read_text(file).find(R"("tmux_session": {
        "id": "$3",
        "created": 1764990000
      })"));
  EXPECT_EQ((SessionRecord{"api", "codex", "~/api", key}), reloaded()->record("api"));

  s.rename("api", "api-ext");
  EXPECT_EQ(reloaded()->bound_name(key), "api-ext");
  // A new launch is a new tmux session: the old one is no longer its.
  s.remember_launch({"api-ext", "~/api", "codex"});
  EXPECT_EQ(reloaded()->bound_name(key), std::nullopt);
  EXPECT_EQ((SessionRecord{"api-ext", "codex", "~/api"}), reloaded()->record("api-ext"));
}

TEST_F(SessionStoreTest, ATmuxSessionMemberThisBuildCannotReadIsPassedOver) {
  fs::create_directories(file.parent_path());
  for (const char* member : {R"("x")", R"({"id": 3, "created": 1})", R"({"id": "$3"})", R"({"id": "$3", "created": "1"})"}) {
    SCOPED_TRACE(member);
    testsupport::write_text(file, std::string(R"({"version": 1, "sessions": {"a": {"tool": "shell", "working_dir": "/", "tmux_session": )") +
                                      member + "}}}");
    SessionStore s(file);
    s.load();
    EXPECT_FALSE(s.take_warning());
    EXPECT_EQ((SessionRecord{"a", "shell", "/"}), s.record("a"));
  }
}

TEST_F(SessionStoreTest, ForgetDropsRecordAndPlaceButKeepsHistory) {
  SessionStore s(file);
  s.load();
  s.remember_launch({"api", "~/api", "codex"});
  s.remember_launch({"web", "~/web", "shell"});
  s.forget("api");
  s.forget("never-there");
  auto rp = reloaded();
  SessionStore& r = *rp;
  EXPECT_FALSE(r.record("api"));
  EXPECT_TRUE(r.record("web"));
  EXPECT_EQ((Names{"web", "api"}), r.ordered({"api", "web"}));
  EXPECT_EQ(2u, r.launch_history().size());
}

TEST_F(SessionStoreTest, HistoryIsNewestFirstOnePerNameAndCapped) {
  SessionStore s(file);
  s.load();
  s.remember_launch({"api", "~/code/api", "codex"});
  s.remember_launch({"web", "~/web", "shell"});
  s.remember_launch({"api", "~/tmp/api", "shell"});
  EXPECT_EQ((std::vector<SessionLaunchRecord>{{"api", "~/tmp/api", "shell"}, {"web", "~/web", "shell"}}),
            s.launch_history());
  EXPECT_EQ((SessionRecord{"api", "shell", "~/tmp/api"}), s.record("api"));
  // Relaunching keeps the session's place.
  EXPECT_EQ((Names{"api", "web"}), s.ordered({"web", "api"}));

  for (std::size_t i = 0; i < SessionStore::HISTORY_MAX + 5; ++i)
    s.remember_launch({"s" + std::to_string(i), "/", "shell"});
  auto h = reloaded()->launch_history();
  ASSERT_EQ(SessionStore::HISTORY_MAX, h.size());
  EXPECT_EQ("s" + std::to_string(SessionStore::HISTORY_MAX + 4), h.front().name);
  EXPECT_EQ("s5", h.back().name);
}

TEST_F(SessionStoreTest, UnknownKeysAreToleratedAndKept) {
  fs::create_directories(file.parent_path());
  testsupport::write_text(file, R"({"version": 3, "theme": {"dark": true},
    "order": ["a"], "sessions": {"a": {"tool": "shell", "working_dir": "/", "pinned": 1}},
    "launch_history": [{"name": "a", "working_dir": "/", "tool": "shell", "at": 5},
                       {"name": "a", "working_dir": "/old", "tool": "codex"}]})");
  SessionStore s(file);
  s.load();
  EXPECT_FALSE(s.take_warning());
  EXPECT_EQ((SessionRecord{"a", "shell", "/"}), s.record("a"));
  EXPECT_EQ((std::vector<SessionLaunchRecord>{{"a", "/", "shell"}}), s.launch_history());
  s.set_order({"b", "a"});
  EXPECT_NE(std::string::npos, testsupport::read_text(file).find(R"("theme": {)"));
  EXPECT_FALSE(reloaded()->take_warning());
}

// An object holding `depth` levels of nested lists under an unknown key.
std::string nested_under_unknown_key(int depth) {
  return R"({"version": 1, "from_a_newer_build": )" + std::string(static_cast<std::size_t>(depth - 1), '[') +
         std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
}

TEST_F(SessionStoreTest, NestingUpToTheBoundIsKept) {
  fs::create_directories(file.parent_path());
  testsupport::write_text(file, nested_under_unknown_key(SessionStore::MAX_NESTING));
  SessionStore s(file);
  s.load();
  EXPECT_FALSE(s.take_warning());
  s.set_order({"a"});
  EXPECT_EQ(SessionStore::MAX_NESTING, base::json_nesting_depth(testsupport::read_text(file)));
}

TEST_F(SessionStoreTest, DamagedFileIsSetAsideWithAWarning) {
  const std::string damaged[] = {
      // Hostile: deep enough to exhaust the stack of a recursive reader or
      // writer, and a valid file past the size bound.
      nested_under_unknown_key(100000),
      nested_under_unknown_key(SessionStore::MAX_NESTING + 1),
      R"({"version": 1, "order": [], "padding": ")" + std::string(SessionStore::MAX_FILE_BYTES, 'x') + "\"}",
      "",
      "{",
      "not json",
      "[1, 2]",
      "\"text\"",
      "{}",                                     // no version
      R"({"version": "1"})",
      R"({"version": 0})",
      R"({"version": 1, "order": "a"})",
      R"({"version": 1, "order": [1]})",
      R"({"version": 1, "sessions": []})",
      R"({"version": 1, "sessions": {"a": {"tool": "shell"}}})",
      R"({"version": 1, "sessions": {"a": {"tool": 1, "working_dir": "/"}}})",
      R"({"version": 1, "launch_history": {}})",
      R"({"version": 1, "launch_history": [{"name": "a", "tool": "shell"}]})",
      R"({"version": 1, "launch_history": ["a"]})",
      "{\"version\": 1, \"order\": [\"\xff\"]}",  // not UTF-8
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    testsupport::TempHome fresh;
    const fs::path f = SessionStore::default_path();
    fs::create_directories(f.parent_path());
    testsupport::write_text(f, text);

    SessionStore s(f);
    s.load();
    auto warning = s.take_warning();
    ASSERT_TRUE(warning);
    EXPECT_NE(std::string::npos, warning->find("damaged")) << *warning;
    EXPECT_FALSE(s.take_warning());
    EXPECT_TRUE(s.launch_history().empty());
    EXPECT_FALSE(fs::exists(f));
    auto aside = entries_with(f.parent_path(), "sessions.json.damaged-");
    ASSERT_EQ(1u, aside.size());
    EXPECT_EQ(text, testsupport::read_text(f.parent_path() / aside[0]));

    // The store works on: the next save starts a good file.
    s.remember_launch({"a", "/", "shell"});
    SessionStore again(f);
    again.load();
    EXPECT_FALSE(again.take_warning());
    EXPECT_TRUE(again.record("a"));
  }
}

TEST_F(SessionStoreTest, NonRegularFileIsSetAsideAndEarlierDamageIsNotOverwritten) {
  fs::create_directories(file.parent_path());
  testsupport::write_text(file, "{");
  SessionStore(file).load();
  ASSERT_EQ(1u, entries_with(file.parent_path(), "sessions.json.damaged-").size());

  // Within the same second: a second name, the first file untouched.
  ASSERT_EQ(0, ::mkfifo(file.c_str(), 0600));
  SessionStore s(file);
  s.load();
  ASSERT_TRUE(s.take_warning());
  EXPECT_EQ(2u, entries_with(file.parent_path(), "sessions.json.damaged-").size());

  fs::create_symlink(home.path() / "nowhere", file);
  s.load();
  ASSERT_TRUE(s.take_warning());
  EXPECT_EQ(3u, entries_with(file.parent_path(), "sessions.json.damaged-").size());
}

TEST_F(SessionStoreTest, FailedSaveThrowsAndLeavesStoreAndFileAsTheyWere) {
  SessionStore s(file);
  s.load();
  s.remember_launch({"api", "~/api", "codex"});
  const std::string before = testsupport::read_text(file);

  // The file may not grow past what it holds now: the save's write fails.
  bool threw = false;
  try {
    testsupport::FileSizeLimit full(before.size());
    s.remember_launch({"a-much-longer-name-than-before", "~/somewhere/else", "shell"});
  } catch (const std::system_error& e) {
    threw = true;
    EXPECT_NE(std::string::npos, std::string(e.what()).find(file.string())) << e.what();
  }

  EXPECT_TRUE(threw);
  EXPECT_EQ(before, testsupport::read_text(file));
  EXPECT_TRUE(entries_with(file.parent_path(), ".sessions.json.tmp").empty());
  EXPECT_EQ((std::vector<SessionLaunchRecord>{{"api", "~/api", "codex"}}), s.launch_history());
  EXPECT_FALSE(s.record("a-much-longer-name-than-before"));
  EXPECT_EQ((Names{"api", "x", "a-much-longer-name-than-before"}),
            s.ordered({"x", "a-much-longer-name-than-before", "api"}));
}

// A rename's trial, on a full disk: it fails where the rename would have
// to save, and passes where the rename changes nothing on disk (a session
// with no record); it leaves no file behind either way.
TEST_F(SessionStoreTest, ARenameTrialFailsOnlyWhereTheRenameWouldSave) {
  SessionStore s(file);
  s.load();
  s.remember_launch({"api", "~/api", "codex"});
  const std::string before = testsupport::read_text(file);
  testsupport::FileSizeLimit full(before.size());
  const auto longer = s.rename_trial("api", "api-with-a-longer-name", std::nullopt)();
  ASSERT_TRUE(longer);
  EXPECT_NE(std::string::npos, longer->find("cannot be saved")) << *longer;
  EXPECT_FALSE(s.rename_trial("api", "ap", std::nullopt)());  // shorter: it fits
  EXPECT_FALSE(s.rename_trial("made-outside", "a-much-longer-name", std::nullopt)());
  EXPECT_EQ(before, testsupport::read_text(file));
  EXPECT_TRUE(entries_with(file.parent_path(), ".sessions.json.tmp").empty());
  EXPECT_TRUE(s.record("api"));
}

TEST_F(SessionStoreTest, SaveUnderARegularFileFailsEveryChangeCleanly) {
  testsupport::write_text(home.path() / "plain", "x");
  SessionStore s(home.path() / "plain" / "sessions.json");
  s.load();
  EXPECT_FALSE(s.take_warning());
  EXPECT_THROW(s.set_order({"a"}), std::system_error);
  EXPECT_THROW(s.remember_launch({"a", "/", "shell"}), std::system_error);
  EXPECT_EQ((Names{"b", "a"}), s.ordered({"b", "a"}));
  EXPECT_TRUE(s.launch_history().empty());
  EXPECT_EQ("x", testsupport::read_text(home.path() / "plain"));
}

TEST_F(SessionStoreTest, LeftoversOfSavesCutShortAreRemovedAtLoadButNoOneElses) {
  fs::create_directories(file.parent_path());
  const fs::path dir = file.parent_path();
  // What a save killed before its rename leaves: write_file_atomic's name.
  auto leftover = [&](const std::string& name, bool stale) {
    testsupport::write_text(dir / name, "{\"version\": 1}");
    if (!stale) return;
    const struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ::utimensat(AT_FDCWD, (dir / name).c_str(), old, 0);
  };
  leftover(".sessions.json.tmpAb3xZ9", true);
  leftover(".sessions.json.tmp000000", true);
  leftover(".sessions.json.tmpQw12er", false);  // may be a live save's
  leftover(".update-state.json.tmpAb3xZ9", true);  // another file's
  leftover(".sessions.json.tmpAb3xZ", true);  // not the temporary name
  leftover("sessions.json.tmpAb3xZ9", true);
  fs::create_directory(dir / ".sessions.json.tmpDir123");

  SessionStore s(file);
  s.load();
  EXPECT_EQ((Names{".sessions.json.tmpAb3xZ", ".sessions.json.tmpDir123", ".sessions.json.tmpQw12er"}),
            [&] {
              Names n = entries_with(dir, ".sessions.json.tmp");
              std::sort(n.begin(), n.end());
              return n;
            }());
  EXPECT_TRUE(fs::exists(dir / ".update-state.json.tmpAb3xZ9"));
  EXPECT_TRUE(fs::exists(dir / "sessions.json.tmpAb3xZ9"));

  // While another process holds the lock it may be saving: nothing goes.
  leftover(".sessions.json.tmpAb3xZ9", true);
  {
    auto held = base::FileLock::acquire(file, 0);
    ASSERT_TRUE(held);
    SessionStore(file).load();
    EXPECT_TRUE(fs::exists(dir / ".sessions.json.tmpAb3xZ9"));
  }
  SessionStore(file).load();
  EXPECT_FALSE(fs::exists(dir / ".sessions.json.tmpAb3xZ9"));
}

TEST_F(SessionStoreTest, TwoStoresOnOneFileKeepEachOthersChanges) {
  SessionStore a(file), b(file);
  a.load();
  a.remember_launch({"x", "/x", "shell"});
  a.remember_launch({"y", "/y", "codex"});
  b.load();
  EXPECT_FALSE(b.take_notice());

  a.set_order({"y", "x"});  // one dashboard reorders
  EXPECT_FALSE(a.take_notice());
  b.rename("x", "z");  // the other renames, still holding the old order
  auto notice = b.take_notice();
  ASSERT_TRUE(notice);
  EXPECT_NE(std::string::npos, notice->find("Another Quorvel")) << *notice;
  EXPECT_FALSE(b.take_notice());
  EXPECT_EQ((Names{"y", "z"}), reloaded()->ordered({"z", "y"}));
  EXPECT_EQ((Names{"y", "z"}), b.ordered({"z", "y"}));
  EXPECT_EQ((SessionRecord{"z", "shell", "/x"}), reloaded()->record("z"));

  // The first learns of the rename with its next change.
  a.forget("y");
  EXPECT_TRUE(a.take_notice());
  EXPECT_FALSE(a.record("x"));
  EXPECT_EQ((Names{"z"}), reloaded()->recorded_names());
  // A change that is none for us may still be one for the file.
  b.forget("y");
  EXPECT_TRUE(b.take_notice());
  EXPECT_FALSE(b.record("y"));
}

// Between its own changes a store takes another's saves: read only when the
// file was replaced, never over a change of its own made meanwhile, and a
// damaged or missing file leaves what it holds.
TEST_F(SessionStoreTest, AStoreTakesAnothersSavesBetweenItsOwnChanges) {
  SessionStore a(file), b(file);
  a.load();
  b.load();
  a.remember_launch({"x", "/x", "codex"});
  EXPECT_FALSE(b.record("x"));
  EXPECT_TRUE(b.follow_file());
  EXPECT_EQ((SessionRecord{"x", "codex", "/x"}), b.record("x"));
  EXPECT_EQ((Names{"x"}), b.ordered({"x"}));
  // Unchanged since: not read again.
  EXPECT_FALSE(SessionStore::read_if_changed(b.seen()));
  EXPECT_FALSE(b.follow_file());
  // Its own save is nothing new to it; to the other it is.
  b.remember_launch({"y", "/y", "shell"});
  EXPECT_FALSE(b.take_notice());
  EXPECT_FALSE(b.follow_file());
  EXPECT_TRUE(a.follow_file());
  EXPECT_EQ((Names{"x", "y"}), a.recorded_names());

  // Read, then overtaken by a change of its own: the reading is passed
  // over, and the change kept what the file had.
  a.remember_launch({"z", "/z", "shell"});
  const auto reading = SessionStore::read_if_changed(b.seen());
  ASSERT_TRUE(reading);
  b.set_order({"y", "x"});
  EXPECT_FALSE(b.take(reading));
  EXPECT_EQ((Names{"x", "y", "z"}), b.recorded_names());
  EXPECT_EQ((Names{"y", "x", "z"}), b.ordered({"x", "y", "z"}));

  for (const char* what : {"damaged", "missing"}) {
    SCOPED_TRACE(what);
    if (std::string(what) == "damaged")
      testsupport::write_text(file, "{not json");
    else
      fs::remove(file);
    EXPECT_FALSE(b.follow_file());
    EXPECT_EQ((Names{"x", "y", "z"}), b.recorded_names());
    EXPECT_FALSE(b.take_warning());
  }
  // The next change writes the whole store again.
  b.forget("z");
  EXPECT_EQ((Names{"x", "y"}), reloaded()->recorded_names());
}

// Two dashboards on one home, each changing what it last read. A rename in
// one is followed by the other's roster with the same rename (its periodic
// work); whatever comes between, every record is kept.
TEST_F(SessionStoreTest, TwoDashboardsInAnyInterleavingLoseNoRecord) {
  using quorvel::core::session::SessionKey;
  using Records = std::map<std::string, std::string>;  // name -> tool
  const SessionKey k1{"$1", 100}, k2{"$2", 100}, k3{"$3", 100}, gone{"$9", 50};
  struct Step {
    char who;  // 'a' or 'b'
    std::function<void(SessionStore&)> run;
  };
  const auto rename = [](std::string from, std::string to, std::optional<SessionKey> key) {
    return [=](SessionStore& s) { s.rename(from, to, key); };
  };
  const auto launch = [](std::string name, std::string tool) {
    return [=](SessionStore& s) { s.remember_launch({name, "/" + name, tool}); };
  };
  const auto order = [](Names names) { return [=](SessionStore& s) { s.set_order(names); }; };
  const auto stop = [](std::string name) { return [=](SessionStore& s) { s.forget(name); }; };
  const auto bind = [](std::string name, SessionKey key) { return [=](SessionStore& s) { s.bind(name, key); }; };
  const struct {
    const char* what;
    std::vector<Step> steps;
    Records records;
    Names live;   // tmux's sessions at the end
    Names shown;  // the order they are listed in
  } cases[] = {
      {"a renames, b follows",
       {{'a', rename("x1", "x1r", k1)}, {'b', rename("x1", "x1r", k1)}},
       {{"x1r", "shell"}, {"x2", "codex"}, {"old", "claude-code"}},
       {"x2", "x1r"},
       {"x1r", "x2"}},
      {"b renames, a follows",
       {{'b', rename("x1", "x1r", k1)}, {'a', rename("x1", "x1r", k1)}},
       {{"x1r", "shell"}, {"x2", "codex"}, {"old", "claude-code"}},
       {"x2", "x1r"},
       {"x1r", "x2"}},
      {"a renames, b follows twice without knowing the tmux session",
       {{'a', rename("x1", "x1r", k1)}, {'b', rename("x1", "x1r", std::nullopt)}, {'b', rename("x1", "x1r", std::nullopt)}},
       {{"x1r", "shell"}, {"x2", "codex"}, {"old", "claude-code"}},
       {"x2", "x1r"},
       {"x1r", "x2"}},
      {"a renames, b reads the file with a change of its own, then follows",
       {{'a', rename("x1", "x1r", k1)}, {'b', launch("x3", "shell")}, {'b', rename("x1", "x1r", k1)}},
       {{"x1r", "shell"}, {"x2", "codex"}, {"x3", "shell"}, {"old", "claude-code"}},
       {"x3", "x2", "x1r"},
       {"x1r", "x2", "x3"}},
      {"a renames, b reorders with the old name, then follows",
       {{'a', rename("x1", "x1r", k1)}, {'b', order({"x2", "x1"})}, {'b', rename("x1", "x1r", k1)}},
       {{"x1r", "shell"}, {"x2", "codex"}, {"old", "claude-code"}},
       {"x1r", "x2"},
       {"x2", "x1r"}},
      {"a renames, a new session takes the old name, b follows",
       {{'a', rename("x1", "x1r", k1)}, {'a', launch("x1", "codex")}, {'a', bind("x1", k3)}, {'b', rename("x1", "x1r", k1)}},
       {{"x1", "codex"}, {"x1r", "shell"}, {"x2", "codex"}, {"old", "claude-code"}},
       {"x1", "x1r", "x2"},
       {"x1r", "x2", "x1"}},
      {"a renames onto a stopped session's name, b follows",
       {{'a', rename("x1", "old", k1)}, {'b', rename("x1", "old", k1)}},
       {{"old", "shell"}, {"x2", "codex"}},
       {"old", "x2"},
       {"old", "x2"}},
      {"a renames, b stops another, then follows",
       {{'a', rename("x1", "x1r", k1)}, {'b', stop("x2")}, {'b', rename("x1", "x1r", k1)}},
       {{"x1r", "shell"}, {"old", "claude-code"}},
       {"x1r"},
       {"x1r"}},
      {"a creates, b reorders before it lists the new session",
       {{'a', launch("x3", "shell")}, {'b', order({"x2", "x1"})}},
       {{"x1", "shell"}, {"x2", "codex"}, {"x3", "shell"}, {"old", "claude-code"}},
       {"x1", "x2", "x3"},
       {"x2", "x1", "x3"}},
      {"a stops, b reorders with the stopped session",
       {{'a', stop("x2")}, {'b', order({"x2", "x1"})}},
       {{"x1", "shell"}, {"old", "claude-code"}},
       {"x1"},
       {"x1"}},
      {"both create at once",
       {{'a', launch("x3", "shell")}, {'b', launch("x4", "codex")}},
       {{"x1", "shell"}, {"x2", "codex"}, {"x3", "shell"}, {"x4", "codex"}, {"old", "claude-code"}},
       {"x4", "x3", "x2", "x1"},
       {"x1", "x2", "x3", "x4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    SessionStore a(file), b(file);
    a.load();
    a.remember_launch({"x1", "/x1", "shell"});
    a.remember_launch({"x2", "/x2", "codex"});
    a.remember_launch({"old", "/old", "claude-code"});  // stopped: its tmux session has gone
    a.bind("x1", k1);
    a.bind("x2", k2);
    a.bind("old", gone);
    b.load();
    for (const Step& step : c.steps) step.run(step.who == 'a' ? a : b);

    auto r = reloaded();
    Records got;
    for (const std::string& name : r->recorded_names()) got[name] = r->record(name)->tool;
    EXPECT_EQ(c.records, got);
    EXPECT_EQ(c.shown, r->ordered(c.live));
    // Whichever dashboard made the last change holds what the file holds.
    SessionStore& last = c.steps.back().who == 'a' ? a : b;
    EXPECT_EQ(r->recorded_names(), last.recorded_names());
  }
}

// Two processes at once: one renames its sessions while the other follows
// each rename (before or after it) and creates its own.
TEST_F(SessionStoreTest, ProcessesRenamingAndFollowingAtOnceLoseNothing) {
  using quorvel::core::session::SessionKey;
  constexpr int SESSIONS = 20;
  {
    SessionStore s(file);
    s.load();
    for (int i = 0; i < SESSIONS; ++i) {
      s.remember_launch({"s" + std::to_string(i), "/", "codex"});
      s.bind("s" + std::to_string(i), SessionKey{"$" + std::to_string(i), 100});
    }
  }
  in_processes(2, [&](int p, SessionStore& s) {
    for (int i = 0; i < SESSIONS; ++i) {
      const std::string n = "s" + std::to_string(i);
      s.rename(n, n + "-renamed", SessionKey{"$" + std::to_string(i), 100});
      if (p == 1) s.remember_launch({"new" + std::to_string(i), "/", "shell"});
    }
  });
  auto r = reloaded();
  EXPECT_EQ(static_cast<std::size_t>(2 * SESSIONS), r->recorded_names().size());
  for (int i = 0; i < SESSIONS; ++i) {
    const auto rec = r->record("s" + std::to_string(i) + "-renamed");
    ASSERT_TRUE(rec) << i;
    EXPECT_EQ("codex", rec->tool);
    EXPECT_TRUE(r->record("new" + std::to_string(i))) << i;
  }
}

TEST_F(SessionStoreTest, ProcessesSavingAtOnceLoseNothing) {
  constexpr int PROCESSES = 4, LAUNCHES = 25;
  in_processes(PROCESSES, [&](int p, SessionStore& s) {
    for (int i = 0; i < LAUNCHES; ++i)
      s.remember_launch({"p" + std::to_string(p) + "-" + std::to_string(i), "/", "shell"});
  });
  EXPECT_EQ(static_cast<std::size_t>(PROCESSES * LAUNCHES), reloaded()->recorded_names().size());
}

}  // namespace
