#pragma once
// Button: a focusable label that posts Pressed when clicked or when Enter
// or Space is pressed while it has the focus. A disabled button cannot take
// the focus and sends nothing.
#include <string>

#include "termui/event/message.hpp"
#include "termui/app/widget.hpp"

namespace termui {

class Button : public Widget {
 public:
  // Posted on the button; bubbles to its ancestors and the app.
  class Pressed : public Message {
   public:
    explicit Pressed(Button* b) : button(b) {}
    WidgetRef<Button> button;  // null once the button has left the tree
    std::string name() const override { return "Button.Pressed"; }
  };

  // The label is plain text (never markup).
  explicit Button(std::string label = "", WidgetOptions options = {});

  const std::string& label() const { return label_; }
  void set_label(std::string label);

  // Posts Pressed, unless the button (or an ancestor) is disabled or it is
  // not mounted. Returns whether it posted.
  bool press();

  Text render() override;

 private:
  std::string label_;
};

}  // namespace termui
