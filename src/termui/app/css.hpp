#pragma once
// The stylesheet subset: rules of selectors (type with base types, #id,
// .class, :hover, :focus, :disabled, `*`, descendant combinator) and the
// properties the layout and the compositor understand. Rules apply by
// tier (default CSS of the widget classes below the app's stylesheet), then
// specificity, then source order; inline styles win over every rule.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "termui/event/geometry.hpp"
#include "termui/text/color.hpp"
#include "termui/text/style.hpp"

namespace termui {

class Widget;

class CssError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A length: cells, percent of the container, fraction of the space left, or
// auto (the content's size).
struct Scalar {
  enum class Unit : std::uint8_t { cells, percent, fr, auto_ };
  Unit unit = Unit::cells;
  double value = 0.0;
  static Scalar cells(int n) { return {Unit::cells, static_cast<double>(n)}; }
  static Scalar percent(double p) { return {Unit::percent, p}; }
  static Scalar fr(double f) { return {Unit::fr, f}; }
  static Scalar auto_size() { return {Unit::auto_, 0.0}; }
  bool is_auto() const { return unit == Unit::auto_; }
  bool is_fr() const { return unit == Unit::fr; }
  // "3", "50%", "1fr", "auto"; nullopt for anything else.
  static std::optional<Scalar> parse(std::string_view text);
  friend bool operator==(const Scalar&, const Scalar&) = default;
};

struct Spacing {
  int top = 0;
  int right = 0;
  int bottom = 0;
  int left = 0;
  int width() const { return left + right; }
  int height() const { return top + bottom; }
  friend bool operator==(const Spacing&, const Spacing&) = default;
};

enum class Dock : std::uint8_t { none, top, right, bottom, left };
enum class LayoutKind : std::uint8_t { vertical, horizontal };
enum class ScrollOverflow : std::uint8_t { hidden, auto_, scroll };
enum class HAlign : std::uint8_t { left, center, right };
enum class VAlign : std::uint8_t { top, middle, bottom };

// Border: a kind ("none", "solid", "round", "heavy", "double", "ascii",
// "blank") and a colour (nullopt: the widget's text colour).
struct Border {
  std::string kind = "none";
  std::optional<Color> color;
  bool visible() const { return !kind.empty() && kind != "none" && kind != "hidden"; }
  friend bool operator==(const Border&, const Border&) = default;
};

// One layer of style values; every field may be unset. Rules, inline styles
// and the resolved result all use this type.
struct Styles {
  std::optional<Scalar> width, height;
  std::optional<Scalar> min_width, max_width, min_height, max_height;
  std::optional<Dock> dock;
  std::optional<bool> display;     // display: block (true) / none (false)
  std::optional<bool> visibility;  // visibility: visible / hidden (keeps its room)
  std::optional<Spacing> padding, margin;
  std::optional<Border> border;
  std::optional<Color> background, color;
  std::optional<Style> text_style;  // attributes only ("bold", "reverse", "none")
  std::optional<HAlign> content_align_h;
  std::optional<VAlign> content_align_v;
  std::optional<HAlign> align_h;  // where a container puts its children
  std::optional<VAlign> align_v;
  std::optional<ScrollOverflow> overflow_x, overflow_y;
  std::optional<std::string> layer;
  std::optional<LayoutKind> layout;
  std::optional<Offset> offset;  // drawn this far from its place

  // Fields set in `over` replace those here.
  void merge(const Styles& over);
  bool operator==(const Styles&) const = default;

  // Applies one declaration ("width", "50%"). Throws CssError on an unknown
  // property or a value it cannot read.
  void set(std::string_view property, std::string_view value);
};

// One compound selector: type, id, classes and pseudo-classes that must all
// hold for one widget.
struct SimpleSelector {
  std::string type;  // "" = any
  std::string id;
  std::vector<std::string> classes;
  std::vector<std::string> pseudo;  // "hover", "focus", "disabled"
};

// Compounds joined by the descendant combinator, outermost first.
struct Selector {
  std::vector<SimpleSelector> parts;
  // (ids, classes + pseudo-classes, types): compared lexicographically.
  std::uint32_t specificity() const;
  bool matches(const Widget& w) const;
  // Parses "Type#id.cls:hover Other"; throws CssError.
  static Selector parse(std::string_view text);
};

struct Rule {
  std::vector<Selector> selectors;
  Styles styles;
  int tier = 1;     // 0 default CSS of widget classes, 1 the app's stylesheet
  int order = 0;    // source order across the whole sheet
};

class Stylesheet {
 public:
  // Parses and adds the rules of a CSS text; throws CssError with the
  // offending text. `tier` 0 for DEFAULT_CSS, 1 for the app's CSS.
  void add(std::string_view css, int tier = 1);
  // Adds a widget class's default CSS once (by type name).
  void add_default(const std::string& type_name, std::string_view css);
  bool has_default(const std::string& type_name) const;
  // The styles every matching rule gives the widget (without inline styles).
  Styles compute(const Widget& w) const;
  // Declarations of rules whose selector is the single class `.name` (the
  // component classes such as "screen--selection").
  Styles component(std::string_view class_name) const;
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
  std::vector<std::string> defaults_;
  int next_order_ = 0;
};

}  // namespace termui
