// The batched plain capture: its parser, and one tmux process for many panes
// on a private server.
#include <gtest/gtest.h>

#include <sstream>

#include "quorvel/core/session/capture_batch.hpp"
#include "quorvel/core/tmux.hpp"
#include "support/tmux_server.hpp"

namespace {

namespace qs = quorvel::core::session;
namespace qd = quorvel::core::session::detail;
namespace qt = quorvel::core::tmux;
using Map = std::map<std::string, std::string>;

// Builds one section header as the parser expects it: the sentinel, the token, a tab, the pane id
// and a newline; head("%2") is the sentinel followed by "t0k\t%2\n".
std::string head(const std::string& id, const std::string& token = "t0k") {
  return std::string(qd::CAPTURE_SENTINEL) + token + "\t" + id + "\n";
}

// The expected maps fix the parser's rules: sections must follow the asked ids in order under the
// batch's token, and anything else in header position (leading text, an unasked or out-of-order
// pane, extra text after the id) ends parsing, keeping only the sections before it.
TEST(CaptureBatchParse, Sections) {
  const std::vector<std::string> ids{"%1", "%2", "%3"};
  struct {
    const char* what;
    std::string out;
    Map want;
  } cases[] = {
      {"all three", head("%1") + "a\nb\n\n" + head("%2") + "\n" + head("%3") + "c", Map{{"%1", "a\nb"}, {"%2", ""}, {"%3", "c"}}},
      {"chain stopped after the first", head("%1") + "a\n", Map{{"%1", "a"}}},
      {"nothing", "", Map{}},
      {"text before the first sentinel", "junk\n" + head("%1") + "a\n", Map{}},
      {"out of order stops", head("%1") + "a\n" + head("%3") + "c\n", Map{{"%1", "a"}}},
      {"a section for a pane not asked for stops", head("%1") + "a\n" + head("%9") + "x\n", Map{{"%1", "a"}}},
      {"another token is pane text", head("%1") + head("%2", "other") + "a\n" + head("%2") + "b", Map{{"%1", head("%2", "other") + "a"}, {"%2", "b"}}},
      {"a sentinel line with extra text stops", head("%1") + "a\n" + std::string(qd::CAPTURE_SENTINEL) + "t0k\t%2 x\nb", Map{{"%1", "a"}}},
      {"more sections than asked for", head("%1") + head("%2") + head("%3") + head("%1") + "x", Map{{"%1", ""}, {"%2", ""}, {"%3", ""}}},
  };
  // Every case is parsed with token "t0k" and the ids %1, %2, %3 in that order.
  for (const auto& c : cases) EXPECT_EQ(qd::parse_capture_batch(c.out, "t0k", ids), c.want) << c.what;
}

// A pane id is "%" followed by digits only; signs, separators, a second id or an overlong digit
// run are refused.
TEST(CaptureBatchParse, PaneIdsAndArguments) {
  for (const char* ok : {"%0", "%12", "%123456"}) EXPECT_TRUE(qd::is_pane_id(ok)) << ok;
  for (const char* bad : {"", "%", "12", "%1;", "%1 ", "$1", "%-1", "%1%2", "%12345678901234"})
    EXPECT_FALSE(qd::is_pane_id(bad)) << bad;
  // Each pane contributes a display-message that prints its header line, then a plain joined
  // capture-pane, all chained with ";" words into one tmux command.
  EXPECT_EQ(qd::capture_batch_args({"%1", "%2"}, "ab"),
            (std::vector<std::string>{"display-message", "-p", "-t", "%1", "__QUORVEL_CAPTURE__ab\t#{pane_id}", ";",
                                      "capture-pane", "-p", "-J", "-t", "%1", ";", "display-message", "-p", "-t",
                                      "%2", "__QUORVEL_CAPTURE__ab\t#{pane_id}", ";", "capture-pane", "-p", "-J",
                                      "-t", "%2"}));
}

class CaptureBatchTmux : public ::testing::Test {
 protected:
  quorvel::testing::TmuxServer tmux;

  // Waits until the printed text is visible in a capture, so later batched captures are compared
  // against a screen that is already drawn; returns an empty id if the pane lookup failed.
  std::string start(const std::string& name, const std::string& text) {
    qt::create_session(name, "printf '" + text + "\\n'; exec sleep 600");
    auto id = qt::get_pane_id(name);
    EXPECT_TRUE(id) << name;
    EXPECT_TRUE(quorvel::testing::wait_until([&] { return qt::capture_pane_plain(name).find(text) != std::string::npos; }));
    return id.value_or("");
  }
};

TEST_F(CaptureBatchTmux, ManyPanesInOneCall) {
  const auto a = start("a", "alpha screen");
  const auto b = start("b", "bravo screen");
  // A program printing a sentinel of its own cannot fake another pane's screen.
  const auto c = start("c", std::string(qd::CAPTURE_SENTINEL) + "0000000000000000\\t" + a);

  // "bogus" is not a pane id, so only the three real panes come back.
  auto got = qs::capture_panes_plain({a, "bogus", b, c});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_NE(got->at(a).find("alpha screen"), std::string::npos);
  EXPECT_EQ(got->at(a).find("bravo"), std::string::npos);
  EXPECT_NE(got->at(b).find("bravo screen"), std::string::npos);
  EXPECT_NE(got->at(c).find(qd::CAPTURE_SENTINEL), std::string::npos);
  EXPECT_EQ(got->at(a), qt::capture_pane_plain("a", 0));

  // A pane gone since it was listed: the panes before it still come back.
  qt::kill_session("b");
  got = qs::capture_panes_plain({a, b, c});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->count(a), 1u);
  EXPECT_EQ(got->count(b), 0u);

  // An empty list or one with no valid id gives an empty map, not a failure.
  EXPECT_EQ(qs::capture_panes_plain({}), Map{});
  EXPECT_EQ(qs::capture_panes_plain({"nonsense"}), Map{});
}

// tmux refuses one command line for every pane past about 150 ("command too
// long"): the panes go in batches, and every screen comes back.
TEST_F(CaptureBatchTmux, AnyNumberOfPanes) {
  // 170 is past the roughly 150 panes one tmux command line accepts, so more than one batch must
  // be sent.
  constexpr int N = 170;
  for (int i = 0; i < N; ++i) tmux.check({"new-session", "-d", "-s", "quorvel-s" + std::to_string(i), "exec sleep 600"});
  std::vector<std::string> ids;
  std::istringstream listed(tmux.check({"list-panes", "-a", "-F", "#{pane_id}"}));
  for (std::string id; std::getline(listed, id);) ids.push_back(id);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(N));
  const auto got = qs::capture_panes_plain(ids);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), ids.size());
}

TEST(CaptureBatchSplit, BatchesStayWithinTheirSize) {
  std::vector<std::string> ids;
  // Multiplying by 997 gives ids from two up to seven characters (%497503), so batches hold
  // different pane counts.
  for (int i = 0; i < 500; ++i) ids.push_back("%" + std::to_string(i * 997));
  const auto batches = qd::split_batches(ids, qd::CAPTURE_BATCH_BYTES);
  std::vector<std::string> again;
  for (const auto& b : batches) {
    ASSERT_FALSE(b.empty());
    std::size_t bytes = 0;
    // The longer buffer form, each word quoted as over a control client.
    for (const auto& a : qd::capture_batch_args(b, "0123456789abcdef", "quorvel_cap_0123456789abcdef_18446744073709551615"))
      bytes += a.size() + 3;
    EXPECT_LE(bytes, qd::CAPTURE_BATCH_BYTES);
    again.insert(again.end(), b.begin(), b.end());
  }
  EXPECT_EQ(again, ids);
  EXPECT_GT(batches.size(), 1u);
  EXPECT_TRUE(qd::split_batches({}, 100).empty());
  // Even a limit smaller than one pane's arguments still yields one batch per pane instead of an
  // empty batch.
  EXPECT_EQ(qd::split_batches({"%1", "%2"}, 1).size(), 2u);  // one pane per batch at the least
}

}  // namespace
