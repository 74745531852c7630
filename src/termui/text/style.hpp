#pragma once
// Text style: tri-state attributes, colours and the "offset" meta entry.
// A small value type (no heap), cheap to copy and compare.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "termui/text/color.hpp"

namespace termui {

class StyleSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text attributes. Each one is tri-state in a Style: unset, on or off.
enum class Attr : std::uint16_t {
  bold = 1u << 0,
  dim = 1u << 1,
  italic = 1u << 2,
  underline = 1u << 3,
  blink = 1u << 4,
  blink2 = 1u << 5,
  reverse = 1u << 6,
  conceal = 1u << 7,
  strike = 1u << 8,
  underline2 = 1u << 9,
  overline = 1u << 10,
};

// A style's look (colours and the attributes set, meta left out) packed in
// two words: two styles have the same look exactly when their keys are
// equal, so a cell's look is compared without a branch per field.
struct LookKey {
  std::uint64_t fg = 0;  // foreground, then attr_set above it
  std::uint64_t bg = 0;  // background, then the attributes set on above it
  friend constexpr bool operator==(const LookKey&, const LookKey&) = default;
};

struct Style {
  std::optional<Color> color;    // foreground; nullopt = not set
  std::optional<Color> bgcolor;  // background; nullopt = not set
  std::uint16_t attr_set = 0;    // which attributes are decided (Attr bits)
  std::uint16_t attr_on = 0;     // their values (only bits in attr_set count)
  // Meta entry "offset": (character column, content row) of the segment's
  // first character; read by the screen's hit test. Not part of the look.
  std::optional<std::pair<int, int>> offset;

  Style() = default;

  // "bold yellow", "#909090 bold", "reverse", "on blue", "not bold",
  // "bold red on color(236)", "default", "none" / "" (null style).
  // Words: attribute names (and b i u s d r), "not <attr>", "on <colour>",
  // colours as Color::parse. Throws StyleSyntaxError on anything else.
  static Style parse(std::string_view text);
  static std::optional<Style> try_parse(std::string_view text) noexcept;

  static Style from_color(std::optional<Color> fg, std::optional<Color> bg = std::nullopt);
  // A style that carries only the "offset" meta entry.
  static Style from_offset(int x, int y);

  std::optional<bool> get(Attr a) const {
    const auto bit = static_cast<std::uint16_t>(a);
    if (!(attr_set & bit)) return std::nullopt;
    return (attr_on & bit) != 0;
  }
  Style& set(Attr a, std::optional<bool> value);  // nullopt unsets

  std::optional<bool> bold() const { return get(Attr::bold); }
  std::optional<bool> dim() const { return get(Attr::dim); }
  std::optional<bool> italic() const { return get(Attr::italic); }
  std::optional<bool> underline() const { return get(Attr::underline); }
  std::optional<bool> blink() const { return get(Attr::blink); }
  std::optional<bool> reverse() const { return get(Attr::reverse); }
  std::optional<bool> strike() const { return get(Attr::strike); }

  // Nothing set at all (no colour, attribute or meta).
  bool is_null() const { return !color && !bgcolor && attr_set == 0 && !offset; }

  // This style without its meta entry: what the terminal shows.
  Style without_meta() const {
    Style s = *this;
    s.offset.reset();
    return s;
  }
  // This style as a terminal with the given colours shows it: colours
  // downgraded to the nearest it has; under none, no colour at all
  // (attributes kept).
  Style downgraded(ColorSystem system) const {
    Style s = *this;
    if (system == ColorSystem::truecolor) return s;
    if (system == ColorSystem::none) {
      s.color.reset();
      s.bgcolor.reset();
      return s;
    }
    if (s.color) s.color = s.color->downgrade(system);
    if (s.bgcolor) s.bgcolor = s.bgcolor->downgrade(system);
    return s;
  }
  // The look as a key (same_look(o) == (look_key() == o.look_key())).
  LookKey look_key() const {
    return {pack(color) | std::uint64_t{attr_set} << 41,
            pack(bgcolor) | std::uint64_t(attr_on & attr_set) << 41};
  }
  // The style with the look of `key` and no meta.
  static Style from_look_key(LookKey key) {
    Style s;
    s.color = unpack(key.fg);
    s.bgcolor = unpack(key.bg);
    s.attr_set = static_cast<std::uint16_t>(key.fg >> 41);
    s.attr_on = static_cast<std::uint16_t>(key.bg >> 41);
    return s;
  }
  // Same look on screen (meta ignored).
  bool same_look(const Style& o) const {
    return color == o.color && bgcolor == o.bgcolor && attr_set == o.attr_set &&
           (attr_on & attr_set) == (o.attr_on & o.attr_set);
  }

  // SGR parameters that draw this style from a reset terminal state, e.g.
  // "1;38;2;144;144;144". Only attributes set on are emitted; colours set to
  // default emit 39/49. Empty for a style with no visible effect.
  std::string sgr() const;
  // Appends ESC "[0;" sgr() "m" (or ESC "[0m" when sgr() is empty).
  void append_escape(std::string& out) const;

  // Style text that parse() reads back ("bold not italic #909090 on blue").
  // The meta entry is not part of it.
  std::string to_string() const;

  friend bool operator==(const Style& a, const Style& b) {
    return a.same_look(b) && a.offset == b.offset;
  }

 private:
  // Bit 40: set; 32-39: type; 24-31: palette number; 0-23: r, g, b.
  static std::uint64_t pack(const std::optional<Color>& c) {
    if (!c) return 0;
    return std::uint64_t{1} << 40 | std::uint64_t(c->type) << 32 | std::uint64_t{c->number} << 24 |
           std::uint64_t{c->r} << 16 | std::uint64_t{c->g} << 8 | std::uint64_t{c->b};
  }
  static std::optional<Color> unpack(std::uint64_t v) {
    if (!(v >> 40 & 1)) return std::nullopt;
    return Color{static_cast<ColorType>(v >> 32 & 0xff), static_cast<std::uint8_t>(v >> 24),
                 static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  }
};

// Combination: values set in b win, the rest comes from a.
Style operator+(const Style& a, const Style& b);
inline Style& operator+=(Style& a, const Style& b) { return a = a + b; }

}  // namespace termui
