/*
 * Parses, combines and renders Style values. kAttrs ties each attribute bit to its name, short
 * alias and SGR code, and its order sets the order in which sgr and to_string write them. parse
 * reads lower-cased, whitespace-separated words into a Style; to_string writes words that parse
 * reads back; sgr and append_escape turn the look into terminal escape parameters. operator+
 * layers one style on another field by field.
 */
#include "termui/text/style.hpp"

#include <array>
#include <vector>

namespace termui {
namespace {

struct AttrInfo {
  Attr attr;
  std::string_view name;
  std::string_view alias;  // short form accepted by parse, may be empty
  std::string_view sgr_on;
};

constexpr std::array<AttrInfo, 11> kAttrs = {{
    {Attr::bold, "bold", "b", "1"},
    {Attr::dim, "dim", "d", "2"},
    {Attr::italic, "italic", "i", "3"},
    {Attr::underline, "underline", "u", "4"},
    {Attr::blink, "blink", "", "5"},
    {Attr::blink2, "blink2", "", "6"},
    {Attr::reverse, "reverse", "r", "7"},
    {Attr::conceal, "conceal", "c", "8"},
    {Attr::strike, "strike", "s", "9"},
    {Attr::underline2, "underline2", "uu", "21"},
    {Attr::overline, "overline", "o", "53"},
}};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters are lowered; other bytes, such as those of UTF-8 sequences, pass
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const AttrInfo* find_attr(std::string_view word) {
  for (const auto& info : kAttrs) {
    // Empty aliases are skipped so that no word can match them.
    if (word == info.name || (!info.alias.empty() && word == info.alias)) return &info;
  }
  return nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Style Style::parse(std::string_view text) {
  // The whole text is lowered first, so "Bold RED" reads as "bold red".
  const std::string lowered = lower_ascii(text);
  std::vector<std::string_view> words;
  {
    std::string_view rest = lowered;
    std::size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && is_blank(rest[i])) ++i;
      std::size_t j = i;
      while (j < rest.size() && !is_blank(rest[j])) ++j;
      if (j > i) words.push_back(rest.substr(i, j - i));
      i = j;
    }
  }
  Style s;
  // Empty or blank text gives a null style, and so does "none", but only as the whole text.
  if (words.empty() || (words.size() == 1 && words[0] == "none")) return s;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    // "on" and "not" take the next word as their operand. Words apply left to right, so later ones
    // win: "red blue" gives a blue foreground.
    if (w == "on") {
      if (i + 1 >= words.size()) throw StyleSyntaxError("colour expected after 'on'");
      auto c = Color::parse(words[++i]);
      if (!c) throw StyleSyntaxError("unknown colour '" + std::string(words[i]) + "'");
      s.bgcolor = *c;
    } else if (w == "not") {
      if (i + 1 >= words.size()) throw StyleSyntaxError("attribute expected after 'not'");
      const AttrInfo* a = find_attr(words[++i]);
      if (!a) throw StyleSyntaxError("unknown attribute '" + std::string(words[i]) + "'");
      s.set(a->attr, false);
    } else if (const AttrInfo* a = find_attr(w)) {
      s.set(a->attr, true);
    } else if (auto c = Color::parse(w)) {
      s.color = *c;
    } else {
      throw StyleSyntaxError("unknown style word '" + std::string(w) + "'");
    }
  }
  return s;
}

std::optional<Style> Style::try_parse(std::string_view text) noexcept {
  try {
    return parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

Style Style::from_color(std::optional<Color> fg, std::optional<Color> bg) {
  Style s;
  s.color = fg;
  s.bgcolor = bg;
  return s;
}

Style Style::from_offset(int x, int y) {
  Style s;
  s.offset = std::make_pair(x, y);
  return s;
}

Style& Style::set(Attr a, std::optional<bool> value) {
  const auto bit = static_cast<std::uint16_t>(a);
  if (!value) {
    // nullopt clears both bits, so an unset attribute keeps no stale on bit; false marks the
    // attribute as decided but off.
    attr_set = static_cast<std::uint16_t>(attr_set & ~bit);
    attr_on = static_cast<std::uint16_t>(attr_on & ~bit);
  } else {
    attr_set = static_cast<std::uint16_t>(attr_set | bit);
    attr_on = *value ? static_cast<std::uint16_t>(attr_on | bit) : static_cast<std::uint16_t>(attr_on & ~bit);
  }
  return *this;
}

std::string Style::sgr() const {
  std::string out;
  // Only attributes set on are written: the escape starts from a reset state, so an attribute set
  // off needs no code.
  const std::uint16_t on = attr_on & attr_set;
  for (const auto& info : kAttrs) {
    if (on & static_cast<std::uint16_t>(info.attr)) {
      if (!out.empty()) out += ';';
      out += info.sgr_on;
    }
  }
  if (color) {
    if (!out.empty()) out += ';';
    color->append_sgr(out, false);
  }
  if (bgcolor) {
    if (!out.empty()) out += ';';
    bgcolor->append_sgr(out, true);
  }
  return out;
}

void Style::append_escape(std::string& out) const {
  const std::string params = sgr();
  // Always starts with 0 so the terminal resets first; bold alone gives ESC "[0;1m".
  out += "\x1b[0";
  if (!params.empty()) {
    out += ';';
    out += params;
  }
  out += 'm';
}

std::string Style::to_string() const {
  std::string out;
  auto word = [&out](std::string_view w) {
    if (!out.empty()) out += ' ';
    out += w;
  };
  for (const auto& info : kAttrs) {
    if (auto v = get(info.attr)) {
      // An attribute set off is written as "not" plus its name, so bold on with italic off gives
      // "bold not italic".
      if (!*v) word("not");
      word(info.name);
    }
  }
  if (color) word(color->name());
  if (bgcolor) {
    word("on");
    word(bgcolor->name());
  }
  // parse reads "none" back as a null style.
  return out.empty() ? "none" : out;
}

Style operator+(const Style& a, const Style& b) {
  Style s;
  s.color = b.color ? b.color : a.color;
  s.bgcolor = b.bgcolor ? b.bgcolor : a.bgcolor;
  s.attr_set = static_cast<std::uint16_t>(a.attr_set | b.attr_set);
  // On bits from a survive only where a set them and b did not; b's set bits always take b's
  // values. With bold on in a and off in b, attr_set has bold and attr_on does not, so bold ends
  // off.
  s.attr_on = static_cast<std::uint16_t>(((a.attr_on & a.attr_set) & ~b.attr_set) | (b.attr_on & b.attr_set));
  s.offset = b.offset ? b.offset : a.offset;
  return s;
}

}  // namespace termui
