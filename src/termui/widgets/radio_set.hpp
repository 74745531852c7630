#pragma once
// RadioSet: a focusable group of RadioButtons of which at most one is
// pressed. Up/Left and Down/Right move the highlight (wrapping around and
// skipping disabled buttons), Enter/Space press the highlighted button, a
// click presses the button under the pointer. Pressing a button releases
// the one pressed before and posts RadioSet.Changed.
#include <memory>
#include <string>
#include <vector>

#include "termui/event/message.hpp"
#include "termui/app/widget.hpp"

namespace termui {

class RadioSet;

class RadioButton : public Widget {
 public:
  // Posted on the button when its value changes (a radio set stops it and
  // posts its own Changed instead).
  class Changed : public Message {
   public:
    Changed(RadioButton* b, bool v) : radio_button(b), value(v) {}
    WidgetRef<RadioButton> radio_button;
    bool value;
    std::string name() const override { return "RadioButton.Changed"; }
  };

  // The label is plain text (never markup).
  explicit RadioButton(std::string label = "", WidgetOptions options = {}, bool value = false);

  const std::string& label() const { return label_; }
  void set_label(std::string label);

  bool value() const { return value_; }
  // Presses or releases the button; inside a radio set, pressing releases
  // the set's other button.
  void set_value(bool value);

  void on_mount() override;
  Text render() override;

 private:
  RadioSet* radio_set() const;
  std::string label_;
  bool value_ = false;
};

class RadioSet : public Widget {
 public:
  class Changed : public Message {
   public:
    Changed(RadioSet* s, RadioButton* b, int i) : radio_set(s), pressed(b), index(i) {}
    WidgetRef<RadioSet> radio_set;
    WidgetRef<RadioButton> pressed;
    int index;  // of the pressed button among the set's buttons
    std::string name() const override { return "RadioSet.Changed"; }
  };

  explicit RadioSet(WidgetOptions options = {}, std::vector<std::unique_ptr<RadioButton>> buttons = {});

  // The set's buttons, in order.
  std::vector<RadioButton*> buttons() const;
  RadioButton* pressed_button() const { return pressed_.get(); }
  int pressed_index() const;
  // The highlighted button (what Enter/Space would press), or null.
  RadioButton* highlighted() const { return highlighted_.get(); }
  int highlighted_index() const;

  // Highlight moves; they wrap around at the ends and skip disabled buttons.
  void action_previous_button();
  void action_next_button();
  // Presses the highlighted button.
  void action_toggle_button();

  void on_focus() override;

 private:
  friend class RadioButton;
  void button_changed(RadioButton* button, bool value);
  void highlight(RadioButton* button);
  void move_highlight(int step);
  WidgetRef<RadioButton> pressed_;
  WidgetRef<RadioButton> highlighted_;
};

}  // namespace termui
