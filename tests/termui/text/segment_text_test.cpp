/*
 * Checks SegmentText, a byte string with an in-place limit of kInline bytes, against std::string
 * as the reference. Scripted edits are replayed on both and compared after every step. Copies and
 * moves are run on lengths on either side of the limit. set_from_padded is checked to take only
 * the bytes it is asked for.
 */
#include "termui/text/segment_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace termui {
namespace {

// Every length below is derived from kIn, so the cases keep crossing the limit whatever its value.
// near is one byte under it and over is five bytes past it.
constexpr std::size_t kIn = SegmentText::kInline;

// Each step done to a SegmentText and to a std::string; after every step
// both hold the same bytes. The steps cross the in-place limit both ways.
TEST(SegmentTextTest, EditsMatchStdString) {
  using Step = std::function<void(SegmentText&, std::string&)>;
  const std::string near(kIn - 1, 'a');
  const std::string over(kIn + 5, 'b');
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"append across the limit",
       {[&](auto& t, auto& s) { t += near; s += near; }, [](auto& t, auto& s) { t += "xyz"; s += "xyz"; },
        [](auto& t, auto& s) { t += 'q'; s += 'q'; }}},
      {"append n chars across the limit",
       {[](auto& t, auto& s) { t.append(kIn, '-'); s.append(kIn, '-'); },
        [](auto& t, auto& s) { t.append(kIn * 3, '+'); s.append(kIn * 3, '+'); }}},
      {"append a part of itself while growing",
       {[&](auto& t, auto& s) { t = near; s = near; }, [](auto& t, auto& s) {
          // The source points into t's own bytes, so they must still be readable while t grows.
          // From near (kIn-1 bytes) the result is 2*kIn-3 bytes, which passes the limit once kIn
          // exceeds 3.
          t.append(t.data() + 1, t.size() - 1);
          s.append(s.data() + 1, s.size() - 1);
        }}},
      {"shrink on the heap, then grow again",
       {[&](auto& t, auto& s) { t = over; s = over; }, [](auto& t, auto& s) { t = "ab"; s = "ab"; },
        [&](auto& t, auto& s) { t += over; s += over; }, [](auto& t, auto& s) { t.clear(); s.clear(); },
        [](auto& t, auto& s) { t.assign(3, 'z'); s.assign(3, 'z'); }}},
      {"assign a part of itself",
       {[&](auto& t, auto& s) { t = over + "tail"; s = over + "tail"; },
        [](auto& t, auto& s) { t = t.view().substr(kIn); s = s.substr(kIn); }}},
  };
  // Each case starts from a fresh empty text and string, so no case depends on another case's
  // leftovers.
  for (const Case& c : cases) {
    SegmentText t;
    std::string s;
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      c.steps[k](t, s);
      // The case name and step index show which edit first made the two diverge.
      EXPECT_EQ(t.view(), s) << c.name << ", step " << k;
      EXPECT_EQ(t.size(), s.size()) << c.name << ", step " << k;
    }
  }
}

TEST(SegmentTextTest, CopiesAndMovesKeepTheBytes) {
  for (const std::string& s : {std::string(), std::string("short"), std::string(kIn, 'x'), std::string(kIn + 1, 'y')}) {
    SegmentText a(s);
    SegmentText copy(a);
    EXPECT_EQ(copy, s);
    SegmentText moved(std::move(a));
    EXPECT_EQ(moved, s);
    // After the move, a is expected to be empty and still able to take appends.
    EXPECT_TRUE(a.empty());  // NOLINT: a moved-from text is empty and usable
    a += "again";
    EXPECT_EQ(a, "again");
    // target starts with kIn+9 bytes, past the limit. The move- and copy-assignments below
    // therefore replace a large buffer, whatever the source's size.
    SegmentText target(std::string(kIn + 9, 'z'));
    target = std::move(moved);
    EXPECT_EQ(target, s);
    target = copy;
    EXPECT_EQ(target, s);
  }
}

// The fold copies a whole in-place buffer from a longer line and keeps
// only the text's own bytes.
TEST(SegmentTextTest, PaddedCopyKeepsOnlyItsBytes) {
  const std::string line = std::string(kIn, 'p') + std::string(kIn * 2, 'q');
  for (const std::size_t n : {std::size_t{0}, std::size_t{3}, kIn, kIn + 1, kIn * 2}) {
    SegmentText t;
    // This starts two bytes into a line of 3*kIn bytes and takes n bytes. The view must equal
    // exactly that substring, so bytes of the source past n must not show up in the text.
    t.set_from_padded(line.data() + 2, n);
    EXPECT_EQ(t.view(), std::string_view(line).substr(2, n)) << n;
  }
}

}  // namespace
}  // namespace termui
