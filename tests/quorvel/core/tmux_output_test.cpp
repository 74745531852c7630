// tmux control: reading tmux output, command lines and settings, with a fake
// tmux executable that prints canned output and records its argv.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "quorvel/core/tmux.hpp"
#include "support/fake_tmux.hpp"
#include "support/temp_home.hpp"
#include "base/process.hpp"

namespace fs = std::filesystem;
namespace qt = quorvel::core::tmux;
namespace td = quorvel::core::tmux::detail;
using quorvel::testing::FakeTmux;

namespace {

// S holds the metadata sentinel as a std::string so cases can build metadata lines by
// concatenation, e.g. S + "\t120\t80\t24\t3\t5\t1\n".
const std::string S(td::FRAME_META_SENTINEL);

// The module settles its executable and socket once per process: a test that
// needs settings of its own runs its body in a process of its own.
template <class Body>
void in_own_process(Body body) {
  // The threadsafe style re-runs the test binary for the death test, so the body starts in a fresh
  // process in which nothing has yet settled the tmux executable or socket.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 1 when any expectation in the body failed, so ExitedWithCode(0) turns a child
  // failure into a failure here; the empty pattern accepts any stderr.
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- pure parsers ---------------------------------------------------------------

TEST(TmuxParseTest, CursorState) {
  // Each case pairs raw display-message output with the cursor state it must parse to, or nullopt
  // when the line must be refused.
  struct Case {
    std::string out;
    std::optional<qt::CursorState> want;
  };
  // Fields are flag, x, y, pane height. Only "1" means visible ("yes" gives false); a height below
  // 1 becomes 1 (0 and -2 both give 1) while negative x and y pass through; one leading sign is
  // allowed; exactly four fields are needed, and an empty field, trailing letters, two signs or a
  // number too big for its type refuse the whole line.
  const std::vector<Case> cases = {
      {"1\t5\t3\t24\n", qt::CursorState{true, 5, 3, 24}},
      {"0\t5\t3\t24\n", qt::CursorState{false, 5, 3, 24}},
      {"yes\t5\t3\t24", qt::CursorState{false, 5, 3, 24}},
      {"1\t-1\t-1\t0", qt::CursorState{true, -1, -1, 1}},
      {"1\t+2\t3\t-2", qt::CursorState{true, 2, 3, 1}},
      {"1\t5\t3", std::nullopt},
      {"1\t5\t3\t24\t9", std::nullopt},
      {"", std::nullopt},
      {"1\tab\t3\t24", std::nullopt},
      {"1\t\t3\t24", std::nullopt},
      {"1\t5\t3\t2x", std::nullopt},
      {"\t5\t3\t24", std::nullopt},  // leading tab stripped: one field short
      {"1\t99999999999999999999\t3\t24", std::nullopt},
      {"1\t+-5\t3\t24", std::nullopt},  // one sign at most
      {"1\t-+5\t3\t24", std::nullopt},
      {"1\t++5\t3\t24", std::nullopt},
      {"1\t-\t3\t24", std::nullopt},
  };
  // Streaming the input labels a failing case with the text that produced it.
  for (const auto& c : cases) EXPECT_EQ(td::parse_cursor_state(c.out), c.want) << c.out;
}

// Fields are history size then pane height; a negative history becomes 0 and a height of 0 becomes
// 1, so "-5\t0" gives {0, 1}.
TEST(TmuxParseTest, PaneMetrics) {
  EXPECT_EQ(td::parse_pane_metrics("-5\t0\n"), (qt::PaneMetrics{0, 1}));
  EXPECT_EQ(td::parse_pane_metrics("1500\t40\n"), (qt::PaneMetrics{1500, 40}));
  // One field, three fields, empty text and a non-numeric field are all refused.
  for (std::string bad : {"1500", "1\t2\t3", "", "x\t2"}) EXPECT_EQ(td::parse_pane_metrics(bad), std::nullopt) << bad;
}

TEST(TmuxParseTest, Frame) {
  struct Case {
    std::string what, out;
    std::optional<qt::Frame> want;
  };
  // Fields after the sentinel are history 120, width 80, height 24, cursor x 3, cursor y 5, flag
  // 1; the cursor state copies the pane height, giving {true, 3, 5, 24}.
  const std::string meta = S + "\t120\t80\t24\t3\t5\t1\n";
  // Only the last line counts as metadata, so an earlier sentinel line stays as content; blank
  // rows before it are dropped but trailing spaces in a row kept; clamps match the single parsers
  // (history -3 to 0, width and height 0 to 1, and the cursor copies that 1); any flag but "1",
  // empty included, means hidden; exactly seven tab-separated fields, the sentinel counted, are
  // required.
  const std::vector<Case> cases = {
      {"two lines", "one\ntwo\n" + meta, qt::Frame{"one\ntwo", 120, 80, 24, {true, 3, 5, 24}}},
      {"no lines", meta, qt::Frame{"", 120, 80, 24, {true, 3, 5, 24}}},
      {"blank bottom rows dropped, trailing blanks kept", "a  \n\n\n\n" + meta,
       qt::Frame{"a  ", 120, 80, 24, {true, 3, 5, 24}}},
      {"sentinel inside content", "x\n" + S + "\t1\t2\t3\t4\t5\t1\ny\n" + meta,
       qt::Frame{"x\n" + S + "\t1\t2\t3\t4\t5\t1\ny", 120, 80, 24, {true, 3, 5, 24}}},
      {"clamps", "a\n" + S + "\t-3\t0\t0\t-1\t7\t0\n", qt::Frame{"a", 0, 1, 1, {false, -1, 7, 1}}},
      {"empty flag", "a\n" + S + "\t1\t2\t3\t4\t5\t\n", qt::Frame{"a", 1, 2, 3, {false, 4, 5, 3}}},
      {"6 fields", "a\n" + S + "\t1\t2\t3\t4\t5\n", std::nullopt},
      {"8 fields", "a\n" + S + "\t1\t2\t3\t4\t5\t1\t9\n", std::nullopt},
      {"empty number", "a\n" + S + "\t1\t\t3\t4\t5\t1\n", std::nullopt},
      {"letters", "a\n" + S + "\t1\tx\t3\t4\t5\t1\n", std::nullopt},
      {"two signs", "a\n" + S + "\t1\t2\t3\t+-4\t5\t1\n", std::nullopt},
      {"no metadata", "a\nb\n", std::nullopt},
      {"sentinel without tab", "a\n" + S + "\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The case label identifies which of the similar inputs failed.
  for (const auto& c : cases) EXPECT_EQ(td::parse_frame_output(c.out), c.want) << c.what;
}

TEST(TmuxOutputTest, RowsOutputSplitsAtItsSeparatorsInOrder) {
  // Separators are the prefix plus an index, one after each range; the search for each starts
  // where the previous one ended, and the line feed right after a separator is not part of the
  // next range.
  const std::string S(td::FRAME_META_SENTINEL);
  const std::string meta = S + "\t120\t80\t24\t3\t5\t1\n";
  // The frame's content stays empty: all text before the metadata goes into the ranges.
  const qt::Frame frame{"", 120, 80, 24, {true, 3, 5, 24}};
  struct Case {
    std::string what, out;
    std::size_t count;
    std::optional<std::vector<std::string>> want;
  };
  // Tracing "xSEP1\nSEP0\nySEP1\n": SEP0 is found first, so range 0 is "xSEP1\n"; SEP1 is then
  // sought after SEP0, giving "y". With "SEP1\nSEP0\n" no SEP1 follows SEP0, so the output is
  // refused.
  const std::vector<Case> cases = {
      {"two ranges kept as printed", "a\n\nSEP0\nb\nSEP1\n" + meta, 2, std::vector<std::string>{"a\n\n", "b\n"}},
      {"a wrapped last row ends without a line feed", "abcSEP0\n" + meta, 1, std::vector<std::string>{"abc"}},
      {"empty ranges", "SEP0\nSEP1\n" + meta, 2, std::vector<std::string>{"", ""}},
      {"a separator of a later range inside an earlier one", "xSEP1\nSEP0\nySEP1\n" + meta, 2,
       std::vector<std::string>{"xSEP1\n", "y"}},
      {"a separator missing", "a\nSEP0\n" + meta, 2, std::nullopt},
      {"separators out of order", "SEP1\nSEP0\n" + meta, 2, std::nullopt},
      {"no metadata", "a\nSEP0\n", 1, std::nullopt},
      {"metadata with a field missing", "a\nSEP0\n" + S + "\t1\t2\t3\t4\t5\n", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // count fixes how many separators, SEP0 up to SEP{count-1}, must appear.
    const auto got = td::parse_rows_output(c.out, "SEP", c.count);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt) << c.what;
      continue;
    }
    EXPECT_EQ(got, (qt::PaneRows{*c.want, frame})) << c.what;
  }
  // An empty separator prefix is refused even when the rest of the output would parse.
  EXPECT_EQ(td::parse_rows_output("SEP0\n" + meta, "", 1), std::nullopt);
}

// Over the control connection each command's text is a block of its own:
// the marker's block, then one per range, then the metadata, the last.
TEST(TmuxOutputTest, RowsBlocksFollowTheMarkerBlock) {
  // Here positions come from block ends, not from searching the text, so range text may contain
  // the marker itself.
  const std::string S(td::FRAME_META_SENTINEL);
  const std::string meta = S + "\t120\t80\t24\t3\t5\t1\n";
  const qt::Frame frame{"", 120, 80, 24, {true, 3, 5, 24}};
  struct Case {
    std::string what;
    std::vector<std::string> blocks;
    std::size_t count;
    std::optional<std::vector<std::string>> want;
  };
  // Leading empty blocks are skipped; the first non-empty block must be exactly the marker and a
  // line feed; then exactly count range blocks, then the metadata block last. One block short or
  // one extra refuses the whole output.
  const std::vector<Case> cases = {
      {"an empty block before the marker", {"", "M\n", "a\n\n", "b\n", meta}, 2,
       std::vector<std::string>{"a\n\n", "b\n"}},
      {"empty ranges", {"M\n", "", "\n", meta}, 2, std::vector<std::string>{"", "\n"}},
      {"range text that reads like the marker", {"M\n", "M\n", "x\nM\n", meta}, 2,
       std::vector<std::string>{"M\n", "x\nM\n"}},
      {"a range missing", {"M\n", "a\n", meta}, 2, std::nullopt},
      {"a block more", {"M\n", "a\n", "b\n", "c\n", meta}, 2, std::nullopt},
      {"no marker", {"a\n", "b\n", meta}, 2, std::nullopt},
      {"the marker with more text", {"M\nx\n", "a\n", "b\n", meta}, 2, std::nullopt},
      {"another marker", {"MO\n", "a\n", "b\n", meta}, 2, std::nullopt},
      {"metadata with a field missing", {"M\n", "a\n", "b\n", S + "\t1\t2\t3\t4\t5\n"}, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string out;
    std::vector<std::size_t> ends;
    // Each end is the running length after appending its block, e.g. blocks "M\n" and "a\n" give
    // ends 2 and 4.
    for (const auto& b : c.blocks) ends.push_back((out += b).size());
    const auto got = td::parse_rows_blocks(out, ends, "M", c.count);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt) << c.what;
      continue;
    }
    EXPECT_EQ(got, (qt::PaneRows{*c.want, frame})) << c.what;
  }
  // Ends that do not fit the text.
  EXPECT_EQ(td::parse_rows_blocks("M\n", {2, 9, 1}, "M", 1), std::nullopt);
}

TEST(TmuxNamesTest, StripManagedPrefix) {
  // Only one leading prefix is removed: "wyk-quorvel-a" keeps "quorvel-a"; a bare prefix leaves an
  // empty name and other names pass unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"quorvel-wyk-a", "wyk-a"}, {"wyk-quorvel-a", "quorvel-a"}, {"quorvel-", ""}, {"plain", "plain"}, {"wyk-", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(qt::strip_managed_prefix(in), out) << in;
}

// printf prints each argument on its own line, so the output matches only if every quoted word
// reached it as exactly one argument, empty and quote-bearing words included.
TEST(TmuxNamesTest, ShellQuoteSurvivesTheShell) {
  const std::vector<std::string> words = {"plain", "", "it's", "a b", "$(x)", "`x`", "#;|&<>", "\"\\", "%1", "$3"};
  std::vector<std::string> argv{"/bin/sh", "-c"};
  std::string script = "printf '%s\\n'";
  for (const auto& w : words) script += " " + td::shell_quote(w);
  argv.push_back(script);
  std::string want;
  for (const auto& w : words) want += w + "\n";
  // base::run starts argv directly, so the only shell involved is the one the script runs in.
  EXPECT_EQ(base::run(argv).stdout_text, want);
}

TEST(TmuxNamesTest, ClientEscapes) {
  using quorvel::core::tmux_client::escape_arg;
  using quorvel::core::tmux_client::escape_format;
  // Every '#' is doubled so tmux reads none of them as the start of a format: "a#{b}##" becomes
  // "a##{b}####".
  EXPECT_EQ(escape_format("a#{b}##"), "a##{b}####");
  // A semicolon is escaped only at the end of the word, where tmux would take it as a command
  // separator; "a;b" stays as it is.
  EXPECT_EQ(escape_arg("x;"), "x\\;");
  EXPECT_EQ(escape_arg(";"), "\\;");
  // With a backslash already before the final semicolon, that backslash is doubled instead: "a\;"
  // becomes "a\\;".
  EXPECT_EQ(escape_arg("a\\;"), "a\\\\;");
  EXPECT_EQ(escape_arg("a;b"), "a;b");
}

// --- settings -----------------------------------------------------------------------

class TmuxSettingsTest : public ::testing::Test {
 protected:
  // A fresh directory per test, holding the fake executable and later serving as a PATH with no
  // tmux in it.
  testsupport::TempDir home;
  // Saves PATH, or its absence, so the change made in ExecutableResolution is undone after the
  // test.
  testsupport::ScopedEnv path{"PATH", ::getenv("PATH") ? std::optional<std::string>(::getenv("PATH")) : std::nullopt};
  void SetUp() override {
    // Both the current and legacy names are cleared so the host environment cannot steer
    // resolution.
    for (auto n : {"QUORVEL_TMUX_BIN", "WYK_TMUX_BIN", "QUORVEL_TMUX_SOCKET", "WYK_TMUX_SOCKET"}) ::unsetenv(n);
  }
};

TEST_F(TmuxSettingsTest, ExecutableResolution) {
  // The space in the file name checks that the path is used as given.
  const fs::path file = home.path() / "my tmux";
  std::ofstream(file) << "#!/bin/sh\n";
  // The expected fallback: tmux as found on PATH, or the bare name when PATH has none.
  const std::string from_path = base::which("tmux").value_or("tmux");

  ::setenv("QUORVEL_TMUX_BIN", file.c_str(), 1);
  EXPECT_EQ(qt::_resolve_tmux_bin(), file.string());  // not tested for being executable
  ::setenv("QUORVEL_TMUX_BIN", home.path().c_str(), 1);
  EXPECT_EQ(qt::_resolve_tmux_bin(), from_path);  // a directory is passed over
  ::setenv("QUORVEL_TMUX_BIN", (home.path() / "missing").c_str(), 1);
  // A path that does not exist falls back the same way as a directory.
  EXPECT_EQ(qt::_resolve_tmux_bin(), from_path);
  ::setenv("QUORVEL_TMUX_BIN", "", 1);
  ::setenv("WYK_TMUX_BIN", file.c_str(), 1);
  EXPECT_EQ(qt::_resolve_tmux_bin(), from_path);  // empty new name still counts as set
  ::unsetenv("QUORVEL_TMUX_BIN");
  EXPECT_EQ(qt::_resolve_tmux_bin(), file.string());  // legacy name used
  ::unsetenv("WYK_TMUX_BIN");
  ::setenv("PATH", home.path().c_str(), 1);
  // With PATH set to the temp directory, which has no tmux, the bare name "tmux" is returned.
  EXPECT_EQ(qt::_resolve_tmux_bin(), "tmux");
}

TEST_F(TmuxSettingsTest, SocketAndCommandLine) {
  // Runs in a child because the socket and the command line settle on first use and stay fixed for
  // the process.
  in_own_process([] {
    ::setenv("QUORVEL_TMUX_SOCKET", "", 1);
    // An empty socket variable means no -L option; a non-empty one is kept with its spaces,
    // untrimmed.
    EXPECT_EQ(qt::_resolve_socket_name(), std::nullopt);
    ::setenv("QUORVEL_TMUX_SOCKET", " work ", 1);
    EXPECT_EQ(qt::_resolve_socket_name(), " work ");

    ::setenv("QUORVEL_TMUX_SOCKET", "work", 1);
    // The binary is read first so the expected argv uses whatever executable this process settled
    // on.
    const std::string bin = qt::detail::tmux_bin();
    // The argv is the binary, -L and the socket, then the command words unchanged.
    EXPECT_EQ(qt::_tmux_cmd({"kill-session", "-t", "x"}),
              (std::vector<std::string>{bin, "-L", "work", "kill-session", "-t", "x"}));
    EXPECT_EQ(qt::_tmux_cmd(), (std::vector<std::string>{bin, "-L", "work"}));
    ::setenv("QUORVEL_TMUX_SOCKET", "changed", 1);  // settled once per process
    // The changed variable has no effect since the socket was already settled by the calls above.
    EXPECT_EQ(qt::_tmux_cmd(), (std::vector<std::string>{bin, "-L", "work"}));
    auto server = qt::get_server();
    EXPECT_EQ(server.socket_name(), "work");
    // The server object reports the settled socket and builds the same argv as _tmux_cmd.
    EXPECT_EQ(server.cmd({"ls"}), qt::_tmux_cmd({"ls"}));
  });
}

// --- fake tmux ------------------------------------------------------------------------

// One fake for every test of the process: the first tmux call settles its path.
FakeTmux& process_fake() {
  // Static, so the fake's directory and script outlive every test; the first tmux call settles the
  // executable path, so all fake tests must share this one fake.
  static testsupport::TempDir dir;
  static FakeTmux fake(dir.path());
  return fake;
}

class TmuxFakeTest : public ::testing::Test {
 protected:
  // Every test object refers to the same process-wide fake.
  FakeTmux& fake = process_fake();
  void SetUp() override {
    // Clears canned replies and recorded calls left by an earlier test.
    fake.reset();
    ::setenv("QUORVEL_TMUX_BIN", fake.path().c_str(), 1);
    ::setenv("QUORVEL_TMUX_SOCKET", "fake sock", 1);
  }
  // argv as the fake records it (its own path left out)
  static std::vector<std::string> cmd(std::vector<std::string> args) {
    // The fake records argv without its own path, so expected argv start at -L and the socket.
    args.insert(args.begin(), {"-L", "fake sock"});
    return args;
  }
  void serve_session() {
    // Makes name "a" resolvable: session listing answers $4 quorvel-a, window id queries answer @7
    // and pane id queries answer %9.
    fake.on("list-sessions", "$4\tquorvel-a\n").on("#{window_id}", "@7\n").on("#{pane_id}", "%9\n");
  }
};

TEST_F(TmuxFakeTest, FrameCommandLineAndExitStatus) {
  // Exit status 1 with well-formed output: a failed exit alone makes the frame nullopt.
  fake.on("capture-pane", "line\n" + S + "\t0\t80\t24\t0\t0\t1\n", 1);
  EXPECT_EQ(qt::capture_frame("%5", 0), std::nullopt);  // good output, failed exit
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Capture and metadata query run in one tmux invocation joined by ";", so content and metadata
  // describe the same moment; the start line is appended to "-S-", giving "-S-0".
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-L", "fake sock", "capture-pane", "-peJ", "-S-0", "-t", "%5", ";",
                                                "display-message", "-p", "-t", "%5",
                                                S + "\t#{history_size}\t#{pane_width}\t#{pane_height}"
                                                    "\t#{cursor_x}\t#{cursor_y}\t#{cursor_flag}"}));
  qt::capture_frame("%5", -5);
  // Start -5 gives "-S--5"; index 4 is the -S word after -L, the socket, capture-pane and -peJ.
  EXPECT_EQ(fake.calls()[1][4], "-S--5");
  EXPECT_EQ(qt::capture_frame(""), std::nullopt);
  // An empty pane id returns nullopt without starting tmux, so the call count stays at two.
  EXPECT_EQ(fake.calls().size(), 2u);  // empty id starts nothing
}

TEST_F(TmuxFakeTest, FrameFromCannedOutput) {
  // Escape sequences stay in the content and the blank row above the metadata is dropped.
  fake.on("capture-pane", "a\x1b[1mb\n\n" + S + "\t5\t80\t24\t3\t5\t1\n");
  EXPECT_EQ(qt::capture_frame("%1"), (qt::Frame{"a\x1b[1mb", 5, 80, 24, {true, 3, 5, 24}}));
}

TEST_F(TmuxFakeTest, QueriesUseExactIdsAndParseOutput) {
  serve_session();
  const std::string cursor_fmt = "#{cursor_flag}\t#{cursor_x}\t#{cursor_y}\t#{pane_height}";
  fake.on(cursor_fmt, "1\t5\t3\t24\n");
  fake.on("#{history_size}\t#{pane_height}", "-2\t0\n");
  fake.on("capture-pane", "x\n\n\n");
  // The fourth argument is stderr: resize-window fails with exit 1 and "bad size".
  fake.on("resize-window", "", 1, "bad size");

  // Name "a" is resolved to pane %9 through serve_session's canned replies, and the query targets
  // that exact id.
  EXPECT_EQ(qt::get_cursor_state("a"), (qt::CursorState{true, 5, 3, 24}));
  EXPECT_EQ(fake.calls().back(), cmd({"display-message", "-p", "-t", "%9", cursor_fmt}));
  // Canned "-2\t0" is clamped to history 0 and height 1.
  EXPECT_EQ(qt::get_pane_metrics("a"), (qt::PaneMetrics{0, 1}));
  // Trailing blank lines of the capture are dropped: "x\n\n\n" gives "x".
  EXPECT_EQ(qt::capture_pane("a", 0), "x");
  EXPECT_EQ(fake.calls().back(), cmd({"capture-pane", "-t", "%9", "-p", "-e", "-S-0"}));
  EXPECT_EQ(qt::capture_pane_plain("a", -5), "x");
  EXPECT_EQ(fake.calls().back(), cmd({"capture-pane", "-t", "%9", "-p", "-S--5"}));
  // True despite the canned failure: resize_window reports only whether the window was found, here
  // @7.
  EXPECT_TRUE(qt::resize_window("a", 100, 30));
  EXPECT_EQ(fake.calls().back(), cmd({"resize-window", "-t", "@7", "-x", "100", "-y", "30"}));
}

TEST_F(TmuxFakeTest, PaneIdTargetsTheExactManagedName) {
  fake.on("display-message", " %42\n");
  // The fake's leading space and line feed are trimmed from the id.
  EXPECT_EQ(qt::get_pane_id("a b;"), "%42");
  // "=" asks tmux for an exact session match and the trailing ":" targets its current window; the
  // name goes in one argv word, so its space and ';' need no quoting.
  EXPECT_EQ(fake.calls().back(), cmd({"display-message", "-p", "-t", "=quorvel-a b;:", "#{pane_id}"}));
}

TEST_F(TmuxFakeTest, RefusedNamesNeverReachTmux) {
  serve_session();
  // Names with ':' or '.', a line feed or other control characters are refused: create and rename
  // throw TmuxError, pane lookup returns nullopt.
  for (std::string bad : {"a:b", "a.b", "x\ny", "bell\a", "c1\xc2\x9f"}) {
    EXPECT_THROW(qt::create_session(bad, "true"), qt::TmuxError) << bad;
    EXPECT_THROW(qt::rename_session("a", bad), qt::TmuxError) << bad;
    EXPECT_EQ(qt::get_pane_id(bad), std::nullopt);
  }
  // No refused name started any tmux process.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(TmuxFakeTest, HexSendReportsTmuxOutcome) {
  // Replies are matched by pane id: %1 succeeds with a warning on stderr, %2 fails with padded
  // stderr.
  fake.on("%1", "", 0, "warning only\n");
  fake.on("%2", "", 1, "  can't find pane: %2 \n");
  auto ok = qt::send_keys_hex("%1", "\x1b");
  EXPECT_TRUE(ok.ok);
  // Stderr from a successful send is dropped.
  EXPECT_EQ(ok.stderr_text, "");
  // Each byte becomes two hex digits: "\x1b" is sent as "1b".
  EXPECT_EQ(ok.argv, qt::_tmux_cmd({"send-keys", "-H", "-t", "%1", "1b"}));
  auto bad = qt::send_keys_hex("%2", "");
  EXPECT_FALSE(bad.ok);
  // Stderr of a failed send is trimmed of surrounding spaces and line feeds.
  EXPECT_EQ(bad.stderr_text, "can't find pane: %2");
  // An empty byte string sends no byte arguments at all.
  EXPECT_EQ(fake.calls().back(), cmd({"send-keys", "-H", "-t", "%2"}));
}

TEST_F(TmuxFakeTest, HexSendGivesUpOnAStuckTmux) {
  // The fifth argument makes the fake sleep 60 s before answering.
  fake.on("send-keys", "", 0, "", 60.0);
  auto r = qt::send_keys_hex("%1", "a");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.stderr_text.find("Timeout"), std::string::npos) << r.stderr_text;
  // The send gave up after at least 5 s and well before the fake's 60 s, reporting a timeout
  // rather than waiting.
  EXPECT_GE(r.duration_ms, 5000.0);
  EXPECT_EQ(r.argv, qt::_tmux_cmd({"send-keys", "-H", "-t", "%1", "61"}));
}

TEST_F(TmuxFakeTest, KeyNameSendTrimsStderrAndLiteralSendHasNoArgv) {
  serve_session();
  // Key names reach tmux by pane id, %9 from serve_session; a failure's stderr loses its leading
  // space and trailing blank lines.
  fake.on("NoSuch", "", 1, " unknown key: NoSuch\n\n");
  auto bad = qt::send_keys("a", "NoSuch");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.stderr_text, "unknown key: NoSuch");
  EXPECT_EQ(bad.argv, qt::_tmux_cmd({"send-keys", "-t", "%9", "NoSuch"}));
  // A literal send takes another path, reported with an empty argv.
  auto lit = qt::send_keys("a", "-l;", true);
  EXPECT_TRUE(lit.ok);
  EXPECT_TRUE(lit.argv.empty());
  // "--" ends tmux's options so text starting with "-l" is sent as text, and escape_arg escapes
  // the trailing semicolon.
  EXPECT_EQ(fake.calls().back(), cmd({"send-keys", "-t", "%9", "-l", "--", "-l\\;"}));
}

TEST_F(TmuxFakeTest, LibraryFailureIsReportedNotThrown) {
  // With session listing failing, every lookup by name fails with a TmuxError inside the library.
  fake.on("list-sessions", "", 1, "server exploded\n");
  auto r = qt::send_keys("a", "Enter");
  EXPECT_FALSE(r.ok);
  // send_keys catches that error and reports it as "TmuxError(message)" with no argv.
  EXPECT_EQ(r.stderr_text, "TmuxError(server exploded)");
  EXPECT_TRUE(r.argv.empty());
  // Queries turn the failure into "", nullopt or false.
  EXPECT_EQ(qt::capture_pane("a"), "");
  EXPECT_EQ(qt::get_cursor_state("a"), std::nullopt);
  EXPECT_FALSE(qt::resize_window("a", 1, 1));
  EXPECT_FALSE(qt::rename_session("a", "b"));
  // Listing and killing pass the TmuxError on to the caller.
  EXPECT_THROW(qt::list_sessions(), qt::TmuxError);
  EXPECT_THROW(qt::kill_session("a"), qt::TmuxError);
}

TEST(TmuxUnstartableTest, ExecutableThatCannotStart) {
  // A child process, since the executable would otherwise stay settled on the fake.
  in_own_process([] {
    testsupport::TempDir dir;
    const fs::path not_exec = dir.path() / "tmux";
    std::ofstream(not_exec) << "not a program\n";  // a regular file without exec bits
    ::setenv("QUORVEL_TMUX_BIN", not_exec.c_str(), 1);
    // Failing to start tmux makes lookups and captures return empty results.
    EXPECT_EQ(qt::get_pane_id("a"), std::nullopt);
    EXPECT_EQ(qt::capture_frame("%1"), std::nullopt);
    auto r = qt::send_keys_hex("%1", "a");
    EXPECT_FALSE(r.ok);
    // rfind at position 0 tests for a prefix: start failures are reported as "OSError([Errno "
    // plus the system error.
    EXPECT_EQ(r.stderr_text.rfind("OSError([Errno ", 0), 0u) << r.stderr_text;
    // The argv is built before the start fails, so it is still reported.
    EXPECT_FALSE(r.argv.empty());
    EXPECT_THROW(qt::list_sessions(), qt::TmuxError);  // the client's one error kind
    EXPECT_EQ(qt::capture_pane("a"), "");
  });
}

}  // namespace
