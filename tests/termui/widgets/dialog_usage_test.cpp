// The framework as modal dialogs use it: typed results through dismiss and
// the pusher's callback, an Escape binding that works whatever widget has
// the focus, focus given in on_mount, handlers that tell inputs and buttons
// apart by id, a disabled button made before it is mounted, an input
// subclass that takes Tab for its completion, toasts, radio sets refilled
// while they live, screen-level priority bindings and a text area.
#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "termui/widgets/widgets.hpp"
#include "widget_test_app.hpp"

namespace termui {
namespace {

using wtest::rtrim;
using wtest::TestApp;
using wtest::widgets;

// Proposes names from a list; counts calls so a test sees the cache is off.
class Names : public Suggester {
 public:
  Names(std::vector<std::string> names, int* calls) : Suggester(false), names_(std::move(names)), calls_(calls) {}
  std::optional<std::string> get_suggestion(const std::string& value) override {
    ++*calls_;
    for (const auto& n : names_)
      if (n.starts_with(value)) return n;
    return std::nullopt;
  }

 private:
  std::vector<std::string> names_;
  int* calls_;
};

// An input whose Tab accepts the current proposal (and so never moves the
// focus on).
class CompletingInput : public Input {
 public:
  CompletingInput(InputOptions o, WidgetOptions w) : Input(std::move(o), std::move(w)) {
    add_binding({"tab", "accept_completion", "Complete"});
    register_action("accept_completion", [this] {
      if (_suggestion().empty()) return;
      set_value(_suggestion());
      set_cursor_position(static_cast<int>(base::utf8::decode(value()).size()));
    });
  }
};

struct Request {
  std::string name, dir, tool;
  friend bool operator==(const Request&, const Request&) = default;
};

class NewThing : public ModalScreen<std::optional<Request>> {
 public:
  explicit NewThing(int* calls) : calls_(calls) {
    add_binding({"escape", "cancel", "Cancel"});
    register_action("cancel", [this] { dismiss(std::nullopt); });
    handle<Input::Changed>([this](Input::Changed& e) {
      changed_ids.push_back(e.input->id());
      if (e.input->id() != "name") return;
      if (e.value == "api") {
        query_one<Input>("#dir").set_value("~/code/api");
        tool_ = "open";
        highlight();
      }
    });
    handle<Button::Pressed>([this](Button::Pressed& e) {
      const std::string id = e.button ? e.button->id() : "";
      if (id.starts_with("tool-")) {
        tool_ = id.substr(5);
        highlight();
      } else if (id == "create-btn") {
        const std::string n = query_one<Input>("#name").value();
        const std::string d = query_one<Input>("#dir").value();
        if (n.empty() || d.empty()) {
          app()->notify("Name and directory are required", Severity::error);
          return;
        }
        dismiss(Request{n, d, tool_});
      } else if (id == "cancel-btn") {
        dismiss(std::nullopt);
      }
    });
  }
  std::vector<std::unique_ptr<Widget>> compose() override {
    auto tools = std::make_unique<Horizontal>(WidgetOptions{.id = "tool-buttons"});
    tools->mount(std::make_unique<Button>("Shell", WidgetOptions{.id = "tool-shell"}));
    auto closed = std::make_unique<Button>("Open", WidgetOptions{.id = "tool-open"});
    closed->set_disabled(true);
    tools->mount(std::move(closed));
    auto buttons = std::make_unique<Horizontal>(WidgetOptions{.id = "dialog-buttons"});
    buttons->mount(std::make_unique<Button>("Create", WidgetOptions{.id = "create-btn"}));
    buttons->mount(std::make_unique<Button>("Cancel", WidgetOptions{.id = "cancel-btn"}));
    buttons->mount(std::make_unique<Button>("Odd"));  // no id
    return widgets(std::make_unique<Vertical>(
        WidgetOptions{.id = "new-container"}, std::make_unique<Label>("New [b]thing[/b]", WidgetOptions{.id = "dialog-title"}),
        std::make_unique<Input>(InputOptions{.placeholder = "my-session",
                                             .suggester = std::make_unique<Names>(std::vector<std::string>{"api-server"}, calls_)},
                                WidgetOptions{.id = "name"}),
        std::make_unique<CompletingInput>(InputOptions{.placeholder = "~/projects"}, WidgetOptions{.id = "dir"}),
        std::move(tools), std::move(buttons)));
  }
  void on_mount() override {
    highlight();
    query_one<Input>("#name").focus();
  }
  void highlight() {
    for (const char* t : {"shell", "open"}) query_one<Button>(std::string("#tool-") + t).set_class(tool_ == t, "tool-active");
  }
  std::vector<std::string> changed_ids;

 private:
  int* calls_;
  std::string tool_ = "shell";
};

struct DialogHarness {
  DialogHarness() : app([] { return widgets(std::make_unique<Button>("Main", WidgetOptions{.id = "main"})); }),
                    pilot(app, {60, 20}) {
    auto d = std::make_unique<NewThing>(&calls);
    dialog = d.get();
    app.push_screen<std::optional<Request>>(std::move(d), [this](std::optional<Request> r) { results.push_back(std::move(r)); });
    pilot.pause();
  }
  TestApp app;
  Pilot pilot;
  int calls = 0;
  NewThing* dialog = nullptr;
  std::vector<std::optional<Request>> results;
};

TEST(DialogUsage, FocusFromOnMountEscapeFromAnyWidgetAndOneResult) {
  for (const char* focus_on : {"#name", "#dir", "#create-btn"}) {
    SCOPED_TRACE(focus_on);
    DialogHarness h;
    EXPECT_EQ(h.app.focused()->id(), "name");
    EXPECT_TRUE(h.dialog->query_one<Button>("#tool-shell").has_class("tool-active"));
    h.dialog->query_one(focus_on).focus();
    h.pilot.press("escape");
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_EQ(h.results[0], std::nullopt);
    EXPECT_EQ(h.app.screen_stack().size(), 1u);
    EXPECT_EQ(h.app.focused()->id(), "main");
    h.pilot.press("escape");  // the dialog is gone: nothing more arrives
    EXPECT_EQ(h.results.size(), 1u);
  }
}

TEST(DialogUsage, LabelsArePlainEnterDoesNothingAndButtonsAreToldApartById) {
  DialogHarness h;
  EXPECT_EQ(rtrim(h.pilot.row(0)), "New [b]thing[/b]");
  h.pilot.type("ab");
  h.pilot.press("enter");
  EXPECT_EQ(h.pilot.messages_of<Input::Submitted>().size(), 1u);  // bubbled on, nobody acted
  EXPECT_TRUE(h.results.empty());
  EXPECT_EQ(h.app.focused()->id(), "name");
  // Create with an empty directory: an error toast and the dialog stays.
  h.pilot.click("#create-btn");
  ASSERT_EQ(h.pilot.toasts().size(), 1u);
  EXPECT_EQ(h.pilot.toasts()[0].message, "Name and directory are required");
  EXPECT_EQ(h.pilot.toasts()[0].severity, Severity::error);
  EXPECT_TRUE(h.results.empty());
  EXPECT_EQ(h.dialog->query_one<Input>("#name").value(), "ab");
  // A button without an id and a disabled button change nothing.
  h.pilot.click("Button");  // the first: tool-shell, already chosen
  h.pilot.click("#tool-open");
  EXPECT_FALSE(h.dialog->query_one<Button>("#tool-open").has_class("tool-active"));
  EXPECT_EQ(h.dialog->query_one<Button>("#dialog-buttons Button").id(), "create-btn");
  auto& odd = *h.dialog->query_one<Horizontal>("#dialog-buttons").children().back();
  EXPECT_EQ(odd.id(), "");
  h.pilot.click_at({odd.region().x + 1, odd.region().y});
  EXPECT_TRUE(h.results.empty());
  EXPECT_EQ(h.app.screen_stack().size(), 2u);
}

TEST(DialogUsage, ChangesFillOtherFieldsAndTabCompletesInPlace) {
  DialogHarness h;
  // The name field proposes with the cache off: the same value is asked again.
  h.pilot.type("a");
  const int after_a = h.calls;
  h.pilot.press("backspace");
  h.pilot.type("a");
  EXPECT_EQ(h.calls, after_a + 1);
  // Typing the whole name fills the directory (its own Changed arrives with
  // its id) and moves the class to a disabled button.
  h.pilot.type("pi");
  EXPECT_EQ(h.dialog->query_one<Input>("#dir").value(), "~/code/api");
  EXPECT_EQ(h.dialog->changed_ids.back(), "dir");
  EXPECT_TRUE(h.dialog->query_one<Button>("#tool-open").has_class("tool-active"));
  EXPECT_FALSE(h.dialog->query_one<Button>("#tool-shell").has_class("tool-active"));
  h.pilot.click("#create-btn");
  ASSERT_EQ(h.results.size(), 1u);
  EXPECT_EQ(h.results[0], (Request{"api", "~/code/api", "open"}));
}

TEST(DialogUsage, TabInTheCompletingInputNeverMovesTheFocus) {
  TestApp app([] {
    struct DirNames : Suggester {
      DirNames() : Suggester(false) {}
      std::optional<std::string> get_suggestion(const std::string& v) override {
        if (v == "~/pro") return std::string("~/projects");
        return std::nullopt;
      }
    };
    return widgets(std::make_unique<CompletingInput>(InputOptions{.suggester = std::make_unique<DirNames>()},
                                                     WidgetOptions{.id = "dir"}),
                   std::make_unique<Button>("Next", WidgetOptions{.id = "next"}));
  });
  Pilot pilot(app, {40, 5});
  auto& dir = app.screen().query_one<Input>("#dir");
  pilot.press("tab");  // nothing proposed: still taken, focus stays
  EXPECT_EQ(app.focused(), &dir);
  pilot.type("~/pro");
  EXPECT_EQ(rtrim(pilot.row(0)).substr(0, 10 + 1), " ~/projects");  // proposal shown after the value
  pilot.press("tab");
  EXPECT_EQ(dir.value(), "~/projects");
  EXPECT_EQ(dir.cursor_position(), 10);
  EXPECT_EQ(app.focused(), &dir);
}

// A report form: two radio sets (the second refilled from the first),
// a text area, priority Up/Down on the screen that act on the radio set
// holding the focus.
class Report : public ModalScreen<std::optional<std::string>> {
 public:
  Report() {
    add_binding({"escape", "cancel", "Cancel"});
    add_binding({"ctrl+s", "submit", "Submit"});
    add_binding({"up", "focus_radio_prev", "Up", false, true});
    add_binding({"down", "focus_radio_next", "Down", false, true});
    register_action("cancel", [this] { dismiss(std::nullopt); });
    register_action("submit", [this] { submit(); });
    register_action("focus_radio_prev", [this] {
      if (RadioSet* s = focused_set()) s->action_previous_button();
    });
    register_action("focus_radio_next", [this] {
      if (RadioSet* s = focused_set()) s->action_next_button();
    });
    handle<RadioSet::Changed>([this](RadioSet::Changed& e) {
      const std::string set = e.radio_set->id();
      const std::string pressed = e.pressed->id();
      if (set == "cat") {
        category_ = pressed.substr(4);
        detail_.clear();
        auto& det = query_one<RadioSet>("#det");
        det.remove_children();
        for (const char* sub : {"x", "y"})
          det.mount(std::make_unique<RadioButton>(category_ + " " + sub, WidgetOptions{.id = std::string("sub-") + sub}));
      } else if (set == "det") {
        detail_ = pressed.substr(4);
      }
    });
  }
  std::vector<std::unique_ptr<Widget>> compose() override {
    std::vector<std::unique_ptr<RadioButton>> cats;
    for (const char* c : {"ui", "io", "other"})
      cats.push_back(std::make_unique<RadioButton>(c, WidgetOptions{.id = std::string("cat-") + c}));
    return widgets(std::make_unique<Vertical>(
        WidgetOptions{.id = "report-container"}, std::make_unique<RadioSet>(WidgetOptions{.id = "cat"}, std::move(cats)),
        std::make_unique<RadioSet>(WidgetOptions{.id = "det"}),
        std::make_unique<TextArea>("", WidgetOptions{.id = "desc"}),
        std::make_unique<Button>("Submit", WidgetOptions{.id = "submit-btn"})));
  }
  void on_mount() override { query_one<RadioSet>("#cat").focus(); }
  RadioSet* focused_set() const {
    for (Widget* w = focused(); w; w = w->parent())
      if (auto* s = dynamic_cast<RadioSet*>(w)) return s;
    return nullptr;
  }
  void submit() {
    if (category_.empty()) {
      app()->notify("Please select a category", Severity::warning);
      return;
    }
    std::string text = query_one<TextArea>("#desc").text();
    dismiss(category_ + "/" + detail_ + "/" + text);
  }

 private:
  std::string category_, detail_;
};

TEST(DialogUsage, RadioSetsRefilledWhileTheyLiveAndPriorityArrows) {
  TestApp app([] { return widgets(std::make_unique<Button>("Main", WidgetOptions{.id = "main"})); });
  Pilot pilot(app, {40, 24});
  std::vector<std::optional<std::string>> results;
  app.push_screen<std::optional<std::string>>(std::make_unique<Report>(), [&](auto r) { results.push_back(r); });
  pilot.pause();
  Screen& s = app.screen();
  auto& cat = s.query_one<RadioSet>("#cat");
  auto& det = s.query_one<RadioSet>("#det");
  EXPECT_EQ(app.focused(), &cat);
  pilot.press("ctrl+s");
  ASSERT_EQ(pilot.toasts().size(), 1u);
  EXPECT_EQ(pilot.toasts()[0].severity, Severity::warning);
  EXPECT_TRUE(results.empty());

  // Down twice, Up once: the second category; Enter picks it.
  pilot.press({"down", "down", "up", "enter"});
  EXPECT_EQ(cat.pressed_button()->id(), "cat-io");
  ASSERT_EQ(det.buttons().size(), 2u);
  EXPECT_EQ(det.buttons()[0]->id(), "sub-x");
  // Refilled with the same ids again and again: no clash with the old ones.
  pilot.press({"up", "enter", "down", "enter"});
  EXPECT_EQ(cat.pressed_button()->id(), "cat-io");
  EXPECT_EQ(det.buttons()[1]->label(), "io y");
  EXPECT_EQ(det.pressed_button(), nullptr);

  // The detail set by mouse, then the text area: arrows there belong to
  // the screen and find no radio set.
  pilot.click("#sub-y");
  EXPECT_EQ(det.pressed_button()->id(), "sub-y");
  pilot.click("#desc");
  auto& desc = s.query_one<TextArea>("#desc");
  EXPECT_EQ(app.focused(), &desc);
  pilot.type("  one");
  pilot.press("enter");
  pilot.press("enter");
  pilot.type("two ");
  const auto before = desc.cursor_location();
  pilot.press({"up", "up", "down"});
  EXPECT_EQ(desc.cursor_location(), before);
  pilot.press("ctrl+s");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], std::optional<std::string>("io/y/  one\n\ntwo "));
}

TEST(DialogUsage, EscapeFromTheRadioSetOrTheTextAreaCancels) {
  for (const char* focus_on : {"#cat", "#desc"}) {
    SCOPED_TRACE(focus_on);
    TestApp app([] { return widgets(std::make_unique<Button>("Main", WidgetOptions{.id = "main"})); });
    Pilot pilot(app, {40, 24});
    std::vector<std::optional<std::string>> results;
    app.push_screen<std::optional<std::string>>(std::make_unique<Report>(), [&](auto r) { results.push_back(r); });
    pilot.pause();
    app.screen().query_one(focus_on).focus();
    pilot.type("x");
    pilot.press("escape");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], std::nullopt);
    EXPECT_EQ(app.screen_stack().size(), 1u);
  }
}

}  // namespace
}  // namespace termui
