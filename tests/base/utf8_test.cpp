#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace {
using namespace base::utf8;

TEST(Utf8, ValidityAndDecodeReplaceLikePython) {
  // Expected decodes follow Python's bytes.decode("utf-8", "replace").
  struct Case {
    std::string in;
    std::u32string out;
    bool valid;
  };
  const Case cases[] = {
      {"", U"", true},
      {"abc", U"abc", true},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", U"\u00E9\u4E2D\U0001F600", true},
      {"\xEF\xBF\xBD", U"\uFFFD", true},
      {"\x80", U"\uFFFD", false},
      {"\xC0\xAF", U"\uFFFD\uFFFD", false},           // overlong lead
      {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD", false},  // overlong 3-byte
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", false},  // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // past U+10FFFF
      {"\xE4\xB8", U"\uFFFD", false},                  // truncated: one maximal subpart
      {"\xE4\xB8x", U"\uFFFDx", false},
      {"\xF0\x9F\x98", U"\uFFFD", false},
      {"a\xFFz", U"a\uFFFDz", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(sanitize(c.in), encode(c.out)) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, DecodeOneStepsByCharacterOrMaximalInvalidSubpart) {
  // The step length matters to callers that copy the original bytes.
  struct Case {
    std::string in;
    std::size_t pos;
    char32_t cp;
    std::size_t len;
  };
  const Case cases[] = {
      {"a\xC3\xA9", 0, U'a', 1},
      {"a\xC3\xA9", 1, 0xE9, 2},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"\xE4\xB8x", 0, REPLACEMENT, 2},   // truncated by a non-continuation byte
      {"x\xF0\x9F\x98", 1, REPLACEMENT, 3},  // truncated by the end
      {"\xED\xA0\x80", 0, REPLACEMENT, 1},  // surrogate: the lead alone
      {"\xC0\xAF", 0, REPLACEMENT, 1},
      {"\x80", 0, REPLACEMENT, 1},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(decode_one(c.in, c.pos, cp), c.len) << testing::PrintToString(c.in) << " @" << c.pos;
    EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.in) << " @" << c.pos;
  }
}

TEST(Utf8, EncodeReplacesWhatCannotBeEncoded) {
  EXPECT_EQ(encode(U"a\u00E9\U0010FFFF"), "a\xC3\xA9\xF4\x8F\xBF\xBF");
  EXPECT_EQ(encode(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, CompletePrefixHoldsOnlyAGrowableTail) {
  struct Case {
    std::string in;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"ab\xE4", 2},
      {"ab\xE4\xB8", 2},
      {"ab\xE4\xB8\xAD", 5},
      {"\xF0\x9F\x98", 0},
      {"\xF0\x9F\x98\x80", 4},
      {"a\xE0\x80", 3},   // can never become valid: not held
      {"a\xED\xA0", 3},   // surrogate start: not held
      {"a\x80", 2},       // stray continuation: not held
      {"a\xFF", 2},
      {"a\xC3", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(complete_prefix_len(c.in), c.want) << testing::PrintToString(c.in);
}

}  // namespace
