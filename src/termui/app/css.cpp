/*
 * Turns CSS text into rules and resolves the styles each widget gets. Stylesheet::add strips
 * comments, cuts the text into rules at braces, splits selector lists at commas and declarations
 * at semicolons. Each declaration goes through Styles::set, which finds its property in the
 * kSetters table and stores a typed value. Stylesheet::compute collects the rules whose selectors
 * match a widget, sorts them by tier, specificity and source order, and merges them so the later
 * ones win. Any text that cannot be read throws CssError.
 */
#include "termui/app/css.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "termui/app/widget.hpp"

namespace termui {

namespace {

// The casts to unsigned char keep std::isspace defined for bytes above 127.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits at runs of whitespace and skips empty pieces, so "  a   b " gives {"a", "b"} and blank
// input gives an empty vector. The views point into `s`, which must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Being [[noreturn]] lets value-returning callers end on this call with no return after it.
[[noreturn]] void bad_value(std::string_view property, std::string_view value) {
  throw CssError("invalid value for " + std::string(property) + ": '" + std::string(value) + "'");
}

// The whole text must be consumed, so "12px" and "" give nullopt. std::from_chars accepts a
// leading '-' but not '+', and it reports an error on overflow.
std::optional<int> parse_int(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// std::from_chars accepts "inf" and "nan", and the isfinite check turns both away.
std::optional<double> parse_number(std::string_view s) {
  // from_chars for double is available in libstdc++ 11+.
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Values run top, right, bottom, left. One value sets all four sides, two set vertical then
// horizontal ("1 2" gives {1,2,1,2}), and four set each side. A blank value, three values, a
// negative value or a non-integer throws.
Spacing parse_spacing(std::string_view property, std::string_view value) {
  auto w = words(value);
  std::vector<int> n;
  for (auto x : w) {
    auto v = parse_int(x);
    if (!v || *v < 0) bad_value(property, value);
    n.push_back(*v);
  }
  switch (n.size()) {
    case 1: return {n[0], n[0], n[0], n[0]};
    case 2: return {n[0], n[1], n[0], n[1]};
    case 4: return {n[0], n[1], n[2], n[3]};
    default: bad_value(property, value);
  }
}

// The colour is parsed from the trimmed text, but the error message quotes the value as given.
Color parse_color(std::string_view property, std::string_view value) {
  auto c = Color::parse(trim(value));
  if (!c) bad_value(property, value);
  return *c;
}

std::optional<HAlign> parse_h(std::string_view s) {
  if (s == "left") return HAlign::left;
  if (s == "center") return HAlign::center;
  if (s == "right") return HAlign::right;
  return std::nullopt;
}
std::optional<VAlign> parse_v(std::string_view s) {
  if (s == "top") return VAlign::top;
  if (s == "middle") return VAlign::middle;
  if (s == "bottom") return VAlign::bottom;
  return std::nullopt;
}
std::optional<ScrollOverflow> parse_overflow(std::string_view s) {
  if (s == "hidden") return ScrollOverflow::hidden;
  if (s == "auto") return ScrollOverflow::auto_;
  if (s == "scroll") return ScrollOverflow::scroll;
  return std::nullopt;
}

bool is_ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

}  // namespace

// Suffixes are checked before the plain integer, so "1.5fr" gives fr 1.5, "50%" gives percent 50
// and "3" gives cells 3. Cells must be a whole number: "2.5" is refused. Negative values and a
// bare "fr" or "%" give nullopt.
std::optional<Scalar> Scalar::parse(std::string_view text) {
  text = trim(text);
  if (text == "auto") return Scalar::auto_size();
  if (text.ends_with("fr")) {
    auto v = parse_number(text.substr(0, text.size() - 2));
    if (!v || *v < 0) return std::nullopt;
    return Scalar::fr(*v);
  }
  if (text.ends_with("%")) {
    auto v = parse_number(text.substr(0, text.size() - 1));
    if (!v || *v < 0) return std::nullopt;
    return Scalar::percent(*v);
  }
  if (text.ends_with("w") || text.ends_with("h")) return std::nullopt;
  auto v = parse_int(text);
  if (!v || *v < 0) return std::nullopt;
  return Scalar::cells(*v);
}

// Each field set in `o` replaces the one here, and unset fields in `o` leave the current value
// alone.
void Styles::merge(const Styles& o) {
#define TERMUI_MERGE(f) \
  if (o.f) f = o.f;
  TERMUI_MERGE(width) TERMUI_MERGE(height) TERMUI_MERGE(min_width) TERMUI_MERGE(max_width)
  TERMUI_MERGE(min_height) TERMUI_MERGE(max_height) TERMUI_MERGE(dock) TERMUI_MERGE(display)
  TERMUI_MERGE(visibility) TERMUI_MERGE(padding) TERMUI_MERGE(margin) TERMUI_MERGE(border)
  TERMUI_MERGE(background) TERMUI_MERGE(color) TERMUI_MERGE(content_align_h)
  TERMUI_MERGE(content_align_v) TERMUI_MERGE(align_h) TERMUI_MERGE(align_v) TERMUI_MERGE(overflow_x)
  TERMUI_MERGE(overflow_y) TERMUI_MERGE(layer) TERMUI_MERGE(layout) TERMUI_MERGE(offset)
#undef TERMUI_MERGE
  // Text attributes add up: a later rule's set attributes win, the rest stay.
  if (o.text_style) text_style = text_style ? (*text_style + *o.text_style) : *o.text_style;
}

namespace {

// One property's setter: the property as written (for messages) and its
// trimmed value; a bad value throws CssError.
using Setter = void (*)(Styles&, const std::string&, std::string_view);

// Wraps Scalar::parse for the setters, turning a nullopt into a thrown CssError.
Scalar scalar_value(const std::string& prop, std::string_view value) {
  auto s = Scalar::parse(value);
  if (!s) bad_value(prop, value);
  return *s;
}

// The value as one of the named choices.
template <class T>
T one_of(const std::string& prop, std::string_view value,
         std::initializer_list<std::pair<std::string_view, T>> choices) {
  // Matching is exact and case-sensitive. When no choice matches, bad_value throws, so control
  // never runs off the end.
  for (const auto& [name, v] : choices)
    if (name == value) return v;
  bad_value(prop, value);
}

// Takes one or two words, a kind from the list and an optional colour, as in "round red". The
// whole Border is replaced, so a later "border: solid" with no colour does not keep an earlier
// rule's colour.
void set_border(Styles& st, const std::string& prop, std::string_view value) {
  auto w = words(value);
  if (w.empty() || w.size() > 2) bad_value(prop, value);
  static const char* kinds[] = {"none", "hidden", "blank", "solid", "round", "heavy", "double",
                                "ascii", "dashed", "thick", "tall", "wide", "outer", "inner", "panel"};
  if (std::find(std::begin(kinds), std::end(kinds), w[0]) == std::end(kinds)) bad_value(prop, value);
  Border b;
  b.kind = std::string(w[0]);
  if (w.size() == 2) b.color = parse_color(prop, w[1]);
  st.border = b;
}

// "none" sets every listed attribute explicitly to false, so when merged with the + in
// Styles::merge it switches off attributes that earlier rules turned on. Any other value must
// parse as a Style that carries no colours.
void set_text_style(Styles& st, const std::string& prop, std::string_view value) {
  if (value == "none") {
    Style s;
    for (Attr a : {Attr::bold, Attr::dim, Attr::italic, Attr::underline, Attr::blink, Attr::reverse, Attr::strike})
      s.set(a, false);
    st.text_style = s;
    return;
  }
  auto s = Style::try_parse(value);
  if (!s || s->color || s->bgcolor) bad_value(prop, value);
  st.text_style = *s;
}

// "align" and "content-align": horizontal then vertical.
void set_alignment(Styles& st, const std::string& prop, std::string_view value) {
  // Needs exactly two words, horizontal first ("center middle"). The property name decides whether
  // the container fields or the content fields are set.
  auto w = words(value);
  if (w.size() != 2) bad_value(prop, value);
  auto h = parse_h(w[0]);
  auto v = parse_v(w[1]);
  if (!h || !v) bad_value(prop, value);
  (prop == "align" ? st.align_h : st.content_align_h) = h;
  (prop == "align" ? st.align_v : st.content_align_v) = v;
}

// Only the two table names reach this setter, so any name other than "align-horizontal" means
// "content-align-horizontal".
void set_align_horizontal(Styles& st, const std::string& prop, std::string_view value) {
  auto h = parse_h(value);
  if (!h) bad_value(prop, value);
  (prop == "align-horizontal" ? st.align_h : st.content_align_h) = h;
}

void set_align_vertical(Styles& st, const std::string& prop, std::string_view value) {
  auto v = parse_v(value);
  if (!v) bad_value(prop, value);
  (prop == "align-vertical" ? st.align_v : st.content_align_v) = v;
}

// One word applies to both axes. Two words set x and then y, so "hidden auto" gives x hidden and y
// auto.
void set_overflow(Styles& st, const std::string& prop, std::string_view value) {
  auto w = words(value);
  if (w.empty() || w.size() > 2) bad_value(prop, value);
  auto x = parse_overflow(w[0]);
  auto y = parse_overflow(w.size() == 2 ? w[1] : w[0]);
  if (!x || !y) bad_value(prop, value);
  st.overflow_x = x;
  st.overflow_y = y;
}

void set_overflow_axis(Styles& st, const std::string& prop, std::string_view value) {
  auto o = parse_overflow(value);
  if (!o) bad_value(prop, value);
  (prop == "overflow-x" ? st.overflow_x : st.overflow_y) = o;
}

// Both numbers go through parse_int, so negative offsets such as "-1 2" are accepted.
void set_offset(Styles& st, const std::string& prop, std::string_view value) {
  auto w = words(value);
  if (w.size() != 2) bad_value(prop, value);
  auto x = parse_int(w[0]);
  auto y = parse_int(w[1]);
  if (!x || !y) bad_value(prop, value);
  st.offset = Offset{*x, *y};
}

// Every property the subset knows, with its setter.
const std::pair<std::string_view, Setter> kSetters[] = {
    {"width", [](Styles& st, const std::string& p, std::string_view v) { st.width = scalar_value(p, v); }},
    {"height", [](Styles& st, const std::string& p, std::string_view v) { st.height = scalar_value(p, v); }},
    {"min-width", [](Styles& st, const std::string& p, std::string_view v) { st.min_width = scalar_value(p, v); }},
    {"max-width", [](Styles& st, const std::string& p, std::string_view v) { st.max_width = scalar_value(p, v); }},
    {"min-height", [](Styles& st, const std::string& p, std::string_view v) { st.min_height = scalar_value(p, v); }},
    {"max-height", [](Styles& st, const std::string& p, std::string_view v) { st.max_height = scalar_value(p, v); }},
    {"dock",
     [](Styles& st, const std::string& p, std::string_view v) {
       st.dock = one_of<Dock>(p, v, {{"top", Dock::top}, {"bottom", Dock::bottom}, {"left", Dock::left},
                                     {"right", Dock::right}, {"none", Dock::none}});
     }},
    {"display",
     [](Styles& st, const std::string& p, std::string_view v) {
       // "display" is stored as a bool: block is true and none is false.
       st.display = one_of<bool>(p, v, {{"block", true}, {"none", false}});
     }},
    {"visibility",
     [](Styles& st, const std::string& p, std::string_view v) {
       st.visibility = one_of<bool>(p, v, {{"visible", true}, {"hidden", false}});
     }},
    {"padding", [](Styles& st, const std::string& p, std::string_view v) { st.padding = parse_spacing(p, v); }},
    {"margin", [](Styles& st, const std::string& p, std::string_view v) { st.margin = parse_spacing(p, v); }},
    {"border", set_border},
    {"background",
     [](Styles& st, const std::string& p, std::string_view v) {
       // "transparent" leaves this rule's background unset, so merge takes nothing from it.
       if (v == "transparent") st.background.reset();
       else st.background = parse_color(p, v);
     }},
    {"color", [](Styles& st, const std::string& p, std::string_view v) { st.color = parse_color(p, v); }},
    {"text-style", set_text_style},
    {"content-align", set_alignment},
    {"align", set_alignment},
    {"content-align-horizontal", set_align_horizontal},
    {"align-horizontal", set_align_horizontal},
    {"content-align-vertical", set_align_vertical},
    {"align-vertical", set_align_vertical},
    {"overflow", set_overflow},
    {"overflow-x", set_overflow_axis},
    {"overflow-y", set_overflow_axis},
    {"layer",
     [](Styles& st, const std::string& p, std::string_view v) {
       // The value arrives trimmed, so a value made only of spaces counts as empty here.
       if (v.empty()) bad_value(p, v);
       st.layer = std::string(v);
     }},
    {"layout",
     [](Styles& st, const std::string& p, std::string_view v) {
       st.layout = one_of<LayoutKind>(p, v, {{"vertical", LayoutKind::vertical}, {"horizontal", LayoutKind::horizontal}});
     }},
    {"offset", set_offset},
};

}  // namespace

// The property and the value are both trimmed before use. Property names are matched exactly
// (case-sensitive) against kSetters. A name not found throws, and so does a bad value.
void Styles::set(std::string_view property, std::string_view raw) {
  const std::string_view value = trim(raw);
  const std::string prop(trim(property));
  for (const auto& [name, setter] : kSetters) {
    if (name == prop) {
      setter(*this, prop, value);
      return;
    }
  }
  throw CssError("unknown property: '" + prop + "'");
}

// ---- selectors -------------------------------------------------------------

std::uint32_t Selector::specificity() const {
  // Packs ids into bits 20 and up, classes plus pseudo-classes into bits 10–19 and types into bits
  // 0–9. Each count is capped at 1023 so it cannot spill into the next field. For
  // "Button.primary:hover" the counts are (0, 2, 1), which gives 2049. A `*` type adds nothing.
  std::uint32_t ids = 0, classes = 0, types = 0;
  for (const auto& p : parts) {
    ids += p.id.empty() ? 0 : 1;
    classes += static_cast<std::uint32_t>(p.classes.size() + p.pseudo.size());
    types += (p.type.empty() || p.type == "*") ? 0 : 1;
  }
  return (std::min(ids, 1023u) << 20) | (std::min(classes, 1023u) << 10) | std::min(types, 1023u);
}

namespace {

// The type test goes through is_type. A pseudo-class outside hover, focus, disabled and enabled
// makes the compound never match.
bool matches_simple(const SimpleSelector& s, const Widget& w) {
  if (!s.type.empty() && s.type != "*" && !w.is_type(s.type)) return false;
  if (!s.id.empty() && w.id() != s.id) return false;
  for (const auto& c : s.classes)
    if (!w.has_class(c)) return false;
  for (const auto& p : s.pseudo) {
    if (p == "hover") {
      if (!w.is_hovered()) return false;
    } else if (p == "focus") {
      if (!w.has_focus()) return false;
    } else if (p == "disabled") {
      if (!w.is_disabled()) return false;
    } else if (p == "enabled") {
      if (w.is_disabled()) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// The last part must match `w` itself. Each earlier part is then searched for up the ancestors,
// taking the nearest match and carrying on from that match's parent. For "Screen Button" with the
// path Button < Container < Screen: Button matches, Container fails, Screen matches, so the result
// is true.
bool Selector::matches(const Widget& w) const {
  if (parts.empty()) return false;
  int i = static_cast<int>(parts.size()) - 1;
  if (!matches_simple(parts[i], w)) return false;
  const Widget* node = w.parent();
  for (--i; i >= 0; --i) {
    while (node && !matches_simple(parts[i], *node)) node = node->parent();
    if (!node) return false;
    node = node->parent();
  }
  return true;
}

// Each whitespace-separated word becomes one compound: an optional type or `*`, then any mix of
// #id, .class and :pseudo. A repeated #id keeps the last one. Any other character, such as '>',
// throws.
Selector Selector::parse(std::string_view text) {
  Selector sel;
  for (auto word : words(text)) {
    SimpleSelector s;
    std::size_t i = 0;
    auto ident = [&](std::size_t from) {
      std::size_t j = from;
      while (j < word.size() && is_ident_char(word[j])) ++j;
      // A marker with no name after it, as in "Button.", throws here.
      if (j == from) throw CssError("invalid selector: '" + std::string(text) + "'");
      return j;
    };
    if (i < word.size() && word[i] == '*') {
      s.type = "*";
      ++i;
    } else if (i < word.size() && is_ident_char(word[i])) {
      std::size_t j = ident(i);
      s.type = std::string(word.substr(i, j - i));
      i = j;
    }
    while (i < word.size()) {
      char c = word[i];
      if (c != '#' && c != '.' && c != ':') throw CssError("invalid selector: '" + std::string(text) + "'");
      std::size_t j = ident(i + 1);
      std::string name(word.substr(i + 1, j - i - 1));
      if (c == '#') s.id = name;
      else if (c == '.') s.classes.push_back(name);
      else s.pseudo.push_back(name);
      i = j;
    }
    sel.parts.push_back(std::move(s));
  }
  if (sel.parts.empty()) throw CssError("empty selector");
  return sel;
}

// ---- stylesheet ------------------------------------------------------------

void Stylesheet::add(std::string_view css, int tier) {
  std::string text;
  text.reserve(css.size());
  for (std::size_t i = 0; i < css.size();) {
    if (css.substr(i, 2) == "/*") {
      auto end = css.find("*/", i + 2);
      if (end == std::string_view::npos) throw CssError("unterminated comment");
      i = end + 2;
      continue;
    }
    text.push_back(css[i++]);
  }
  std::string_view rest(text);
  // Each pass takes the head before the next '{' and the body up to the first '}' after it. If the
  // body holds a '{', the rule is nested and throws. Rules already added by this call stay in
  // rules_ when a later one throws.
  while (!trim(rest).empty()) {
    auto open = rest.find('{');
    if (open == std::string_view::npos) throw CssError("expected '{' after '" + std::string(trim(rest)) + "'");
    auto close = rest.find('}', open);
    if (close == std::string_view::npos) throw CssError("missing '}'");
    std::string_view head = trim(rest.substr(0, open));
    std::string_view body = rest.substr(open + 1, close - open - 1);
    if (body.find('{') != std::string_view::npos) throw CssError("nested rules are not supported");
    Rule rule;
    rule.tier = tier;
    rule.order = next_order_++;
    std::size_t p = 0;
    // Splits the head at commas. An empty piece, from a trailing comma or a missing head, reaches
    // Selector::parse and throws "empty selector".
    while (p <= head.size()) {
      auto comma = head.find(',', p);
      auto piece = trim(head.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p));
      rule.selectors.push_back(Selector::parse(piece));
      if (comma == std::string_view::npos) break;
      p = comma + 1;
    }
    std::size_t q = 0;
    // Empty declarations are skipped, so a trailing ';' or ";;" is accepted. Only the first ':'
    // divides the property from the value.
    while (q < body.size()) {
      auto semi = body.find(';', q);
      auto decl = trim(body.substr(q, semi == std::string_view::npos ? std::string_view::npos : semi - q));
      if (!decl.empty()) {
        auto colon = decl.find(':');
        if (colon == std::string_view::npos) throw CssError("expected 'property: value' in '" + std::string(decl) + "'");
        rule.styles.set(decl.substr(0, colon), decl.substr(colon + 1));
      }
      if (semi == std::string_view::npos) break;
      q = semi + 1;
    }
    rules_.push_back(std::move(rule));
    rest = rest.substr(close + 1);
  }
}

// The type name is recorded even when the CSS is blank, so repeated calls do nothing. Default CSS
// always goes in at tier 0.
void Stylesheet::add_default(const std::string& type_name, std::string_view css) {
  if (has_default(type_name)) return;
  defaults_.push_back(type_name);
  if (!trim(css).empty()) add(css, 0);
}

bool Stylesheet::has_default(const std::string& type_name) const {
  return std::find(defaults_.begin(), defaults_.end(), type_name) != defaults_.end();
}

// Each rule counts once, at the highest specificity of its matching selectors. Sorting is
// ascending, so the merges that follow let a higher tier, then a higher specificity, then a later
// rule win. Order values are unique, so no two hits compare equal.
Styles Stylesheet::compute(const Widget& w) const {
  struct Hit {
    int tier;
    std::uint32_t spec;
    int order;
    const Styles* styles;
  };
  std::vector<Hit> hits;
  // A modal screen is drawn over the dimmed screens below it: the
  // background the sheet gives every Screen must not blank them, only one
  // set for the modal itself (its type, id or classes) does.
  const bool modal = w.is_type("ModalScreen");
  // The reserve keeps pointers into this vector valid: at most one copy is pushed per rule, so it
  // never reallocates.
  std::vector<Styles> without_background;
  without_background.reserve(rules_.size());
  for (const auto& r : rules_) {
    std::optional<std::uint32_t> best;
    // Stays true only when every matching selector's subject is a bare Screen type with no id or
    // class. Only then does a ModalScreen get a copy of the rule with its background removed.
    bool only_as_screen = true;
    for (const auto& s : r.selectors)
      if (s.matches(w)) {
        best = std::max(best.value_or(0), s.specificity());
        const SimpleSelector& subject = s.parts.back();
        if (subject.type != "Screen" || !subject.id.empty() || !subject.classes.empty()) only_as_screen = false;
      }
    if (!best) continue;
    const Styles* styles = &r.styles;
    if (modal && only_as_screen && r.styles.background) {
      without_background.push_back(r.styles);
      without_background.back().background.reset();
      styles = &without_background.back();
    }
    hits.push_back({r.tier, *best, r.order, styles});
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    if (a.spec != b.spec) return a.spec < b.spec;
    return a.order < b.order;
  });
  Styles out;
  for (const auto& h : hits) out.merge(*h.styles);
  return out;
}

// Merges, in rules_ order, each rule that has a selector exactly ".class_name". The break keeps a
// rule from being merged twice when that selector is listed twice.
Styles Stylesheet::component(std::string_view class_name) const {
  Styles out;
  for (const auto& r : rules_)
    for (const auto& s : r.selectors)
      if (s.parts.size() == 1 && s.parts[0].id.empty() && s.parts[0].pseudo.empty() &&
          (s.parts[0].type.empty() || s.parts[0].type == "*") && s.parts[0].classes.size() == 1 &&
          s.parts[0].classes[0] == class_name) {
        out.merge(r.styles);
        break;
      }
  return out;
}

}  // namespace termui
