#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/styled_text.hpp"
#include "termui/text/text.hpp"

namespace termui {
namespace {

using testsupport::describe;

TEST(FromAnsiTest, SgrDecoding) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "hello", "hello"},
      {"bold on", "\x1b[1mA", "A{bold}"},
      {"dim on", "\x1b[2mA", "A{dim}"},
      {"italic on", "\x1b[3mA", "A{italic}"},
      {"underline on", "\x1b[4mA", "A{underline}"},
      {"blink on", "\x1b[5mA", "A{blink}"},
      {"reverse on", "\x1b[7mA", "A{reverse}"},
      {"conceal on", "\x1b[8mA", "A{conceal}"},
      {"strike on", "\x1b[9mA", "A{strike}"},
      {"bold+dim off", "\x1b[1;2mA\x1b[22mB", "A{bold dim}|B{not bold not dim}"},
      {"italic off", "\x1b[3mA\x1b[23mB", "A{italic}|B{not italic}"},
      {"underline off", "\x1b[4mA\x1b[24mB", "A{underline}|B{not underline not underline2}"},
      {"blink off", "\x1b[5mA\x1b[25mB", "A{blink}|B{not blink not blink2}"},
      {"reverse off", "\x1b[7mA\x1b[27mB", "A{reverse}|B{not reverse}"},
      {"strike off", "\x1b[9mA\x1b[29mB", "A{strike}|B{not strike}"},
      {"underline colon off", "\x1b[4mA\x1b[4:0mB", "A{underline}|B{not underline not underline2}"},
      {"curly underline", "\x1b[4:3mA", "A{underline}"},
      {"standard fg/bg", "\x1b[31;42mA", "A{red on green}"},
      {"bright fg/bg", "\x1b[91;104mA", "A{bright_red on bright_blue}"},
      {"default colours", "\x1b[39;49mA", "A{default on default}"},
      {"256 fg", "\x1b[38;5;208mA", "A{color(208)}"},
      {"256 bg low index", "\x1b[48;5;1mA", "A{on red}"},
      {"truecolor", "\x1b[38;2;144;144;144mA", "A{#909090}"},
      {"truecolor bg", "\x1b[48;2;1;2;3mA", "A{on #010203}"},
      {"colon 256", "\x1b[38:5:208mA", "A{color(208)}"},
      {"colon truecolor", "\x1b[38:2:1:2:3mA", "A{#010203}"},
      {"colon truecolor with space id", "\x1b[38:2:0:1:2:3mA", "A{#010203}"},
      {"underline colour skipped", "\x1b[58;5;9;1mA", "A{bold}"},
      {"reset by 0", "\x1b[1;31mA\x1b[0mB", "A{bold red}|B"},
      {"reset by empty", "\x1b[1mA\x1b[mB", "A{bold}|B"},
      {"reset inside list", "\x1b[1;0;3mA", "A{italic}"},
      {"empty param means reset", "\x1b[1m\x1b[;3mA", "A{italic}"},
      {"attributes accumulate", "\x1b[1mA\x1b[31mB", "A{bold}|B{bold red}"},
      {"style over line feed", "\x1b[32mA\nB", "A\nB{green}"},
      {"huge numbers clamp", "\x1b[99999999999999999999999999mA\x1b[38;5;99999999999999999999mB", "AB"},
      {"rgb out of range ignored", "\x1b[38;2;256;0;0mA", "A"},
      {"truncated 256", "\x1b[38;5mA", "A"},
      {"truncated truecolor", "\x1b[38;2;1;2mA", "A"},
      {"unknown mode", "\x1b[38;7;1mA", "A{bold}"},
      {"truecolor then more", "\x1b[38;2;1;2;3;1;48;5;4mA", "A{bold #010203 on blue}"},
      {"unknown codes ignored", "\x1b[1;66;77mA", "A{bold}"},
      {"private marker not SGR", "\x1b[?1mA\x1b[>4;1mB", "AB"},
      {"intermediate not SGR", "\x1b[1 mA", "A"},
      {"many params", "\x1b[" + std::string(500, '1') + ";1mA", "A{bold}"},
      {"many separators", "\x1b[" + std::string(500, ';') + "1mA", "A{bold}"},
  };
  std::string plain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(Text::from_ansi(c.in)), c.want);
    Text::plain_from_ansi(c.in, plain);  // the characters alone
    EXPECT_EQ(plain, Text::from_ansi(c.in).plain());
  }
}

TEST(FromAnsiTest, DroppedSequencesAndControls) {
  struct Case {
    const char* name;
    std::string in;
    std::string plain;
  };
  const Case cases[] = {
      {"OSC with BEL", "a\x1b]0;title\x07" "b", "ab"},
      {"OSC with ST", "a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\b", "alinkb"},
      {"OSC with C1 ST", "a\x1b]2;t\xc2\x9c" "b", "ab"},
      {"OSC unterminated", "a\x1b]2;title", "a"},
      {"DCS", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},
      {"APC/PM/SOS", "a\x1b_x\x1b\\b\x1b^y\x1b\\c\x1bXz\x1b\\d", "abcd"},
      {"string aborted by CAN", "a\x1b]0;x\x18" "b", "ab"},
      {"string aborted by ESC", "a\x1b]0;x\x1b[1mb", "ab"},
      {"cursor moves", "a\x1b[2J\x1b[H\x1b[10;20Hb\x1b[5A\x1b[K", "ab"},
      {"private modes", "\x1b[?1049h\x1b[?25la\x1b[?2004l", "a"},
      {"lone ESC at end", "ab\x1b", "ab"},
      {"ESC before control", "a\x1b\nb", "a\nb"},
      {"ESC before non-ASCII", "a\x1b\xc3\xa9", "aé"},
      {"two-byte ESC", "a\x1b" "7b\x1b" "8c\x1bMd\x1b" "c", "abcd"},
      {"charset designation", "a\x1b(Bb\x1b)0c", "abc"},
      {"C0 controls", std::string("a\x00\x01\x07\x08\x0b\x0c\x0d\x0e\x1f" "b", 12), "ab"},
      {"tab and LF kept", "a\tb\nc", "a\tb\nc"},
      {"CR dropped", "a\r\nb", "a\nb"},
      {"DEL", "a\x7f" "b", "ab"},
      {"C1 as UTF-8", "a\xc2\x9b" "31mb\xc2\x85" "c", "a31mbc"},
      {"C1 raw bytes", "a\x9b" "b", "a\xef\xbf\xbd" "b"},
      {"invalid UTF-8", "a\xff\xfe" "b\xe6\xbc", "a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"CSI interrupted by LF", "a\x1b[12\nb", "a\nb"},
      {"CSI at end", "a\x1b[12;", "a"},
      {"NUL inside CSI", std::string("a\x1b[1\x00mb", 7), "amb"},
      {"bidi override", "a\xe2\x80\xae" "b\xe2\x80\xac" "c", "abc"},
      {"bidi embeddings", "a\xe2\x80\xaa\xe2\x80\xab" "b", "ab"},
      {"bidi isolates", "\x1b[1ma\xe2\x81\xa6" "b\xe2\x81\xa9" "c", "abc"},
      {"marks kept", "a\xe2\x80\x8f" "b\xe2\x80\xaf" "c\xe2\x81\xaa", "a\xe2\x80\x8f" "b\xe2\x80\xaf" "c\xe2\x81\xaa"},
  };
  std::string plain = "left over";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Text t = Text::from_ansi(c.in);
    EXPECT_EQ(t.plain(), c.plain);
    Text::plain_from_ansi(c.in, plain);
    EXPECT_EQ(plain, c.plain);
    for (const Segment& s : t.render()) {
      for (unsigned char ch : s.text) {
        EXPECT_TRUE(ch >= 0x20 || ch == '\n' || ch == '\t') << static_cast<int>(ch);
        EXPECT_NE(ch, 0x7F);
      }
    }
  }
}

TEST(FromAnsiTest, LengthAndSpansCountCharacters) {
  const Text t = Text::from_ansi("\x1b[31m漢字\x1b[0mab\x1b[1mé");
  EXPECT_EQ(t.plain(), "漢字abé");
  EXPECT_EQ(t.length(), 5u);
  ASSERT_EQ(t.spans().size(), 2u);
  EXPECT_EQ(t.spans()[0].start, 0u);
  EXPECT_EQ(t.spans()[0].end, 2u);
  EXPECT_EQ(t.spans()[1].start, 4u);
  EXPECT_EQ(t.spans()[1].end, 5u);
  EXPECT_EQ(t.cell_len(), 7);
}

// Decoding line after line into one Text gives what a fresh decode gives,
// whatever the Text held before (a base style, meta entries, longer text,
// more spans) and also for input that needs sanitising; so do its
// characters decoded alone.
TEST(FromAnsiTest, DecodingIntoAReusedTextMatchesAFreshDecode) {
  const char* pieces[] = {"\x1b[31m", "\x1b[38;5;200m", "\x1b[38;2;1;2;3m", "\x1b[48:2::9:8:7m", "\x1b[1;4m",
                          "\x1b[0m",  "\x1b[39;49m",    "\x1b[22m",         "\x1b]0;title\x07", "\x1b[2J",
                          "word ",    "漢字",           "e\xcc\x81",         "\t",              "\x01",
                          "\xff",     "\xc2\x9b",       "\n",               "  ",               "a long run of text here"};
  std::mt19937 rng(7);
  Text reused = Text::from_markup("[bold on red]old[/] text [@click=x]with[/] spans", Style::parse("italic"));
  reused.stylize(Style::from_offset(3, 4), 1, 5);
  std::string plain = "an older and longer line of characters";
  for (int round = 0; round < 500; ++round) {
    std::string line;
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) line += pieces[rng() % std::size(pieces)];
    Text::from_ansi(line, reused);
    const Text fresh = Text::from_ansi(line);
    ASSERT_EQ(reused, fresh) << "round " << round << ": " << describe(fresh);
    ASSERT_EQ(reused.length(), fresh.length()) << "round " << round;
    Text::plain_from_ansi(line, plain);
    ASSERT_EQ(plain, fresh.plain()) << "round " << round;
  }
}

}  // namespace
}  // namespace termui
