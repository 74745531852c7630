#pragma once
// Word bounds of a double click on the terminal view: character classes,
// the optional word segmenter for CJK runs (ICU's dictionary word breaker,
// loaded at the first double click on CJK text, at most once per process)
// and the span search itself. Positions are code-point indexes.
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::tui::widgets::preview {

// Largest slice a double click takes out of a CJK run when no token decides.
inline constexpr int CJK_RUN_MAX_LEN = 6;

// Hiragana, Katakana, CJK ideographs (with Extensions A and B and the
// compatibility block), Hangul syllables, half-width Katakana.
bool _is_cjk(char32_t ch);
// Not CJK, and a letter or number of any script, or "_".
bool _is_word_char(char32_t ch);

// A word token of a text: code-point offsets [start, end).
struct WordToken {
  int start = 0;
  int end = 0;
  friend bool operator==(const WordToken&, const WordToken&) = default;
};

// Splits a run of CJK text into words. May throw; callers fall back.
class WordSegmenter {
 public:
  virtual ~WordSegmenter() = default;
  virtual std::vector<WordToken> tokenize(std::u32string_view text) = 0;
};

// The process-wide segmenter, or null when it is off or unavailable. The
// first call decides: QUORVEL_WORD_SEGMENTER equal to "none" in any letter
// case keeps it off; otherwise ICU's word break iterator is built. The
// outcome is kept for the life of the process.
WordSegmenter* _get_segmenter();

// The half-open span of the word at char_idx (held inside the text): a slice
// of the CJK run around it, a run of word characters, a run of white space,
// or the one character. (0, 0) for an empty text.
std::pair<int, int> _find_word_bounds(std::u32string_view text, int char_idx);
// The span inside the CJK run [run_start, run_end) that holds click_idx:
// the segmenter's token holding it, else at most CJK_RUN_MAX_LEN
// characters around it.
std::pair<int, int> _segment_cjk_run(std::u32string_view text, int run_start, int run_end, int click_idx);

namespace detail {
// Tests: decide the process-wide segmenter now (null: unavailable), or
// forget the decision so the next use decides again.
void _set_segmenter(std::shared_ptr<WordSegmenter> segmenter);
void _reset_segmenter();
// The ICU-backed segmenter, built directly (null when ICU cannot make one).
std::shared_ptr<WordSegmenter> _make_icu_segmenter();
}  // namespace detail

}  // namespace quorvel::tui::widgets::preview
