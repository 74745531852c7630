#pragma once
// Styled text: plain UTF-8 text plus style spans over character ranges.
// Built from ANSI-coloured output (from_ansi), from markup (from_markup) or
// by appending.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "termui/text/segment.hpp"
#include "termui/text/style.hpp"

namespace termui {

class MarkupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A style over the characters [start, end) (code point indexes).
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  Style style;
  friend bool operator==(const Span&, const Span&) = default;
};

class Text {
 public:
  Text() = default;
  // Plain text (taken literally, never markup) with an optional base style.
  explicit Text(std::string plain, Style style = {});

  // Decodes terminal output. Keeps SGR colours and attributes; every other
  // escape sequence (CSI, OSC, DCS, SOS/PM/APC, two-byte ESC), every C0
  // control but TAB and LF, C1 controls and DEL are dropped; invalid UTF-8
  // becomes U+FFFD. Styles carry over line feeds.
  static Text from_ansi(std::string_view bytes);
  // The same into `out` (replacing what it held), reusing its buffers: a
  // caller decoding line after line allocates nothing per line.
  static void from_ansi(std::string_view bytes, Text& out);
  // Only the characters from_ansi gives (its plain()), into `out`; SGR
  // sequences are skipped, not read.
  static void plain_from_ansi(std::string_view bytes, std::string& out);

  // Markup: "[style]...[/style]", "[/]" closes the last open tag. A tag is
  // "[" + a-z # / or @ + text without "[" or "]" + "]". A run of N
  // backslashes before "[" or at the end stands for N/2 backslashes, and
  // an odd one makes the "[" literal. Tags whose text is not a style are
  // consumed without effect. A closing tag that matches no open tag throws
  // MarkupError. Tags left open run to the end.
  static Text from_markup(std::string_view markup, Style style = {});

  const std::string& plain() const { return plain_; }
  std::size_t length() const { return length_; }  // code points
  int cell_len() const;
  const std::vector<Span>& spans() const { return spans_; }
  const Style& style() const { return style_; }

  // Appends literal text, styled when `style` is not null.
  Text& append(std::string_view text, const Style& style = {});
  Text& append(const Text& text);
  // Style over [start, end) in characters; negative indexes count from the
  // end, end nullopt = to the end; out-of-range parts are clipped.
  Text& stylize(const Style& style, long start = 0, std::optional<long> end = std::nullopt);

  // Splits at every occurrence of `sep` (one character). allow_blank keeps
  // a last empty piece after a trailing separator.
  std::vector<Text> split(char32_t sep = U'\n', bool allow_blank = false) const;
  // The lines joined with this text between each two.
  Text join(const std::vector<Text>& lines) const;
  // Characters [start, end) with their styles.
  Text slice(std::size_t start, std::size_t end) const;

  // Segments of the whole text (line feeds stay inside the segment texts);
  // each run's style is style() + the spans over it, later spans on top.
  std::vector<Segment> render() const;

  friend bool operator==(const Text& a, const Text& b) {
    return a.plain_ == b.plain_ && a.spans_ == b.spans_ && a.style_ == b.style_;
  }

 private:
  std::string plain_;
  std::size_t length_ = 0;
  std::vector<Span> spans_;
  Style style_;
};

// Escapes text for markup so that from_markup(escape(s)).plain() == s, also
// when the result is followed by a tag (a name ending in a backslash).
std::string escape(std::string_view text);

}  // namespace termui
