// Pilot builds key events through the terminal's parser: every name a test
// presses is one a real terminal produces, with the same fields.
#include <gtest/gtest.h>

#include <stdexcept>

#include "termui/app/pilot.hpp"

namespace termui {
namespace {

// Each case pairs a name given to make_key_event with the fields the resulting Key must carry, and
// the key name must come back unchanged, so a test writes the same spelling the terminal parser
// produces.
TEST(PilotKeys, NamesRoundTripThroughTheTerminalParser) {
  struct Case {
    const char* name;
    // character is the text the key yields; nullopt means this case leaves it unchecked, not that
    // the event has none.
    std::optional<std::string> character;
    // shift is true for "A" because an uppercase letter carries shift in its own name, while "a"
    // and "é" carry none.
    bool ctrl, alt, shift;
  };
  const Case cases[] = {
      {"a", "a", false, false, false},          {"A", "A", false, false, true},
      {"é", "é", false, false, false},          {"space", " ", false, false, false},
      {"enter", "\r", false, false, false},     {"tab", "\t", false, false, false},
      {"shift+tab", std::nullopt, false, false, true},
      {"escape", "\x1b", false, false, false},  {"backspace", "\x7f", false, false, false},
      {"ctrl+s", std::nullopt, true, false, false},
      {"alt+x", std::nullopt, false, true, false},
      {"up", std::nullopt, false, false, false}, {"ctrl+up", std::nullopt, true, false, false},
      {"home", std::nullopt, false, false, false}, {"end", std::nullopt, false, false, false},
      {"delete", std::nullopt, false, false, false},
      {"shift+delete", std::nullopt, false, false, true},
      {"pagedown", std::nullopt, false, false, false}, {"f1", std::nullopt, false, false, false},
      {"f5", std::nullopt, false, false, false},  {"ctrl+f5", std::nullopt, true, false, false},
      {"ctrl+enter", std::nullopt, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null result means make_key_event built some other event type; the ASSERT stops the case
    // there before any field is read.
    auto e = std::dynamic_pointer_cast<events::Key>(make_key_event(c.name));
    ASSERT_TRUE(e);
    // For example "ctrl+f5" must come back as key "ctrl+f5" with ctrl true and alt and shift
    // false.
    EXPECT_EQ(e->key, c.name);
    EXPECT_EQ(e->ctrl, c.ctrl);
    EXPECT_EQ(e->alt, c.alt);
    EXPECT_EQ(e->shift, c.shift);
    if (c.character) {
      EXPECT_EQ(e->character, c.character);
    }
  }
}

// Each of these names must throw std::invalid_argument rather than give an event: a misspelt key,
// an unknown modifier, a raw control byte and the empty string, besides the two aliases noted
// below.
TEST(PilotKeys, NamesNoTerminalSendsAreRefused) {
  // "shift+a" arrives as "A", "meta+x" as "alt+x": a test must use those.
  for (const char* bad : {"enterr", "hyper+x", "shift+a", "meta+x", "\x01", ""}) {
    // SCOPED_TRACE labels a failure with the offending name, since the loop gives no other hint
    // which entry failed.
    SCOPED_TRACE(bad);
    EXPECT_THROW(make_key_event(bad), std::invalid_argument);
  }
}

}  // namespace
}  // namespace termui
