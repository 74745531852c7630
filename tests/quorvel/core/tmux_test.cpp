// tmux control against a real tmux server on a private socket.
#include "quorvel/core/tmux.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "quorvel/observability/recorder.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_server.hpp"

namespace fs = std::filesystem;
namespace qt = quorvel::core::tmux;
using quorvel::testing::ByteRecorder;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;

namespace {

// Keeps a pane busy until the test lets it go (touches the stop file).
std::string hold_command(const fs::path& stop) { return "while [ ! -e '" + stop.string() + "' ]; do sleep 0.05; done"; }

// Session names in the order the library returned them.
std::vector<std::string> names_of(const std::vector<qt::Session>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.session_name());
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Each test gets its own tmux server on a private socket; stop lives in that server's directory
// and releases hold_command panes.
class TmuxTest : public ::testing::Test {
 protected:
  TmuxServer tmux;
  fs::path stop = tmux.dir() / "stop";

  std::string pane_of(const std::string& managed) {
    // "=" plus ":" selects exactly the named session's current window, so "quorvel-a" never
    // reaches "quorvel-ab".
    auto out = tmux.check({"display-message", "-p", "-t", "=" + managed + ":", "#{pane_id}"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool alive(const std::string& managed) { return has(tmux.session_names(), managed); }
};

// --- sessions --------------------------------------------------------------------

TEST_F(TmuxTest, CreateRunsCommandInExactSessionSizedForThePty) {
  // The name gets the "quorvel-" prefix; the command runs in the given directory.
  auto s = qt::create_session("a", hold_command(stop), tmux.dir().string());
  EXPECT_EQ(s.session_name(), "quorvel-a");
  EXPECT_TRUE(alive("quorvel-a"));
  auto info = tmux.check({"display-message", "-p", "-t", s.session_id(),
                          "#{window_width}x#{window_height} #{pane_current_path}"});
  // Sessions are made 250x50, and tmux reports the resolved directory, hence fs::canonical.
  EXPECT_EQ(info, "250x50 " + fs::canonical(tmux.dir()).string() + "\n");
  auto env = tmux.check({"show-environment", "-t", s.session_id(), "TERM"});
  // TERM in the session's environment is xterm-256color.
  EXPECT_EQ(env, "TERM=xterm-256color\n");
}

TEST_F(TmuxTest, SessionEndsWhenItsAgentExitsEvenAfterRename) {
  // The rename below must not stop the session from ending when its command exits.
  qt::create_session("a", hold_command(stop));
  ASSERT_TRUE(qt::rename_session("a", "b"));
  // A new session under the old name must be left alone when the renamed one ends.
  tmux.new_session("quorvel-a", "sleep 60");  // took the old name: must survive
  std::ofstream(stop).close();
  EXPECT_TRUE(wait_until([&] { return !alive("quorvel-b"); }));
  EXPECT_TRUE(alive("quorvel-a"));
}

TEST_F(TmuxTest, AgentExitWithFailureStillEndsSession) {
  // A non-zero exit, here 7, ends the session just like a clean one.
  qt::create_session("f", "sh -c 'exit 7'");
  EXPECT_TRUE(wait_until([&] { return !alive("quorvel-f"); }));
}

TEST_F(TmuxTest, HostileNamesAreKeptExactlyAndRunNothing) {
  const fs::path marker = tmux.dir() / "pwned";
  const std::string m = marker.string();
  // Names with tmux format and command syntax, shell substitution, quotes, semicolons, spaces, a
  // leading dash and the empty name are all stored exactly.
  const std::vector<std::string> names = {
      "#(touch " + m + ")", "$(touch " + m + ")", "`touch " + m + "`", "a'b\"c", "x;touch " + m,
      "semi;",              "two words",          "#{session_id}",      "-d",     "",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Every session holds until stop exists, so all names are alive at once before any ends.
    auto s = qt::create_session(name, hold_command(stop), tmux.dir().string());
    EXPECT_EQ(s.session_name(), "quorvel-" + name);
    EXPECT_TRUE(alive("quorvel-" + name));
    ASSERT_TRUE(qt::get_session(name).has_value());
    EXPECT_EQ(qt::get_session(name)->session_id(), s.session_id());
  }
  std::ofstream(stop).close();
  for (const auto& name : names) {
    EXPECT_TRUE(wait_until([&] { return !alive("quorvel-" + name); })) << name;
  }
  // No name ran its touch command anywhere along the way.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(TmuxTest, HostileWorkingDirectoryIsNotExpanded) {
  // Directory names with format syntax and trailing ';' or '\;' must reach tmux unchanged.
  for (std::string leaf : {"#{pane_id} #(touch x)", "ends;", "ends\\;"}) {
    SCOPED_TRACE(leaf);
    const fs::path dir = tmux.dir() / leaf;
    fs::create_directories(dir);
    auto s = qt::create_session("d", hold_command(stop), dir.string());
    // pane_current_path equals the created directory, so nothing in its name was expanded or
    // stripped.
    EXPECT_EQ(tmux.check({"display-message", "-p", "-t", s.session_id(), "#{pane_current_path}"}),
              fs::canonical(dir).string() + "\n");
  }
}

TEST_F(TmuxTest, NamesTmuxWouldAlterAreRefusedBeforeTmuxRuns) {
  // True only for a TmuxError with the refusal message; any other error, or no throw, gives false.
  auto refused = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const qt::TmuxError& e) {
      return std::string(e.what()).starts_with("session name must not contain");
    }
    return false;
  };
  // The NUL name is built with an explicit length of 5, since a C string would stop at the NUL.
  for (const std::string& bad : std::vector<std::string>{"a:b", "a.b", "tab\there", std::string("nul\0x", 5), "esc\x1b[31m",
                                                         "del\x7f", "c1 \xc2\x80", "csi \xc2\x9b" "31m", "nel\xc2\x85",
                                                         "back\\slash", "\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(refused([&] { qt::create_session(bad, "true"); }));
    // A fresh quorvel-ok each round; a refused rename must leave it alive, and it is killed at the
    // round's end.
    tmux.new_session("quorvel-ok", "sleep 60");
    EXPECT_TRUE(refused([&] { qt::rename_session("ok", bad); }));
    EXPECT_TRUE(alive("quorvel-ok"));
    EXPECT_FALSE(qt::get_session(bad).has_value());
    EXPECT_FALSE(qt::get_pane_id(bad).has_value());
    tmux.check({"kill-session", "-t", "=quorvel-ok"});
  }
  // Refusals left no session behind.
  EXPECT_EQ(tmux.session_names(), std::vector<std::string>{});
}

TEST_F(TmuxTest, NamesTmuxWouldStoreOtherwiseFailCreationAndLeaveNothing) {
  // What tmux escapes beyond control characters depends on its release and
  // C library (3.3a escapes these, 3.5a keeps them): as tmux stores a name
  // it is made, else refused.
  tmux.new_session("quorvel-keep", "sleep 60");
  const std::vector<std::string> keep{"quorvel-keep"};
  // Creates probe-<name> straight through tmux, reports whether tmux lists it exactly as given,
  // and kills every probe- session.
  auto stored_as_given = [&](const std::string& name) {
    tmux.check({"new-session", "-d", "-s", "probe-" + name, "sleep 60"});
    bool kept = false;
    for (const std::string& s : tmux.session_names()) {
      if (!s.starts_with("probe-")) continue;
      kept = s == "probe-" + name;
      tmux.check({"kill-session", "-t", "=" + s});
    }
    return kept;
  };
  for (std::string odd : {"unassigned \xcd\xb8", "line sep \xe2\x80\xa8", "nonchar \xef\xbf\xbf"}) {
    SCOPED_TRACE(odd);
    // When tmux keeps the name, create and rename must succeed and show it exactly; otherwise both
    // must throw and leave the session list as it was.
    if (stored_as_given(odd)) {
      EXPECT_EQ(qt::create_session(odd, "sleep 60").session_name(), "quorvel-" + odd);
      tmux.check({"kill-session", "-t", "=quorvel-" + odd});
      EXPECT_TRUE(qt::rename_session("keep", odd));
      EXPECT_EQ(tmux.session_names(), std::vector<std::string>{"quorvel-" + odd});
      EXPECT_TRUE(qt::rename_session(odd, "keep"));
      continue;
    }
    EXPECT_THROW(qt::create_session(odd, "true"), qt::TmuxError);
    EXPECT_EQ(tmux.session_names(), keep);
    EXPECT_THROW(qt::rename_session("keep", odd), qt::TmuxError);
    EXPECT_EQ(tmux.session_names(), keep);
  }
  tmux.new_session("wyk-old", "sleep 60");
  // A rename of a legacy session to a name tmux would store otherwise fails, and wyk-old must
  // still exist under its old name.
  if (!stored_as_given("\xcd\xb8")) {
    EXPECT_THROW(qt::rename_session("old", "\xcd\xb8"), qt::TmuxError);
    EXPECT_TRUE(alive("wyk-old"));  // the legacy name is put back as it was
  }
  tmux.check({"kill-session", "-t", "=wyk-old"});
  // Printable non-ASCII names are kept as given.
  for (std::string fine : {"\xe6\x97\xa5\xe6\x9c\xac", "nbsp\xc2\xa0x", "caf\xc3\xa9"}) {
    // Each holds until stop, so all three exist together.
    auto s = qt::create_session(fine, hold_command(stop));
    EXPECT_EQ(s.session_name(), "quorvel-" + fine);
    EXPECT_TRUE(qt::session_exists(fine));
  }
}

TEST_F(TmuxTest, ListsBothPrefixesInServerOrderAndLooksUpWithLegacyFallback) {
  // "plain" has neither prefix; "quorvel-" counts even with an empty rest, so five of the six
  // sessions are managed.
  for (auto n : {"quorvel-b", "plain", "wyk-a", "quorvel-a", "wyk-c", "quorvel-"}) tmux.new_session(n, "sleep 60");
  std::vector<std::string> expected;
  for (const auto& n : tmux.session_names()) {
    if (n.rfind("quorvel-", 0) == 0 || n.rfind("wyk-", 0) == 0) expected.push_back(n);
  }
  // list_sessions keeps the server's order, filtering out other names.
  EXPECT_EQ(names_of(qt::list_sessions()), expected);
  EXPECT_EQ(expected.size(), 5u);

  // The current prefix wins; "c" exists only as wyk-c, so lookup falls back to the legacy prefix.
  EXPECT_EQ(qt::get_session("a")->session_name(), "quorvel-a");
  EXPECT_EQ(qt::get_session("c")->session_name(), "wyk-c");
  // The empty name resolves to the bare "quorvel-" session.
  EXPECT_EQ(qt::get_session("")->session_name(), "quorvel-");
  EXPECT_FALSE(qt::get_session("plain").has_value());
  EXPECT_TRUE(qt::session_exists("c"));
  EXPECT_FALSE(qt::session_exists("zzz"));

  // Killing "a" removes only quorvel-a; wyk-a then answers for "a".
  EXPECT_TRUE(qt::kill_session("a"));
  EXPECT_FALSE(alive("quorvel-a"));
  EXPECT_TRUE(alive("wyk-a"));
  EXPECT_EQ(qt::get_session("a")->session_name(), "wyk-a");
  // Killing a name with no session returns false instead of throwing.
  EXPECT_FALSE(qt::kill_session("zzz"));
}

TEST_F(TmuxTest, ANameNeverHitsALongerNameItPrefixes) {
  tmux.new_session("quorvel-ab", "sleep 60");
  tmux.new_session("wyk-ab", "sleep 60");
  // Exact matching: no call on "a" reaches quorvel-ab or wyk-ab.
  EXPECT_FALSE(qt::get_session("a").has_value());
  EXPECT_FALSE(qt::get_pane_id("a").has_value());
  EXPECT_FALSE(qt::kill_session("a"));
  EXPECT_FALSE(qt::rename_session("a", "z"));
  EXPECT_EQ(qt::capture_pane("a"), "");
  EXPECT_FALSE(qt::get_cursor_state("a").has_value());
  EXPECT_FALSE(qt::resize_window("a", 100, 20));
  EXPECT_FALSE(qt::send_keys("a", "Enter").ok);
  EXPECT_TRUE(alive("quorvel-ab"));
  EXPECT_TRUE(alive("wyk-ab"));
}

TEST_F(TmuxTest, RenameGivesCurrentPrefix) {
  tmux.new_session("wyk-a", "sleep 60");
  // Renaming a legacy session gives it the current prefix.
  ASSERT_TRUE(qt::rename_session("a", "b"));
  EXPECT_EQ(tmux.session_names(), std::vector<std::string>{"quorvel-b"});
  EXPECT_FALSE(qt::rename_session("missing", "c"));
  // Format and command syntax in the new name are stored as given.
  ASSERT_TRUE(qt::rename_session("b", "#(touch x) ;"));
  EXPECT_EQ(tmux.session_names(), std::vector<std::string>{"quorvel-#(touch x) ;"});
}

TEST_F(TmuxTest, CreateReplacesCurrentButNotLegacySession) {
  tmux.new_session("quorvel-x", "sleep 60");
  tmux.new_session("wyk-x", "sleep 60");
  auto old_id = tmux.check({"display-message", "-p", "-t", "=quorvel-x:", "#{session_id}"});
  // The existing quorvel-x is replaced by a new session with a new id; wyk-x is untouched.
  auto s = qt::create_session("x", hold_command(stop));
  EXPECT_NE(s.session_id() + "\n", old_id);
  auto names = tmux.session_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "quorvel-x"), 1);
  EXPECT_TRUE(has(names, "wyk-x"));
}

// --- no server ---------------------------------------------------------------------

TEST(TmuxNoServerTest, NothingRunsYetThenFirstSessionCanBeMade) {
  // No server is started; queries must report nothing rather than throw.
  TmuxServer tmux(/*start=*/false);
  EXPECT_TRUE(qt::list_sessions().empty());
  EXPECT_FALSE(qt::get_session("a").has_value());
  EXPECT_FALSE(qt::get_pane_id("a").has_value());
  EXPECT_EQ(qt::capture_frame("%0"), std::nullopt);
  // The first create starts a server on this socket.
  auto s = qt::create_session("first", "sleep 60");
  EXPECT_EQ(names_of(qt::list_sessions()), std::vector<std::string>{"quorvel-first"});
}

// The socket name is settled once per process: this one needs a process of its own.
TEST(TmuxAwkwardSocketTest, SessionEndingCommandQuotesSocketName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The socket name carries a quote, a semicolon, command substitution and '#'.
  EXPECT_EXIT(
      {
        bool ok;
        {
          TmuxServer tmux(true, " it's; $(touch x) #");
          ok = qt::_tmux_cmd().at(2) == tmux.socket();
          qt::create_session("a", "true");
          ok = ok && wait_until([&] { return tmux.session_names().empty(); });
          ok = ok && !fs::exists(tmux.dir() / "x") && !::testing::Test::HasFailure();
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- a server on tmux's defaults: it exits with its last session ---------------------

// Lookups right after the last session ended meet a server on its way out;
// a create that replaces the only session makes its new one on a new server.
void churn_the_only_session(const std::string& name, const fs::path& stop, int rounds) {
  // The second create replaces the only session, so the lookups and the kill that follow meet a
  // server on its way out.
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE(i);
    qt::create_session(name, hold_command(stop));
    auto replaced = qt::create_session(name, hold_command(stop));
    ASSERT_TRUE(qt::session_exists(name));
    EXPECT_EQ(qt::get_session(name)->session_id(), replaced.session_id());
    EXPECT_TRUE(qt::kill_session(name));
    EXPECT_FALSE(qt::session_exists(name));
    EXPECT_FALSE(qt::get_session(name).has_value());
    // A second kill finds nothing and returns false instead of throwing.
    EXPECT_FALSE(qt::kill_session(name));
    for (const auto& s : qt::list_sessions()) EXPECT_NE(s.session_name(), "quorvel-" + name);
  }
}

TEST(TmuxDefaultServerTest, LastSessionEndingIsNoServerNotAnError) {
  // Without start, the server runs on tmux's defaults and exits with its last session.
  TmuxServer tmux(/*start=*/false);
  const fs::path stop = tmux.dir() / "stop";
  EXPECT_NO_THROW(churn_the_only_session("a", stop, 20));
}

TEST(TmuxDefaultServerTest, SeveralProcessesAtOnce) {
  TmuxServer tmux(/*start=*/false);
  const fs::path stop = tmux.dir() / "stop";
  std::vector<pid_t> children;
  for (int k = 0; k < 4; ++k) {
    // Four children churn their own names at once against the same socket.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Failures and errors show in this child's output; its status tells the parent.
      int status = 0;
      try {
        // Child failures are counted through HasFailure; an exception gives status 2.
        churn_the_only_session("p" + std::to_string(k), stop, 10);
        if (::testing::Test::HasFailure()) status = 1;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child %d: %s\n", k, e.what());
        status = 2;
      }
      // _exit skips stdio flushing, so output is flushed here first.
      std::fflush(nullptr);
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = -1;
    // The parent waits for every child; any exit other than 0 fails the test.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  // All children killed their sessions, so none are left.
  EXPECT_EQ(tmux.session_names(), std::vector<std::string>{});
}

// --- pane queries --------------------------------------------------------------------

class TmuxPaneTest : public TmuxTest {
 protected:
  void SetUp() override {
    // The command prints red and plain text, then holds until stop.
    qt::create_session("p", "printf '\\033[31mred\\033[0m plain  \\n'; " + hold_command(stop));
    // Waits for the printed text, so tests never see a pane still empty.
    ASSERT_TRUE(wait_until([&] { return qt::capture_pane_plain("p").find("red plain") != std::string::npos; }));
  }
};

TEST_F(TmuxPaneTest, CapturesWithAndWithoutColour) {
  auto colour = qt::capture_pane("p");
  auto plain = qt::capture_pane_plain("p");
  EXPECT_NE(colour.find("\x1b[31mred"), std::string::npos) << colour;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.find("red plain"), std::string::npos);
  // Both captures drop trailing line feeds.
  EXPECT_FALSE(plain.ends_with("\n"));
  EXPECT_FALSE(colour.ends_with("\n"));
  // An unknown session gives "" rather than an error.
  EXPECT_EQ(qt::capture_pane("nosuch"), "");
}

TEST_F(TmuxPaneTest, CursorMetricsAndPaneIdMatchTmux) {
  auto id = qt::get_pane_id("p");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, pane_of("quorvel-p"));
  auto want = tmux.check({"display-message", "-p", "-t", *id, "#{cursor_x} #{cursor_y}"});
  auto c = qt::get_cursor_state("p");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(std::to_string(c->x) + " " + std::to_string(c->y) + "\n", want);
  // Pane height matches the 250x50 creation size, with no history yet.
  EXPECT_EQ(c->pane_height, 50);
  EXPECT_TRUE(c->visible);
  auto m = qt::get_pane_metrics("p");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (qt::PaneMetrics{0, 50}));
  EXPECT_FALSE(qt::get_pane_metrics("nosuch").has_value());
}

TEST_F(TmuxPaneTest, LegacySessionAnswersQueriesButHasNoPaneId) {
  tmux.new_session("wyk-old", "sleep 60");
  // Pane id lookup uses only the current prefix, while cursor and resize fall back to the legacy
  // session.
  EXPECT_FALSE(qt::get_pane_id("old").has_value());
  EXPECT_TRUE(qt::get_cursor_state("old").has_value());
  EXPECT_TRUE(qt::resize_window("old", 90, 20));
}

TEST_F(TmuxPaneTest, ResizeChangesTheWindow) {
  EXPECT_TRUE(qt::resize_window("p", 100, 30));
  EXPECT_EQ(tmux.check({"display-message", "-p", "-t", "=quorvel-p:", "#{window_width}x#{window_height}"}),
            "100x30\n");
  EXPECT_EQ(qt::get_pane_metrics("p")->pane_height, 30);
  // tmux refuses 0 by -4, yet the call still returns true since the window was found.
  EXPECT_TRUE(qt::resize_window("p", 0, -4));  // tmux refuses; still true
}

TEST_F(TmuxPaneTest, FrameHoldsTextMetricsAndCursorFromOneRun) {
  auto id = *qt::get_pane_id("p");
  auto f = qt::capture_frame(id);
  ASSERT_TRUE(f.has_value());
  EXPECT_NE(f->ansi_content.find("\x1b[31mred"), std::string::npos);
  EXPECT_FALSE(f->ansi_content.ends_with("\n"));
  EXPECT_EQ(f->pane_width, 250);
  EXPECT_EQ(f->pane_height, 50);
  // The frame's cursor matches the separate cursor query.
  EXPECT_EQ(f->cursor, *qt::get_cursor_state("p"));
  EXPECT_EQ(qt::capture_frame(""), std::nullopt);
  EXPECT_EQ(qt::capture_frame("%9999"), std::nullopt);
}

TEST_F(TmuxTest, FrameJoinsWrappedLinesWhileCaptureKeepsThemSplit) {
  // A fresh line first: the shell prompt may share the line the output starts on.
  qt::create_session("w", "printf '\\n%0300d\\n' 0; " + hold_command(stop));
  const std::string zeros(300, '0');
  std::optional<qt::Frame> f;
  // Retries until the frame shows all 300 zeros together, since capture_frame joins wrapped rows.
  ASSERT_TRUE(wait_until([&] {
    f = qt::capture_frame(*qt::get_pane_id("w"));
    return f && f->ansi_content.find(zeros) != std::string::npos;
  }));
  auto plain = qt::capture_pane_plain("w");
  // The plain capture keeps the wrap: 250 zeros, a line feed, 50 zeros.
  EXPECT_NE(plain.find(std::string(250, '0') + "\n" + std::string(50, '0')), std::string::npos) << plain;
  EXPECT_EQ(plain.find(zeros), std::string::npos);
}

// --- key sending --------------------------------------------------------------------

class TmuxKeysTest : public TmuxTest {
 protected:
  // The recorder runs as the session's command and records every byte it reads.
  ByteRecorder rec{tmux.dir()};
  void SetUp() override {
    qt::create_session("k", rec.command());
    // Sends before the recorder is ready could be lost.
    ASSERT_TRUE(rec.wait_ready());
  }
};

TEST_F(TmuxKeysTest, KeyNamesLiteralTextAndHexReachTheProgramExactly) {
  struct Case {
    std::string what;
    std::function<qt::KeySendResult()> send;
    std::string bytes;
  };
  const std::string pane = *qt::get_pane_id("k");
  // Key names arrive as their bytes ("Enter" as "\r"); a lone ";" and text ending "\;" arrive
  // unchanged; literal text with option-like words arrives as typed; hex sends any bytes, NUL
  // included.
  const std::vector<Case> cases = {
      {"Enter", [] { return qt::send_keys("k", "Enter"); }, "\r"},
      {"C-c", [] { return qt::send_keys("k", "C-c"); }, "\x03"},
      {"key ';'", [] { return qt::send_keys("k", ";"); }, ";"},
      {"text ending '\\;'", [] { return qt::send_keys("k", "a\\;"); }, "a\\;"},
      {"literal", [] { return qt::send_keys("k", "Enter -R a;", true); }, "Enter -R a;"},
      {"hex kitty", [&] { return qt::send_keys_hex(pane, "\x1b[13;2u"); }, "\x1b[13;2u"},
      {"hex raw", [&] { return qt::send_keys_hex(pane, std::string("\x00\x7f\x01", 3)); }, std::string("\x00\x7f\x01", 3)},
  };
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.send();
    EXPECT_TRUE(r.ok) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "");
    EXPECT_GE(r.duration_ms, 0.0);
    // Bytes accumulate across cases, so each check covers everything sent so far, in order.
    expected += c.bytes;
    ASSERT_TRUE(rec.wait_for(expected.size()));
    EXPECT_EQ(rec.bytes(), expected);
  }
}

TEST_F(TmuxKeysTest, ResultsDescribeWhatRan) {
  const std::string pane = *qt::get_pane_id("k");
  auto named = qt::send_keys("k", "Enter");
  EXPECT_EQ(named.method, "tmux send-keys");
  EXPECT_EQ(named.argv, qt::_tmux_cmd({"send-keys", "-t", pane, "Enter"}));
  auto lit = qt::send_keys("k", "x", true);
  EXPECT_EQ(lit.method, "libtmux_pane.send_keys");
  // The literal path runs no command line of its own, so argv is empty.
  EXPECT_TRUE(lit.argv.empty());
  auto hex = qt::send_keys_hex(pane, std::string("\x00\xff\x1b\n", 4));
  EXPECT_EQ(hex.method, "tmux send-keys -H");
  // Each byte is two lowercase hex digits: "\x00\xff\x1b\n" gives 00 ff 1b 0a.
  EXPECT_EQ(hex.argv, qt::_tmux_cmd({"send-keys", "-H", "-t", pane, "00", "ff", "1b", "0a"}));
  auto none = qt::send_keys_hex(pane, "");
  EXPECT_TRUE(none.ok);
  // No bytes means no byte arguments, still ok.
  EXPECT_EQ(none.argv, qt::_tmux_cmd({"send-keys", "-H", "-t", pane}));
}

TEST_F(TmuxTest, KeySendFailures) {
  auto missing = qt::send_keys("ghost", "Enter", true);
  // duration_ms is copied from the result since it varies run to run.
  EXPECT_EQ(missing, (qt::KeySendResult{false, "session not found: ghost", missing.duration_ms,
                                        "libtmux_pane.send_keys", {}}));
  tmux.new_session("quorvel-s", "sleep 60");
  auto bad_key = qt::send_keys("s", "NoSuchKey-X-Y");
  if (!bad_key.ok) {  // tmux types unknown names as text; either way argv is kept
    EXPECT_FALSE(bad_key.stderr_text.empty());
  }
  EXPECT_FALSE(bad_key.argv.empty());
  auto gone = qt::send_keys_hex("%9999", "a");
  EXPECT_FALSE(gone.ok);
  EXPECT_FALSE(gone.stderr_text.empty());
  // The first space or line feed is a space, so no line break comes before the first word ends.
  EXPECT_EQ(gone.stderr_text.find_first_of(" \n"), gone.stderr_text.find(' '));  // trimmed, one line
  EXPECT_FALSE(gone.stderr_text.ends_with("\n"));
  EXPECT_EQ(gone.argv, qt::_tmux_cmd({"send-keys", "-H", "-t", "%9999", "61"}));
}

// --- events -------------------------------------------------------------------------

TEST(TmuxEventsTest, KeySendEventsCarryTheirPayloadInOrder) {
  TmuxServer tmux;
  // Debug mode makes the recorder write events under the given directory.
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", (tmux.dir() / "runs").string());
  // Shutting down before makes the next recorder use this directory; shutting down after flushes
  // the events.
  quorvel::observability::shutdown_recorder();  // the next one records under this test's dir
  tmux.new_session("wyk-L", "sleep 60");
  auto a = qt::send_keys("L", "Enter");
  auto b = qt::send_keys_hex("%9999", "\x1b");
  quorvel::observability::shutdown_recorder();

  std::vector<nlohmann::ordered_json> events;
  for (const auto& run : fs::directory_iterator(tmux.dir() / "runs")) {
    // Symlinked entries are skipped; only real run directories are read.
    if (run.is_symlink()) continue;
    std::ifstream in(run.path() / "events.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::ordered_json::parse(line);
      if (j.value("kind", "") == "key_send_to_tmux") events.push_back(j);
    }
  }
  ASSERT_EQ(events.size(), 2u);
  // ordered_json keeps keys in file order, so the keys after "seq" show the payload's field order.
  auto keys_after_seq = [](const nlohmann::ordered_json& j) {
    std::vector<std::string> keys;
    bool after = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (after) keys.push_back(it.key());
      if (it.key() == "seq") after = true;
    }
    return keys;
  };
  // The session is the name without its prefix, here "L".
  EXPECT_EQ(events[0]["session"], "L");
  EXPECT_EQ(keys_after_seq(events[0]), (std::vector<std::string>{"ok", "stderr", "duration_ms", "method", "argv"}));
  EXPECT_EQ(events[0]["ok"], a.ok);
  EXPECT_EQ(events[0]["argv"].get<std::vector<std::string>>(), a.argv);
  // A hex send has no session name: the field is null and pane_id leads the payload.
  EXPECT_TRUE(events[1]["session"].is_null());
  EXPECT_EQ(keys_after_seq(events[1]),
            (std::vector<std::string>{"pane_id", "ok", "stderr", "duration_ms", "method", "argv"}));
  EXPECT_EQ(events[1]["pane_id"], "%9999");
  EXPECT_EQ(events[1]["stderr"], b.stderr_text);
  EXPECT_EQ(events[1]["method"], "tmux send-keys -H");
}

}  // namespace
