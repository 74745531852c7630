/*
 * Finds the span a double click selects in a line of code points. _find_word_bounds grows a run of
 * the clicked character's class, and hands a CJK run to _segment_cjk_run, which takes the
 * segmenter's token holding the click or else a fixed window. The segmenter is chosen on first use
 * and kept in a mutex-guarded process-wide cache that test helpers may overwrite or reset.
 */
#include "quorvel/tui/widgets/preview/word_bounds.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/env.hpp"
#include "termui/text/unicode.hpp"

namespace quorvel::tui::widgets::preview {

bool _is_cjk(char32_t ch) {
  return (ch >= 0x3040 && ch <= 0x30FF) || (ch >= 0x3400 && ch <= 0x4DBF) || (ch >= 0x4E00 && ch <= 0x9FFF) ||
         (ch >= 0xAC00 && ch <= 0xD7AF) || (ch >= 0xF900 && ch <= 0xFAFF) || (ch >= 0xFF66 && ch <= 0xFF9F) ||
         (ch >= 0x20000 && ch <= 0x2A6DF);
}

// CJK is excluded so that a run of letters stops at adjoining CJK text instead of taking it in.
bool _is_word_char(char32_t ch) { return !_is_cjk(ch) && termui::is_word_char(ch); }

namespace {

// ICU's dictionary-based word breaker. ICU counts in UTF-16 units; tokens
// are handed out in code points.
class IcuSegmenter final : public WordSegmenter {
 public:
  explicit IcuSegmenter(std::unique_ptr<icu::BreakIterator> it) : it_(std::move(it)) {}

  std::vector<WordToken> tokenize(std::u32string_view text) override {
    icu::UnicodeString u16;
    // cp_at[i]: the code-point index of UTF-16 unit i (one past the end too).
    std::vector<int> cp_at;
    cp_at.reserve(text.size() * 2 + 1);
    int cp = 0;
    for (char32_t c : text) {
      const int before = u16.length();
      u16.append(static_cast<UChar32>(c));
      // A code point outside the BMP appends a surrogate pair, so both units map to the same
      // index; for A, U+20000, B the map is 0, 1, 1, 2 and then 3 for the end.
      for (int k = before; k < u16.length(); ++k) cp_at.push_back(cp);
      ++cp;
    }
    cp_at.push_back(cp);
    it_->setText(u16);
    std::vector<WordToken> out;
    int prev = it_->first();
    for (int next = it_->next(); next != icu::BreakIterator::DONE; next = it_->next()) {
      // A boundary the map cannot translate or that does not move forward ends the scan, keeping
      // the tokens found so far.
      if (prev < 0 || next > static_cast<int>(cp_at.size()) - 1 || next <= prev) break;
      const int a = cp_at[static_cast<std::size_t>(prev)];
      const int b = cp_at[static_cast<std::size_t>(next)];
      // A break between the two units of a surrogate pair would give an empty token, so it is
      // dropped.
      if (b > a) out.push_back({a, b});
      prev = next;
    }
    return out;
  }

 private:
  std::unique_ptr<icu::BreakIterator> it_;
};

// Decided once per process (interface thread only; the mutex guards tests
// that reset it from elsewhere).
struct SegmenterCache {
  std::mutex mutex;
  // Set before the build is tried, so a failed ICU build is not retried and later calls return
  // null.
  bool decided = false;
  std::shared_ptr<WordSegmenter> segmenter;
};

SegmenterCache& cache() {
  static SegmenterCache c;
  return c;
}

}  // namespace

namespace detail {

std::shared_ptr<WordSegmenter> _make_icu_segmenter() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale("zh"), status));
  if (U_FAILURE(status) || !it) return nullptr;
  return std::make_shared<IcuSegmenter>(std::move(it));
}

void _set_segmenter(std::shared_ptr<WordSegmenter> segmenter) {
  std::lock_guard lock(cache().mutex);
  cache().decided = true;
  cache().segmenter = std::move(segmenter);
}

void _reset_segmenter() {
  std::lock_guard lock(cache().mutex);
  cache().decided = false;
  cache().segmenter.reset();
}

}  // namespace detail

WordSegmenter* _get_segmenter() {
  SegmenterCache& c = cache();
  std::lock_guard lock(c.mutex);
  if (!c.decided) {
    c.decided = true;
    const std::string setting = termui::to_lower(base::getenv_opt("QUORVEL_WORD_SEGMENTER").value_or(""));
    if (setting != "none") c.segmenter = detail::_make_icu_segmenter();
  }
  return c.segmenter.get();
}

std::pair<int, int> _segment_cjk_run(std::u32string_view text, int run_start, int run_end, int click_idx) {
  if (WordSegmenter* seg = _get_segmenter()) {
    std::vector<WordToken> tokens;
    try {
      tokens = seg->tokenize(text.substr(static_cast<std::size_t>(run_start),
                                         static_cast<std::size_t>(run_end - run_start)));
    } catch (...) {
      tokens.clear();  // a failing segmenter leaves the fixed window
    }
    // Tokens are offsets inside the run, so the click is moved into the same frame; tokens
    // reaching outside the run are ignored.
    const int rel = click_idx - run_start;
    for (const WordToken& t : tokens)
      if (t.start <= rel && rel < t.end && t.start >= 0 && t.end <= run_end - run_start)
        return {run_start + t.start, run_start + t.end};
  }
  // Fixed window: run [0,20) and click 10 give [7,13); run [0,8) and click 7 give end 8, then
  // start is pulled back to 2, keeping six characters where the run allows.
  const int half = CJK_RUN_MAX_LEN / 2;
  int start = std::max(run_start, click_idx - half);
  const int end = std::min(run_end, start + CJK_RUN_MAX_LEN);
  start = std::max(run_start, end - CJK_RUN_MAX_LEN);
  return {start, end};
}

std::pair<int, int> _find_word_bounds(std::u32string_view text, int char_idx) {
  const int n = static_cast<int>(text.size());
  if (n == 0) return {0, 0};
  // An index past either end is held at the nearest character, so a click after the text selects
  // from its last character.
  const int i = std::clamp(char_idx, 0, n - 1);
  auto at = [&](int k) { return text[static_cast<std::size_t>(k)]; };
  auto run = [&](auto&& in_class) {
    int start = i, end = i + 1;
    while (start > 0 && in_class(at(start - 1))) --start;
    while (end < n && in_class(at(end))) ++end;
    return std::pair<int, int>{start, end};
  };
  const char32_t ch = at(i);
  if (_is_cjk(ch)) {
    const auto [rs, re] = run(_is_cjk);
    return _segment_cjk_run(text, rs, re, i);
  }
  if (_is_word_char(ch)) return run(_is_word_char);
  if (termui::is_space(ch)) return run(termui::is_space);
  // Punctuation and other characters form no run: the click selects that character alone.
  return {i, i + 1};
}

}  // namespace quorvel::tui::widgets::preview
