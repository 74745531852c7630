// The batched plain capture: its parser, and one tmux process for many panes
// on a private server.
#include <gtest/gtest.h>

#include "quorvel/core/session/capture_batch.hpp"
#include "quorvel/core/tmux.hpp"
#include "support/tmux_server.hpp"

namespace {

namespace qs = quorvel::core::session;
namespace qd = quorvel::core::session::detail;
namespace qt = quorvel::core::tmux;
using Map = std::map<std::string, std::string>;

std::string head(const std::string& id, const std::string& token = "t0k") {
  return std::string(qd::CAPTURE_SENTINEL) + token + "\t" + id + "\n";
}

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
  for (const auto& c : cases) EXPECT_EQ(qd::parse_capture_batch(c.out, "t0k", ids), c.want) << c.what;
}

TEST(CaptureBatchParse, PaneIdsAndArguments) {
  for (const char* ok : {"%0", "%12", "%123456"}) EXPECT_TRUE(qd::is_pane_id(ok)) << ok;
  for (const char* bad : {"", "%", "12", "%1;", "%1 ", "$1", "%-1", "%1%2", "%12345678901234"})
    EXPECT_FALSE(qd::is_pane_id(bad)) << bad;
  EXPECT_EQ(qd::capture_batch_args({"%1", "%2"}, "ab"),
            (std::vector<std::string>{"display-message", "-p", "-t", "%1", "__QUORVEL_CAPTURE__ab\t#{pane_id}", ";",
                                      "capture-pane", "-p", "-J", "-t", "%1", ";", "display-message", "-p", "-t",
                                      "%2", "__QUORVEL_CAPTURE__ab\t#{pane_id}", ";", "capture-pane", "-p", "-J",
                                      "-t", "%2"}));
}

class CaptureBatchTmux : public ::testing::Test {
 protected:
  quorvel::testing::TmuxServer tmux;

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

  EXPECT_EQ(qs::capture_panes_plain({}), Map{});
  EXPECT_EQ(qs::capture_panes_plain({"nonsense"}), Map{});
}

}  // namespace
