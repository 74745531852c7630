// The benches' screen: what a terminal shows after a program's output, so a
// bench reads what is on the screen now and not text that passed through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../bench/support/screen.hpp"

namespace {

using benchsupport::Screen;

struct Case {
  const char* what;
  std::vector<std::string> pieces;  // fed in turn
  std::vector<std::string> rows;    // the 4 rows shown
};

TEST(BenchScreen, ShowsWhatAnXtermWould) {
  const Case cases[] = {
      {"text and CR LF", {"ab\r\ncd"}, {"ab", "cd", "", ""}},
      {"a redraw of one cell", {"\x1b[1;1Hhello", "\x1b[1;2HE"}, {"hEllo", "", "", ""}},
      {"styles drawn as nothing", {"\x1b[1;31mred\x1b[0m"}, {"red", "", "", ""}},
      {"erase to the end of the line", {"abcdef\x1b[1;3H\x1b[K"}, {"ab", "", "", ""}},
      {"erase the display", {"ab\r\ncd\x1b[2J"}, {"", "", "", ""}},
      {"erase characters", {"abcdef\x1b[1;2H\x1b[2X"}, {"a  def", "", "", ""}},
      {"delete and insert characters", {"abcdef\x1b[1;2H\x1b[2P\x1b[1;1H\x1b[@"}, {" adef", "", "", ""}},
      {"relative moves", {"\x1b[3;5Hx\x1b[2A\x1b[2Dy\x1b[B\x1b[3Cz"}, {"   y", "       z", "    x", ""}},
      {"a sequence and a character split across reads", {"\x1b[2", ";2Hz\xc3", "\xa9!"}, {"", " z\xc3\xa9!", "", ""}},
      {"a wide character takes two cells", {"\xe4\xb8\xad" "b"}, {"\xe4\xb8\xad" "b", "", "", ""}},
      {"a line feed at the bottom scrolls", {"1\r\n2\r\n3\r\n4\r\n5"}, {"2", "3", "4", "5"}},
      {"the scroll region keeps the rows outside it",
       {"top\x1b[4;1Hend\x1b[2;3r\x1b[2;1Ha\r\nb\r\nc"},
       {"top", "b", "c", "end"}},
      {"reverse index at the region's top", {"a\r\nb\x1b[1;1H\x1bM"}, {"", "a", "b", ""}},
      {"the alternate screen and back", {"main\x1b[?1049hALT", "\x1b[?1049l"}, {"main", "", "", ""}},
      {"OSC and DCS strings draw nothing", {"\x1b]0;title\x07x\x1bPq#\x1b\\y"}, {"xy", "", "", ""}},
      {"saved cursor", {"\x1b[2;3H\x1b" "7\x1b[1;1Ha\x1b" "8b"}, {"a", "  b", "", ""}},
      {"wrap past the last column", {"0123456789ab"}, {"0123456789", "ab", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Screen screen(4, 10);
    for (const std::string& piece : c.pieces) screen.feed(piece);
    EXPECT_EQ(screen.rows(), c.rows);
  }
}

TEST(BenchScreen, ShowsOnlyWhatIsOnItNow) {
  Screen screen(3, 20);
  screen.feed("s05-own\r\n");
  EXPECT_TRUE(screen.shows("s05-own"));
  screen.feed("\x1b[1;1H\x1b[K");  // the row cleared: the word passed through but no longer shows
  EXPECT_FALSE(screen.shows("s05-own"));
  screen.feed("\x1b[2;1Hs06");
  screen.feed("\x1b[2;4H-own");  // drawn in two pieces, as a redraw of the changed cells would
  EXPECT_TRUE(screen.shows("s06-own"));
}

}  // namespace
