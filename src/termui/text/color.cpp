/*
 * Parses, names and converts the colours Color holds (terminal default, one of 16 standard
 * colours, a 256-colour palette index, or 24-bit RGB) and writes each as SGR parameters. to_rgb
 * turns any palette index into RGB through xterm's default table, the 6x6x6 cube and the grey
 * ramp. downgrade uses it with the redmean distance to pick the nearest colour a lesser colour
 * system can show. parse and name share one name table, so a standard colour's name parses back to
 * it.
 */
#include "termui/text/color.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace termui {
namespace {

// Index i here is palette number i; parse and name both rely on that order.
constexpr std::array<std::string_view, 16> kNames = {
    "black",        "red",          "green",          "yellow",       "blue",        "magenta",
    "cyan",         "white",        "bright_black",   "bright_red",   "bright_green", "bright_yellow",
    "bright_blue",  "bright_magenta", "bright_cyan",  "bright_white",
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only a is lower-cased, so b must already be lower case, as every caller's literal is.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void append_int(std::string& out, int v) {
  // Twelve chars hold any int's sign and digits, so to_chars always fits and ec is never an error.
  char buf[12];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, p);
}

// The 16 standard colours as xterm shows them by default.
constexpr std::array<std::array<std::uint8_t, 3>, 16> kStandardRgb = {{
    {0, 0, 0},       {205, 0, 0},     {0, 205, 0},     {205, 205, 0},   {0, 0, 238},     {205, 0, 205},
    {0, 205, 205},   {229, 229, 229}, {127, 127, 127}, {255, 0, 0},     {0, 255, 0},     {255, 255, 0},
    {92, 92, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
}};

// Levels of the 6x6x6 colour cube (palette 16..231).
constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

int sq(int v) { return v * v; }

// Distance between two colours as the eye sees it, roughly: the channels
// weighted by how much red (on average) the pair holds ("redmean").
int distance(int r1, int g1, int b1, int r2, int g2, int b2) {
  const int rmean = (r1 + r2) / 2;
  return (((512 + rmean) * sq(r1 - r2)) >> 8) + 4 * sq(g1 - g2) + (((767 - rmean) * sq(b1 - b2)) >> 8);
}

// Index of the cube level nearest v.
int cube_index(int v) {
  // The cut points are midpoints between neighbouring levels: 47.5 between 0 and 95, 115 between
  // 95 and 135, then levels 40 apart, e.g. v=200 gives 165/40=4, level 215.
  if (v < 48) return 0;
  if (v < 115) return 1;
  return std::min(5, (v - 35) / 40);
}

// The nearest palette colour in the cube or on the grey ramp (16..255).
int nearest_eight_bit(int r, int g, int b) {
  const int ri = cube_index(r), gi = cube_index(g), bi = cube_index(b);
  const int cube = 16 + 36 * ri + 6 * gi + bi;
  const int cube_d = distance(r, g, b, kCubeLevels[ri], kCubeLevels[gi], kCubeLevels[bi]);
  // Grey ramp 232..255: 8, 18, .. 238.
  const int avg = (r + g + b) / 3;
  // Each grey step switches at the midpoint 13+10k; avg=100 gives 97/10=9, grey 98, palette 241.
  const int gi_ramp = avg < 8 ? 0 : std::min(23, (avg - 3) / 10);
  const int grey = 8 + 10 * gi_ramp;
  const int grey_d = distance(r, g, b, grey, grey, grey);
  // On a tie the cube entry wins.
  return grey_d < cube_d ? 232 + gi_ramp : cube;
}

int nearest_standard(int r, int g, int b) {
  // The strict comparison keeps the lowest index when two standard colours are equally near.
  int best = 0, best_d = 1 << 30;
  for (int i = 0; i < 16; ++i) {
    const auto& c = kStandardRgb[static_cast<std::size_t>(i)];
    const int d = distance(r, g, b, c[0], c[1], c[2]);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

}  // namespace

void Color::to_rgb(std::uint8_t& out_r, std::uint8_t& out_g, std::uint8_t& out_b) const {
  switch (type) {
    case ColorType::default_:
      out_r = out_g = out_b = 0;
      return;
    case ColorType::truecolor:
      out_r = r;
      out_g = g;
      out_b = b;
      return;
    case ColorType::standard:
    case ColorType::eight_bit:
      break;
  }
  // Standard and eight_bit both pick their range by number alone. For example, 196 gives n=180, so
  // r=level 5 (255), g=level 30%6=0 and b=level 0, which is pure red.
  if (number < 16) {
    const auto& c = kStandardRgb[number];
    out_r = c[0];
    out_g = c[1];
    out_b = c[2];
  } else if (number < 232) {
    const int n = number - 16;
    out_r = static_cast<std::uint8_t>(kCubeLevels[static_cast<std::size_t>(n / 36)]);
    out_g = static_cast<std::uint8_t>(kCubeLevels[static_cast<std::size_t>(n / 6 % 6)]);
    out_b = static_cast<std::uint8_t>(kCubeLevels[static_cast<std::size_t>(n % 6)]);
  } else {
    // Palette 232..255 maps to greys 8, 18, .. 238.
    out_r = out_g = out_b = static_cast<std::uint8_t>(8 + 10 * (number - 232));
  }
}

Color Color::downgrade(ColorSystem system) const {
  // The terminal default stays default under every system, even none.
  if (type == ColorType::default_) return *this;
  switch (system) {
    case ColorSystem::truecolor:
      return *this;
    case ColorSystem::none:
      return default_color();
    case ColorSystem::eight_bit:
      // Palette colours already fit the 256-colour system; only RGB is mapped.
      if (type != ColorType::truecolor) return *this;
      return from_index(nearest_eight_bit(r, g, b));
    case ColorSystem::standard: {
      // Palette and RGB colours both go through RGB and then take the nearest of the 16 xterm
      // defaults.
      if (type == ColorType::standard) return *this;
      std::uint8_t cr, cg, cb;
      to_rgb(cr, cg, cb);
      return from_index(nearest_standard(cr, cg, cb));
    }
  }
  return *this;
}

Color Color::from_index(int n) {
  // Out-of-range indices are clamped, not rejected.
  if (n < 0) n = 0;
  if (n > 255) n = 255;
  Color c;
  // Numbers below 16 are typed standard so append_sgr writes the short 30-37 or 90-97 codes for
  // them.
  c.type = n < 16 ? ColorType::standard : ColorType::eight_bit;
  c.number = static_cast<std::uint8_t>(n);
  return c;
}

std::optional<Color> Color::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (iequals(text, "default")) return default_color();
  if (text[0] == '#') {
    // Only the six-digit #rrggbb form is taken; #rgb is rejected.
    if (text.size() != 7) return std::nullopt;
    int v[6];
    for (int i = 0; i < 6; ++i) {
      v[i] = hex_digit(text[static_cast<std::size_t>(i) + 1]);
      if (v[i] < 0) return std::nullopt;
    }
    return from_rgb(static_cast<std::uint8_t>(v[0] * 16 + v[1]), static_cast<std::uint8_t>(v[2] * 16 + v[3]),
                    static_cast<std::uint8_t>(v[4] * 16 + v[5]));
  }
  constexpr std::string_view kColorFn = "color(";
  // The length check leaves at least one character between "color(" and ")".
  if (text.size() > kColorFn.size() + 1 && iequals(text.substr(0, kColorFn.size()), kColorFn) &&
      text.back() == ')') {
    std::string_view digits = text.substr(kColorFn.size(), text.size() - kColorFn.size() - 1);
    // At most three digits keeps n under 1000, so n cannot overflow before the 255 check.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return std::nullopt;
    return from_index(n);
  }
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (iequals(text, kNames[i])) return from_index(static_cast<int>(i));
  }
  return std::nullopt;
}

std::string Color::name() const {
  switch (type) {
    case ColorType::default_:
      return "default";
    case ColorType::standard:
      // Masking keeps the lookup inside the 16 names.
      return std::string(kNames[number & 15]);
    case ColorType::eight_bit: {
      std::string s = "color(";
      append_int(s, number);
      s += ')';
      return s;
    }
    case ColorType::truecolor: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string s = "#";
      for (std::uint8_t v : {r, g, b}) {
        s += kHex[v >> 4];
        s += kHex[v & 15];
      }
      return s;
    }
  }
  return "default";
}

void Color::append_sgr(std::string& out, bool background) const {
  switch (type) {
    case ColorType::default_:
      out += background ? "49" : "39";
      return;
    case ColorType::standard:
      if (number < 8) {
        append_int(out, (background ? 40 : 30) + number);
      } else {
        // Bright colours use the aixterm codes, e.g. number 9 gives 91 as foreground and 101 as
        // background.
        append_int(out, (background ? 100 : 90) + (number - 8));
      }
      return;
    case ColorType::eight_bit:
      // Palette colours use the 38;5;n or 48;5;n form.
      out += background ? "48;5;" : "38;5;";
      append_int(out, number);
      return;
    case ColorType::truecolor:
      // RGB uses the 38;2;r;g;b or 48;2;r;g;b form.
      out += background ? "48;2;" : "38;2;";
      append_int(out, r);
      out += ';';
      append_int(out, g);
      out += ';';
      append_int(out, b);
      return;
  }
}

}  // namespace termui
