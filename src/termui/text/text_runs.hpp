#pragma once
// Internal: a Text as consecutive byte ranges of one resolved style each.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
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

// The decoder's running style, packed so that comparing two costs a couple
// of integer compares. A colour is 0 when unset, else kColorSet | its type
// << 24 | the palette index or 0xRRGGBB; that mapping is one to one, so two
// packed styles are equal exactly when their Styles are.
inline constexpr std::uint32_t kColorSet = 1u << 31;

// Each part is read and written whole (colours as one 64-bit word, the
// attributes as one 32-bit word): a copy of the style right after one part
// changed then never waits on a partial store.
struct PackedStyle {
  std::uint64_t colors = 0;  // foreground in the low half, background in the high half
  std::uint32_t attrs = 0;   // decided attributes (low half), their values (high half, only decided bits)

  std::uint32_t fg() const { return static_cast<std::uint32_t>(colors); }
  std::uint32_t bg() const { return static_cast<std::uint32_t>(colors >> 32); }
  std::uint16_t attr_set() const { return static_cast<std::uint16_t>(attrs); }
  std::uint16_t attr_on() const { return static_cast<std::uint16_t>(attrs >> 16); }
  void set_fg(std::uint32_t c) { colors = (colors & ~0xFFFFFFFFull) | c; }
  void set_bg(std::uint32_t c) { colors = (colors & 0xFFFFFFFFull) | static_cast<std::uint64_t>(c) << 32; }
  void set(Attr a, bool on) {
    const auto bit = static_cast<std::uint32_t>(a);
    attrs = on ? attrs | bit | bit << 16 : (attrs | bit) & ~(bit << 16);
  }
  bool is_null() const { return (colors | attrs) == 0; }

  static constexpr std::uint32_t index_color(std::uint32_t n) {  // n <= 255
    const auto type = n < 16 ? ColorType::standard : ColorType::eight_bit;
    return kColorSet | static_cast<std::uint32_t>(type) << 24 | n;
  }
  static constexpr std::uint32_t rgb_color(std::uint32_t r, std::uint32_t g, std::uint32_t b) {  // each <= 255
    return kColorSet | static_cast<std::uint32_t>(ColorType::truecolor) << 24 | r << 16 | g << 8 | b;
  }
  static constexpr std::uint32_t kDefaultColor = kColorSet | static_cast<std::uint32_t>(ColorType::default_) << 24;

  // Without branches on the colour's type: spans of busy output alternate
  // between them at random. On little-endian machines the Color is put
  // together as one word: assembled a field at a time it costs more than
  // the rest of a segment.
  static Color color_of(std::uint32_t v) {
    static_assert(std::is_trivially_copyable_v<Color> && sizeof(Color) == 5 && offsetof(Color, type) == 0 &&
                  offsetof(Color, number) == 1 && offsetof(Color, r) == 2 && offsetof(Color, g) == 3 &&
                  offsetof(Color, b) == 4);
    if constexpr (std::endian::native == std::endian::little) {
      const std::uint64_t type = (v >> 24) & 0x3;
      const std::uint64_t rgb = std::uint64_t{__builtin_bswap32(v << 8)} << 16;  // r, g, b in bytes 2-4
      const std::uint64_t number = std::uint64_t{v & 0xFF} << 8;                  // byte 1
      const std::uint64_t is_rgb = 0 - std::uint64_t{type == static_cast<std::uint64_t>(ColorType::truecolor)};
      const std::uint64_t word = type | (rgb & is_rgb) | (number & ~is_rgb);
      Color c;
      std::memcpy(static_cast<void*>(&c), &word, sizeof c);
      return c;
    } else {
      const auto type = static_cast<ColorType>((v >> 24) & 0x3);
      const std::uint32_t rgb_mask = 0 - static_cast<std::uint32_t>(type == ColorType::truecolor);
      const std::uint32_t rgb = v & rgb_mask;
      Color c;
      c.type = type;
      c.number = static_cast<std::uint8_t>(v & ~rgb_mask);
      c.r = static_cast<std::uint8_t>(rgb >> 16);
      c.g = static_cast<std::uint8_t>(rgb >> 8);
      c.b = static_cast<std::uint8_t>(rgb);
      return c;
    }
  }
  // Into s, a null style. The foreground without a branch on whether it
  // is set (it comes and goes at random); backgrounds are rare.
  void unpack_into_null(Style& s) const {
    s.color.emplace(color_of(fg()));
    if (!fg()) s.color.reset();
    if (bg()) s.bgcolor.emplace(color_of(bg()));
    s.attr_set = attr_set();
    s.attr_on = attr_on();
  }

  friend bool operator==(const PackedStyle& a, const PackedStyle& b) {
    return ((a.colors ^ b.colors) | (a.attrs ^ b.attrs)) == 0;
  }
};

// The style in force from byte `at` of a line on.
struct StyleAt {
  std::size_t at;
  PackedStyle style;
};

// One line of terminal output decoded as Text::from_ansi does: its
// characters into `out`, the style of each stretch into styles[0, count)
// (the first at byte 0, each unlike the one before; a null style where
// none is set; room for one more entry after them), the characters beyond
// ASCII told to `sink`. The entries are the decoder's, valid until its next
// call on this thread. False, with `out` and `styles` unusable, when the
// input holds invalid UTF-8 or the characters kept hold a TAB or a line
// feed.
bool ansi_line_styles(std::string_view bytes, std::string& out, StyleAt*& styles, std::size_t& count,
                      WideCharSink* sink);

}  // namespace termui::detail
