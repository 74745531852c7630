// Word bounds of a double click: character classes, the span rules, the
// fixed window inside CJK runs, and the optional segmenter (ICU), which is
// decided once per process, can be switched off, and falls back when it
// fails.
#include "quorvel/tui/widgets/preview/word_bounds.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/utf8.hpp"
#include "support/temp_home.hpp"

namespace quorvel::tui::widgets::preview {
namespace {

std::pair<int, int> bounds(const std::string& utf8, int idx) { return _find_word_bounds(base::utf8::decode(utf8), idx); }

// Gives fixed tokens, or throws.
class FixedSegmenter : public WordSegmenter {
 public:
  explicit FixedSegmenter(std::vector<WordToken> tokens, bool fail = false) : tokens_(std::move(tokens)), fail_(fail) {}
  std::vector<WordToken> tokenize(std::u32string_view text) override {
    ++calls;
    last = std::u32string(text);
    if (fail_) throw std::runtime_error("segmenter broke");
    return tokens_;
  }
  int calls = 0;
  std::u32string last;

 private:
  std::vector<WordToken> tokens_;
  bool fail_;
};

class WordBounds : public ::testing::Test {
 protected:
  void SetUp() override { detail::_set_segmenter(nullptr); }
  void TearDown() override { detail::_reset_segmenter(); }
};

TEST_F(WordBounds, CjkRangesAndWordCharacters) {
  const std::pair<char32_t, bool> cjk[] = {
      {0x303F, false}, {0x3040, true},  {0x30FF, true},   {0x3100, false},  {0x33FF, false}, {0x3400, true},
      {0x4DBF, true},  {0x4DC0, false}, {0x9FFF, true},   {0xA000, false},  {0xABFF, false}, {0xAC00, true},
      {0xD7AF, true},  {0xD7B0, false}, {0xF8FF, false},  {0xF900, true},   {0xFAFF, true},  {0xFB00, false},
      {0xFF65, false}, {0xFF66, true},  {0xFF9F, true},   {0xFFA0, false},  {0x1FFFF, false}, {0x20000, true},
      {0x2A6DF, true}, {0x2A6E0, false},
  };
  for (auto [cp, want] : cjk) EXPECT_EQ(_is_cjk(cp), want) << std::hex << static_cast<unsigned>(cp);
  EXPECT_TRUE(_is_word_char(U'é'));
  EXPECT_TRUE(_is_word_char(U'Ж'));
  EXPECT_TRUE(_is_word_char(U'_'));
  EXPECT_TRUE(_is_word_char(U'７'));  // full-width digit: not CJK, alphanumeric
  EXPECT_FALSE(_is_word_char(U'漢'));
  EXPECT_FALSE(_is_word_char(U'-'));
}

TEST_F(WordBounds, Spans) {
  const struct {
    const char* text;
    int idx;
    std::pair<int, int> want;
  } cases[] = {
      {"", 3, {0, 0}},
      {"foo_bar baz", 2, {0, 7}},
      {"foo_bar baz", 7, {7, 8}},
      {"foo_bar baz", -4, {0, 7}},
      {"foo_bar baz", 20, {8, 11}},
      {"a, b", 1, {1, 2}},
      {"x   y", 2, {1, 4}},
      {"ab  cd", 3, {2, 4}},
      {"ab  cd", 1, {0, 2}},
      {"abc--def", 3, {3, 4}},
      {"café au lait", 3, {0, 4}},
      {"hello world", 99, {6, 11}},
      {"前缀abc", 3, {2, 5}},
      {"ab漢字語", 1, {0, 2}},
      {"ab漢字語", 3, {2, 5}},
      {"前缀abc", 0, {0, 2}},
      {"안녕하세요", 2, {0, 5}},
      {"是。是", 1, {1, 2}},  // CJK punctuation stands alone
      {"ＡＢ1", 0, {0, 3}},   // full-width Latin joins word runs
  };
  for (const auto& c : cases) EXPECT_EQ(bounds(c.text, c.idx), c.want) << c.text << " @" << c.idx;
}

TEST_F(WordBounds, FixedWindowInsideLongCjkRuns) {
  const std::string ten = "一二三四五六七八九十";
  const std::pair<int, std::pair<int, int>> ten_cases[] = {{1, {0, 6}}, {5, {2, 8}}, {8, {4, 10}}};
  for (auto [idx, want] : ten_cases) EXPECT_EQ(bounds(ten, idx), want) << idx;
  // A run of 8 after two Latin letters and a blank (r = 3).
  const std::string row = "ab 一二三四五六七八 z";
  const std::pair<int, std::pair<int, int>> row_cases[] = {{6, {3, 9}}, {10, {5, 11}}, {3, {3, 9}}};
  for (auto [idx, want] : row_cases) EXPECT_EQ(bounds(row, idx), want) << idx;
  for (int idx : {3, 4, 5, 6}) EXPECT_EQ(bounds("ab 一二三四 z", idx), (std::pair{3, 7}));
}

TEST_F(WordBounds, SegmenterTokensDecideInsideTheRun) {
  auto seg = std::make_shared<FixedSegmenter>(std::vector<WordToken>{{0, 2}, {2, 6}, {6, 8}});
  detail::_set_segmenter(seg);
  EXPECT_EQ(bounds("ab 一二三四五六七八 z", 6), (std::pair{5, 9}));
  EXPECT_EQ(seg->last, U"一二三四五六七八");  // only the run is segmented
  // Tokens counted in the run: (0, 2), (2, 4) of a run at 5..8.
  detail::_set_segmenter(std::make_shared<FixedSegmenter>(std::vector<WordToken>{{0, 2}, {2, 4}}));
  EXPECT_EQ(bounds("hello一二三四", 8), (std::pair{7, 9}));
  // No token holds the click, or the segmenter throws: the fixed window.
  detail::_set_segmenter(std::make_shared<FixedSegmenter>(std::vector<WordToken>{{0, 1}}));
  EXPECT_EQ(bounds("一二三四五六七八九十", 5), (std::pair{2, 8}));
  auto broken = std::make_shared<FixedSegmenter>(std::vector<WordToken>{}, true);
  detail::_set_segmenter(broken);
  EXPECT_EQ(bounds("一二三四五六七八九十", 5), (std::pair{2, 8}));
  EXPECT_EQ(broken->calls, 1);
  // Latin text never asks the segmenter.
  EXPECT_EQ(bounds("plain words", 2), (std::pair{0, 5}));
  EXPECT_EQ(broken->calls, 1);
}

TEST_F(WordBounds, IcuSegmenterCountsCodePoints) {
  auto icu = detail::_make_icu_segmenter();
  ASSERT_TRUE(icu);
  // U+20000 is one code point but two UTF-16 units: the tokens after it
  // must still be counted in code points.
  const std::u32string text = U"\U00020000我们今天去北京";
  const auto tokens = icu->tokenize(text);
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens.front().start, 0);
  EXPECT_EQ(tokens.back().end, static_cast<int>(text.size()));
  for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(tokens[i].start, tokens[i - 1].end);
  // The dictionary keeps a common word together.
  bool beijing = false;
  for (const auto& t : tokens) beijing = beijing || (t.start == 6 && t.end == 8);
  EXPECT_TRUE(beijing);
  detail::_set_segmenter(icu);
  EXPECT_EQ(bounds("去北京了", 1), (std::pair{1, 3}));
}

TEST_F(WordBounds, SettingNoneInAnyCaseKeepsTheSegmenterOffForTheRun) {
  for (const char* value : {"none", "NONE", "None", "nOnE"}) {
    detail::_reset_segmenter();
    testsupport::ScopedEnv env("QUORVEL_WORD_SEGMENTER", value);
    EXPECT_EQ(_get_segmenter(), nullptr) << value;
  }
  // Decided once: a later change of the variable has no effect.
  {
    testsupport::ScopedEnv env("QUORVEL_WORD_SEGMENTER", std::nullopt);
    EXPECT_EQ(_get_segmenter(), nullptr);
  }
  for (const char* value : {" none", ""}) {
    detail::_reset_segmenter();
    testsupport::ScopedEnv env("QUORVEL_WORD_SEGMENTER", value);
    WordSegmenter* first = _get_segmenter();
    EXPECT_NE(first, nullptr) << value;
    EXPECT_EQ(_get_segmenter(), first);  // built at most once
  }
}

}  // namespace
}  // namespace quorvel::tui::widgets::preview
