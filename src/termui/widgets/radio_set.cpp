/*
 * Implements radio buttons and the set that owns them. A RadioButton finds its set only as its
 * direct parent. set_value reports to the set through button_changed, which records pressed_,
 * releases the previously pressed button and posts the set's Changed, while the set stops its
 * buttons' own Changed messages. The highlight is separate from the pressed button: it is a
 * -selected class moved by the arrow actions, a click or focus, and Enter/Space presses whichever
 * button is highlighted.
 */
#include "termui/widgets/radio_set.hpp"

#include <algorithm>

#include "termui/event/events.hpp"
#include "termui/widgets/text_util.hpp"

namespace termui {

namespace {

constexpr std::string_view RADIO_BUTTON_CSS = R"(
RadioButton { width: auto; height: auto; }
RadioButton:disabled { color: #6a6a6a; }
)";
constexpr std::string_view RADIO_SET_CSS = R"(
RadioSet { width: auto; height: auto; layout: vertical; }
RadioSet:focus RadioButton.-selected { background: #0b5394; }
)";

}  // namespace

// ---- RadioButton ------------------------------------------------------------------

RadioButton::RadioButton(std::string label, WidgetOptions options, bool value)
    : Widget(std::move(options)), label_(widgets_detail::strip_controls(label, false)), value_(value) {
  set_css_type("RadioButton", RADIO_BUTTON_CSS);
  handle<events::Click>([this](events::Click& click) {
    click.stop();
    // The click is stopped even when the button is disabled.
    if (is_disabled()) return;
    // Inside a set, a click highlights and presses and never releases. A button with no set
    // toggles instead.
    if (RadioSet* set = radio_set()) {
      set->highlight(this);
      set_value(true);
    } else {
      set_value(!value_);
    }
  });
}

RadioSet* RadioButton::radio_set() const { return dynamic_cast<RadioSet*>(parent()); }

void RadioButton::set_label(std::string label) {
  label_ = widgets_detail::strip_controls(label, false);
  refresh(true);
}

// The order is: own state, then the set's bookkeeping, then the button's own Changed. If B is
// pressed while A is, button_changed sets pressed_ to B and then calls A->set_value(false). A's
// own button_changed sees that pressed_ is B and leaves it alone.
void RadioButton::set_value(bool value) {
  if (value == value_) return;
  value_ = value;
  refresh();
  if (RadioSet* set = radio_set()) set->button_changed(this, value);
  post<Changed>(this, value);
}

void RadioButton::on_mount() {
  // A button mounted pressed becomes the set's pressed button, unless the
  // set has one already (then it is released). Nothing is posted for it.
  RadioSet* set = radio_set();
  if (!set || !value_) return;
  RadioButton* current = set->pressed_.get();
  // value_ is cleared directly, without set_value, so no message is posted and the set's state is
  // untouched.
  if (!current || current == this) set->pressed_ = this;
  else value_ = false;
}

Text RadioButton::render() { return Text(std::string(value_ ? "● " : "○ ") + label_); }

// ---- RadioSet ---------------------------------------------------------------------

RadioSet::RadioSet(WidgetOptions options, std::vector<std::unique_ptr<RadioButton>> buttons)
    : Widget(std::move(options)) {
  set_css_type("RadioSet", RADIO_SET_CSS);
  set_can_focus(true);
  for (auto& b : buttons)
    if (b) mount(std::move(b));
  add_binding({"up,left", "previous_button", "Previous option", false, false});
  add_binding({"down,right", "next_button", "Next option", false, false});
  add_binding({"enter,space", "toggle_button", "Toggle", false, false});
  register_action("previous_button", [this] { action_previous_button(); });
  register_action("next_button", [this] { action_next_button(); });
  register_action("toggle_button", [this] { action_toggle_button(); });
  // The set speaks for its buttons.
  handle<RadioButton::Changed>([this](RadioButton::Changed& m) {
    // Only Changed messages from its own direct children are stopped, so buttons of a nested set
    // pass through.
    if (m.radio_button.get() && m.radio_button->parent() == this) m.stop();
  });
}

// Returns children in order, filtered to RadioButtons, so every index counts buttons only.
std::vector<RadioButton*> RadioSet::buttons() const {
  std::vector<RadioButton*> out;
  for (Widget* c : children())
    if (auto* b = dynamic_cast<RadioButton*>(c)) out.push_back(b);
  return out;
}

namespace {
// Returns -1 for a null button or one that is not in the list.
int index_in(const std::vector<RadioButton*>& list, const RadioButton* b) {
  if (!b) return -1;
  auto it = std::find(list.begin(), list.end(), b);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}
}  // namespace

int RadioSet::pressed_index() const { return index_in(buttons(), pressed_.get()); }
int RadioSet::highlighted_index() const { return index_in(buttons(), highlighted_.get()); }

void RadioSet::button_changed(RadioButton* button, bool value) {
  // A release clears pressed_ only if it referred to that button, and no set message is posted for
  // it.
  if (!value) {
    if (pressed_.get() == button) pressed_.reset();
    return;
  }
  RadioButton* old = pressed_.get();
  // pressed_ is updated before the old button is released, so the release's callback does not
  // clear the new value.
  pressed_ = button;
  if (old && old != button) old->set_value(false);
  post<Changed>(this, button, index_in(buttons(), button));
}

void RadioSet::highlight(RadioButton* button) {
  RadioButton* old = highlighted_.get();
  if (old == button) return;
  if (old) old->remove_class("-selected");
  highlighted_ = button;
  if (button) button->add_class("-selected");
}

void RadioSet::move_highlight(int step) {
  const auto list = buttons();
  const int n = static_cast<int>(list.size());
  if (n == 0) return;
  int at = index_in(list, highlighted_.get());
  // With no current highlight, the search starts just before the first button when moving forward
  // or just after the last when moving back.
  if (at < 0) at = step > 0 ? -1 : n;
  for (int k = 1; k <= n; ++k) {
    // The double modulo wraps negative steps: at 0 with step -1 and n 3, it gives 2. Disabled
    // buttons are skipped; if every button is disabled, the highlight is unchanged.
    const int i = ((at + step * k) % n + n) % n;
    if (!list[static_cast<std::size_t>(i)]->is_disabled()) {
      highlight(list[static_cast<std::size_t>(i)]);
      return;
    }
  }
}

void RadioSet::action_previous_button() { move_highlight(-1); }
void RadioSet::action_next_button() { move_highlight(1); }

void RadioSet::action_toggle_button() {
  RadioButton* b = highlighted_.get();
  // Toggling only ever presses; it never releases the highlighted button.
  if (b && !b->is_disabled()) b->set_value(true);
}

// An existing highlight is kept. Otherwise the pressed button is highlighted, and failing that the
// first enabled one.
void RadioSet::on_focus() {
  if (highlighted_.get()) return;
  if (RadioButton* p = pressed_.get()) highlight(p);
  else move_highlight(1);
}

}  // namespace termui
