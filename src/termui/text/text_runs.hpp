#pragma once
// Internal: a Text as consecutive byte ranges of one resolved style each.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "termui/text/style.hpp"
#include "termui/text/text.hpp"

namespace termui::detail {

struct Run {
  std::size_t begin = 0;  // byte offsets into Text::plain()
  std::size_t end = 0;
  Style style;
};

// Covers the whole plain text in order, without empty runs.
void style_runs(const Text& text, std::vector<Run>& out);

// True when each span starts at or after the end of the one before.
bool disjoint_spans(const std::vector<Span>& spans);

// Character index -> byte offset in a Text's plain text, for indexes that
// never decrease from one call to the next. The multi-byte characters are
// listed once (usually a handful); between them characters are bytes.
class CharToByte {
 public:
  struct Wide {
    std::size_t chars;  // characters up to and including this one
    std::size_t extra;  // bytes beyond one a character so far
  };
  // wides: scratch, reused between calls.
  CharToByte(const Text& text, std::vector<Wide>& wides);

  // Offset of character ch (the text's size from its length on).
  std::size_t operator()(std::size_t ch) {
    while (at_ < wides_.size() && wides_[at_].chars <= ch) extra_ = wides_[at_++].extra;
    return ch + extra_ < size_ ? ch + extra_ : size_;
  }

 private:
  const std::vector<Wide>& wides_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::size_t extra_ = 0;
};

// Told of each character beyond ASCII that Text::plain_from_ansi keeps.
class WideCharSink {
 public:
  // Decoding (re)starts from the first character.
  virtual void start() = 0;
  // A character of `len` bytes at byte offset `at` of the output.
  virtual void add(std::size_t at, std::size_t len, char32_t cp) = 0;

 protected:
  ~WideCharSink() = default;
};

// Text::plain_from_ansi telling `sink` of the characters beyond ASCII;
// false when the characters kept include a TAB or a line feed.
bool plain_from_ansi(std::string_view bytes, std::string& out, WideCharSink* sink);

// The style in force from byte `at` of a line on.
struct StyleFrom {
  std::size_t at = 0;
  Style style;
};

// One line of terminal output decoded as Text::from_ansi does: its
// characters into `out`, the style of each stretch into the first `count`
// entries of `styles` (grown as needed, never shrunk; the first at byte 0,
// each unlike the one before; a null Style where none is set), the
// characters beyond ASCII told to `sink`. False, with `out` and `styles`
// unusable, when the input holds invalid UTF-8 or the characters kept hold
// a TAB or a line feed.
bool ansi_line_styles(std::string_view bytes, std::string& out, std::vector<StyleFrom>& styles, std::size_t& count,
                      WideCharSink* sink);

}  // namespace termui::detail
