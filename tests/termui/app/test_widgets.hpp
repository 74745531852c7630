#pragma once
// Small widgets for the app-layer tests (the real widget set lives in
// termui/widgets and is tested there).
#include <memory>
#include <string>
#include <vector>

#include "termui/app/app.hpp"
#include "termui/app/pilot.hpp"

namespace termui::testing {

// A text widget: renders its text (literally).
class Tag : public Widget {
 public:
  explicit Tag(std::string text = "", WidgetOptions o = {}) : Widget(std::move(o)), text_(std::move(text)) {
    set_css_type("Tag", "Tag { height: auto; }");
  }
  void update(std::string text) {
    text_ = std::move(text);
    refresh(true);
  }
  Text render() override { return Text(text_); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A focusable box that records the keys it sees.
class KeyBox : public Widget {
 public:
  explicit KeyBox(WidgetOptions o = {}, bool consume = false) : Widget(std::move(o)) {
    set_can_focus(true);
    handle<events::Key>([this, consume](events::Key& k) {
      keys.push_back(k.key);
      if (consume) k.stop();
    });
  }
  std::vector<std::string> keys;
};

// A plain container with children given up front.
class Box : public Widget {
 public:
  explicit Box(WidgetOptions o = {}, std::vector<std::unique_ptr<Widget>> kids = {}) : Widget(std::move(o)) {
    for (auto& k : kids) mount(std::move(k));
  }
};

template <class... W>
std::vector<std::unique_ptr<Widget>> widgets(std::unique_ptr<W>... w) {
  std::vector<std::unique_ptr<Widget>> out;
  (out.push_back(std::move(w)), ...);
  return out;
}

// An app whose default screen holds what the factory makes.
class TestApp : public App {
 public:
  using Factory = std::function<std::vector<std::unique_ptr<Widget>>()>;
  explicit TestApp(Factory f = {}, std::string css = "") : factory_(std::move(f)) {
    if (!css.empty()) set_css(css);
  }
  std::vector<std::unique_ptr<Widget>> compose() override { return factory_ ? factory_() : decltype(compose()){}; }

 private:
  Factory factory_;
};

}  // namespace termui::testing
