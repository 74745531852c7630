#pragma once
// Terminal colours: the terminal's default, the 16 standard colours, the
// 256-colour palette and 24-bit truecolor.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace termui {

enum class ColorType : std::uint8_t {
  default_,   // the terminal's own foreground/background (SGR 39/49)
  standard,   // palette 0..15 (SGR 30-37, 90-97 / 40-47, 100-107)
  eight_bit,  // palette 16..255 (SGR 38;5;n / 48;5;n)
  truecolor,  // #rrggbb (SGR 38;2;r;g;b / 48;2;r;g;b)
};

// What a terminal can show, from least to most.
enum class ColorSystem : std::uint8_t {
  none,       // no colour at all (attributes only)
  standard,   // the 16 standard colours
  eight_bit,  // the 256-colour palette
  truecolor,  // 24-bit colour
};

struct Color {
  ColorType type = ColorType::default_;
  std::uint8_t number = 0;  // palette index for standard / eight_bit
  std::uint8_t r = 0, g = 0, b = 0;  // truecolor only

  static constexpr Color default_color() { return {}; }
  // n in 0..255; n < 16 gives a standard colour. Out of range is clamped.
  static Color from_index(int n);
  static constexpr Color from_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {ColorType::truecolor, 0, r, g, b};
  }

  // "default", "red".."white", "bright_black".."bright_white", "color(N)"
  // (0..255), "#rrggbb" (case-insensitive). Anything else: nullopt.
  static std::optional<Color> parse(std::string_view text);

  // The text parse() reads back: "default", "red", "color(208)", "#909090".
  std::string name() const;

  // The nearest colour the system can show: truecolor to the 256 palette's
  // colour cube or grey ramp, palette colours to the 16 standard ones; the
  // terminal's default under none (the caller drops it). Colours the system
  // has are returned as they are.
  Color downgrade(ColorSystem system) const;
  // The colour's red, green and blue (the palette as xterm shows it; the
  // default colour gives black).
  void to_rgb(std::uint8_t& r, std::uint8_t& g, std::uint8_t& b) const;

  // Appends the SGR parameters selecting this colour as foreground or
  // background, without separators around them ("31", "48;5;208", "39").
  void append_sgr(std::string& out, bool background) const;

  friend constexpr bool operator==(const Color&, const Color&) = default;
};

}  // namespace termui
