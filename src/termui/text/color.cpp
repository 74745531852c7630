#include "termui/text/color.hpp"

#include <array>
#include <charconv>

namespace termui {
namespace {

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
  char buf[12];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, p);
}

}  // namespace

Color Color::from_index(int n) {
  if (n < 0) n = 0;
  if (n > 255) n = 255;
  Color c;
  c.type = n < 16 ? ColorType::standard : ColorType::eight_bit;
  c.number = static_cast<std::uint8_t>(n);
  return c;
}

std::optional<Color> Color::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (iequals(text, "default")) return default_color();
  if (text[0] == '#') {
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
  if (text.size() > kColorFn.size() + 1 && iequals(text.substr(0, kColorFn.size()), kColorFn) &&
      text.back() == ')') {
    std::string_view digits = text.substr(kColorFn.size(), text.size() - kColorFn.size() - 1);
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
        append_int(out, (background ? 100 : 90) + (number - 8));
      }
      return;
    case ColorType::eight_bit:
      out += background ? "48;5;" : "38;5;";
      append_int(out, number);
      return;
    case ColorType::truecolor:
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
