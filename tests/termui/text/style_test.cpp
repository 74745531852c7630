/*
 * Tests Color and Style. Colours are parsed from names, palette numbers and hex, then checked for
 * canonical names, SGR codes and downgrading to what a ColorSystem offers. Style strings are
 * checked for parsing and errors, combining, tri-state attributes and escapes. Finally, the look
 * key must agree with same_look. Most tests are case tables, each traced with SCOPED_TRACE so a
 * failure names its input.
 */
#include "termui/text/style.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace termui {
namespace {

TEST(ColorTest, ParseAndName) {
  struct Case {
    const char* in;
    std::optional<Color> want;
    const char* name;
  };
  // Names are matched regardless of case and come back lower-case. A palette index that has a
  // standard name, like color(3), is reported by that name. Rejected input gives nullopt: too few
  // hex digits, a non-hex digit, an index outside 0..255, a missing index, an unknown word or an
  // empty string.
  const Case cases[] = {
      {"default", Color::default_color(), "default"},
      {"red", Color::from_index(1), "red"},
      {"bright_red", Color::from_index(9), "bright_red"},
      {"BRIGHT_WHITE", Color::from_index(15), "bright_white"},
      {"color(208)", Color::from_index(208), "color(208)"},
      {"color(3)", Color::from_index(3), "yellow"},
      {"#909090", Color::from_rgb(0x90, 0x90, 0x90), "#909090"},
      {"#1E90FF", Color::from_rgb(0x1e, 0x90, 0xff), "#1e90ff"},
      {"#12345", std::nullopt, ""},
      {"#12345g", std::nullopt, ""},
      {"color(256)", std::nullopt, ""},
      {"color()", std::nullopt, ""},
      {"color(-1)", std::nullopt, ""},
      {"purple-ish", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = Color::parse(c.in);
    EXPECT_EQ(got, c.want);
    if (got) {
      // Names are only compared for colours that parsed; the failed cases' empty names are never
      // read.
      EXPECT_EQ(got->name(), c.name);
    }
  }
}

TEST(ColorTest, Sgr) {
  struct Case {
    Color c;
    bool bg;
    const char* want;
  };
  // Standard colours use short codes: index 1 gives 31 as foreground and 41 as background. Bright
  // ones add 90 or 100 to the index minus 8, so 9 gives 91 and 15 as background gives 107. Other
  // palette indices use 38;5;n or 48;5;n, and RGB uses 38;2;r;g;b or 48;2;r;g;b.
  const Case cases[] = {
      {Color::default_color(), false, "39"},      {Color::default_color(), true, "49"},
      {Color::from_index(1), false, "31"},        {Color::from_index(1), true, "41"},
      {Color::from_index(9), false, "91"},        {Color::from_index(15), true, "107"},
      {Color::from_index(208), false, "38;5;208"}, {Color::from_rgb(1, 2, 3), true, "48;2;1;2;3"},
  };
  for (const auto& c : cases) {
    std::string out;
    c.c.append_sgr(out, c.bg);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ColorTest, DowngradeToTheNearestColourTheTerminalHas) {
  // c dereferences the parse result unchecked, so every input in the table must be a valid colour.
  const auto c = [](const char* text) { return *Color::parse(text); };
  struct Case {
    const char* in;
    ColorSystem system;
    const char* want;
  };
  // Two greys one step apart, #808080 and #7f7f7f, meet on the same ramp entry. Palette and
  // standard inputs that the target already has pass through unchanged.
  const Case cases[] = {
      // 24-bit to the 256 palette: the cube or the grey ramp, whichever is nearer.
      {"#000000", ColorSystem::eight_bit, "color(16)"},
      {"#ffffff", ColorSystem::eight_bit, "color(231)"},
      {"#ff0000", ColorSystem::eight_bit, "color(196)"},
      {"#ff8000", ColorSystem::eight_bit, "color(208)"},
      {"#5f87af", ColorSystem::eight_bit, "color(67)"},
      {"#808080", ColorSystem::eight_bit, "color(244)"},
      {"#0a0a0a", ColorSystem::eight_bit, "color(232)"},
      {"#eeeeee", ColorSystem::eight_bit, "color(255)"},
      {"#7f7f7f", ColorSystem::eight_bit, "color(244)"},
      {"color(208)", ColorSystem::eight_bit, "color(208)"},
      {"red", ColorSystem::eight_bit, "red"},
      // 256 and 24-bit to the 16 standard colours.
      {"color(196)", ColorSystem::standard, "bright_red"},
      {"color(21)", ColorSystem::standard, "blue"},
      {"color(244)", ColorSystem::standard, "bright_black"},
      {"color(231)", ColorSystem::standard, "bright_white"},
      {"color(28)", ColorSystem::standard, "green"},
      {"#ff0000", ColorSystem::standard, "bright_red"},
      {"#cd0000", ColorSystem::standard, "red"},
      {"#e5e5e5", ColorSystem::standard, "white"},
      {"#101010", ColorSystem::standard, "black"},
      {"#ffd700", ColorSystem::standard, "bright_yellow"},
      {"magenta", ColorSystem::standard, "magenta"},
      // What the terminal has stays; the default colour always stays.
      {"#123456", ColorSystem::truecolor, "#123456"},
      {"default", ColorSystem::standard, "default"},
      {"#123456", ColorSystem::none, "default"},
  };
  for (const auto& k : cases) {
    // The ColorSystem is printed as its integer value in the trace.
    SCOPED_TRACE(std::string(k.in) + " to " + std::to_string(static_cast<int>(k.system)));
    EXPECT_EQ(c(k.in).downgrade(k.system).name(), k.want);
  }
  const Style st = Style::parse("bold #ff0000 on color(21)");
  // Downgrading a Style maps both colours and keeps the attributes. With none, both colours drop,
  // leaving only bold. With truecolor, the result is expected to equal the original.
  EXPECT_EQ(st.downgraded(ColorSystem::standard).to_string(), "bold bright_red on blue");
  EXPECT_EQ(st.downgraded(ColorSystem::none).to_string(), "bold");
  EXPECT_EQ(st.downgraded(ColorSystem::truecolor), st);
}

TEST(StyleTest, Parse) {
  struct Case {
    const char* in;
    const char* canonical;  // to_string of the result
    const char* sgr;
  };
  // Attributes print before colours, so "#909090 bold" becomes "bold #909090". Duplicates collapse
  // and single letters expand. "not X" records X as set off, which emits no SGR code, so "not bold
  // italic" gives only 3. Blank input is "none" with an empty SGR.
  const Case cases[] = {
      {"bold yellow", "bold yellow", "1;33"},
      {"#909090 bold", "bold #909090", "1;38;2;144;144;144"},
      {"reverse", "reverse", "7"},
      {"on blue", "on blue", "44"},
      {"dim", "dim", "2"},
      {"bold bold yellow", "bold yellow", "1;33"},
      {"not bold italic", "not bold italic", "3"},
      {"b i u s r", "bold italic underline reverse strike", "1;3;4;7;9"},
      {"bold #1e90ff", "bold #1e90ff", "1;38;2;30;144;255"},
      {"red on color(236)", "red on color(236)", "31;48;5;236"},
      {"  green  ", "green", "32"},
      {"default on default", "default on default", "39;49"},
      {"", "none", ""},
      {"none", "none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Style s = Style::parse(c.in);
    EXPECT_EQ(s.to_string(), c.canonical);
    EXPECT_EQ(s.sgr(), c.sgr);
    // Parsing the canonical string must rebuild an equal style; this round trip is checked for
    // every case except "none".
    if (std::string(c.canonical) != "none") {
      EXPECT_EQ(Style::parse(s.to_string()), s);
    }
  }
}

TEST(StyleTest, ParseErrors) {
  // Both entry points reject each string: parse throws StyleSyntaxError and try_parse returns an
  // empty optional. The rejected strings include a bare "on" or "not", a non-word like "boldly",
  // and a three-character hex.
  for (const char* bad : {"on", "not", "not red", "boldly", "on nothing", "#12", "[bold]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Style::parse(bad), StyleSyntaxError);
    EXPECT_FALSE(Style::try_parse(bad).has_value());
  }
}

TEST(StyleTest, CombineLetsSetValuesOfTheRightWin) {
  const Style a = Style::parse("bold red on blue");
  const Style b = Style::parse("not bold green");
  // Only the values b sets override a. b sets bold off and the colour green, so those replace bold
  // and red, while a's blue background survives.
  const Style c = a + b;
  EXPECT_EQ(c.to_string(), "not bold green on blue");
  EXPECT_EQ(Style() + a, a);
  EXPECT_EQ(a + Style(), a);
  // Offset meta rides along and is not part of the look.
  const Style m = a + Style::from_offset(3, 7);
  ASSERT_TRUE(m.offset.has_value());
  EXPECT_EQ(*m.offset, std::make_pair(3, 7));
  EXPECT_TRUE(m.same_look(a));
  EXPECT_FALSE(m == a);
  EXPECT_EQ(m.without_meta(), a);
  EXPECT_EQ((m + Style::parse("italic")).offset, m.offset);
}

TEST(StyleTest, EscapeAndTriState) {
  Style s;
  EXPECT_TRUE(s.is_null());
  EXPECT_FALSE(s.bold().has_value());
  // Attributes are tri-state: unset, on or off. Setting bold off makes the style non-null, yet it
  // emits no codes, so its escape is only the reset 0m. Setting it back to nullopt makes the style
  // null again.
  s.set(Attr::bold, false);
  EXPECT_EQ(s.bold(), false);
  EXPECT_FALSE(s.is_null());
  std::string out;
  s.append_escape(out);
  EXPECT_EQ(out, "\x1b[0m");
  out.clear();
  Style::parse("bold red").append_escape(out);
  // Both escapes begin with reset 0 ahead of the style's own codes.
  EXPECT_EQ(out, "\x1b[0;1;31m");
  s.set(Attr::bold, std::nullopt);
  EXPECT_TRUE(s.is_null());
}

// The look key stands in for same_look wherever cells are compared: two
// styles get one key exactly when they look the same, and the style made
// back from a key looks the same as the one it came from. Pairs that differ
// in one field each (colour kind, palette number, one channel, an
// attribute set but off, meta only).
TEST(StyleTest, LookKeysAreEqualExactlyWhenTheLooksAre) {
  Style off_bold;
  off_bold.set(Attr::bold, false);
  // stale_on has the bold bit written straight into attr_on, not through set. The key must still
  // agree with same_look for a style built this way.
  Style stale_on = Style::parse("italic");
  stale_on.attr_on = static_cast<std::uint16_t>(stale_on.attr_on | static_cast<std::uint16_t>(Attr::bold));
  // Some entries differ only in how they were built. red and color(1) parse to the same palette
  // index, and the offset-only styles share a look with their meta-free counterparts, so each such
  // pair must share a key.
  const std::vector<Style> styles = {
      Style{},
      Style::parse("default"),
      Style::parse("on default"),
      Style::parse("red"),
      Style::parse("color(1)"),
      Style::parse("color(9)"),
      Style::parse("#800000"),
      Style::parse("#800001"),
      Style::parse("#810000"),
      Style::parse("#000080"),
      Style::parse("on #800000"),
      Style::parse("bold"),
      off_bold,
      Style::parse("bold italic #ff0000 on color(236)"),
      Style::parse("not bold underline2 overline on #010203"),
      Style::parse("italic"),
      stale_on,
      Style::from_offset(3, 4),
      Style::parse("bold") + Style::from_offset(1, 2),
  };
  for (const Style& a : styles) {
    const Style back = Style::from_look_key(a.look_key());
    EXPECT_TRUE(back.same_look(a)) << a.to_string();
    EXPECT_EQ(back.sgr(), a.sgr()) << a.to_string();
    // A style rebuilt from a key carries no offset meta; the key holds only the look.
    EXPECT_FALSE(back.offset) << a.to_string();
    // Every ordered pair is compared, each style with itself included. This shows key equality and
    // same_look agree in both directions.
    for (const Style& b : styles)
      EXPECT_EQ(a.look_key() == b.look_key(), a.same_look(b)) << a.to_string() << " / " << b.to_string();
  }
}

}  // namespace
}  // namespace termui
