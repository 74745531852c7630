/*
 * Tests Console, which splits text into rows (Strips) at a width. It covers render_lines on a
 * Text, render_ansi straight from terminal output, and measure_lines and measure_ansi, which count
 * rows and the widest row without building them. Table tests fix word wrapping, folding of long
 * words, cropping, tabs, wide and zero-width characters, and how styles split across rows.
 * Randomized tests compare render_lines with reference_fold, a character-by-character fold of the
 * Text::render() runs. They also compare render_ansi with decoding then folding, and compare each
 * measure with the rows actually built. Each random test uses a fixed seed.
 */
#include "termui/text/console.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ansi_inputs.hpp"
#include "support/styled_text.hpp"
#include "termui/text/unicode.hpp"

namespace termui {
namespace {

// One string per row: its characters without styles.
std::vector<std::string> texts(const std::vector<Strip>& rows) {
  std::vector<std::string> out;
  for (const Strip& r : rows) out.push_back(r.text());
  return out;
}

// Rebuilding a Strip from the row's segments recomputes its width, which is then checked against
// the width the row caches.
std::vector<int> widths(const std::vector<Strip>& rows) {
  std::vector<int> out;
  for (const Strip& r : rows) {
    EXPECT_EQ(Strip(r.segments()).cell_length(), r.cell_length()) << "cached width must match the cells";
    out.push_back(r.cell_length());
  }
  return out;
}

using Rows = std::vector<std::string>;

TEST(ConsoleTest, FoldsAndWraps) {
  struct Case {
    const char* name;
    std::string in;
    int width;
    Rows want;
  };
  // "abc" plus blanks at 5: the word fits, and blanks past the edge are trimmed to exactly 5
  // cells. In "abcd" plus a wide character at 5, the wide character would need cells 5 and 6, so
  // it starts the next row. A width of 0 behaves as 1.
  const Case cases[] = {
      {"empty", "", 10, {""}},
      {"fits", "hello", 10, {"hello"}},
      {"exact", "0123456789", 10, {"0123456789"}},
      {"25 letters", std::string(25, 'a'), 10, {std::string(10, 'a'), std::string(10, 'a'), "aaaaa"}},
      {"line feeds", "a\n\nb\n", 10, {"a", "", "b", ""}},
      {"words", "hello world foo", 8, {"hello ", "world ", "foo"}},
      {"trailing blanks past the edge go", "abc        ", 5, {"abc  "}},
      {"long word after a short one", "ab cdefghijkl", 5, {"ab ", "cdefg", "hijkl"}},
      {"wide char moves down", "abcd漢", 5, {"abcd", "漢"}},
      {"wide chars fold", "漢字漢字漢", 4, {"漢字", "漢字", "漢"}},
      {"wide chars odd width", "漢字漢", 5, {"漢字", "漢"}},
      {"width 0 counts as 1", "ab", 0, {"a", "b"}},
      {"wide char at width 1", "a漢", 1, {"a", "漢"}},
      {"combining stays with its base", "abe\xCC\x81" "d", 3, {"abe\xCC\x81", "d"}},
      {"tab stops", "a\tb", 20, {"a       b"}},
      {"tab after 8", "12345678\tx", 20, {"12345678        x"}},
      {"tab per line", "ab\n\tc", 20, {"ab", "        c"}},
      {"leading blanks kept", "   abc", 10, {"   abc"}},
      {"blank line wider than the view", std::string(30, ' '), 10, {std::string(10, ' ')}},
      {"controls dropped", "a\x1b[31mb\rc\x07", 10, {"a[31mbc"}},
  };
  const Console console(80);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text(c.in) does no decoding, so in "controls dropped" only the ESC, CR and BEL go, while
    // "[31m" stays as text.
    const auto rows = console.render_lines(Text(c.in), c.width);
    EXPECT_EQ(texts(rows), c.want);
    // Counted without building the rows: as many, as wide.
    ConsoleOptions o;
    o.width = c.width;
    // measure_lines takes the plain string and must agree with the built rows on both the row
    // count and the widest row.
    const Console::Extent extent = console.measure_lines(c.in, o);
    EXPECT_EQ(extent.rows, static_cast<int>(rows.size()));
    const auto cells = widths(rows);
    EXPECT_EQ(extent.widest, *std::max_element(cells.begin(), cells.end()));
    // Folding cannot split a wide character, so the only row allowed to be wider than the view is
    // a wide character alone on a 1-cell row.
    for (int w : widths(rows)) {
      if (w > std::max(c.width, 1)) {
        EXPECT_EQ(w, 2) << "only a lone wide character may exceed a 1-cell width";
      }
    }
  }
}

TEST(ConsoleTest, RowWidthsAndStylesCarryOver) {
  const Console console;
  const Text t = Text::from_ansi("\x1b[31m" + std::string(12, 'r') + "\x1b[1;34mbb\x1b[0mpp");
  const auto rows = console.render_lines(t, 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(widths(rows), (std::vector<int>{10, 6}));
  ASSERT_EQ(rows[1].segments().size(), 3u);
  EXPECT_EQ(rows[1].segments()[0].text, "rr");
  EXPECT_EQ(rows[1].segments()[0].style.to_string(), "red");
  EXPECT_EQ(rows[1].segments()[1].style.to_string(), "bold blue");
  EXPECT_TRUE(rows[1].segments()[2].style.is_null());
}

TEST(ConsoleTest, NoWrapAndCrop) {
  const Console console;
  // options() returns the console's settings; a default-built Console is expected to have width
  // 80.
  ConsoleOptions o = console.options();
  EXPECT_EQ(o.width, 80);
  o.width = 5;
  o.no_wrap = true;
  // With no_wrap and fold, the line is cut every 5 cells, ignoring where words end.
  EXPECT_EQ(texts(console.render_lines(Text("ab cdefgh"), o)), (Rows{"ab cd", "efgh"}));
  o.overflow = Overflow::crop;
  // With crop and no_wrap, each line keeps only its first 5 cells, and the line after the LF is
  // untouched.
  EXPECT_EQ(texts(console.render_lines(Text("ab cdefgh\nxy"), o)), (Rows{"ab cd", "xy"}));
  // A wide character that would need cells 5 and 6 of a 5-cell crop is dropped, not split.
  EXPECT_EQ(texts(console.render_lines(Text("abcd漢"), o)), (Rows{"abcd"}));
  o.no_wrap = false;
  // Wrapping with crop: "ab " fits, and the longer word gets a row of its own cut to "cdefg".
  EXPECT_EQ(texts(console.render_lines(Text("ab cdefgh"), o)), (Rows{"ab ", "cdefg"}));
  // Cropped rows counted without building them.
  const Console::Extent cropped = console.measure_lines("ab cdefghij\nxy", o);
  // Trace: "ab " is one row, "cdefghij" gets its own row cropped to 5 cells, and "xy" after the LF
  // is a third row.
  EXPECT_EQ(cropped.rows, 3);
  EXPECT_EQ(cropped.widest, 5);
}

// Pieces of terminal output at its most hostile: colours, other
// sequences, characters of every width, blanks, controls, invalid bytes.
const std::vector<std::string>& hostile_pieces() {
  // Built once on first call and shared by reference, like the lists in ansi_inputs.hpp.
  static const std::vector<std::string> pieces = {
      // colour forms
      "\x1b[31m", "\x1b[97m", "\x1b[42m", "\x1b[104m", "\x1b[38;5;208m", "\x1b[48;5;17m",
      "\x1b[38;2;255;0;128m", "\x1b[48;2;1;2;3m", "\x1b[38:2::10:20:30m", "\x1b[38:5:99m", "\x1b[58:2::1:2:3m",
      "\x1b[0m", "\x1b[m", "\x1b[1;4;7m", "\x1b[22;24m", "\x1b[39;49m", "\x1b[4:3m", "\x1b[99999999999m",
      // other sequences
      "\x1b]8;;https://example.com/x\x1b\\", "\x1b]8;;\x07", "\x1b]0;title\x07", "\x1b]2;t\xc2\x9c",
      "\x1bP1$r\x1b\\", "\x1b[?25l", "\x1b[2J", "\x1b[10;20H", "\x1b[ q", "\x1b(B", "\x1b" "7", "\x1b",
      "\x1b[", "\x1b[38;2;1", "\x1b]8;;unterminated",
      // characters
      "word", "a-long-word-without-any-break-in-it", " ", "   ", "\t", "\n", "漢字", "\xe3\x80\x80",
      "\xc2\xa0", "\xe2\x80\x83", "👩\u200d💻", "🇫🇷", "e\xcc\x81", "\xcc\x81", "\u200b", "\ufeff", "✓",
      // controls and invalid bytes
      "\r", "\x07", "\x7f", "\x00", "\xc2\x85", "\xe2\x80\xae", "\xe2\x81\xa6", "\xff", "\xc3",
      "\xe6\xbc", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf"};
  return pieces;
}

// Terminal output at its most hostile, measured while decoded, counts the
// rows and widest row of its decoded characters measured afterwards and of
// the rows the fold builds.
TEST(ConsoleTest, MeasuringWhileDecodingEqualsMeasuringTheDecodedText) {
  const std::vector<std::string>& pieces = hostile_pieces();
  std::mt19937 rng(20261215);
  const Console console;
  for (int round = 0; round < 3000; ++round) {
    std::string line;
    const int n = static_cast<int>(rng() % 40);
    // Every tenth round keeps only pieces that start with ESC, so the row count comes mostly from
    // what the escapes leave behind.
    const bool escapes_only = round % 10 == 0;
    for (int k = 0; k < n; ++k) {
      const std::string& piece = pieces[rng() % pieces.size()];
      if (escapes_only && piece.rfind("\x1b", 0) != 0) continue;
      line += piece;
    }
    ConsoleOptions o;
    // Widths include 0, which must behave as 1 on every route.
    o.width = static_cast<int>(rng() % 130);
    o.overflow = rng() % 4 == 0 ? Overflow::crop : Overflow::fold;
    o.no_wrap = rng() % 4 == 0;
    const Text text = Text::from_ansi(line);
    std::string plain = "stale";
    Text::plain_from_ansi(line, plain);
    ASSERT_EQ(plain, text.plain()) << "round " << round;
    // Measures straight from the raw output. The result must equal measuring the decoded plain
    // text and also the rows render_lines builds.
    const Console::Extent got = console.measure_ansi(line, o);
    const Console::Extent want = console.measure_lines(text.plain(), o);
    const auto rows = console.render_lines(text, o);
    int widest = 0;
    for (const Strip& row : rows) widest = std::max(widest, row.cell_length());
    ASSERT_EQ(got.rows, want.rows) << "round " << round;
    ASSERT_EQ(got.widest, want.widest) << "round " << round;
    ASSERT_EQ(got.rows, static_cast<int>(rows.size())) << "round " << round;
    ASSERT_EQ(got.widest, widest) << "round " << round;
  }
}

// Rows as "text{style}|..." and their widths, for the table below.
struct Shown {
  // describe() of each row: its runs as text{style}.
  std::vector<std::string> rows;
  // The cell length each row reports.
  std::vector<int> cells;
  friend bool operator==(const Shown&, const Shown&) = default;
};
// gtest finds PrintTo by argument-dependent lookup and uses it to print a Shown in failure
// messages, one row per line followed by its width.
void PrintTo(const Shown& s, std::ostream* os) {
  for (std::size_t k = 0; k < s.rows.size(); ++k) *os << "\n  [" << s.rows[k] << "] " << s.cells[k];
}
Shown shown(const std::vector<Strip>& rows) {
  Shown out;
  for (const Strip& r : rows) {
    out.rows.push_back(testsupport::describe(r));
    out.cells.push_back(r.cell_length());
  }
  return out;
}

TEST(ConsoleTest, StyledRowsOfTrickyLines) {
  Style bold;
  bold.set(Attr::bold, true);
  const Style red = Style::parse("red"), blue = Style::parse("on blue");
  // "ab" red, "cd" plain, then "漢字x" bold.
  Text mixed("ab cd漢字x");
  // Characters a, b, blank, c, d, two wide characters and x take indices 0-7. Red covers [0, 2)
  // and bold covers the wide characters and x, [5, 8).
  mixed.stylize(red, 0, 2).stylize(bold, 5, 8);
  // A base style under overlapping spans (the general path).
  Text layered("one two three", blue);
  // Over a blue base, red covers "one two" and bold covers "two three", so "two" comes out bold
  // red on blue.
  layered.stylize(red, 0, 7).stylize(bold, 4, 13);
  // Styled tabs and controls between styled runs.
  Text tabs("a\tb\x07" "c\td");
  // Characters a, TAB, b, BEL, c, TAB, d take indices 0-6. Red falls on the first TAB, and bold on
  // BEL and c; the BEL is dropped and its style goes with it.
  tabs.stylize(red, 1, 2).stylize(bold, 3, 5);
  struct Case {
    const char* name;
    Text text;
    int width;
    Overflow overflow;
    bool no_wrap;
    Shown want;
  };
  // First case at width 5: "ab " fits in 3 cells. "cd" plus the wide characters and x is 7 cells,
  // more than a row, so it starts a new row and folds: c, d and the first wide character take 4
  // cells, and the next would reach 6, so it moves below with x.
  const Case cases[] = {
      {"wide char straddling the fold moves down", mixed, 5, Overflow::fold, false,
       {{"ab{red}| ", "cd|漢{bold}", "字x{bold}"}, {3, 4, 3}}},
      {"a word of wide chars fills the row", mixed, 6, Overflow::fold, false,
       {{"ab{red}| ", "cd|漢字{bold}", "x{bold}"}, {3, 6, 1}}},
      {"wide char straddling a crop goes", mixed, 6, Overflow::crop, true, {{"ab{red}| cd"}, {5}}},
      {"wide char straddling a no-wrap fold", mixed, 6, Overflow::fold, true,
       {{"ab{red}| cd", "漢字x{bold}"}, {5, 5}}},
      {"wide char at width 1", mixed, 1, Overflow::fold, false,
       {{"a{red}", "b{red}", "c", "d", "漢{bold}", "字{bold}", "x{bold}"}, {1, 1, 1, 1, 2, 2, 1}}},
      {"style runs across breaks", layered, 5, Overflow::fold, false,
       {{"one {red on blue}", "two{bold red on blue}| {bold on blue}", "three{bold on blue}"}, {4, 4, 5}}},
      {"crop keeps the head of a long word", layered, 2, Overflow::crop, false,
       {{"on{red on blue}", "tw{bold red on blue}", "th{bold on blue}"}, {2, 2, 2}}},
      {"styled tabs, a dropped control", tabs, 40, Overflow::fold, false,
       {{"a|       {red}|b|c{bold}|      d"}, {17}}},
      {"styled tab folds", tabs, 4, Overflow::fold, false,
       {{"a|   {red}", "b|c{bold}|  ", "d"}, {4, 4, 1}}},
      {"no-wrap crop of styled tabs", tabs, 5, Overflow::crop, true, {{"a|    {red}"}, {5}}},
      {"line feeds split a style", Text::from_ansi("\x1b[31mab\ncd\x1b[0m\n"), 10, Overflow::fold, false,
       {{"ab{red}", "cd{red}", ""}, {2, 2, 0}}},
      {"trailing blanks past the edge go, styled", Text::from_ansi("ab\x1b[44m      \x1b[0mcd"), 4,
       Overflow::fold, false, {{"ab|  {on blue}", "cd"}, {4, 2}}},
      {"zero-width mark at the edge stays", Text::from_ansi("abc\x1b[1me\xcc\x81" "f"), 4, Overflow::fold, false,
       {{"abc|e\xcc\x81{bold}", "f{bold}"}, {4, 1}}},
      {"wide blank ends a word", Text::from_ansi("ab\xe3\x80\x80\x1b[31mcd"), 5, Overflow::fold, false,
       {{"ab\xe3\x80\x80", "cd{red}"}, {4, 2}}},
      {"wide blank past the edge goes", Text::from_ansi("ab\xe3\x80\x80\x1b[31mcd"), 3, Overflow::fold, false,
       {{"ab", "cd{red}"}, {2, 2}}},
  };
  const Console console;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleOptions o;
    o.width = c.width;
    o.overflow = c.overflow;
    o.no_wrap = c.no_wrap;
    EXPECT_EQ(shown(console.render_lines(c.text, o)), c.want);
  }
  // The "offset" meta of a span reaches every piece of it, on each row.
  Text meta("abcdef ghi");
  // The offset meta covers [2, 8), the characters "cdef gh".
  meta.stylize(Style::from_offset(3, 9), 2, 8);
  const auto rows = console.render_lines(meta, 4);
  // "abcdef" is 6 cells and folds into "abcd" and "ef", whose trailing blank fits. "ghi" would end
  // at 6, so it moves down. Segments split where the span starts and ends.
  ASSERT_EQ(shown(rows).rows, (std::vector<std::string>{"ab|cd{none}", "ef {none}", "g{none}|hi"}));
  for (const Strip& r : rows) {
    for (const Segment& s : r.segments()) {
      if (s.text != "ab" && s.text != "hi") {
        // Every piece of the meta span, spread over three rows, keeps offset (3, 9); "ab" and "hi"
        // lie outside the span.
        EXPECT_EQ(s.style.offset, (std::pair<int, int>{3, 9})) << s.text;
      }
    }
  }
}

// The fold written the obvious way, character by character, from the
// text's style runs (Text::render()). A row's segments are the pieces of
// those runs it holds.
struct RefRows {
  std::vector<std::vector<Segment>> rows;
  std::vector<int> cells;
};

// Flattens each line of rendered runs into characters, each holding its bytes, cell width, blank
// flag and run index. TAB expands to blanks and unsafe characters are dropped. Each line is then
// split into rows by start index and trimmed to the width. A row's segments restart wherever the
// run index changes, so two runs never merge into one segment, even with equal styles.
RefRows reference_fold(const Text& text, const ConsoleOptions& o) {
  struct Ch {
    std::string bytes;
    int width;
    bool space;
    std::size_t run;
  };
  // Widths and tab sizes below 1 count as 1, so width 0 or tab size 0 neither loops nor divides by
  // zero.
  const int width = std::max(o.width, 1), tab = std::max(o.tab_size, 1);
  const bool fold = o.overflow == Overflow::fold;
  const std::vector<Segment> runs = text.render();
  std::vector<std::vector<Ch>> lines(1);
  int col = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::string_view s = runs[r].text;
    for (std::size_t i = 0; i < s.size();) {
      const auto lead = static_cast<unsigned char>(s[i]);
      // The lead byte gives the sequence length, and its low bits start the code point. This
      // requires the rendered runs to be valid UTF-8.
      const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      char32_t cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      const std::string bytes(s.substr(i, len));
      i += len;
      if (cp == U'\n') {
        lines.emplace_back();
        col = 0;
      } else if (cp == U'\t') {
        // col counts cells from the start of the line, not the row, so tab stops stay where they
        // are when a row folds. With tab 8, a TAB at column 1 becomes 8 - 1 = 7 blanks.
        for (int n = tab - col % tab; n > 0; --n, ++col) lines.back().push_back({" ", 1, true, r});
      } else if (!is_unsafe_char(cp)) {
        lines.back().push_back({bytes, char_width(cp), is_space(cp), r});
        col += char_width(cp);
      }
    }
  }
  RefRows out;
  for (const std::vector<Ch>& line : lines) {
    const std::size_t n = line.size();
    auto cells = [&](std::size_t a, std::size_t b) {
      int w = 0;
      for (std::size_t k = a; k < b; ++k) w += line[k].width;
      return w;
    };
    std::vector<std::size_t> starts{0};  // first character of each row
    int pos = 0;                         // cells taken in the last row
    // Starts a new row before any character that would pass the width, unless the row is still
    // empty. So a character wider than the row, such as a wide character at width 1, sits alone on
    // its row.
    auto chop = [&](std::size_t a, std::size_t b) {
      for (std::size_t k = a; k < b; ++k) {
        if (pos + line[k].width > width && pos > 0) {
          starts.push_back(k);
          pos = 0;
        }
        pos += line[k].width;
      }
    };
    // A line that fits makes exactly one row, and starts stays {0}.
    if (cells(0, n) <= width) {
    } else if (o.no_wrap) {
      // Under crop, no_wrap keeps a single row, and the trim below cuts it.
      if (fold) chop(0, n);
    } else {
      // Tokens: leading blanks with the first word, then each word with
      // the blanks after it. A token fits while its word ends within the row.
      for (std::size_t k = 0; k < n;) {
        const std::size_t start = k;
        while (k < n && line[k].space) ++k;
        const bool has_word = k < n;
        while (k < n && !line[k].space) ++k;
        const std::size_t word_end = k;
        while (k < n && line[k].space) ++k;
        const int core = has_word ? cells(start, word_end) : 0;
        const int full = cells(start, k);
        // The blanks after the word are counted even past the edge; the trim below removes them.
        if (pos + core <= width) {
          pos += full;
        } else if (core > width) {
          // A word longer than a row starts on a fresh row. Fold then chops it across rows; crop
          // leaves it whole on one row for the trim to cut.
          if (pos > 0) {
            starts.push_back(start);
            pos = 0;
          }
          if (fold) {
            chop(start, word_end);
            pos += cells(word_end, k);
          } else {
            pos += full;
          }
        } else {
          // The token moves to a new row and keeps its blanks. For "hello world foo" at 8: "hello
          // " takes 6, and "world" would end at 11, so it starts a row at 6. "foo" would end at 9,
          // so it moves down too.
          starts.push_back(start);
          pos = full;
        }
      }
    }
    starts.push_back(n);
    for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
      const std::size_t a = starts[r];
      std::size_t b = starts[r + 1];
      // The trim drops trailing blanks while the row is over the width, then characters. Under
      // fold the last character is always kept, so only a lone wide character can stay wider.
      // Example: "abc" plus 8 blanks at 5 is 11 cells and trims to "abc" plus 2 blanks.
      int w = cells(a, b);
      while (w > width && b > a && line[b - 1].space) w -= line[--b].width;
      while (w > width && b > a && !(fold && b - 1 == a)) w -= line[--b].width;
      std::vector<Segment> segs;
      for (std::size_t k = a; k < b; ++k) {
        if (k == a || line[k].run != line[k - 1].run) segs.emplace_back("", runs[line[k].run].style);
        segs.back().text += line[k].bytes;
      }
      out.rows.push_back(std::move(segs));
      // The recorded width is the width after trimming.
      out.cells.push_back(w);
    }
  }
  return out;
}

// Random styled lines of tricky characters (wide, zero-width, blanks of
// every kind, tabs, controls, line feeds) folded, cropped and wrapped at
// random widths give the rows of the reference fold, segment for segment.
TEST(ConsoleTest, FoldMatchesAPlainReference) {
  const std::vector<std::string> pieces = {
      "a", "word", "longer-words-here", "x", " ", " ", "  ", "    ", "\t", "\n", "漢", "字字", "\xe3\x80\x80",
      "\xc2\xa0", "\xe2\x80\x83", "e\xcc\x81", "\xcc\x81", "\xe2\x80\x8b", "\xf0\x9f\x98\x80", "\xef\xbd\xb6",
      "\x07", "\x1b", "\x7f", "\xc2\x85", "\xe2\x80\xae", "\r", "é", "✓"};
  std::vector<Style> styles = {Style(), Style::parse("red"), Style::parse("bold"), Style::parse("#102030 on blue"),
                               Style::parse("not bold italic"), Style::from_offset(4, 2)};
  // Red plus an offset meta, so some spans differ from others only in their meta.
  styles.push_back(styles[1] + Style::from_offset(0, 1));
  std::mt19937 rng(20261216);
  const Console console;
  int checked_rows = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string plain;
    const int n = static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) {
      // Mostly words and single blanks, as text is.
      const std::size_t pick = rng() % 3 ? rng() % 6 : rng() % pieces.size();
      plain += pieces[pick];
    }
    Text text;
    // The shape cycles with the round: 0 gives spans side by side with gaps, 1 overlapping spans,
    // 2 overlapping spans over a random base style, and 3 text decoded from ANSI.
    const int shape = static_cast<int>(round % 4);
    if (shape == 3) {
      // As decoded from terminal output: spans side by side, no base style.
      std::string ansi;
      // The empty entry lets a chosen spot receive no sequence.
      const char* sgr[] = {"\x1b[31m", "\x1b[1m", "\x1b[0m", "\x1b[38;5;99m", "\x1b[44m", ""};
      for (char ch : plain) {
        // Sequences go in only before a blank byte, so they never split a multibyte character.
        if (ch == ' ' && rng() % 2) ansi += sgr[rng() % 6];
        ansi += ch;
      }
      text = Text::from_ansi(ansi);
    } else {
      text = Text(plain, shape == 2 ? styles[rng() % styles.size()] : Style());
      const long length = static_cast<long>(text.length());
      long at = 0;
      for (int s = static_cast<int>(rng() % 8); s > 0 && length > 0; --s) {
        // shape 0: spans side by side (gaps between); others may overlap.
        long a = shape == 0 ? at + static_cast<long>(rng() % 4) : static_cast<long>(rng() % (length + 1));
        long b = a + static_cast<long>(rng() % 12);
        if (rng() % 10 == 0) b = a;  // empty span
        text.stylize(styles[rng() % styles.size()], a, b);
        at = b;
      }
    }
    ConsoleOptions o;
    // Width 0-23 and tab size 0-8 both include 0; the reference treats both as 1, and the console
    // must agree with it.
    o.width = static_cast<int>(rng() % 24);
    o.overflow = rng() % 3 == 0 ? Overflow::crop : Overflow::fold;
    o.no_wrap = rng() % 4 == 0;
    o.tab_size = static_cast<int>(rng() % 9);
    const std::vector<Strip> got = console.render_lines(text, o);
    const RefRows want = reference_fold(text, o);
    ASSERT_EQ(got.size(), want.rows.size()) << "round " << round << ": " << testsupport::describe(text);
    for (std::size_t r = 0; r < got.size(); ++r) {
      ASSERT_EQ(got[r].segments(), want.rows[r]) << "round " << round << " row " << r << ": "
                                                  << testsupport::describe(text) << " -> "
                                                  << testsupport::describe(got[r]) << " want "
                                                  << testsupport::describe(want.rows[r]);
      ASSERT_EQ(got[r].cell_length(), want.cells[r]) << "round " << round << " row " << r;
      ++checked_rows;
    }
    // Measuring the plain characters must give as many rows as the styled fold.
    const Console::Extent extent = console.measure_lines(text.plain(), o);
    ASSERT_EQ(extent.rows, static_cast<int>(got.size())) << "round " << round;
  }
  // Ensures the random rounds produced enough non-empty folds for the comparison to mean
  // something.
  EXPECT_GT(checked_rows, 8000);
}

// The one-pass decode and fold of terminal output gives the rows of
// decoding it and then folding the text, strip by strip: tricky lines,
// lines that fold at the edge of wide characters and styles, and random
// lines of escape fragments, characters of every width, TAB and LF (the
// two-step route), invalid UTF-8, C1 and bidi controls, at widths 1 to
// 200, folded, cropped, with and without wrapping.
TEST(ConsoleTest, RenderAnsiMatchesDecodingThenFolding) {
  std::vector<std::string> lines = testinputs::tricky_ansi();
  const std::vector<std::string> edges = {
      "\x1b[31mabcd\x1b[1m\xe6\xbc\xa2\xe5\xad\x97\x1b[0mef",
      "abc\x1b[44m\xe6\xbc\xa2\x1b[49m\xe5\xad\x97 \x1b[7m \xe3\x80\x80 \x1b[27mword",
      "\x1b[1m\xe6\xbc\xa2\xe6\xbc\xa2\xe6\xbc\xa2\xe6\xbc\xa2\xe6\xbc\xa2\x1b[0m",
      "e\xcc\x81\x1b[31m\xcc\x81\xe2\x80\x8b\x1b[0m\xef\xbb\xbf\xf0\x9f\x98\x80x",
      "\x1b[31m" + std::string(30, 'a') + "\x1b[32m" + std::string(30, ' ') + "\x1b[33m" + std::string(30, 'b'),
      "\x1b[38;2;1;2;3m\xe6\xbc\xa2\x1b[48;5;200m \x1b[0m\t\x1b[1mx\ny\x1b[0m",
      "\x1b[31ma\xc2\x85" "b\xe2\x80\xae" "c\x1b[0m\xff" "d",
      "\x1b[1m\x1b[0m\x1b[31m\x1b[39m",
      "\x1b[7m    \x1b[0m",
  };
  lines.insert(lines.end(), edges.begin(), edges.end());
  std::mt19937 rng(20261217);
  const std::vector<std::string>& fragments = testinputs::ansi_fragments();
  const std::vector<std::string>& pieces = hostile_pieces();
  for (int k = 0; k < 3000; ++k) {
    std::string line;
    switch (k % 3) {
      case 0:
        line = testinputs::random_ansi(rng, fragments);
        break;
      case 1:
        for (int j = static_cast<int>(rng() % 40); j > 0; --j) line += pieces[rng() % pieces.size()];
        break;
      default:
        // Long lines of words and colours, as busy output is: rows fold
        // inside styles and wide characters.
        for (int j = static_cast<int>(rng() % 80); j > 0; --j) {
          const unsigned pick = rng() % 10;
          // The last kind of pick is a suffix of "word ", anywhere from the whole word down to a
          // lone blank.
          line += pick < 3   ? fragments[rng() % fragments.size()]
                  : pick < 5 ? pieces[rng() % pieces.size()]
                  : pick < 9 ? std::string("word ").substr(rng() % 5)
                             : std::string("\xe6\xbc\xa2\xe5\xad\x97");
        }
    }
    lines.push_back(std::move(line));
  }
  const Console console;
  int checked_rows = 0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& in = lines[k];
    const Text text = Text::from_ansi(in);
    // Three option sets per line: the first allows widths up to 200, so long lines often fit; the
    // other two stay under 25, so rows fold often.
    for (int pass = 0; pass < 3; ++pass) {
      ConsoleOptions o;
      o.width = 1 + static_cast<int>(rng() % (pass == 0 ? 200 : 24));
      o.overflow = rng() % 3 == 0 ? Overflow::crop : Overflow::fold;
      o.no_wrap = rng() % 4 == 0;
      o.tab_size = 1 + static_cast<int>(rng() % 8);
      const std::vector<Strip> want = console.render_lines(text, o);
      const std::vector<Strip> got = console.render_ansi(in, o);
      const std::string where = "line " + std::to_string(k) + " width " + std::to_string(o.width) +
                                (o.overflow == Overflow::crop ? " crop" : " fold") + (o.no_wrap ? " no_wrap" : "") +
                                ": " + testing::PrintToString(in);
      ASSERT_EQ(got.size(), want.size()) << where;
      for (std::size_t r = 0; r < got.size(); ++r) {
        ASSERT_EQ(got[r].segments(), want[r].segments())
            << where << " row " << r << ": " << testsupport::describe(got[r]) << " want "
            << testsupport::describe(want[r]);
        ASSERT_EQ(got[r].cell_length(), want[r].cell_length()) << where << " row " << r;
        ++checked_rows;
      }
    }
  }
  // Ensures the 3000 random lines and three passes each compared enough rows.
  EXPECT_GT(checked_rows, 20000);
}

}  // namespace
}  // namespace termui
