// Storage, checksums, the error log, the command runner and the backend's
// refusals and command lines, with fake interpreters (shell scripts).
#include "quorvel/core/updater/backends/wheelhand.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "support/pip_env.hpp"
#include "support/recorded_events.hpp"
#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;
namespace wh = quorvel::core::updater::backends::wheelhand;
using wh::BackendError;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::TempHome;
using testsupport::write_script;
using testsupport::write_text;
using namespace std::chrono_literals;

// Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so a
// directory whose st_mode is 040700 gives 0700. When stat fails, st stays zero-initialised and the
// result is 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The message of the BackendError that f throws.
template <class F>
std::string backend_error(F&& f) {
  try {
    f();
  } catch (const BackendError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no BackendError";
  return {};
}

// The error log with each record's timestamp replaced by TS (checked to have
// the 19-character local form).
std::string log_without_times(const fs::path& log) {
  // Compiled once because it is static. It matches the whole header tail: a 4-2-2 digit date, a T,
  // a 2:2:2 digit time, then " ---" and a newline. A timestamp in any other shape stays in the
  // text, and the exact comparison that follows fails.
  static const std::regex ts(" @ \\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2} ---\n");
  return std::regex_replace(read_text(log), ts, " @ TS ---\n");
}

// updates_base_dir creates ~/.quorvel/updates when it is absent. It forces the directory to 0700
// even though the directory was made 0755 just before.
TEST(UpdateStorage, DirectoriesModesAndRefusals) {
  TempHome home;
  fs::create_directories(home.path() / ".quorvel" / "updates");
  ::chmod((home.path() / ".quorvel" / "updates").c_str(), 0755);
  const fs::path base = wh::updates_base_dir();
  EXPECT_EQ(base, home.path() / ".quorvel" / "updates");
  EXPECT_EQ(mode_of(base), 0700u);

  ::chmod(base.c_str(), 0755);
  // The base was loosened again, so this checks that staged_dir also re-tightens the base as part
  // of its own call.
  const fs::path staged = wh::staged_dir("1.4.0");
  EXPECT_EQ(mode_of(base), 0700u);  // every call restores the mode
  EXPECT_EQ(staged, base / "staged" / "1.4.0");
  // A file left in the staged directory survives a second staged_dir call: the call returns the
  // same path and does not empty it.
  write_text(staged / "left-over", "x");
  EXPECT_EQ(wh::staged_dir("1.4.0"), staged);
  EXPECT_TRUE(fs::exists(staged / "left-over"));
  // Only the base is forced to 0700. The staged and per-version directories keep whatever mode
  // they were created with.
  EXPECT_NE(mode_of(staged), 0700u);
  EXPECT_NE(mode_of(base / "staged"), 0700u);
  EXPECT_EQ(wh::rollback_dir("1.3.0"), base / "rollback" / "1.3.0");
  EXPECT_EQ(wh::last_error_log_path(), base / "last-error.log");
  // Asking for the log path does not create the log file.
  EXPECT_FALSE(fs::exists(base / "last-error.log"));

  // Refused names: empty, dot segments, a path separator, an absolute path, an embedded NUL (built
  // with an explicit length so the NUL stays in the string), trailing newline or space, an escape
  // sequence, and a word that is not a version.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "/abs", std::string("1\0", 2), "1.4.0\n", "1.4.0 ", "\x1b[0m1.4", "banana"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(wh::staged_dir(bad), std::invalid_argument);
    EXPECT_THROW(wh::rollback_dir(bad), std::invalid_argument);
  }
  // After all the refusals, "staged" still holds only 1.4.0, so a rejected name creates no
  // directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(base / "staged"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(base / "rollback" / "a"));
}

// Here the updates path is a regular file. Every call that must return a directory throws
// system_error, while _append_error_log returns quietly and leaves the file's text untouched.
TEST(UpdateStorage, FileInTheWayFailsButTheLogIsSilent) {
  TempHome home;
  fs::create_directories(home.path() / ".quorvel");
  write_text(home.path() / ".quorvel" / "updates", "not a directory");
  EXPECT_THROW(wh::updates_base_dir(), std::system_error);
  EXPECT_THROW(wh::staged_dir("1.0"), std::system_error);
  EXPECT_THROW(wh::rollback_dir("1.0"), std::system_error);
  EXPECT_THROW(wh::last_error_log_path(), std::system_error);
  EXPECT_NO_THROW(wh::_append_error_log("apply", {"x"}, 1, "out"));
  EXPECT_EQ(read_text(home.path() / ".quorvel" / "updates"), "not a directory");
}

TEST(UpdateStorage, FindMainWheel) {
  TempDir d;
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string version;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {{"quorvel-1.4.0-py3-none-any.whl"}, {}, "1.4.0", "quorvel-1.4.0-py3-none-any.whl"},
      {{"quorvel-1.4.0-py3-none-any.whl"}, {}, "1.4", std::nullopt},
      {{"quorvel-1.4.0.1-py3-none-any.whl"}, {}, "1.4.0", std::nullopt},
      {{"quorvel-1.4.0-py3-none-any.whl"}, {}, "v1.4.0", std::nullopt},
      {{"quorvel-1.4.0-py3-none-any.WHL"}, {}, "1.4.0", std::nullopt},
      {{}, {"quorvel-1.4.0-py3-none-any.whl"}, "1.4.0", "quorvel-1.4.0-py3-none-any.whl"},
      {{"quorvel-1.4.0.tar.gz"}, {}, "1.4.0", "quorvel-1.4.0.tar.gz"},
      {{"quorvel-1.4.0.tar.gz", "quorvel-1.4.0-py3-none-any.whl"}, {}, "1.4.0", "quorvel-1.4.0-py3-none-any.whl"},
      {{"other-1.4.0-py3-none-any.whl"}, {}, "1.4.0", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own numbered subdirectory, so one case's files cannot satisfy another's
    // lookup.
    const fs::path dir = d / std::to_string(n++);
    fs::create_directories(dir);
    for (const auto& f : c.files) write_text(dir / f, "");
    for (const auto& s : c.dirs) fs::create_directories(dir / s);
    SCOPED_TRACE(dir.string() + " " + c.version);
    auto got = wh::_find_main_wheel(dir, c.version);
    if (c.found) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, dir / *c.found);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  // A dangling link does not count as a source archive; a link to a file does.
  const fs::path links = d / "links";
  fs::create_directories(links);
  // create_symlink takes the target first: the link quorvel-2.0.tar.gz points at "gone", which
  // does not exist yet. Writing "gone" afterwards makes the same link resolve to a file.
  fs::create_symlink(links / "gone", links / "quorvel-2.0.tar.gz");
  EXPECT_FALSE(wh::_find_main_wheel(links, "2.0").has_value());
  write_text(links / "gone", "");
  EXPECT_TRUE(wh::_find_main_wheel(links, "2.0").has_value());

  // Two matching wheels: the first in listing order wins.
  const fs::path two = d / "two";
  fs::create_directories(two);
  write_text(two / "quorvel-3.0-py3-none-any.whl", "");
  write_text(two / "quorvel-3.0-py3-none-linux_x86_64.whl", "");
  // The expected path comes from directory_iterator's own first entry, because listing order
  // depends on the filesystem and is not alphabetical.
  auto first = fs::directory_iterator(two)->path();
  EXPECT_EQ(wh::_find_main_wheel(two, "3.0"), first);

  // A missing directory throws instead of reporting that nothing was found.
  EXPECT_THROW(wh::_find_main_wheel(d / "missing", "1.0"), std::system_error);
}

// Digests of an empty file and of files exactly 65536 bytes and one byte longer, all of one
// repeated byte. A missing file throws system_error.
TEST(UpdateStorage, Sha256) {
  TempDir d;
  write_text(d / "empty", "");
  write_text(d / "block", std::string(65536, 'q'));
  write_text(d / "block1", std::string(65537, 'q'));
  EXPECT_EQ(wh::_sha256(d / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(wh::_sha256(d / "block"), "418c410ad17dc40fb50368fd499548644db7111b2de7e68ad52fb5adbc72940c");
  EXPECT_EQ(wh::_sha256(d / "block1"), "e276f1984103ca56c71366af45e8da8c7ffbb883ad60b99a8f0e08022ebd2293");
  EXPECT_THROW(wh::_sha256(d / "missing"), std::system_error);
}

// The layout each record follows: a blank line, "--- label @ time ---", "$ " and the arguments
// joined by single spaces with no quoting (so "b c" reads as two words), "exit N", then the output
// followed by one newline. An exit code of 0 is still recorded when the function is called
// directly, and non-ASCII output passes through unchanged.
TEST(ErrorLog, ExactRecords) {
  TempHome home;
  wh::_append_error_log("apply", {"/env/bin/python", "-m", "pip", "install"}, 1, "boom\n");
  wh::_append_error_log("stage(main) (timeout)", {"a", "b c"}, -1, "");
  wh::_append_error_log("rollback", {"x"}, 2, "no newline");
  wh::_append_error_log("apply", {"y"}, 0, "é");
  const fs::path log = home.path() / ".quorvel" / "updates" / "last-error.log";
  EXPECT_EQ(log_without_times(log),
            "\n--- apply @ TS ---\n$ /env/bin/python -m pip install\nexit 1\nboom\n\n"
            "\n--- stage(main) (timeout) @ TS ---\n$ a b c\nexit -1\n\n"
            "\n--- rollback @ TS ---\n$ x\nexit 2\nno newline\n"
            "\n--- apply @ TS ---\n$ y\nexit 0\né\n");
}

// The runner against fake interpreters: result or message, and the record.
TEST(CommandRunner, OutcomeTable) {
  TempHome home;
  TempDir bin;
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> result;  // success: the returned text
    std::string message;                // failure: the BackendError text
    std::string record;                 // failure: the log record (timestamp as TS)
  };
  // What the runner does with output, case by case. On success it returns stdout and stderr
  // together. A failure message is the label, a colon and the last non-blank line, with leading
  // blanks kept and trailing blanks cut. That line comes from stderr when stderr has any output,
  // otherwise from stdout. If the chosen stream is blank, the message is "exit N". CR and CRLF
  // both become LF, and death by SIGKILL reads as exit -9.
  const Case cases[] = {
      {"ok_with_stderr", "printf 'out\\n'; printf 'warn\\n' >&2\n", "out\nwarn\n", "", ""},
      {"two_err_lines", "printf 'first\\nsecond\\n' >&2; exit 1\n", std::nullopt, "act: second",
       "\n--- act @ TS ---\n$ {P}\nexit 1\nfirst\nsecond\n\n"},
      {"stdout_tail_kept_leading_blanks", "printf 'a\\n  last line  \\n'; exit 1\n", std::nullopt, "act:   last line",
       "\n--- act @ TS ---\n$ {P}\nexit 1\na\n  last line  \n\n"},
      {"silent_exit_2", "exit 2\n", std::nullopt, "act: exit 2", "\n--- act @ TS ---\n$ {P}\nexit 2\n\n"},
      {"blank_stderr_wins", "printf 'text\\n'; printf '  \\n\\n' >&2; exit 3\n", std::nullopt, "act: exit 3",
       "\n--- act @ TS ---\n$ {P}\nexit 3\ntext\n  \n\n\n"},
      {"crlf", "printf 'a\\r\\nb\\rc\\r\\n' >&2; exit 4\n", std::nullopt, "act: c",
       "\n--- act @ TS ---\n$ {P}\nexit 4\na\nb\nc\n\n"},
      {"crlf_ok", "printf 'x\\r\\ny\\r'\n", "x\ny\n", "", ""},
      {"killed", "kill -KILL $$\n", std::nullopt, "act: exit -9", "\n--- act @ TS ---\n$ {P}\nexit -9\n\n"},
      // Not the user's directory, which "python -m pip" would search for a pip.
      {"working_directory", "pwd\n", "/\n", "", ""},
  };
  const fs::path log = home.path() / ".quorvel" / "updates" / "last-error.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    // The log is removed before each case, so every record is compared on its own. A fresh script
    // is written for each case.
    const fs::path prog = write_script(bin / c.name, c.script);
    if (c.result) {
      // The label "act" is the prefix of each message and the name in each record header. A
      // successful run writes no record.
      EXPECT_EQ(wh::_run({prog.string()}, 10, "act"), *c.result);
      EXPECT_FALSE(fs::exists(log));
      continue;
    }
    EXPECT_EQ(backend_error([&] { wh::_run({prog.string()}, 10, "act"); }), c.message);
    std::string want = c.record;
    // {P} stands for the script's path, which is known only once the script has been written.
    want.replace(want.find("{P}"), 3, prog.string());
    EXPECT_EQ(log_without_times(log), want);
  }
}

// An interpreter that cannot be started fails with the system's reason text and a cause attached.
// Its record is labelled "(exec error)" and shows exit -1.
TEST(CommandRunner, StartFailureAndStdin) {
  TempHome home;
  TempDir bin;
  const fs::path log = home.path() / ".quorvel" / "updates" / "last-error.log";
  const std::string missing = (bin / "no-such-python").string();
  try {
    wh::_run({missing, "-m", "pip"}, 10, "apply");
    FAIL() << "no error";
  } catch (const BackendError& e) {
    EXPECT_THAT(e.what(), testing::StartsWith("apply: "));
    EXPECT_THAT(e.what(), testing::HasSubstr("No such file or directory"));
    EXPECT_TRUE(e.cause());
  }
  const std::string rec = log_without_times(log);
  EXPECT_THAT(rec, testing::StartsWith("\n--- apply (exec error) @ TS ---\n$ " + missing + " -m pip\nexit -1\n"));

  // The child reads /dev/null, never our terminal or pipe.
  const fs::path reader = write_script(bin / "reader", "if read line; then echo got; else echo eof; fi\n");
  // The script sees end of input at once, so the child is not reading the test's own stdin.
  EXPECT_EQ(wh::_run({reader.string()}, 10, "act"), "eof\n");
}

TEST(CommandRunner, TimeOutKillsTheWholeGroup) {
  TempHome home;
  TempDir bin;
  const fs::path pidfile = bin / "pid";
  // The shell puts a sleep in the background, writes its pid to a file and waits. That sleep
  // outlives the shell unless the whole process group is killed.
  const fs::path prog =
      write_script(bin / "hang", "sleep 300 &\necho $! > '" + pidfile.string() + "'\necho started\nwait\n");
  try {
    wh::detail::run_command({prog.string(), "x"}, 0.5, 120, "stage(main)");
    FAIL() << "no error";
  } catch (const BackendError& e) {
    // The message gives the 120 figure, not the 0.5 passed before it. The record below spells the
    // same figure out as "seconds".
    EXPECT_STREQ(e.what(), "stage(main): timed out after 120s");
    EXPECT_TRUE(e.cause());
  }
  const std::string rec = log_without_times(home.path() / ".quorvel" / "updates" / "last-error.log");
  EXPECT_THAT(rec, testing::StartsWith("\n--- stage(main) (timeout) @ TS ---\n$ " + prog.string() + " x\nexit -1\n"));
  EXPECT_THAT(rec, testing::HasSubstr("timed out after 120 seconds"));
  // The blank opener, header, command, exit line and one description line make exactly five
  // newlines. Output printed by the script before the kill, such as "started", is not part of this
  // record.
  EXPECT_EQ(std::count(rec.begin(), rec.end(), '\n'), 5);  // the description is one line

  // The grandchild went with the group.
  const pid_t grandchild = std::stoi(read_text(pidfile));
  bool gone = false;
  // Polls for up to about 10 seconds in 10 ms steps. The pid counts as gone when its /proc entry
  // has vanished or its state is Z, a killed process nobody has reaped yet. The state letter
  // follows ") ", which is found with rfind because the command name can itself contain ')'.
  for (int i = 0; i < 1000 && !gone; ++i) {
    std::ifstream st("/proc/" + std::to_string(grandchild) + "/stat");
    std::string s((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    gone = !st || (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z');
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// A fake interpreter that logs each command line and plays pip.
struct FakePython {
  // Each fake gets its own temporary directory, holding both the script and the calls file it
  // appends to.
  TempDir dir{"quorvel-fakepy"};
  fs::path calls = dir / "calls";
  fs::path path;
  // When $1 is -c and $5 is -m, the four wrapper arguments are dropped. After that $4 is
  // quorvel==X and $6 the target directory, and a --no-deps download creates an empty
  // quorvel-X-py3-none-any.whl there. The extra text runs before that step, so it can exit early.
  explicit FakePython(const std::string& extra = "") {
    // A download runs pip behind a wrapper ("-c <code> <pid> <python> -m pip
    // ..."): recorded as the pip command it executes.
    path = write_script(dir / "python",
                        "if [ \"$1\" = -c ] && [ \"$5\" = -m ]; then shift 4; fi\n"
                        "printf '%s\\n' \"$*\" >> '" + calls.string() + "'\n" + extra +
                            "case \"$*\" in\n"
                            "  '-m pip download '*--no-deps*) d=$6; : > \"$d/quorvel-${4#quorvel==}-py3-none-any.whl\" ;;\n"
                            "esac\nexit 0\n");
  }
  // Returns one entry per command line the fake received, and an empty list when it was never run.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    if (!fs::exists(calls)) return out;
    std::ifstream f(calls);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
};

TEST(PipBackend, CommandLinesEventsAndResult) {
  TempHome home;
  TempDir runs;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", runs.path().string());
  FakePython py;
  wh::PipBackend b(py.path.string());
  EXPECT_EQ(b.python, py.path.string());
  EXPECT_EQ(b._pkg_name, "quorvel");
  const fs::path dest = wh::staged_dir("1.5.0");
  write_text(dest / "old-0.1-py3-none-any.whl", "");  // left by an earlier attempt
  auto res = b.stage("1.5.0", dest);
  const fs::path main = dest / "quorvel-1.5.0-py3-none-any.whl";
  // A StageResult holds the version, the destination and the digest of the main wheel that the
  // fake created.
  EXPECT_EQ(res, (wh::StageResult{"1.5.0", dest, wh::_sha256(main)}));
  b.apply("1.5.0", dest, res.sha256);  // installs exactly the archive it checked
  b.apply("1.5.0", dest);               // nothing recorded: the release by name
  const std::string d = dest.string();
  // pip is probed once, even across a stage and two applies. The main wheel is downloaded with
  // --no-deps before the dependency download. An apply given a digest installs the checked file by
  // path; without one it installs the requirement by name. Both installs use --no-index with the
  // staged directory as find-links.
  EXPECT_THAT(py.lines(), testing::ElementsAre("-c import pip",
                                               "-m pip download quorvel==1.5.0 -d " + d + " --no-deps --quiet",
                                               "-m pip download quorvel==1.5.0 -d " + d + " --quiet",
                                               "-m pip install --no-index --find-links " + d + " " + main.string() + " --quiet",
                                               "-m pip install --no-index --find-links " + d + " quorvel==1.5.0 --quiet"));
  auto evs = testsupport::take_recorded_events("updater.");
  ASSERT_EQ(evs.size(), 6u);
  EXPECT_EQ(evs[0]["kind"], "updater.stage.start");
  EXPECT_EQ(evs[0]["dest"], d);
  EXPECT_EQ(evs[1]["kind"], "updater.stage.done");
  EXPECT_EQ(evs[1]["wheels"], 2);
  EXPECT_EQ(evs[1]["sha256"], *res.sha256);
  EXPECT_TRUE(evs[1]["duration_ms"].is_number_integer());
  std::vector<std::string> keys;
  for (auto it = evs[1].begin(); it != evs[1].end(); ++it) keys.push_back(it.key());
  // ElementsAre fixes the order, so the shared fields must come first and then version,
  // duration_ms, wheels and sha256. Reordering the event's fields breaks this check.
  EXPECT_THAT(keys, testing::ElementsAre("ts_mono", "ts_wall", "kind", "session", "seq", "version", "duration_ms",
                                         "wheels", "sha256"));
  EXPECT_EQ(evs[2]["kind"], "updater.apply.start");
  EXPECT_EQ(evs[2]["src"], d);
  EXPECT_EQ(evs[3]["kind"], "updater.apply.done");
  EXPECT_TRUE(evs[3]["duration_ms"].is_number_integer());

  // Without a main file the stage still succeeds, with no digest.
  fs::remove(main);
  // The extra text ends each download with exit 0 before the fake can create a file, so no main
  // wheel exists. The stage still succeeds, its sha256 is nullopt and the done event holds null.
  FakePython nomain("case \"$*\" in '-m pip download'*) exit 0 ;; esac\n");
  wh::PipBackend c(nomain.path.string());
  EXPECT_EQ(c.stage("1.5.0", dest).sha256, std::nullopt);
  auto done = testsupport::take_recorded_events("updater.stage.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0]["sha256"].is_null());
}

TEST(PipBackend, Refusals) {
  TempHome home;
  FakePython py;
  wh::PipBackend b(py.path.string());
  const fs::path dest = wh::staged_dir("1.5.0");
  {
    // With TERM_PROGRAM set to Quorvel.app, all three operations refuse with the same reason
    // before any other check.
    testsupport::ScopedEnv bundle("TERM_PROGRAM", "Quorvel.app");
    EXPECT_EQ(backend_error([&] { b.stage("1.5.0", dest); }), "stage: noop inside Quorvel.app (use Sparkle)");
    EXPECT_EQ(backend_error([&] { b.apply("1.5.0", dest); }), "apply: noop inside Quorvel.app (use Sparkle)");
    EXPECT_EQ(backend_error([&] { b.rollback("1.5.0", dest); }), "rollback: noop inside Quorvel.app (use Sparkle)");
  }
  // A missing directory makes apply report "staged dir missing", while rollback reports "empty
  // staging" for both a missing and an empty directory.
  EXPECT_EQ(backend_error([&] { b.apply("1.5.0", home.path() / "gone"); }),
            "apply: staged dir missing: " + (home.path() / "gone").string());
  EXPECT_EQ(backend_error([&] { b.rollback("1.5.0", home.path() / "gone"); }),
            "rollback: empty staging: " + (home.path() / "gone").string());
  EXPECT_EQ(backend_error([&] { b.rollback("1.5.0", dest); }), "rollback: empty staging: " + dest.string());
  // Feed text never reaches pip or a path unless it is a plain version.
  for (const std::string& bad : std::vector<std::string>{"", "1.5.0 ", "1.5.0\n", "1.5.0; os_name=='posix'", "../1.5.0", "1.5.0 @ https://x", "banana", "1..2", "1.5.0/"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(backend_error([&] { b.stage(bad, dest); }), testing::StartsWith("stage: not a valid version: "));
    EXPECT_THAT(backend_error([&] { b.apply(bad, dest); }), testing::StartsWith("apply: not a valid version: "));
    EXPECT_THAT(backend_error([&] { b.rollback(bad, dest); }), testing::StartsWith("rollback: not a valid version: "));
  }
  // A pre-release, epoch, post, dev and local label, and a leading v, all pass the version check.
  for (const char* good : {"1.5.0", "1.5.0rc1", "1!2.0.post1.dev3+local.7", "v1.5"}) {
    EXPECT_TRUE(wh::detail::is_safe_version(good)) << good;
  }
  // A staged archive that changed since staging is not installed.
  write_text(dest / "quorvel-1.5.0-py3-none-any.whl", "tampered");
  // The file's digest differs from the one passed in, so apply refuses and names the file. Once
  // the file is removed, apply reports that the archive is missing.
  EXPECT_THAT(backend_error([&] { b.apply("1.5.0", dest, std::string(64, '0')); }),
              testing::StartsWith("apply: checksum mismatch for " + (dest / "quorvel-1.5.0-py3-none-any.whl").string()));
  fs::remove(dest / "quorvel-1.5.0-py3-none-any.whl");
  EXPECT_THAT(backend_error([&] { b.apply("1.5.0", dest, std::string(64, '0')); }),
              testing::StartsWith("apply: staged archive missing"));
  // Every refusal above happens before a process starts, so the fake's calls file was never
  // written.
  EXPECT_TRUE(py.lines().empty());  // nothing ran

  // Outside an environment of its own (this test program) nothing is run.
  wh::PipBackend mine;
  EXPECT_EQ(mine.python, "");
  wh::PipBackend empty(std::string{});
  EXPECT_EQ(empty.python, "");
  EXPECT_THAT(backend_error([&] { mine.apply("1.5.0", dest); }),
              testing::AllOf(testing::StartsWith("apply: "), testing::HasSubstr("pipx")));
  EXPECT_THAT(backend_error([&] { wh::default_backend()->stage("1.5.0", dest); }), testing::StartsWith("stage: "));
}

TEST(PipBackend, EnvironmentInterpreter) {
  TempDir d;
  fs::create_directories(d / "env" / "bin");
  write_text(d / "env" / "pyvenv.cfg", "home = /usr/bin\n");
  fs::create_symlink("/usr/bin/python3", d / "env" / "bin" / "python");
  std::string why;
  // Beside the real executable, the link itself (never where it points).
  EXPECT_EQ(wh::detail::environment_python((d / "env" / "bin" / "quorvel").string(), &why),
            (d / "env" / "bin" / "python").string());
  // An executable outside bin, or outside any environment, yields nullopt with a reason in why.
  EXPECT_EQ(wh::detail::environment_python((d / "env" / "quorvel").string(), &why), std::nullopt);
  EXPECT_EQ(wh::detail::environment_python("/usr/bin/quorvel", &why), std::nullopt);
  EXPECT_THAT(why, testing::HasSubstr("pipx"));
  EXPECT_EQ(wh::detail::environment_python("", &why), std::nullopt);
  fs::remove(d / "env" / "bin" / "python");
  // With bin/python gone, the same executable yields nullopt, and why explains that there is no
  // usable interpreter.
  EXPECT_EQ(wh::detail::environment_python((d / "env" / "bin" / "quorvel").string(), &why), std::nullopt);
  EXPECT_THAT(why, testing::HasSubstr("no usable interpreter"));
}

TEST(PipBackend, EnsurePipProbeAndBootstrapFailures) {
  TempDir d;
  const fs::path calls = d / "calls";
  // Each fake logs its arguments, fails the "-c import pip" probe with exit 1, and then runs boot
  // for the ensurepip call.
  auto fake = [&](const std::string& name, const std::string& boot) {
    return write_script(d / name, "printf '%s\\n' \"$*\" >> '" + calls.string() +
                                      "'\ncase \"$1\" in -c) exit 1 ;; esac\n" + boot);
  };
  struct Case {
    const char* name;
    std::string boot;
    std::string line;
  };
  // The reason in the message is the last non-blank line of stderr, otherwise of stdout, otherwise
  // "?".
  const Case cases[] = {
      {"silent", "exit 1\n", "?"},
      {"trailing_blank_lines", "printf 'one\\nlast words\\n\\n  \\n' >&2; exit 1\n", "last words"},
      {"stdout_only", "printf 'from stdout\\n'; exit 1\n", "from stdout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path py = fake(c.name, c.boot);
    wh::PipBackend b(py.string());
    try {
      b._ensure_pip();
      FAIL() << "no error";
    } catch (const BackendError& e) {
      EXPECT_EQ(std::string(e.what()), "pip 不在此 Python 环境(uv venv 默认不装),且 ensurepip 失败: " + c.line +
                                           ".  在另一个终端跑一次 `uv pip install --python " + py.string() +
                                           " pip`,然后点重试。");
      EXPECT_TRUE(e.cause());
    }
    EXPECT_FALSE(b._pip_verified);
  }
  // After a failure the next call probes again.
  fs::remove(calls);
  const fs::path again = fake("again", "exit 1\n");
  wh::PipBackend b(again.string());
  EXPECT_THROW(b._ensure_pip(), BackendError);
  EXPECT_THROW(b._ensure_pip(), BackendError);
  EXPECT_EQ(read_text(calls), "-c import pip\n-m ensurepip --upgrade --default-pip\n"
                              "-c import pip\n-m ensurepip --upgrade --default-pip\n");

  // An interpreter that cannot start at all.
  const std::string missing = (d / "missing-python").string();
  // When even the start fails, the message has a different wording and a different closing
  // sentence, and the missing path still appears in it.
  wh::PipBackend m(missing);
  try {
    m._ensure_pip();
    FAIL() << "no error";
  } catch (const BackendError& e) {
    const std::string msg = e.what();
    EXPECT_THAT(msg, testing::StartsWith("pip 不在此 Python 环境,ensurepip 也无法运行:"));
    EXPECT_THAT(msg, testing::EndsWith(".  在另一个终端跑 `uv pip install --python " + missing + " pip`,然后点重试。"));
  }

  // Once verified, no process is started again.
  fs::remove(calls);
  // This script exits 0 for the probe, so pip counts as verified and a second _ensure_pip starts
  // nothing.
  const fs::path good = write_script(d / "good", "printf '%s\\n' \"$*\" >> '" + calls.string() + "'\n");
  wh::PipBackend g(good.string());
  g._ensure_pip();
  EXPECT_TRUE(g._pip_verified);
  g._ensure_pip();
  EXPECT_EQ(read_text(calls), "-c import pip\n");
}

// What pip's failures are told as: a transfer cut short in each of pip's
// ways of saying it (the numbers only where they are the file's), a hash
// mismatch that may be a cut as much as an alteration, else pip's last line.
TEST(FailureReason, NamesWhatPipSaid) {
  struct Row {
    std::string pip_said;
    std::string told;
  };
  const std::string retry = "; retry, and if it persists, check the network or proxy";
  // The total comes from pip's counts: 620 bytes read plus 380 more expected gives 1000. When the
  // IncompleteRead comes from read_chunked, the counts belong to a chunk, so pip's last line is
  // quoted instead. InvalidChunkLength and a reset connection are also reported as cut short. A
  // hash mismatch reports both digests, any other error gives pip's last line, and empty output
  // gives "exit 2".
  const Row rows[] = {
      {"ERROR: Exception:\nTraceback (most recent call last):\nhttp.client.IncompleteRead: IncompleteRead(620 bytes "
       "read, 380 more expected)\n",
       "the download was cut short: 620 of 1000 bytes arrived before the connection ended" + retry},
      {"  File \"x/urllib3/response.py\", line 1, in read_chunked\nhttp.client.IncompleteRead: IncompleteRead(528 "
       "bytes read, 472 more expected)\npip._vendor.urllib3.exceptions.ProtocolError: ('Connection broken: "
       "IncompleteRead(528 bytes read, 472 more expected)', IncompleteRead(528 bytes read, 472 more expected))\n",
       "the download was cut short: the connection ended before all of it arrived (pip: "
       "pip._vendor.urllib3.exceptions.ProtocolError: ('Connection broken: IncompleteRead(528 bytes read, 472 more "
       "expected)', IncompleteRead(528 bytes read, 472 more expected)))" + retry},
      {"pip._vendor.urllib3.exceptions.ProtocolError: (\"Connection broken: InvalidChunkLength(got length b'', 0 "
       "bytes read)\", InvalidChunkLength(got length b'', 0 bytes read))\n",
       "the download was cut short: the connection ended before all of it arrived (pip: "
       "pip._vendor.urllib3.exceptions.ProtocolError: (\"Connection broken: InvalidChunkLength(got length b'', 0 "
       "bytes read)\", InvalidChunkLength(got length b'', 0 bytes read)))" + retry},
      {"ConnectionResetError: [Errno 104] Connection reset by peer\n",
       "the download was cut short: the connection ended before all of it arrived (pip: ConnectionResetError: "
       "[Errno 104] Connection reset by peer)" + retry},
      {"ERROR: THESE PACKAGES DO NOT MATCH THE HASHES FROM THE REQUIREMENTS FILE.\n    quorvel==1.5.0 from "
       "https://x/q.whl:\n        Expected sha256 aaa\n             Got        bbb\n",
       "the download of quorvel==1.5.0 does not match its published hash (expected sha256 aaa, got bbb): it was "
       "damaged, cut short or altered on the way; retry, and if it persists, check the network, the package index "
       "or proxy"},
      {"ERROR: No matching distribution found for quorvel==9.9.9\n",
       "ERROR: No matching distribution found for quorvel==9.9.9"},
      {"", "exit 2"},
  };
  // 2 is the exit code that appears in the reason when pip printed nothing.
  for (const Row& r : rows) EXPECT_EQ(wh::detail::failure_reason(r.pip_said, 2), r.told) << r.pip_said;
}

}  // namespace
