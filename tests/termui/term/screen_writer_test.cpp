#include "termui/term/screen_writer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "termui/text/unicode.hpp"

namespace termui {
namespace {

Strip row(const std::string& text, const Style& style = {}) { return Strip({Segment(text, style)}); }

// A tiny terminal: cursor moves (CUP) and printed characters; other escapes
// are taken as having no effect on the cell text.
struct ModelTerminal {
  int w, h;
  std::vector<std::string> cells;
  int x = 0, y = 0;
  ModelTerminal(int w_, int h_) : w(w_), h(h_), cells(static_cast<std::size_t>(w_ * h_), " ") {}

  void apply(const std::string& bytes) {
    const std::u32string s = base::utf8::decode(bytes);
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == 0x1b) {
        ASSERT_LT(i + 1, s.size());
        ASSERT_EQ(s[i + 1], U'[');
        std::size_t j = i + 2;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
        ASSERT_LT(j, s.size());
        if (s[j] == U'H') {
          std::string params;
          for (std::size_t k = i + 2; k < j; ++k) params += static_cast<char>(s[k]);
          const auto semi = params.find(';');
          y = std::stoi(params.substr(0, semi)) - 1;
          x = std::stoi(params.substr(semi + 1)) - 1;
        }
        i = j;
        continue;
      }
      const int cw = char_width(s[i]);
      ASSERT_GT(cw, 0);
      ASSERT_LE(x + cw, w);
      std::string ch;
      base::utf8::append(ch, s[i]);
      cells[static_cast<std::size_t>(y * w + x)] = ch;
      if (cw == 2) cells[static_cast<std::size_t>(y * w + x + 1)] = "";
      x += cw;
    }
  }
  std::string text(int row_y) const {
    std::string out;
    for (int i = 0; i < w; ++i) out += cells[static_cast<std::size_t>(row_y * w + i)];
    return out;
  }
};

TEST(ScreenWriterTest, OnlyChangedCellsAreWritten) {
  ScreenWriter writer({10, 3});
  std::vector<Strip> rows = {row("hello"), row("world"), row("")};
  const std::string first = writer.render(rows);
  EXPECT_NE(first.find("hello"), std::string::npos);
  EXPECT_NE(first.find("world"), std::string::npos);
  EXPECT_EQ(writer.row_text(0), "hello     ");

  // Same rows again: nothing to write.
  EXPECT_EQ(writer.render(rows), "");
  // A new row handle with the same content: still nothing.
  rows[1] = row("world");
  EXPECT_EQ(writer.render(rows), "");

  // One cell differs: the cursor goes there and only that cell is written.
  rows[0] = row("hellO");
  EXPECT_EQ(writer.render(rows), "\x1b[1;5H\x1b[0mO");
  // Two cells apart in one row: two moves; adjacent cells share one move.
  rows[2] = row("ab   cd");
  EXPECT_EQ(writer.render(rows), "\x1b[3;1H\x1b[0mab\x1b[3;6Hcd");
}

TEST(ScreenWriterTest, StylesBecomeSgrOnlyWhenTheyChange) {
  ScreenWriter writer({6, 1});
  (void)writer.render(std::vector<Strip>{row("abcdef")});
  const Style bold = Style::parse("bold");
  const Strip styled({Segment("ab"), Segment("cd", bold), Segment("ef")});
  std::string expected = "\x1b[1;3H";
  bold.append_escape(expected);
  expected += "cd";
  EXPECT_EQ(writer.render(std::vector<Strip>{styled}), expected);
  // The "offset" meta is not part of the look: no change on screen.
  const Strip with_meta({Segment("ab", Style::from_offset(0, 0)), Segment("cd", bold + Style::from_offset(2, 0)),
                         Segment("ef")});
  EXPECT_EQ(writer.render(std::vector<Strip>{with_meta}), "");
}

TEST(ScreenWriterTest, ColoursAreDrawnAsTheTerminalHasThem) {
  const Strip styled({Segment("ab", Style::parse("bold #ff0000 on color(21)"))});
  struct Case {
    ColorSystem system;
    const char* want;
  };
  const Case cases[] = {
      {ColorSystem::truecolor, "\x1b[0;1;38;2;255;0;0;48;5;21mab"},
      {ColorSystem::eight_bit, "\x1b[0;1;38;5;196;48;5;21mab"},
      {ColorSystem::standard, "\x1b[0;1;91;44mab"},
      {ColorSystem::none, "\x1b[0;1mab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.system));
    ScreenWriter writer({2, 1});
    writer.set_color_system(c.system);
    EXPECT_EQ(writer.render(std::vector<Strip>{styled}), std::string("\x1b[0m\x1b[1;1H") + c.want + "\x1b[?25l");
  }
  // A change of system redraws everything.
  ScreenWriter writer({2, 1});
  (void)writer.render(std::vector<Strip>{styled});
  writer.set_color_system(ColorSystem::none);
  EXPECT_EQ(writer.render(std::vector<Strip>{styled}), "\x1b[0m\x1b[1;1H\x1b[0;1mab");
}

TEST(ScreenWriterTest, WideCharacters) {
  ScreenWriter writer({6, 1});
  (void)writer.render(std::vector<Strip>{row("a中b")});
  EXPECT_EQ(writer.cell(1, 0).width, 2);
  EXPECT_EQ(writer.cell(2, 0).width, 0);
  EXPECT_EQ(writer.row_text(0), "a中b  ");
  EXPECT_EQ(writer.render(std::vector<Strip>{row("a文b")}), "\x1b[1;2H\x1b[0m文");
  EXPECT_EQ(writer.render(std::vector<Strip>{row("axyb")}), "\x1b[1;2H\x1b[0mxy");
  EXPECT_EQ(writer.render(std::vector<Strip>{row("a中b")}), "\x1b[1;2H\x1b[0m中");
  // A wide character cut by the right edge is not half drawn.
  (void)writer.render(std::vector<Strip>{row("abcde中")});
  EXPECT_EQ(writer.row_text(0), "abcde ");
  // A combining mark after the row's last cell still joins it.
  (void)writer.render(std::vector<Strip>{row("abcdee\u0301")});
  EXPECT_EQ(writer.row_text(0), "abcdee\u0301");
}

TEST(ScreenWriterTest, RandomFramesRebuildTheScreenExactly) {
  const std::vector<std::string> glyphs = {"a", "b", " ", "中", "é", "x"};
  std::mt19937 rng(7);
  const int w = 12, h = 5;
  ScreenWriter writer({w, h});
  ModelTerminal term(w, h);
  std::vector<Strip> rows(h);
  for (int frame = 0; frame < 300; ++frame) {
    for (auto& r : rows) {
      if (frame == 0 || rng() % 3 == 0) {
        std::string t;
        const int n = static_cast<int>(rng() % 14);
        for (int i = 0; i < n; ++i) t += glyphs[rng() % glyphs.size()];
        r = row(t, rng() % 2 ? Style::parse("bold") : Style{});
      }
    }
    term.apply(writer.render(rows));
    for (int y = 0; y < h; ++y) {
      ASSERT_EQ(term.text(y), writer.row_text(y)) << "frame " << frame << " row " << y;
      Strip expected = rows[static_cast<std::size_t>(y)].crop_extend(0, w);
      std::string expected_text;
      for (const auto& seg : expected.segments()) expected_text += seg.text;
      ASSERT_EQ(writer.row_text(y), expected_text) << "frame " << frame << " row " << y;
    }
  }
}

// What the writer holds as shown (only the cells that differ are taken
// over) is, cell for cell and style for style, what a writer with no
// history holds for the same rows; segments of several looks, wide
// characters turning narrow and back, combining marks.
TEST(ScreenWriterTest, ShownCellsEqualAFreshWritersAfterEveryFrame) {
  const std::vector<std::string> glyphs = {"a", "1", " ", "\u4e2d", "e\u0301", "x", "\u00e9"};
  const std::vector<Style> looks = {Style{}, Style::parse("bold"), Style::parse("red"), Style::parse("on blue")};
  std::mt19937 rng(11);
  const int w = 14, h = 4;
  ScreenWriter writer({w, h});
  std::vector<Strip> rows(h);
  for (int frame = 0; frame < 400; ++frame) {
    for (auto& r : rows) {
      if (frame != 0 && rng() % 3 != 0) continue;
      std::vector<Segment> segs;
      for (int n = static_cast<int>(rng() % 4); n >= 0; --n) {
        std::string t;
        for (int i = static_cast<int>(rng() % 6); i > 0; --i) t += glyphs[rng() % glyphs.size()];
        segs.emplace_back(t, looks[rng() % looks.size()]);
      }
      r = Strip(std::move(segs));
    }
    writer.render(rows);
    ScreenWriter fresh({w, h});
    fresh.render(rows);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const Cell& got = writer.cell(x, y);
        const Cell& want = fresh.cell(x, y);
        ASSERT_TRUE(got == want) << "frame " << frame << " cell " << x << "," << y << ": '" << got.text << "' vs '"
                                 << want.text << "'";
        ASSERT_EQ(got.style.sgr(), want.style.sgr()) << "frame " << frame << " cell " << x << "," << y;
      }
  }
}

TEST(ScreenWriterTest, CursorSynchronizedOutputResize) {
  ScreenWriter writer({4, 2});
  std::vector<Strip> rows = {row("ab"), row("cd")};
  EXPECT_NE(writer.render(rows).find("\x1b[?25l"), std::string::npos);  // hidden at first
  writer.set_cursor(Offset{1, 1});
  EXPECT_EQ(writer.render(rows), "\x1b[2;2H\x1b[?25h");
  EXPECT_EQ(writer.render(rows), "");
  writer.set_cursor(std::nullopt);
  EXPECT_EQ(writer.render(rows), "\x1b[?25l");

  writer.set_synchronized_output(true);
  rows[0] = row("xb");
  EXPECT_EQ(writer.render(rows), "\x1b[?2026h\x1b[1;1H\x1b[0mx\x1b[?2026l");
  EXPECT_EQ(writer.render(rows), "");  // nothing to change: no empty bracket pair

  // After a resize or a forced full repaint everything is drawn again.
  writer.resize({3, 2});
  std::string all = writer.render(rows);
  EXPECT_NE(all.find("xb"), std::string::npos);
  EXPECT_NE(all.find("cd"), std::string::npos);
  writer.force_full_repaint();
  all = writer.render(rows);
  EXPECT_NE(all.find("xb"), std::string::npos);
}

}  // namespace
}  // namespace termui
