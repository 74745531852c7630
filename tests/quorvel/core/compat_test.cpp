/*
 * Tests two compatibility helpers. env_with_fallback reads a current variable name and falls back
 * to a legacy one, printing one deprecation line to stderr per legacy name per process.
 * migrate_legacy_storage_dir copies a legacy state tree to a new location once, keeping modes and
 * times, printing a notice, and leaving the old tree as it was. Every test checks the captured
 * stderr exactly, because silence is part of the expected behaviour. The record of warned names
 * lasts for the whole process, so every test reads variable names that no other test reads.
 */
#include "quorvel/core/compat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/capture_stderr.hpp"
#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;
using quorvel::core::compat::env_with_fallback;
using quorvel::core::compat::migrate_legacy_storage_dir;
using testsupport::CaptureStderr;
using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;
using testsupport::write_text;
using Opt = std::optional<std::string>;

// Builds the exact deprecation line expected on stderr; the legacy name appears in it twice and
// the current name once.
std::string warning(const std::string& old_name, const std::string& new_name) {
  return "\x1b[33mwarning:\x1b[0m " + old_name + " is deprecated; use " + new_name + " instead. " + old_name +
         " will be removed in v0.4.0.\n";
}

// Looks the legacy name up in the helper's process-wide record of names already warned about.
bool was_warned(const std::string& name) {
  auto w = quorvel::core::compat::detail::warned_names();
  return std::find(w.begin(), w.end(), name) != w.end();
}

TEST(EnvWithFallback, Table) {
  // Every case uses legacy names of its own, so "once per process" does not
  // leak between cases.
  struct Case {
    const char* what;
    // def is returned only when neither variable is set at all.
    Opt new_value, old_value, def;
    Opt want;
    // Whether the read must print the line and record the legacy name; only reads answered by the
    // legacy variable do.
    bool warns;
  };
  // A variable that is set but empty still counts as set: "empty new name wins" returns "" and
  // never looks at the legacy name, and "legacy empty" returns "" rather than the default "16" and
  // still warns.
  const Case cases[] = {
      {"empty new name wins", "", "sock", std::nullopt, "", false},
      {"both set: new wins", "new", "old", "d", "new", false},
      {"only legacy", std::nullopt, "legacy", std::nullopt, "legacy", true},
      {"legacy empty: default unused", std::nullopt, "", "16", "", true},
      {"neither: default", std::nullopt, std::nullopt, "16", "16", false},
      {"neither: none", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {"value kept verbatim", std::nullopt, "  spaced\t", std::nullopt, "  spaced\t", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string n = "QUORVEL_T" + std::to_string(i), o = "WYK_T" + std::to_string(i);
    ++i;
    ScopedEnv en(n, c.new_value), eo(o, c.old_value);
    CaptureStderr cap;
    EXPECT_EQ(env_with_fallback(n, o, c.def), c.want);
    EXPECT_EQ(cap.text(), c.warns ? warning(o, n) : "");
    // A read answered by the current variable or by the default must not record the legacy name
    // either.
    EXPECT_EQ(was_warned(o), c.warns);
    // Second read: same value, never a second warning.
    EXPECT_EQ(env_with_fallback(n, o, c.def), c.want);
    // cap.text() holds everything captured so far, so a second warning would show as extra text
    // after the first.
    EXPECT_EQ(cap.text(), c.warns ? warning(o, n) : "");
  }
}

TEST(EnvWithFallback, WarningLineShape) {
  const std::string w = warning("WYK_TMUX_SOCKET", "QUORVEL_TMUX_SOCKET");
  // The length grows by the legacy name twice and the current name once, so any change in the
  // fixed wording changes the count.
  EXPECT_EQ(w.size(), 76 + 2 * std::string("WYK_TMUX_SOCKET").size() + std::string("QUORVEL_TMUX_SOCKET").size());
  // Only the legacy variable is set, and the two-argument form is used with no default.
  ScopedEnv en("QUORVEL_TMUX_SOCKET", std::nullopt), eo("WYK_TMUX_SOCKET", "s");
  CaptureStderr cap;
  EXPECT_EQ(env_with_fallback("QUORVEL_TMUX_SOCKET", "WYK_TMUX_SOCKET"), Opt("s"));
  // Spelled out literally, so a drift in the warning() helper above cannot hide a change in the
  // real text.
  EXPECT_EQ(cap.text(),
            "\x1b[33mwarning:\x1b[0m WYK_TMUX_SOCKET is deprecated; use QUORVEL_TMUX_SOCKET instead. "
            "WYK_TMUX_SOCKET will be removed in v0.4.0.\n");
}

TEST(EnvWithFallback, OncePerLegacyName) {
  ScopedEnv a("WYK_ONCE_A", "1"), b("WYK_ONCE_B", "2");
  ScopedEnv n1("QUORVEL_ONCE_X", std::nullopt), n2("QUORVEL_ONCE_Y", std::nullopt);
  CaptureStderr cap;
  EXPECT_EQ(env_with_fallback("QUORVEL_ONCE_X", "WYK_ONCE_A"), Opt("1"));
  // Same legacy name under another current name: no second line.
  EXPECT_EQ(env_with_fallback("QUORVEL_ONCE_Y", "WYK_ONCE_A"), Opt("1"));
  EXPECT_EQ(env_with_fallback("QUORVEL_ONCE_X", "WYK_ONCE_B"), Opt("2"));
  // Exactly two lines, and each names the current name passed on the first read of its legacy
  // name.
  EXPECT_EQ(cap.text(), warning("WYK_ONCE_A", "QUORVEL_ONCE_X") + warning("WYK_ONCE_B", "QUORVEL_ONCE_X"));
}

// 16 threads make 50 reads each over 8 names, so many threads hit the same unwarned name at once;
// each line must come out exactly once and unbroken.
TEST(EnvWithFallback, ConcurrentReadersKeepLinesWhole) {
  constexpr int kNames = 8;
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  for (int i = 0; i < kNames; ++i) {
    envs.push_back(std::make_unique<ScopedEnv>("WYK_CONC_" + std::to_string(i), "v" + std::to_string(i)));
  }
  CaptureStderr cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([t] {
      for (int rep = 0; rep < 50; ++rep) {
        // Spreads the threads across the names; for example, t=3 and rep=5 give name 0.
        int i = (t + rep) % kNames;
        auto v = env_with_fallback("QUORVEL_CONC_" + std::to_string(i), "WYK_CONC_" + std::to_string(i));
        // A wrong value ends the whole process, so a bad read from a worker thread cannot go
        // unnoticed.
        if (v != Opt("v" + std::to_string(i))) std::abort();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string out = cap.text();
  // Each expected line is removed once; anything left over is a duplicate or a torn line.
  for (int i = 0; i < kNames; ++i) {
    const std::string line = warning("WYK_CONC_" + std::to_string(i), "QUORVEL_CONC_" + std::to_string(i));
    auto pos = out.find(line);
    ASSERT_NE(pos, std::string::npos) << i;
    out.erase(pos, line.size());
  }
  EXPECT_EQ(out, "");  // every line whole, none twice
}

// --- migration ---------------------------------------------------------------

std::string notice(const fs::path& o, const fs::path& n) {
  return "\x1b[33mwarning:\x1b[0m migrated state from " + o.string() + " to " + n.string() +
         "; ~/.wyk is no longer read and can be removed.\n";
}

// Exact to the nanosecond, so the copy has to carry full timestamp precision.
bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class Migrate : public ::testing::Test {
 protected:
  // A copy that blocks, such as one reading a FIFO, is ended by the alarm's default action instead
  // of hanging the run; TearDown cancels the alarm.
  void SetUp() override { alarm(60); }
  void TearDown() override { alarm(0); }
  TempDir tmp;
  // tmp is declared before these paths, so it is initialised first; reordering the members would
  // build these paths from an unset directory.
  fs::path old_dir = tmp / ".wyk";
  fs::path new_dir = tmp / ".quorvel";

  void make_old() {
    fs::create_directories(old_dir / "runs" / "r1");
    write_text(old_dir / "state.json", "{\"a\": 1}");
    write_text(old_dir / "runs" / "r1" / "events.jsonl", "{}\n");
    ::chmod((old_dir / "state.json").c_str(), 0600);
    ::chmod((old_dir / "runs").c_str(), 0700);
    // The first timespec is the access time and the second the modification time; they differ, so
    // a swap would show. Each directory's times are set after its contents are written, because
    // writing an entry changes its directory's times.
    const struct timespec t[2] = {{1'600'000'000, 111}, {1'600'000'100, 222}};
    ::utimensat(AT_FDCWD, (old_dir / "state.json").c_str(), t, 0);
    ::utimensat(AT_FDCWD, (old_dir / "runs" / "r1").c_str(), t, 0);
    ::utimensat(AT_FDCWD, old_dir.c_str(), t, 0);
  }
};

TEST_F(Migrate, CopiesOnceWithNoticeAndLeavesOldAlone) {
  make_old();
  struct stat before {};
  // A snapshot of the old directory taken before the copy, to show afterwards that migrating did
  // not touch it.
  ASSERT_EQ(::stat(old_dir.c_str(), &before), 0);
  {
    CaptureStderr cap;
    migrate_legacy_storage_dir(old_dir, new_dir);
    EXPECT_EQ(cap.text(), notice(old_dir, new_dir));
    EXPECT_EQ(cap.text().size(), 89 + old_dir.string().size() + new_dir.string().size());
  }
  // "" stands for the top directory itself.
  for (const char* rel : {"", "state.json", "runs", "runs/r1"}) {
    struct stat a {}, b {};
    ASSERT_EQ(::stat((old_dir / rel).c_str(), &a), 0);
    ASSERT_EQ(::stat((new_dir / rel).c_str(), &b), 0);
    EXPECT_EQ(a.st_mode, b.st_mode) << rel;
    EXPECT_TRUE(same_time(a.st_mtim, b.st_mtim)) << rel;
    EXPECT_TRUE(same_time(a.st_atim, b.st_atim)) << rel;
  }
  // Contents last: reading sets access times.
  EXPECT_EQ(read_text(new_dir / "state.json"), "{\"a\": 1}");
  EXPECT_EQ(read_text(new_dir / "runs" / "r1" / "events.jsonl"), "{}\n");
  struct stat after {};
  ASSERT_EQ(::stat(old_dir.c_str(), &after), 0);
  EXPECT_TRUE(same_time(before.st_mtim, after.st_mtim));
  EXPECT_TRUE(fs::exists(old_dir / "state.json"));

  // Second call: nothing, not a word.
  fs::remove(new_dir / "state.json");
  CaptureStderr cap;
  migrate_legacy_storage_dir(old_dir, new_dir);
  EXPECT_EQ(cap.text(), "");
  EXPECT_FALSE(fs::exists(new_dir / "state.json"));
}

TEST_F(Migrate, NothingToDo) {
  CaptureStderr cap;
  // Neither exists.
  migrate_legacy_storage_dir(old_dir, new_dir);
  EXPECT_FALSE(fs::exists(new_dir));
  // Both exist.
  make_old();
  fs::create_directories(new_dir);
  write_text(new_dir / "mine", "keep");
  migrate_legacy_storage_dir(old_dir, new_dir);
  EXPECT_EQ(read_text(new_dir / "mine"), "keep");
  EXPECT_FALSE(fs::exists(new_dir / "state.json"));
  EXPECT_EQ(cap.text(), "");
}

// A regular file, or a link to nothing, is not a tree to migrate; two calls in a row show that no
// partial state is left behind.
TEST_F(Migrate, OldPathIsAFileOrDanglingLink) {
  CaptureStderr cap;
  write_text(old_dir, "a file");
  for (int i = 0; i < 2; ++i) migrate_legacy_storage_dir(old_dir, new_dir);
  EXPECT_FALSE(fs::exists(new_dir));
  fs::remove(old_dir);
  fs::create_symlink(tmp / "nowhere", old_dir);
  migrate_legacy_storage_dir(old_dir, new_dir);
  EXPECT_FALSE(fs::exists(new_dir));
  EXPECT_EQ(cap.text(), "");
}

TEST_F(Migrate, OldPathIsALinkToADirectory) {
  fs::create_directories(tmp / "real");
  write_text(tmp / "real" / "f", "through the link");
  fs::create_symlink(tmp / "real", old_dir);
  CaptureStderr cap;
  migrate_legacy_storage_dir(old_dir, new_dir);
  EXPECT_EQ(cap.text(), notice(old_dir, new_dir));
  // symlink_status looks at new_dir itself: the link is followed and a real directory is made, not
  // a copy of the link.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(new_dir)));
  EXPECT_EQ(read_text(new_dir / "f"), "through the link");
}

TEST_F(Migrate, PartialCopyStaysSilentAndIsNotRetried) {
  // Entries that cannot be read: a dangling link, a FIFO and a link to a
  // device that would never end. The rest is copied.
  make_old();
  fs::create_symlink(tmp / "nowhere", old_dir / "dangling");
  ASSERT_EQ(::mkfifo((old_dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", old_dir / "runs" / "zero");
  CaptureStderr cap;
  migrate_legacy_storage_dir(old_dir, new_dir);
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(read_text(new_dir / "state.json"), "{\"a\": 1}");
  EXPECT_EQ(read_text(new_dir / "runs" / "r1" / "events.jsonl"), "{}\n");
  // symlink_status, so even a dangling link left in the copy would count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(new_dir / "pipe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(new_dir / "runs" / "zero")));
  // The old tree is as it was.
  EXPECT_TRUE(fs::is_fifo(old_dir / "pipe"));
  EXPECT_TRUE(fs::is_symlink(old_dir / "dangling"));

  // Not tried again, even once the bad entries are gone.
  fs::remove(old_dir / "dangling");
  fs::remove(old_dir / "pipe");
  fs::remove(old_dir / "runs" / "zero");
  write_text(old_dir / "later", "x");
  migrate_legacy_storage_dir(old_dir, new_dir);
  // The new directory already exists, so the migration counts as done and "later" is never copied.
  EXPECT_FALSE(fs::exists(new_dir / "later"));
  EXPECT_EQ(cap.text(), "");
}

// Unlike a partial copy, a failure that leaves no new directory behind is tried again on the next
// call.
TEST_F(Migrate, FailureBeforeCreatingIsRetried) {
  make_old();
  // The new directory's parent is a file: creating it fails.
  write_text(tmp / "blocker", "");
  const fs::path blocked = tmp / "blocker" / "new";
  CaptureStderr cap;
  migrate_legacy_storage_dir(old_dir, blocked);
  EXPECT_EQ(cap.text(), "");
  // Once the obstacle is gone, the next call does the copy.
  fs::remove(tmp / "blocker");
  migrate_legacy_storage_dir(old_dir, blocked);
  EXPECT_EQ(cap.text(), notice(old_dir, blocked));
  EXPECT_EQ(read_text(blocked / "state.json"), "{\"a\": 1}");
}

TEST_F(Migrate, NewDirUnderMissingParents) {
  make_old();
  const fs::path deep = tmp / "a" / "b" / "new";
  CaptureStderr cap;
  migrate_legacy_storage_dir(old_dir, deep);
  EXPECT_EQ(cap.text(), notice(old_dir, deep));
  EXPECT_TRUE(fs::exists(deep / "runs" / "r1" / "events.jsonl"));
}

TEST_F(Migrate, PathsAreUsedAndNamedInTheirNormalForm) {
  make_old();
  const std::string t = tmp.path().string();
  struct Case {
    fs::path old_arg, new_arg;
    std::string old_text, new_text;
  };
  const Case cases[] = {
      {t + "//.wyk/", t + "/./.quorvel/", t + "/.wyk", t + "/.quorvel"},
      // Two leading separators stay two; three or more become one.
      {"/" + t + "/.wyk", "///" + t + "/.quorvel", "/" + t + "/.wyk", t + "/.quorvel"},
      // The empty path is the current directory.
      {"", t + "/.quorvel", ".", t + "/.quorvel"},
  };
  const fs::path cwd = fs::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_arg.string() + " -> " + c.new_arg.string());
    // Each case starts with no new directory, so each one migrates afresh.
    fs::remove_all(new_dir);
    // From inside old_dir, the empty old path (the current directory) is the legacy tree; the
    // previous directory is restored right after the call.
    fs::current_path(old_dir);
    CaptureStderr cap;
    migrate_legacy_storage_dir(c.old_arg, c.new_arg);
    fs::current_path(cwd);
    EXPECT_EQ(cap.text(), "\x1b[33mwarning:\x1b[0m migrated state from " + c.old_text + " to " + c.new_text +
                              "; ~/.wyk is no longer read and can be removed.\n");
    EXPECT_EQ(read_text(new_dir / "state.json"), "{\"a\": 1}");
  }
}

// The no-argument form uses paths under the home directory that first provides.
TEST(MigrateDefaults, HomeSeenFirstIsKept) {
  TempHome first;
  fs::create_directories(first.path() / ".wyk");
  write_text(first.path() / ".wyk" / "f", "1");
  {
    CaptureStderr cap;
    migrate_legacy_storage_dir();
    EXPECT_EQ(cap.text(), notice(first.path() / ".wyk", first.path() / ".quorvel"));
  }
  EXPECT_EQ(read_text(first.path() / ".quorvel" / "f"), "1");

  // HOME moves; the defaults do not.
  TempDir second;
  ScopedEnv home("HOME", second.path().string());
  fs::create_directories(second / ".wyk");
  CaptureStderr cap;
  migrate_legacy_storage_dir();
  // Nothing appears under the new HOME, so the call did not look for a legacy tree there.
  EXPECT_FALSE(fs::exists(second / ".quorvel"));
  EXPECT_EQ(cap.text(), "");
}

}  // namespace
