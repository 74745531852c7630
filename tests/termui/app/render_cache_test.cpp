// A widget's render cache on its own: rows are rendered once until what
// they depend on changes, and only the rows named stale are rendered again.
#include "termui/app/render_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace termui {
namespace {

// Records every row index it is asked to render, so a test can compare which rows the cache
// rendered again; each row's text is its own number.
struct Counting {
  std::vector<int> rendered;
  Strip operator()(int y) {
    rendered.push_back(y);
    // Segments for rows 0 to 3 are one cell wide, yet the tests expect rows of size.width cells,
    // so the rows the cache returns are fitted to the width.
    return Strip({Segment(std::to_string(y))}, 1);
  }
};

TEST(RenderCache, RowsRenderOnceUntilTheirKeyOrAnInvalidationChangesThem) {
  struct Case {
    const char* what;
    void (*change)(RenderCache&, Size&, Offset&, Style&);
    std::vector<int> again;  // rows 0..3 rendered again after the change
  };
  // invalidate_rows takes an inclusive range: (1, 2) renders rows 1 and 2 again, and (3, 9) only
  // row 3 because rows 4 to 9 are outside the size. invalidate_lines leaves the row cache alone. A
  // new scroll offset, base style or width changes the key, so all four rows render again.
  const Case cases[] = {
      {"nothing", [](RenderCache&, Size&, Offset&, Style&) {}, {}},
      {"all stale", [](RenderCache& c, Size&, Offset&, Style&) { c.invalidate(); }, {0, 1, 2, 3}},
      {"rows 1-2 stale", [](RenderCache& c, Size&, Offset&, Style&) { c.invalidate_rows(1, 2); }, {1, 2}},
      {"rows past the end", [](RenderCache& c, Size&, Offset&, Style&) { c.invalidate_rows(3, 9); }, {3}},
      {"lines only", [](RenderCache& c, Size&, Offset&, Style&) { c.invalidate_lines(); }, {}},
      {"scrolled", [](RenderCache&, Size&, Offset& o, Style&) { o.y = 1; }, {0, 1, 2, 3}},
      {"restyled", [](RenderCache&, Size&, Offset&, Style& s) { s.set(Attr::bold, true); }, {0, 1, 2, 3}},
      {"resized", [](RenderCache&, Size& s, Offset&, Style&) { s.width = 5; }, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RenderCache cache;
    Size size{3, 4};
    Offset scroll;
    Style base;
    Counting count;
    auto make = [&](int y) { return count(y); };
    // The first pass fills the cache; rendered is cleared after it so only renders caused by the
    // change are compared.
    for (int y = 0; y < 4; ++y) EXPECT_EQ(cache.row(y, size, scroll, base, make).cell_length(), size.width);
    count.rendered.clear();
    // Size, scroll and style are passed by reference, so the second pass looks rows up under
    // whatever key the change left.
    c.change(cache, size, scroll, base);
    for (int y = 0; y < 4; ++y) EXPECT_EQ(cache.row(y, size, scroll, base, make).cell_length(), size.width);
    EXPECT_EQ(count.rendered, c.again);
  }
}

// Rows -1 and 2 lie outside height 2, so row returns an empty strip and never calls make.
TEST(RenderCache, RowsOutsideTheSizeAreEmptyAndNotRendered) {
  RenderCache cache;
  Counting count;
  auto make = [&](int y) { return count(y); };
  EXPECT_EQ(cache.row(-1, {3, 2}, {}, {}, make).cell_length(), 0);
  EXPECT_EQ(cache.row(2, {3, 2}, {}, {}, make).cell_length(), 0);
  EXPECT_TRUE(count.rendered.empty());
}

// made counts builds: the first call builds (1), the repeat is cached, invalidate_rows forces a
// rebuild (2), width 5 builds again (3), and the bold style once more (4).
TEST(RenderCache, LinesAreMadeAgainOnlyWhenStaleOrForAnotherSizeOrStyle) {
  RenderCache cache;
  int made = 0;
  auto make = [&](std::vector<Strip>& out) {
    ++made;
    out.push_back(Strip({Segment("x")}, 1));
  };
  Style bold;
  bold.set(Attr::bold, true);
  EXPECT_EQ(cache.lines({4, 2}, {}, make).size(), 1u);
  cache.lines({4, 2}, {}, make);
  cache.invalidate_rows(0, 1);
  EXPECT_EQ(cache.lines({4, 2}, {}, make).size(), 1u);  // emptied before it is made again
  cache.lines({5, 2}, {}, make);
  cache.lines({5, 2}, bold, make);
  EXPECT_EQ(made, 4);
}

}  // namespace
}  // namespace termui
