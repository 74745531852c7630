// The control-mode connection that runs the frequent tmux commands: its
// command lines and reply framing, then against a real private server: the
// same results as a tmux process for captures and listings (hostile pane text
// and session names included), fallback when its session or server goes, and
// a bounded wait on a stopped server; the watch that reports a session's
// output over the same client.
#include "quorvel/core/tmux_control.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <fstream>
#include <optional>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "quorvel/core/session/capture_batch.hpp"
#include "quorvel/core/session/panes.hpp"
#include "quorvel/core/tmux.hpp"
#include "support/tmux_server.hpp"

namespace qc = quorvel::core::tmux_control;
namespace qt = quorvel::core::tmux;
namespace td = quorvel::core::tmux::detail;
namespace qs = quorvel::core::session;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;

namespace {

// --- command lines -----------------------------------------------------------

TEST(ControlCommandLine, QuotesSafeArgumentsAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"capture-pane", "-p", "-t", "%3"}, "'capture-pane' '-p' '-t' '%3'"},
      {{"display-message", "-p", "x", ";", "list-panes", "-a"}, "'display-message' '-p' 'x' ; 'list-panes' '-a'"},
      {{"display-message", "-p", "#{pane_id}\t#{e|-:5,#{history_size}}\x1f$HOME {x}"},
       "'display-message' '-p' '#{pane_id}\t#{e|-:5,#{history_size}}\x1f$HOME {x}'"},
      {{"display-message", "-p", "#{?#{e|<=:1,#{history_size}},a,b}"},
       "'display-message' '-p' '#{?#{e|<=:1,#{history_size}},a,b}'"},
      {{"display-message", "-p", "~/x"}, std::nullopt},
      {{"run-shell", "-C", "capture-pane -t %1 ; display-message -p x ; "},
       "'run-shell' '-C' 'capture-pane -t %1 ; display-message -p x ; '"},
      {{"display-message", "-p", "it's"}, std::nullopt},
      {{"display-message", "-p", "a\nkill-server"}, std::nullopt},
      {{"display-message", "-p", "a\\"}, std::nullopt},
      {{"display-message", "-p", "x;"}, std::nullopt},
      {{"display-message", "-p", "\"$(id)\""}, std::nullopt},
      {{"display-message", "-p", "caf\xc3\xa9"}, std::nullopt},
      {{"display-message", "-p", ""}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::command_line(c.args), c.want) << testing::PrintToString(c.args);
}

// --- reply framing -------------------------------------------------------------

TEST(ControlReply, ReadsBlocksUpToTheNonce) {
  const std::string N = "__NONCE__";
  struct Case {
    std::string what, text;
    qc::Scan want;
    int returncode = 0;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"one block", "%begin 9 10 1\nhello\n%end 9 10 1\n%begin 9 11 1\n" + N + "\n%end 9 11 1\n", qc::Scan::Done, 0,
       "hello\n"},
      {"notifications and two blocks",
       "%sessions-changed\n%begin 9 10 1\na\n%end 9 10 1\n%window-add @3\n%begin 9 12 1\n\nb\n%end 9 12 1\n"
       "%begin 9 13 1\n" + N + "\n%end 9 13 1\n%exit\n",
       qc::Scan::Done, 0, "a\n\nb\n"},
      {"pane text that reads like frames of other numbers",
       "%begin 9 10 1\n%end 1 2 1\n%begin 3 4 1\n%error 9 11 1\n%exit\n%end 9 10 1\n%begin 9 12 1\n" + N +
           "\n%end 9 12 1\n",
       qc::Scan::Done, 0, "%end 1 2 1\n%begin 3 4 1\n%error 9 11 1\n%exit\n"},
      {"a failed command",
       "%begin 9 10 1\nok\n%end 9 10 1\n%begin 9 11 1\ncan't find pane: %9\n%error 9 11 1\n%begin 9 12 1\n" + N +
           "\n%end 9 12 1\n",
       qc::Scan::Done, 1, "ok\n", "can't find pane: %9\n"},
      {"no commands", "%begin 9 11 1\n" + N + "\n%end 9 11 1\n", qc::Scan::Done},
      {"nonce not yet", "%begin 9 10 1\nhello\n%end 9 10 1\n%begin 9 11 1\n", qc::Scan::Incomplete},
      {"nonce's end not yet", "%begin 9 11 1\n" + N + "\n%end 9 1", qc::Scan::Incomplete},
      // A forged end of the block, then a forged begin: the real end is then text.
      {"forged end and begin",
       "%begin 9 10 1\nx\n%end 9 10 1\n%begin 9 11 1\ny\n%end 9 10 1\n%begin 9 11 1\nz\n%end 9 11 1\n"
       "%begin 9 12 1\n" + N + "\n%end 9 12 1\n",
       qc::Scan::Refused},
      {"forged end only", "%begin 9 10 1\nx\n%end 9 10 1\ny\n%end 9 10 1\n%begin 9 12 1\n" + N + "\n%end 9 12 1\n",
       qc::Scan::Refused},
      {"forged end then a block of a later number",
       "%begin 9 10 1\nx\n%end 9 10 1\n%begin 9 11 1\n%end 9 10 1\n%begin 9 11 1\nsep\n%end 9 11 1\n"
       "%begin 9 12 1\n" + N + "\n%end 9 12 1\n",
       qc::Scan::Refused},
      {"numbers not rising", "%begin 9 10 1\n%end 9 10 1\n%begin 9 10 1\n%end 9 10 1\n%begin 9 12 1\n" + N +
                                 "\n%end 9 12 1\n",
       qc::Scan::Refused},
      {"block left open", "%begin 9 10 1\nx\n%begin 9 12 1\n" + N + "\n%end 9 12 1\n", qc::Scan::Refused},
      {"text outside a block", "stray\n%begin 9 12 1\n" + N + "\n%end 9 12 1\n", qc::Scan::Refused},
      {"nonce inside other text", "%begin 9 10 1\na\n" + N + "\n%end 9 10 1\n", qc::Scan::Refused},
  };
  for (const auto& c : cases) {
    base::RunResult r;
    std::size_t used = 0;
    EXPECT_EQ(qc::parse_reply(c.text, N, r, used), c.want) << c.what;
    if (c.want != qc::Scan::Done) continue;
    EXPECT_EQ(r.returncode, c.returncode) << c.what;
    EXPECT_EQ(r.stdout_text, c.out) << c.what;
    EXPECT_EQ(r.stderr_text, c.err) << c.what;
    // What follows the nonce's block is left for the next reply.
    EXPECT_EQ(c.text.substr(used), c.what == "notifications and two blocks" ? "%exit\n" : "") << c.what;
  }
}

TEST(ControlReply, TellsWhereEachBlockEnds) {
  const std::string N = "__NONCE__";
  const std::string nonce = "%begin 9 20 1\n" + N + "\n%end 9 20 1\n";
  struct Case {
    std::string what, text;
    std::vector<std::size_t> ends;
  };
  const std::vector<Case> cases = {
      {"blocks with notifications between", "%begin 9 10 1\na\n%end 9 10 1\n%window-add @3\n%begin 9 11 1\n\nb\n%end 9 11 1\n",
       {2, 5}},
      {"empty blocks", "%begin 9 10 1\n%end 9 10 1\n%begin 9 11 1\nx\n%end 9 11 1\n%begin 9 12 1\n%end 9 12 1\n",
       {0, 2, 2}},
      {"a failed block keeps its place", "%begin 9 10 1\nok\n%end 9 10 1\n%begin 9 11 1\nno pane\n%error 9 11 1\n",
       {3, 3}},
      {"no commands", "", {}},
  };
  for (const auto& c : cases) {
    base::RunResult r;
    std::size_t used = 0;
    std::vector<std::size_t> ends{99};
    ASSERT_EQ(qc::parse_reply(c.text + nonce, N, r, used, nullptr, &ends), qc::Scan::Done) << c.what;
    EXPECT_EQ(ends, c.ends) << c.what;
  }
}

// What show-buffer printed is read back as it was printed: escaped by tmux
// 3.3a, as it is by later releases; the mark's tab tells which.
TEST(ControlCapture, ShownBufferReadBackRawOrEscaped) {
  const auto mark = qc::show_capture_buffer_args("b");
  ASSERT_GE(mark.size(), 6u);
  EXPECT_EQ(mark[5], "\t.");
  struct Case {
    const char* what;
    std::string shown;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"raw, backslashes kept", "a\\n \\037 \x1b[1m\x01\tx\n\t.\n", "a\\n \\037 \x1b[1m\x01\tx\n"},
      {"raw, no final newline", "ab\t.\n", "ab\n"},
      {"raw, empty", "\t.\n", "\n"},
      {"raw, several lines", "one\ntwo\n\n\t.\n", "one\ntwo\n\n"},
      {"escaped", "a\\\\n \\033[1m\\001\\tx\\n\\t.\n", "a\\n \x1b[1m\x01\tx\n"},
      {"escaped, empty", "\\t.\n", "\n"},
      {"escaped, a bad escape", "a\\q\\t.\n", std::nullopt},
      {"no mark", "text\n", std::nullopt},
      {"the old mark", "text\n.\n", std::nullopt},
      {"mark without its newline", "text\t.", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(qc::shown_capture_text(c.shown), c.text) << c.what;
}

TEST(ControlRefusal, ReadFromWhatTheClientSaidLast) {
  const std::optional<std::string> mismatch = "protocol version mismatch (client 8, server 9)";
  EXPECT_EQ(qc::refusal("%exit protocol version mismatch (client 8, server 9)\n"), mismatch);
  EXPECT_EQ(qc::refusal("%begin 1 2 0\n%end 1 2 0\n%exit protocol version mismatch (client 8, server 9)\n"), mismatch);
  EXPECT_EQ(qc::refusal("%exit server exited unexpectedly\n"), std::nullopt);
  EXPECT_EQ(qc::refusal("%begin 1 2 0\n%exit protocol version mismatch\n%end 1 2 0\n").has_value(), true);
  EXPECT_EQ(qc::refusal("x %exit protocol version mismatch\n"), std::nullopt);
  EXPECT_EQ(qc::refusal(""), std::nullopt);
}

// --- against a real server ---------------------------------------------------------

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override { td::connection().set_enabled(true); }
  void TearDown() override {
    td::connection().close();
    td::connection().set_enabled(true);
  }

  // A managed session whose pane shows `text` (written raw) and stays.
  std::string session_showing(const std::string& name, const std::string& text) {
    const auto file = tmux.dir() / (name + ".txt");
    std::ofstream(file, std::ios::binary) << text << "\nEND-OF-" << name << "\n";
    tmux.new_session("quorvel-" + name, "cat '" + file.string() + "'; exec sleep 100000");
    const std::string pane = tmux.check({"display-message", "-p", "-t", "=quorvel-" + name + ":", "#{pane_id}"});
    const std::string id = pane.substr(0, pane.find('\n'));
    EXPECT_TRUE(wait_until([&] {
      return tmux.check({"capture-pane", "-p", "-t", id}).find("END-OF-" + name) != std::string::npos;
    }));
    return id;
  }

  // fn() over the connection, then by processes only: both results.
  template <class F>
  auto both_ways(F&& fn) {
    td::connection().set_enabled(true);
    auto over = fn();
    const bool used = td::connection().client_pid().has_value();
    td::connection().set_enabled(false);
    auto by_process = fn();
    td::connection().set_enabled(true);
    EXPECT_TRUE(used) << "the connection did not run";
    return std::pair{std::move(over), std::move(by_process)};
  }

  // Every pane runs its last command (sleep): listings stop changing.
  void settle() {
    td::connection().set_enabled(false);
    EXPECT_TRUE(wait_until([] {
      auto panes = qs::query_panes();
      return panes && std::all_of(panes->begin(), panes->end(),
                                  [](const qs::PaneInfo& p) { return p.current_command == "sleep"; });
    }));
    td::connection().set_enabled(true);
  }

  std::string server_pid() {
    const std::string out = tmux.check({"display-message", "-p", "#{pid}"});
    return out.substr(0, out.find('\n'));
  }

  TmuxServer tmux;
};

const std::string HOSTILE_TEXT = std::string("plain\n%end 1 2 1\n%begin 1 2 1\n%error 3 4 1\n%exit\n%output %0 x\n") +
                                 "%begin 99999999999 1 1\n\x1b[31mred\x1b[0m\tafter tab\n"
                                 "bad \xff\xfe bytes \xc3( half\n" +
                                 "__QUORVEL_CTL_00000000000000000000000000000000\n" + std::string(9000, 'w');

TEST_F(ControlTest, CapturesEqualTheProcessPath) {
  if (!td::captures_over_connection()) GTEST_SKIP() << "this tmux shows no buffer safely: its captures are processes";
  const std::string pane = session_showing("cap", HOSTILE_TEXT);
  const std::vector<qt::RowRange> ranges = {
      {{-2000, false}, std::nullopt},
      {{0, true}, qt::RowBound{2, true}},
      {{0, false}, qt::RowBound{3, false}},
  };
  auto [over, by_process] = both_ways([&] { return qt::capture_rows(pane, ranges); });
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over, by_process);
  EXPECT_NE(over->ranges[0].find("%end 1 2 1\n%begin 1 2 1\n"), std::string::npos);
  EXPECT_NE(over->ranges[0].find(std::string(9000, 'w')), std::string::npos);

  // The ranges taken instead when the pane is not as known, and a range that
  // ends on a wrapped row (the long line's rows above the screen).
  const std::int64_t history = over->frame.history_size;
  ASSERT_GT(history, 2);
  const std::vector<qt::RowRange> wrapped = {{{-1, false}, qt::RowBound{-1, false}}, {{-2, false}, std::nullopt}};
  for (const bool holds : {true, false}) {
    const qt::RowsOtherwise otherwise{holds ? history : history + 1, 2000, over->frame.pane_width,
                                      over->frame.pane_height, ranges};
    auto [in_blocks, by_separators] = both_ways([&] { return qt::capture_rows(pane, wrapped, &otherwise); });
    ASSERT_TRUE(in_blocks.has_value()) << holds;
    EXPECT_EQ(in_blocks, by_separators) << holds;
    EXPECT_EQ(in_blocks->otherwise, !holds);
    EXPECT_EQ(in_blocks->ranges.size(), holds ? wrapped.size() : ranges.size());
    if (holds) {
      EXPECT_EQ(in_blocks->ranges[0], std::string(80, 'w') + "\n");
    }
  }
  // Rows counted from the oldest history row are the rows tmux numbers so,
  // with no history size known beforehand.
  const std::vector<qt::RowRange> from_top = {{{history - 1, true}, qt::RowBound{history - 1, true}},
                                              {{0, true}, qt::RowBound{1, true}}};
  auto [top_over, top_process] = both_ways([&] { return qt::capture_rows(pane, from_top); });
  ASSERT_TRUE(top_over.has_value());
  EXPECT_EQ(top_over, top_process);
  EXPECT_EQ(top_over->ranges[0], tmux.check({"capture-pane", "-peJ", "-t", pane, "-S", "-1", "-E", "-1"}));
  EXPECT_EQ(top_over->ranges[1], tmux.check({"capture-pane", "-peJ", "-t", pane, "-S", "-", "-E",
                                             std::to_string(1 - history)}));

  auto [plain_over, plain_process] = both_ways([&] { return qs::capture_panes_plain({pane, "%99999", pane}); });
  ASSERT_TRUE(plain_over.has_value());
  EXPECT_EQ(plain_over, plain_process);
  EXPECT_TRUE(plain_over->contains(pane));

  // The client never sized the window it is attached to.
  EXPECT_EQ(tmux.check({"display-message", "-p", "-t", pane, "#{window_width}x#{window_height}"}), "80x24\n");
}

// Rows counted from the oldest history row of a pane that has grown since
// its history size was known: looked at first, the capture runs once and
// gives what tmux numbers so now; not looked at, it is taken again once the
// run shows the history otherwise. A history cleared since is taken as the
// ranges for otherwise, in one run too.
TEST_F(ControlTest, APaneLookedAtFirstIsCapturedInOneRun) {
  if (!td::captures_over_connection()) GTEST_SKIP() << "this tmux shows no buffer safely: its captures are processes";
  std::string text;
  for (int i = 0; i < 60; ++i) text += "row " + std::to_string(i) + "\n";
  const std::string pane = session_showing("grow", text);
  auto history_now = [&] { return std::stoll(tmux.check({"display-message", "-p", "-t", pane, "#{history_size}"})); };
  const std::int64_t history = history_now();
  ASSERT_GT(history, 2);
  const std::string tty = tmux.check({"display-message", "-p", "-t", pane, "#{pane_tty}"});
  std::ofstream(tty.substr(0, tty.find('\n')), std::ios::binary) << "more 1\nmore 2\nmore 3\n" << std::flush;
  ASSERT_TRUE(wait_until([&] { return history_now() == history + 3; }));
  const std::vector<qt::RowRange> anchored = {{{history - 1, true}, qt::RowBound{history - 1, true}},
                                              {{history - 1, true}, std::nullopt}};
  const std::vector<qt::RowRange> whole = {{{-2000, false}, std::nullopt}};
  ASSERT_TRUE(wait_until([&] { return qt::capture_rows(pane, whole) && td::connection().client_pid().has_value(); }, 60));
  const std::string anchor_row = tmux.check({"capture-pane", "-peJ", "-t", pane, "-S", "-4", "-E", "-4"});
  for (const bool look : {false, true}) {
    SCOPED_TRACE(look ? "looked at first" : "not looked at");
    const qt::RowsOtherwise otherwise{history, 2000, 80, 24, whole, look};
    const auto rows = qt::capture_rows(pane, anchored, &otherwise);
    ASSERT_TRUE(rows.has_value());
    EXPECT_FALSE(rows->otherwise);
    EXPECT_EQ(rows->runs, look ? 1 : 2);
    EXPECT_EQ(rows->frame.history_size, history + 3);
    EXPECT_EQ(rows->ranges[0], anchor_row);
    EXPECT_EQ(rows->ranges[1], tmux.check({"capture-pane", "-peJ", "-t", pane, "-S", "-4"}));
  }
  tmux.check({"clear-history", "-t", pane});
  const qt::RowsOtherwise otherwise{history, 2000, 80, 24, whole, true};
  const auto rows = qt::capture_rows(pane, anchored, &otherwise);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->otherwise);
  EXPECT_EQ(rows->runs, 1);
  EXPECT_EQ(rows->ranges, std::vector<std::string>{tmux.check({"capture-pane", "-peJ", "-t", pane, "-S", "-2000"})});
}

// Texts whose capture a control client cannot be handed as is: each comes
// out of both capture paths as a tmux process prints it (colours included).
TEST_F(ControlTest, CapturesOfEveryKindOfTextEqualTheProcessPath) {
  if (!td::captures_over_connection()) GTEST_SKIP() << "this tmux shows no buffer safely: its captures are processes";
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"backslashes", "a\\b \\\\ \\n \\t \\0 \\101 \\s \\$ end\\"},
      {"dollars", "$HOME ${x} $_ $1 $ $$ a$"},
      {"tabs and spaces", "a\tb\t\tc   d \t "},
      {"escape sequences", "\x1b[31mred\x1b[0m \x1b[1;4;38;5;200mbold\x1b[m \x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\"},
      {"CJK and wide", "\xe6\xbc\xa2\xe5\xad\x97 \xe3\x81\x8b\xe3\x81\xaa \xf0\x9f\x98\x80 caf\xc3\xa9"},
      {"invalid UTF-8", "bad \xff\xfe bytes \xc3( half \xe6\xbc end \xed\xa0\x80"},
      {"octal-looking digits", "\\0007 \\1234 0 00 000 \\"},
      {"control characters", std::string("a\x01 b\x7f c\x1b d\x07 e\x08 f\x0b g\x0c h\r i")},
      {"empty screen", ""},
      {"a long wrapped line", std::string(230, 'w')},
  };
  std::vector<std::string> panes;
  for (const Case& c : cases) panes.push_back(session_showing("t" + std::to_string(panes.size()), c.text));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& pane = panes[static_cast<std::size_t>(&c - cases.data())];
    const std::vector<qt::RowRange> ranges = {{{-50, false}, std::nullopt}, {{0, false}, qt::RowBound{0, false}},
                                              {{-1, false}, qt::RowBound{-1, false}}};
    // A client that could not start yet is tried again after a while: wait for it.
    ASSERT_TRUE(wait_until(
        [&] { return qt::capture_rows(pane, ranges) && td::connection().client_pid().has_value(); }, 60));
    auto [over, by_process] = both_ways([&] { return qt::capture_rows(pane, ranges); });
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over, by_process);
    // What a tmux process prints for the same capture, byte for byte.
    EXPECT_EQ(over->ranges[0], tmux.check({"capture-pane", "-peJ", "-t", pane, "-S", "-50"}));
    auto [plain_over, plain_process] = both_ways([&] { return qs::capture_panes_plain({pane, pane}); });
    ASSERT_TRUE(plain_over.has_value());
    EXPECT_EQ(plain_over, plain_process);
    ASSERT_TRUE(plain_over->contains(pane));
    std::string plain = tmux.check({"capture-pane", "-pJ", "-t", pane});
    while (!plain.empty() && plain.back() == '\n') plain.pop_back();
    EXPECT_EQ(plain_over->at(pane), plain);
  }
  // No capture leaves a buffer behind.
  EXPECT_EQ(tmux.check({"list-buffers"}), "");
}

// The server's resident memory in kB.
long rss_kb(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Captures over the control client keep nothing in the server: many of a pane
// full of text (about 10 MB of text in all per case) leave its memory as it was.
TEST_F(ControlTest, CapturesLeaveNothingInTheServer) {
  if (!td::captures_over_connection()) GTEST_SKIP() << "this tmux shows no buffer safely: its captures are processes";
  std::string text;
  for (int i = 0; i < 600; ++i) text += std::to_string(i) + std::string(75, 'a' + i % 26) + "\n";
  const std::string pane = session_showing("full", text);
  const std::string pid = server_pid();
  const std::int64_t history = std::stoll(tmux.check({"display-message", "-p", "-t", pane, "#{history_size}"}));
  struct Case {
    const char* what;
    int times;
    std::function<bool()> capture;
  };
  const std::vector<Case> cases = {
      {"rows with history", 250,
       [&] { return qt::capture_rows(pane, {{{-600, false}, std::nullopt}}).has_value(); }},
      {"plain screens in a batch", 600,
       [&] { return qs::capture_panes_plain(std::vector<std::string>(10, pane)).has_value(); }},
      // A preview's small captures, many a second: rows counted from the
      // oldest history row, with the ranges taken otherwise.
      {"rows from the oldest history row", 5000,
       [&] {
         const qt::RowsOtherwise otherwise{history, 2000, 80, 24, {{{-600, false}, std::nullopt}}};
         const std::vector<qt::RowRange> rows = {{{history - 1, true}, qt::RowBound{history - 1, true}},
                                                 {{0, true}, qt::RowBound{0, true}}};
         return qt::capture_rows(pane, rows, &otherwise).has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(wait_until([&] { return c.capture() && td::connection().client_pid().has_value(); }, 60));
    const long before = rss_kb(pid);
    ASSERT_GT(before, 0);
    for (int i = 0; i < c.times; ++i) ASSERT_TRUE(c.capture());
    EXPECT_TRUE(td::connection().client_pid().has_value()) << "the connection did not run";
    const long after = rss_kb(pid);
    EXPECT_LT(after - before, 4000) << before << " kB -> " << after << " kB";
  }
  EXPECT_EQ(tmux.check({"list-buffers"}), "");
}

TEST_F(ControlTest, ListingsEqualTheProcessPathWithHostileNames) {
  session_showing("plain", "x");
  for (const std::string name : {"it's; kill-server", "$HOME ~ \"q\"", "#{pane_id}", "{x} %1", "caf\xc3\xa9 \\n"})
    tmux.new_session("quorvel-" + name, "exec sleep 100000");
  settle();
  qs::query_panes();  // learns a session to attach to
  auto [over, by_process] = both_ways([] { return qs::query_panes(); });
  ASSERT_TRUE(over.has_value());
  EXPECT_GE(over->size(), 5u);
  EXPECT_EQ(over, by_process);
  EXPECT_EQ(tmux.session_names().size(), 6u);

  // An argument outside the safe set goes to a process, as given.
  auto r = td::run_hot({"display-message", "-p", "it's; kill-server"}, 10.0, over->front().pane_id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text, "it's; kill-server\n");
  EXPECT_EQ(tmux.session_names().size(), 6u);
}

// tmux stores a name's control characters escaped (3.8 refuses them), and
// 3.4 and later print a command's control characters as octal escapes: each
// name is listed as tmux has it, alike over a process and the connection.
TEST_F(ControlTest, NamesWithOddBytesAreListedAsTmuxHasThemOverBothPaths) {
  session_showing("plain", "x");
  for (const std::string& name : {std::string("tab\there"), std::string("back\\slash"), std::string("unit\x1f" "sep"),
                                 std::string("octal\\037text"), std::string("caf\xc3\xa9 \xe6\xbc\xa2")})
    tmux.run({"new-session", "-d", "-s", "quorvel-" + name, "exec sleep 100000"});
  std::set<std::string> stored;
  for (const std::string& name : tmux.session_names()) stored.insert(name);
  ASSERT_GE(stored.size(), 4u);
  settle();
  qs::query_panes();  // learns a session to attach to
  auto [over, by_process] = both_ways([] { return qs::query_panes(); });
  ASSERT_TRUE(over.has_value() && by_process.has_value());
  for (const auto* listed : {&*over, &*by_process}) {
    std::set<std::string> managed;
    for (const qs::PaneInfo& p : *listed) managed.insert(p.managed_name);
    EXPECT_EQ(managed, stored);
  }
  EXPECT_EQ(over, by_process);
}

TEST_F(ControlTest, FallsBackWhenItsSessionOrServerGoesAndReconnects) {
  if (!td::captures_over_connection()) GTEST_SKIP() << "this tmux shows no buffer safely: its captures are processes";
  const std::string a = session_showing("a", "alpha");
  const std::string b = session_showing("b", "beta");
  ASSERT_TRUE(qt::capture_rows(a, {{{0, false}, std::nullopt}}).has_value());
  const auto first = td::connection().client_pid();
  ASSERT_TRUE(first.has_value());

  // Its session ends: the call falls back, a later one attaches elsewhere.
  tmux.check({"kill-session", "-t", "=quorvel-a"});
  auto rows = qt::capture_rows(b, {{{0, false}, std::nullopt}});
  ASSERT_TRUE(rows.has_value());
  EXPECT_NE(rows->ranges[0].find("beta"), std::string::npos);
  EXPECT_TRUE(wait_until([&] {
    auto again = qt::capture_rows(b, {{{0, false}, std::nullopt}});
    const auto pid = td::connection().client_pid();
    return again && again->ranges[0].find("beta") != std::string::npos && pid && pid != first;
  }));

  // The server goes: no panes, as a process finds.
  tmux.kill_server();
  auto gone = qs::query_panes();
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->empty());
  EXPECT_EQ(qt::capture_rows(b, {{{0, false}, std::nullopt}}), std::nullopt);

  // A new server: found by a process first, then over a new connection.
  const std::string c = session_showing("c", "gamma");
  settle();
  EXPECT_TRUE(wait_until([&] {
    auto panes = qs::query_panes();
    return panes && panes->size() == 1 && panes->front().pane_id == c && td::connection().client_pid().has_value();
  }));
  auto [over, by_process] = both_ways([] { return qs::query_panes(); });
  EXPECT_EQ(over, by_process);
}

TEST_F(ControlTest, ThreadsShareItEachGettingItsOwnReply) {
  const std::string a = session_showing("ta", "alpha");
  const std::string b = session_showing("tb", "beta");
  settle();
  const auto want_a = qt::capture_rows(a, {{{0, false}, std::nullopt}});
  const auto want_panes = qs::query_panes();
  ASSERT_TRUE(want_a && want_panes);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 30; ++k) {
        if (t == 0 && qt::capture_rows(a, {{{0, false}, std::nullopt}}) != want_a) ++wrong;
        if (t == 1 && qs::query_panes() != want_panes) ++wrong;
        if (t == 2) {
          auto screens = qs::capture_panes_plain({b});
          if (!screens || screens->at(b).find("beta") == std::string::npos) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(td::connection().client_pid().has_value());
}

// A stopped server is waited for, never swarmed: the client that did not
// answer is kept (not killed, not replaced), later calls send nothing and
// start no process, and once the server runs again the same client serves.
TEST_F(ControlTest, StoppedServerIsWaitedForWithTheSameClient) {
  const std::string pane = session_showing("s", "x");
  qc::Connection conn(qt::_tmux_cmd({}));
  ASSERT_EQ(conn.run({"display-message", "-p", "x"}, 10.0, pane).status, qc::Connection::Status::Ok);
  const auto client = conn.client_pid();
  ASSERT_TRUE(client.has_value());
  const pid_t server = static_cast<pid_t>(std::stol(server_pid()));
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  const auto stalled = conn.run({"display-message", "-p", "x"}, 0.5, pane);
  const auto again = conn.run({"display-message", "-p", "x"}, 0.5, pane);
  const auto during = conn.client_pid();
  // The shared path gives up the same way, without a process that would wait as long.
  const auto hot = td::run_hot({"display-message", "-p", "z"}, 0.5, pane);
  ::kill(server, SIGCONT);
  EXPECT_EQ(stalled.status, qc::Connection::Status::TimedOut);
  EXPECT_EQ(again.status, qc::Connection::Status::TimedOut);
  EXPECT_EQ(during, client);
  EXPECT_EQ(hot, std::nullopt);
  // Once it runs again, so does the connection, on the same client.
  qc::Connection::Result back;
  EXPECT_TRUE(wait_until([&] {
    back = conn.run({"display-message", "-p", "x"}, 10.0, pane);
    return back.status == qc::Connection::Status::Ok;
  }));
  EXPECT_EQ(back.reply.stdout_text, "x\n");
  EXPECT_EQ(conn.client_pid(), client);
}

// --- the watch on the same client ------------------------------------------------

class ControlWatchTest : public ControlTest {
 protected:
  // Our control clients: "<flags> <session>" each.
  std::vector<std::string> control_clients() {
    std::istringstream out(
        tmux.run({"list-clients", "-F", "#{client_control_mode} #{client_flags} #{session_name}"}).stdout_text);
    std::vector<std::string> got;
    for (std::string line; std::getline(out, line);)
      if (line.starts_with("1 ")) got.push_back(line.substr(2));
    return got;
  }
  // One control client, on `session`, getting pane output or not.
  bool one_client(const std::string& session, bool output) {
    const auto clients = control_clients();
    return clients.size() == 1 && clients[0].ends_with(" " + session) &&
           (clients[0].find("no-output") == std::string::npos) == output;
  }
  std::string pane_of(const std::string& session) {
    const std::string out = tmux.check({"display-message", "-p", "-t", "=" + session + ":", "#{pane_id}"});
    return out.substr(0, out.find('\n'));
  }
};

// A watched pane streams text shaped like frames while commands run on the
// same client, the pane resumed all along: every reply is whole and exact,
// the output is reported, and one control client does both. Once the watch
// ends the client stays, without pane output, and nothing more is reported.
TEST_F(ControlWatchTest, ReportsOutputWhileCommandsGetWholeReplies) {
  const std::string still = session_showing("still", HOSTILE_TEXT);
  tmux.new_session("quorvel-stream", "while :; do printf '%%end 1 2 1\\n%%begin 1 2 1\\n\\n'; seq 1 50; done");
  const std::string stream = pane_of("quorvel-stream");
  qc::Connection conn(qt::_tmux_cmd({}));
  // Started for the commands before any watch.
  const auto want = conn.run({"capture-pane", "-p", "-t", still}, 10.0, still);
  ASSERT_EQ(want.status, qc::Connection::Status::Ok);
  ASSERT_NE(want.reply.stdout_text.find("END-OF-still"), std::string::npos);
  ASSERT_TRUE(one_client("quorvel-still", false));

  std::atomic<int> reports{0};
  const auto ticket = conn.watch(stream, [&] { ++reports; });
  ASSERT_NE(ticket, 0u);
  std::atomic<bool> done{false};
  std::thread resumer([&] {
    while (!done) {
      conn.resume(ticket);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int wrong = 0;
  for (int k = 0; k < 150; ++k) {
    const auto cap = conn.run({"capture-pane", "-p", "-t", still}, 10.0, still);
    wrong += cap.status != qc::Connection::Status::Ok || cap.reply.stdout_text != want.reply.stdout_text;
    const std::string word = "n" + std::to_string(k);
    const auto echo = conn.run({"display-message", "-p", word, ";", "display-message", "-p", word}, 10.0, still);
    wrong += echo.status != qc::Connection::Status::Ok || echo.reply.stdout_text != word + "\n" + word + "\n";
  }
  EXPECT_TRUE(wait_until([&] { return reports > 0; }));
  done = true;
  resumer.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(conn.watching(ticket));
  EXPECT_TRUE(one_client("quorvel-stream", true));

  conn.unwatch(ticket);
  const int after = reports;
  EXPECT_FALSE(conn.watching(ticket));
  EXPECT_TRUE(wait_until([&] { return one_client("quorvel-stream", false); }));
  EXPECT_EQ(conn.run({"display-message", "-p", "x"}, 10.0, still).reply.stdout_text, "x\n");
  EXPECT_EQ(reports, after);
}

// A watch asked before any client runs starts one on the watched session.
// When that client ends (its session went, or it was killed), the watch
// ends too; a new watch, over a client the commands started meanwhile,
// reports again.
TEST_F(ControlWatchTest, EndsWithItsClientAndANewWatchReportsAgain) {
  const std::string a = session_showing("a", "alpha");
  for (const char* name : {"quorvel-b", "quorvel-c"}) tmux.new_session(name, "while :; do echo x; sleep 0.05; done");
  const std::string b = pane_of("quorvel-b"), c = pane_of("quorvel-c");
  qc::Connection conn(qt::_tmux_cmd({}));
  std::atomic<int> reports{0};
  auto watch = [&](const std::string& pane) {
    const auto ticket = conn.watch(pane, [&] { ++reports; });
    EXPECT_NE(ticket, 0u);
    const int seen = reports;
    EXPECT_TRUE(wait_until([&] {
      conn.resume(ticket);
      return reports > seen;
    }));
    return ticket;
  };

  const auto on_b = watch(b);
  EXPECT_TRUE(one_client("quorvel-b", true));
  tmux.check({"kill-session", "-t", "=quorvel-b"});
  EXPECT_TRUE(wait_until([&] { return !conn.watching(on_b); }));

  ASSERT_EQ(conn.run({"display-message", "-p", "x"}, 10.0, a).status, qc::Connection::Status::Ok);
  const auto on_c = watch(c);
  EXPECT_TRUE(one_client("quorvel-c", true));
  const auto pid = conn.client_pid();
  ASSERT_TRUE(pid.has_value());
  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !conn.watching(on_c); }));

  const auto again = watch(c);
  EXPECT_TRUE(conn.watching(again));
  EXPECT_TRUE(one_client("quorvel-c", true));
  EXPECT_EQ(conn.run({"display-message", "-p", "y"}, 10.0, a).reply.stdout_text, "y\n");
}

}  // namespace
