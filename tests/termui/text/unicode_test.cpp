/*
 * Tests the Unicode helpers: cell widths of UTF-8 text and of single code points, which characters
 * count as unsafe, and the alphanumeric, word, space and lower-case classes. Invalid or truncated
 * UTF-8 is measured as replacement characters.
 */
#include "termui/text/unicode.hpp"

#include <gtest/gtest.h>

namespace termui {
namespace {

TEST(UnicodeTest, CellWidths) {
  struct Case {
    const char* text;
    int cells;
  };
  // cell_len sums per-character widths. Wide and full-width forms take 2, combining marks and
  // zero-width characters take 0. In "\x1b[31m" only the four bytes after ESC count.
  const Case cases[] = {
      {"", 0},
      {"hello", 5},
      {"漢字", 4},                 // CJK wide
      {"ｱｲ", 2},                   // half-width katakana
      {"ＡＢ", 4},                 // full-width Latin
      {"e\xCC\x81", 1},            // e + combining acute
      {"a\xE2\x80\x8B" "b", 2},    // zero-width space
      {"\xF0\x9F\x98\x80", 2},     // emoji
      {"한국어", 6},               // Hangul syllables
      {"\x1b[31m", 4},             // ESC itself has no width
      {"\xff", 1},                 // invalid byte counts as U+FFFD
      {"ab\xe6\xbc", 3},           // truncated sequence -> one U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cell_len(c.text), c.cells);
  }
  EXPECT_EQ(char_width(U'a'), 1);
  // TAB and the C1 code 0x9B have width 0, just as the combining mark 0x0301 does.
  EXPECT_EQ(char_width(U'\t'), 0);
  EXPECT_EQ(char_width(0x9B), 0);
  EXPECT_EQ(char_width(0x20000), 2);
  EXPECT_EQ(char_width(0x0301), 0);
  // char_count counts decoded characters, and the invalid byte counts as one, giving 3.
  EXPECT_EQ(char_count("a漢\xff"), 3u);
}

TEST(UnicodeTest, UnsafeCharacters) {
  struct Case {
    char32_t c;
    bool unsafe;
  };
  // TAB and LF are safe, while the other C0 samples, DEL and the C1 samples are unsafe. The
  // boundary entries bracket the ranges 0x202A..0x202E and 0x2066..0x2069, whose neighbours
  // 0x2029, 0x202F, 0x2065 and 0x206A stay safe.
  const Case cases[] = {
      {0x00, true},   {0x08, true},   {U'\t', false}, {U'\n', false}, {0x0B, true},   {U'\r', true},
      {0x1B, true},   {0x1F, true},   {U' ', false},   {U'~', false},   {0x7F, true},   {0x80, true},
      {0x85, true},   {0x9B, true},   {0x9F, true},    {0xA0, false},   {U'é', false},  {0x200B, false},
      {0x200E, false}, {0x200F, false}, {0x2029, false}, {0x202A, true}, {0x202B, true}, {0x202C, true},
      {0x202D, true}, {0x202E, true}, {0x202F, false}, {0x2065, false}, {0x2066, true}, {0x2067, true},
      {0x2068, true}, {0x2069, true}, {0x206A, false}, {U'漢', false}, {0x1F600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(is_unsafe_char(c.c), c.unsafe);
  }
}

TEST(UnicodeTest, CharacterClasses) {
  for (char32_t c : {U'a', U'Z', U'0', U'é', U'ж', U'Ω', U'٣', U'漢', U'²'}) {
    EXPECT_TRUE(is_alnum(c)) << static_cast<unsigned>(c);
    // Every alphanumeric sample is also a word character; underscore below is a word character
    // without being alphanumeric.
    EXPECT_TRUE(is_word_char(c));
  }
  for (char32_t c : {U'-', U' ', U'.', U'\u3002', U'!', U'€'}) EXPECT_FALSE(is_alnum(c)) << static_cast<unsigned>(c);
  EXPECT_TRUE(is_word_char(U'_'));
  EXPECT_FALSE(is_alnum(U'_'));
  // Python's str.isspace.
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t{0x1C}, char32_t{0x1F}, char32_t{0x85},
                     char32_t{0xA0}, char32_t{0x2003}, char32_t{0x2028}, char32_t{0x3000}}) {
    EXPECT_TRUE(is_space(c)) << static_cast<unsigned>(c);
  }
  // Zero-width space, BOM, NUL and underscore do not count as space, unlike the separators
  // 0x1C..0x1F and 0x85 above.
  for (char32_t c : {U'a', char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x00}, U'_'}) {
    EXPECT_FALSE(is_space(c)) << static_cast<unsigned>(c);
  }
  EXPECT_EQ(to_lower(U'A'), U'a');
  EXPECT_EQ(to_lower(U'Ä'), U'ä');
  EXPECT_EQ(to_lower(U'1'), U'1');
  EXPECT_EQ(to_lower("NONE"), "none");
  // Mapping a string lowers each character in turn; ß stays as it is.
  EXPECT_EQ(to_lower("ÄÖÜ Straße"), "äöü straße");
}

}  // namespace
}  // namespace termui
