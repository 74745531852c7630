#include "quorvel/core/session/panes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "quorvel/core/tmux.hpp"
#include "support/tmux_server.hpp"

namespace quorvel::core::session {
// Readable failures.
void PrintTo(const PaneInfo& p, std::ostream* os) {
  *os << p.name << " (" << p.managed_name << " " << p.session_id << "@" << p.session_created << " " << p.pane_id
      << (p.dead ? " dead" : "") << " pid " << p.pid << " '" << p.current_command << "' history " << p.history_size
      << " " << p.width << "x" << p.height << " cursor " << p.cursor_x << "," << p.cursor_y
      << (p.cursor_visible ? "" : " hidden") << " activity " << p.activity << ")";
}
}  // namespace quorvel::core::session

namespace qt = quorvel::core::tmux;
using quorvel::core::session::PaneInfo;
using quorvel::core::session::parse_panes;
using quorvel::core::session::query_panes;
using quorvel::core::session::detail::PANE_FIELD_SEP;
using quorvel::testing::TmuxServer;
using quorvel::testing::wait_until;

namespace {

using Fields = std::vector<std::string>;

// A line as the format gives it; fields in the format's order.
std::string line(const Fields& f) {
  std::string out;
  for (const auto& s : f) {
    if (!out.empty()) out += PANE_FIELD_SEP;
    out += s;
  }
  return out;
}

Fields good(const std::string& session = "quorvel-api", const std::string& sid = "$1", const std::string& pid = "%3") {
  return {session, sid, "1", "1", pid, "0", "4242", "17", "120", "40", "5", "9", "1", "1765000000", "1764990000",
          "claude"};
}

PaneInfo good_info(const std::string& name = "api", const std::string& managed = "quorvel-api",
                   const std::string& sid = "$1", const std::string& pid = "%3") {
  PaneInfo p;
  p.name = name;
  p.managed_name = managed;
  p.session_id = sid;
  p.session_created = 1764990000;
  p.pane_id = pid;
  p.pid = 4242;
  p.current_command = "claude";
  p.history_size = 17;
  p.width = 120;
  p.height = 40;
  p.cursor_x = 5;
  p.cursor_y = 9;
  p.cursor_visible = true;
  p.activity = 1765000000;
  return p;
}

Fields with(Fields f, std::size_t i, const std::string& v) {
  f[i] = v;
  return f;
}

TEST(ParsePanes, WellFormedLines) {
  EXPECT_EQ(std::vector<PaneInfo>{good_info()}, parse_panes(line(good()) + "\n"));
  EXPECT_TRUE(parse_panes("").empty());
  EXPECT_TRUE(parse_panes("\n\n").empty());

  PaneInfo dead = good_info();
  dead.dead = true;
  dead.cursor_visible = false;
  dead.current_command = "";
  EXPECT_EQ(std::vector<PaneInfo>{dead},
            parse_panes(line(with(with(with(good(), 5, "1"), 12, "0"), 15, ""))));

  // The command is the last field: a separator or CR inside it stays its own.
  PaneInfo odd = good_info();
  odd.current_command = std::string("a") + PANE_FIELD_SEP + "b";
  EXPECT_EQ(std::vector<PaneInfo>{odd}, parse_panes(line(with(good(), 15, odd.current_command)) + "\r\n"));

  // Sizes below what tmux can have are clamped as the other pane queries do.
  PaneInfo clamped = good_info();
  clamped.history_size = 0;
  clamped.width = 1;
  clamped.height = 1;
  EXPECT_EQ(std::vector<PaneInfo>{clamped},
            parse_panes(line(with(with(with(good(), 7, "-3"), 8, "0"), 9, "-1"))));
}

TEST(ParsePanes, MalformedLinesAreSkippedAndTheRestKept) {
  const std::vector<std::string> bad = {
      "garbage",
      [] {  // a field short
        auto f = good();
        f.pop_back();
        return line(f);
      }(),
      line(with(good(), 0, "plain")),                  // not managed
      line(with(good(), 0, "quorvel-")),               // no user-facing name
      line(with(good(), 0, "wyk-")),
      line(with(good(), 0, "quorvel-\xff")),           // not UTF-8
      line(with(good(), 1, "1")),                      // no "$"
      line(with(good(), 1, "$")),
      line(with(good(), 1, "$1x")),
      line(with(good(), 4, "3")),                      // no "%"
      line(with(good(), 2, "0")),                      // not the active window
      line(with(good(), 3, "0")),                      // not the active pane
      line(with(good(), 2, "yes")),
      line(with(good(), 5, "2")),
      line(with(good(), 6, "")),
      line(with(good(), 7, "1.5")),
      line(with(good(), 8, "x")),
      line(with(good(), 10, "99999999999999999999")),
      line(with(good(), 12, "on")),
      line(with(good(), 13, "")),
      line(with(good(), 14, "")),
      line(with(good(), 14, "soon")),
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b);
    EXPECT_TRUE(parse_panes(b).empty());
    EXPECT_EQ(std::vector<PaneInfo>{good_info()}, parse_panes(b + "\n" + line(good()) + "\n" + b));
  }
}

TEST(ParsePanes, OnePanePerSessionAndCurrentNamesHideLegacyOnes) {
  const std::string out = line(good("wyk-api", "$1", "%1")) + "\n" + line(good("wyk-old", "$2", "%2")) + "\n" +
                          line(good("quorvel-api", "$3", "%3")) + "\n" + line(good("quorvel-api", "$3", "%4")) +
                          "\n" + line(good("quorvel-api", "$5", "%5")) + "\n";
  EXPECT_EQ((std::vector<PaneInfo>{good_info("old", "wyk-old", "$2", "%2"), good_info("api", "quorvel-api", "$3", "%3")}),
            parse_panes(out));
}

TEST(ParseSessions, KeyAndNameOfEachWellFormedLine) {
  using quorvel::core::session::SessionKey;
  using quorvel::core::session::detail::parse_sessions;
  using Found = std::vector<std::pair<SessionKey, std::string>>;
  const std::string sep(1, PANE_FIELD_SEP);
  const std::string out = "$3" + sep + "1764990000" + sep + "quorvel-api\n" +  // managed
                          "$4" + sep + "1764990001" + sep + "a" + sep + "b\r\n" +  // the name is the rest
                          "$5" + sep + "x" + sep + "bad time\n" + "5" + sep + "1" + sep + "no sigil\n" +
                          "$6" + sep + "1\n" + "\n";
  EXPECT_EQ((Found{{{"$3", 1764990000}, "quorvel-api"}, {{"$4", 1764990001}, "a" + sep + "b"}}),
            parse_sessions(out));
  EXPECT_TRUE(parse_sessions("").empty());
}

// --- against a real server ------------------------------------------------------------

class QueryPanesTest : public ::testing::Test {
 protected:
  TmuxServer tmux;

  std::string ask(const std::string& target, const std::string& format) {
    auto out = tmux.check({"display-message", "-p", "-t", target, format});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::map<std::string, PaneInfo> by_name() {
    std::map<std::string, PaneInfo> out;
    auto panes = query_panes();
    EXPECT_TRUE(panes);
    if (panes) {
      for (auto& p : *panes) out[p.name] = p;
    }
    return out;
  }
};

TEST_F(QueryPanesTest, ManagedSessionsOnlyWithTheActivePaneOfTheActiveWindow) {
  auto a = qt::create_session("a", "sleep 60");
  auto b = qt::create_session("b c", "sleep 60");
  tmux.new_session("plain", "sleep 60");
  tmux.new_session("wyk-old", "sleep 60");
  tmux.new_session("wyk-a", "sleep 60");  // hidden by quorvel-a
  // "a": a second window, made active; "b c": split, the first pane selected again.
  tmux.check({"new-window", "-t", a.session_id(), "sleep 60"});
  tmux.check({"split-window", "-t", b.session_id(), "sleep 60"});
  tmux.check({"select-pane", "-t", b.session_id() + ":0.0"});

  auto panes = by_name();
  ASSERT_EQ(3u, panes.size());
  for (const auto& [name, managed] : std::map<std::string, std::string>{
           {"a", "quorvel-a"}, {"b c", "quorvel-b c"}, {"old", "wyk-old"}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(panes.contains(name));
    const PaneInfo& p = panes[name];
    const std::string target = "=" + managed + ":";
    EXPECT_EQ(managed, p.managed_name);
    EXPECT_EQ(ask(target, "#{session_id}"), p.session_id);
    EXPECT_EQ(ask(target, "#{session_created}"), std::to_string(p.session_created));
    EXPECT_EQ(ask(target, "#{pane_id}"), p.pane_id);
    EXPECT_EQ(ask(target, "#{pane_pid}"), std::to_string(p.pid));
    EXPECT_EQ(ask(target, "#{pane_width}x#{pane_height}"), std::to_string(p.width) + "x" + std::to_string(p.height));
    EXPECT_EQ(ask(target, "#{window_activity}"), std::to_string(p.activity));
    EXPECT_FALSE(p.dead);
    EXPECT_GT(p.pid, 0);
  }
  EXPECT_EQ(ask(a.session_id(), "#{window_index}"), "1");
  EXPECT_EQ(ask("=quorvel-b c:", "#{pane_index}"), "0");
}

TEST_F(QueryPanesTest, DeadPaneAndItsCommand) {
  tmux.check({"set-option", "-g", "remain-on-exit", "on"});
  tmux.new_session("quorvel-done", "exit 3");
  tmux.new_session("quorvel-busy", "sleep 60");
  std::map<std::string, PaneInfo> p;
  EXPECT_TRUE(wait_until([&] {
    p = by_name();
    // The pane's program changes while its shell starts the command (the
    // forked client, the shell, the command), so the query and tmux's own
    // answer are compared until they agree rather than once.
    return p.contains("done") && p["done"].dead && p.contains("busy") &&
           !p["busy"].current_command.empty() &&
           ask("=quorvel-busy:", "#{pane_current_command}") == p["busy"].current_command;
  }));
  ASSERT_TRUE(p.contains("busy"));
  EXPECT_FALSE(p["busy"].dead);
}

TEST_F(QueryPanesTest, ServerWithoutSessionsGivesNone) {
  auto panes = query_panes();
  ASSERT_TRUE(panes);
  EXPECT_TRUE(panes->empty());
}

// A session is found by its key whatever it is called now, managed or not.
TEST_F(QueryPanesTest, FindSessionByKeyThroughRenames) {
  using quorvel::core::session::find_session;
  qt::create_session("a", "sleep 60");
  const PaneInfo a = by_name().at("a");
  EXPECT_EQ(find_session(a.session_key()).name, "quorvel-a");
  tmux.check({"rename-session", "-t", "=quorvel-a", "elsewhere"});
  const auto found = find_session(a.session_key());
  EXPECT_TRUE(found.answered);
  EXPECT_EQ(found.name, "elsewhere");
  // The same id from another time is another session.
  auto other = a.session_key();
  other.created -= 1;
  EXPECT_EQ(find_session(other).name, std::nullopt);
  tmux.check({"kill-session", "-t", "=elsewhere"});
  EXPECT_TRUE(find_session(a.session_key()).answered);
  EXPECT_EQ(find_session(a.session_key()).name, std::nullopt);
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Asked again and again, the query that asks only for what changed gives what
// the whole query gives through every kind of change. Its clock stands far
// ahead, so every pane counts as quiet since it was last asked: only the
// changes the change fields show are asked for again.
TEST_F(QueryPanesTest, PaneQueryAsksOnlyForWhatChangedAndAnswersAsTheWholeQuery) {
  const double frozen = wall_now() + 1000.0;
  quorvel::core::session::PaneQuery query([&] { return frozen; });
  using Cost = quorvel::core::session::PaneQuery::Cost;
  // The shell stays each pane's program (no command to exec into unseen).
  const std::string quiet = "cat; true";
  tmux.new_session("quorvel-a", quiet);
  tmux.new_session("quorvel-b", quiet);
  tmux.new_session("quorvel-c", "seq 1 300; " + quiet);
  tmux.new_session("plain", quiet);
  ASSERT_TRUE(wait_until([&] { return by_name().at("c").history_size > 0; }));
  const struct {
    const char* what;
    std::function<void()> change;
    Cost cost;
  } steps[] = {
      {"the first query lists everything", [] {}, {1, 3}},
      {"nothing changed", [] {}, {1, 0}},
      {"a resized", [&] { tmux.check({"resize-window", "-t", "=quorvel-a:", "-x", "100", "-y", "30"}); }, {2, 1}},
      {"b renamed", [&] { tmux.check({"rename-session", "-t", "=quorvel-b", "quorvel-b2"}); }, {1, 0}},
      {"c's history cleared", [&] { tmux.check({"clear-history", "-t", "=quorvel-c:"}); }, {2, 1}},
      {"a new session", [&] { tmux.new_session("quorvel-d", quiet); }, {2, 1}},
      {"another pane of d made active", [&] { tmux.check({"split-window", "-t", "=quorvel-d:", quiet}); }, {2, 1}},
      {"a's process replaced", [&] { tmux.check({"respawn-pane", "-k", "-t", "=quorvel-a:", quiet}); }, {2, 1}},
      {"b2 killed", [&] { tmux.check({"kill-session", "-t", "=quorvel-b2"}); }, {1, 0}},
      {"nothing changed again", [] {}, {1, 0}},
  };
  // A pane tmux has just forked is named by the first word of its command
  // until its process holds the terminal, then by tmux's own name until its
  // program starts: that start is a change the change fields do not show.
  auto programs_started = [] {
    const auto panes = query_panes();
    return panes && std::none_of(panes->begin(), panes->end(), [](const PaneInfo& p) {
             return p.current_command == "tmux" || p.current_command == "cat;" || p.current_command == "seq";
           });
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ASSERT_TRUE(wait_until(programs_started));
    const auto got = query();
    EXPECT_EQ(got, query_panes());
    EXPECT_EQ(query.last_cost(), step.cost);
  }
}

// On the wall clock, with output: the pane's new cursor and history show.
TEST_F(QueryPanesTest, PaneQueryFollowsOutput) {
  quorvel::core::session::PaneQuery query;
  tmux.new_session("quorvel-a", "cat; true");
  tmux.new_session("quorvel-b", "cat; true");
  ASSERT_TRUE(query());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const PaneInfo before = by_name().at("a");
    tmux.check({"send-keys", "-t", "=quorvel-a:", "-l", "typed " + std::to_string(i)});
    tmux.check({"send-keys", "-t", "=quorvel-a:", "Enter"});
    ASSERT_TRUE(wait_until([&] { return by_name().at("a").cursor_y > before.cursor_y + 1; }));
    EXPECT_EQ(query(), query_panes());
  }
}

TEST(QueryPanesNoServerTest, NoServerIsEmptyNotAFailure) {
  TmuxServer tmux(/*start=*/false);
  auto panes = query_panes();
  ASSERT_TRUE(panes);
  EXPECT_TRUE(panes->empty());
  const auto found = quorvel::core::session::find_session({"$0", 1});
  EXPECT_TRUE(found.answered);
  EXPECT_EQ(found.name, std::nullopt);
}

}  // namespace
