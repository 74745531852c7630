// Input: editing keys, Changed / Submitted, paste, placeholder, disabled,
// suggestions (shown dimmed, accepted with Right at the end; with and without
// the cache; the value handed over unchanged) and outside text drawn
// literally.
#include "termui/widgets/input.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "termui/text/unicode.hpp"
#include "termui/widgets/button.hpp"
#include "widget_test_app.hpp"

namespace termui {
namespace {

using wtest::rtrim;
using wtest::TestApp;
using wtest::widgets;

// Proposes the first word that starts with the value, ignoring case; notes
// every value it is asked about.
class WordSuggester : public Suggester {
 public:
  WordSuggester(std::vector<std::string> words, bool use_cache, std::vector<std::string>* asked)
      : Suggester(use_cache), words_(std::move(words)), asked_(asked) {}
  std::optional<std::string> get_suggestion(const std::string& value) override {
    asked_->push_back(value);
    if (value == "boom") throw std::runtime_error("suggester failed");
    for (const auto& w : words_)
      if (to_lower(w).starts_with(to_lower(value))) return w;
    return std::nullopt;
  }

 private:
  std::vector<std::string> words_;
  std::vector<std::string>* asked_;
};

// An input that accepts the proposal with Tab, reading the current
// suggestion the way a subclass does.
class TabInput : public Input {
 public:
  using Input::Input;
  explicit TabInput(InputOptions o, WidgetOptions w) : Input(std::move(o), std::move(w)) {
    add_binding({"tab", "accept_completion", "Complete", true, false});
    register_action("accept_completion", [this] {
      if (_suggestion().empty()) return;
      set_value(_suggestion());
      set_cursor_position(static_cast<int>(char_count(value())));
    });
  }
  std::string suggestion() const { return _suggestion(); }
};

struct InputApp {
  explicit InputApp(InputOptions o = {}, bool disabled = false) {
    options = std::move(o);
    this->disabled = disabled;
  }
  InputOptions options;
  bool disabled = false;
  TabInput* input = nullptr;
  TestApp app{[this] {
    auto in = std::make_unique<TabInput>(std::move(options), WidgetOptions{.id = "field", .disabled = disabled});
    input = in.get();
    return widgets(std::move(in), std::make_unique<Button>("After", WidgetOptions{.id = "after"}));
  }};
};

std::vector<std::string> changed_values(const Pilot& pilot) {
  std::vector<std::string> out;
  for (const auto& m : pilot.messages_of<Input::Changed>()) out.push_back(m->value);
  return out;
}

struct EditCase {
  std::string start;
  std::vector<std::string> keys;
  std::string value;
  int cursor;
};

TEST(Input, EditingKeys) {
  const std::vector<EditCase> cases = {
      {"hello", {"left", "left", "X"}, "helXlo", 4},
      {"hello", {"home", "A"}, "Ahello", 1},
      {"hello", {"ctrl+a", "right", "ctrl+e", "!"}, "hello!", 6},
      {"hello", {"backspace"}, "hell", 4},
      {"hello", {"home", "backspace"}, "hello", 0},
      {"hello", {"home", "delete"}, "ello", 0},
      {"hello", {"ctrl+d"}, "hello", 5},
      {"foo bar", {"ctrl+w"}, "foo ", 4},
      {"foo bar", {"ctrl+left", "ctrl+left"}, "foo bar", 0},
      {"foo bar", {"home", "ctrl+right"}, "foo bar", 3},
      {"hello", {"left", "left", "ctrl+k"}, "hel", 3},
      {"hello", {"left", "left", "ctrl+u"}, "lo", 0},
      {"日本", {"left", "x"}, "日x本", 2},
      {"ab", {"space", "c"}, "ab c", 4},
      {"", {"left", "backspace", "right"}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " / " + c.keys.front());
    InputApp t(InputOptions{.value = c.start});
    Pilot pilot(t.app, {40, 3});
    ASSERT_TRUE(t.input->has_focus());
    EXPECT_EQ(t.input->cursor_position(), static_cast<int>(char_count(c.start)));
    for (const auto& k : c.keys) pilot.press(k);
    EXPECT_EQ(t.input->value(), c.value);
    EXPECT_EQ(t.input->cursor_position(), c.cursor);
  }
}

TEST(Input, ChangedOnEveryChangeAndSubmittedOnEnter) {
  InputApp t;
  Pilot pilot(t.app, {40, 3});
  pilot.type("ab");
  EXPECT_EQ(changed_values(pilot), (std::vector<std::string>{"a", "ab"}));
  ASSERT_FALSE(pilot.messages_of<Input::Changed>().empty());
  EXPECT_EQ(pilot.messages_of<Input::Changed>()[0]->input->id(), "field");

  pilot.clear_messages();
  t.input->set_value("ab");  // same value: no message
  t.input->set_value("xyz");
  pilot.pause();
  EXPECT_EQ(changed_values(pilot), (std::vector<std::string>{"xyz"}));
  EXPECT_EQ(t.input->cursor_position(), 2);  // kept
  t.input->set_value("q");
  EXPECT_EQ(t.input->cursor_position(), 1);  // held to the new length

  pilot.pause();
  pilot.clear_messages();
  pilot.press("enter");
  auto submitted = pilot.messages_of<Input::Submitted>();
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0]->value, "q");
  EXPECT_TRUE(changed_values(pilot).empty());
  EXPECT_EQ(t.app.focused()->id(), "field");  // Enter does not move the focus
}

TEST(Input, PasteInsertsTheFirstLineOnly) {
  const struct {
    std::string pasted;
    std::string value;
  } cases[] = {
      {"first line\nsecond", "[first line]"},
      {"crlf\r\nnext", "[crlf]"},
      {"\nbelow", "[]"},
      {"a\x1b[31mb\tc", "[a[31mbc]"},
      {"", "[]"},
  };
  for (const auto& c : cases) {
    InputApp t(InputOptions{.value = "[]"});
    Pilot pilot(t.app, {40, 3});
    pilot.press("left");
    pilot.paste(c.pasted);
    EXPECT_EQ(t.input->value(), c.value) << c.pasted;
  }
}

TEST(Input, PlaceholderAndLongValuesScroll) {
  InputApp t(InputOptions{.placeholder = "my-session"});
  Pilot pilot(t.app, {12, 3});  // 10 content cells after the padding
  EXPECT_EQ(rtrim(pilot.row(0)), " my-session");
  EXPECT_EQ(wtest::style_of(pilot, 0, "y-session").dim(), true);
  pilot.type("abcdefghijklmnop");
  // The cursor stays in view: the end of the value and the cursor cell.
  EXPECT_EQ(pilot.row(0), " hijklmnop  ");
  pilot.press("home");
  EXPECT_EQ(pilot.row(0), " abcdefghij ");
}

TEST(Input, DisabledTakesNoInput) {
  InputApp t(InputOptions{.value = "keep"}, true);
  Pilot pilot(t.app, {40, 3});
  EXPECT_FALSE(t.input->has_focus());
  EXPECT_EQ(t.app.focused()->id(), "after");
  pilot.click("#field");
  EXPECT_FALSE(t.input->has_focus());
  pilot.type("zz");
  pilot.paste("pp");
  EXPECT_EQ(t.input->value(), "keep");
  EXPECT_TRUE(changed_values(pilot).empty());
}

TEST(Input, ClickPlacesTheCursor) {
  InputApp t(InputOptions{.value = "abcdef"});
  Pilot pilot(t.app, {40, 3});
  pilot.click("#field", {3, 0});  // padding 1: the third character
  EXPECT_EQ(t.input->cursor_position(), 2);
  pilot.click("#field", {30, 0});
  EXPECT_EQ(t.input->cursor_position(), 6);
}

TEST(Input, SuggestionShownDimmedAndAcceptedWithRightAtTheEnd) {
  std::vector<std::string> asked;
  InputApp t(InputOptions{.suggester = std::make_unique<WordSuggester>(
                              std::vector<std::string>{"api", "Alpha", "apple"}, false, &asked)});
  Pilot pilot(t.app, {40, 3});
  pilot.type("a");
  EXPECT_EQ(t.input->suggestion(), "api");
  EXPECT_EQ(rtrim(pilot.row(0)), " api");
  EXPECT_EQ(wtest::style_of(pilot, 0, "i").dim(), true);
  EXPECT_NE(wtest::style_of(pilot, 0, "a").dim(), true);
  pilot.press("right");
  EXPECT_EQ(t.input->value(), "api");
  EXPECT_EQ(t.input->cursor_position(), 3);
  EXPECT_EQ(changed_values(pilot), (std::vector<std::string>{"a", "api"}));

  // Right before the end only moves the cursor.
  t.input->set_value("ap");
  t.input->set_cursor_position(1);
  pilot.pause();
  EXPECT_EQ(t.input->suggestion(), "api");
  pilot.press("right");
  EXPECT_EQ(t.input->value(), "ap");
  EXPECT_EQ(t.input->cursor_position(), 2);

  // The value reaches the suggester exactly as typed; the proposal keeps
  // its own capitals and replaces the value when accepted.
  asked.clear();
  t.input->set_value("");
  pilot.type("AL");
  EXPECT_EQ(asked, (std::vector<std::string>{"A", "AL"}));
  EXPECT_EQ(t.input->suggestion(), "Alpha");
  EXPECT_EQ(rtrim(pilot.row(0)), " ALpha");
  pilot.press("tab");  // the subclass's own accept key
  EXPECT_EQ(t.input->value(), "Alpha");
  EXPECT_EQ(t.input->cursor_position(), 5);
  EXPECT_EQ(t.app.focused()->id(), "field");

  // No proposal: nothing shown, Right at the end does nothing, Tab neither.
  pilot.type("zz");
  EXPECT_EQ(t.input->suggestion(), "");
  pilot.press("right");
  pilot.press("tab");
  EXPECT_EQ(t.input->value(), "Alphazz");
  // A failing suggester leaves no proposal and the edit stands.
  t.input->set_value("boom");
  EXPECT_EQ(t.input->value(), "boom");
  EXPECT_EQ(t.input->suggestion(), "");
  // An empty value is not offered to the suggester.
  asked.clear();
  t.input->set_value("");
  EXPECT_TRUE(asked.empty());
}

TEST(Input, SuggestionCacheOnAndOff) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "cache" : "no cache");
    std::vector<std::string> asked;
    InputApp t(InputOptions{.suggester = std::make_unique<WordSuggester>(std::vector<std::string>{"api"}, cache, &asked)});
    Pilot pilot(t.app, {40, 3});
    EXPECT_EQ(t.input->suggester()->use_cache(), cache);
    pilot.type("a");
    pilot.press("backspace");
    pilot.type("a");
    EXPECT_EQ(t.input->suggestion(), "api");
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "a"), cache ? 1 : 2);
  }
}

TEST(Input, OutsideValueDrawnLiterally) {
  InputApp t(InputOptions{.value = "~/[bold]x[/]\x1b[2J\x07"});
  Pilot pilot(t.app, {40, 3});
  // The value is kept as given; control characters show as U+FFFD.
  EXPECT_EQ(t.input->value(), "~/[bold]x[/]\x1b[2J\x07");
  EXPECT_EQ(rtrim(pilot.row(0)), " ~/[bold]x[/]\uFFFD[2J\uFFFD");
  EXPECT_TRUE(wtest::frame_is_clean(pilot));
}

}  // namespace
}  // namespace termui
