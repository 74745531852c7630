/*
 * Implements Button. The constructor strips control characters from the label, registers the CSS
 * and makes the button focusable. Both the enter/space binding (via the press action) and mouse
 * clicks route to press, which posts Pressed only while the button is enabled and mounted.
 */
#include "termui/widgets/button.hpp"

#include "termui/event/events.hpp"
#include "termui/widgets/text_util.hpp"

namespace termui {

namespace {

constexpr std::string_view BUTTON_CSS = R"(
Button { width: auto; height: 1; min-width: 8; padding: 0 2; content-align: center middle;
         background: #2b2b2b; color: #e0e0e0; }
Button:hover { background: #3a3a3a; }
Button:focus { background: #0b5394; text-style: bold; }
Button:disabled { background: #202020; color: #6a6a6a; }
)";

}  // namespace

Button::Button(std::string label, WidgetOptions options)
    : Widget(std::move(options)), label_(widgets_detail::strip_controls(label, false)) {
  set_css_type("Button", BUTTON_CSS);
  set_can_focus(true);
  add_binding({"enter,space", "press", "Press button", false, false});
  register_action("press", [this] { press(); });
  handle<events::Click>([this](events::Click& click) {
    // The click is stopped here, and the press is reported through Pressed instead.
    click.stop();
    press();
  });
}

void Button::set_label(std::string label) {
  label_ = widgets_detail::strip_controls(label, false);
  refresh(true);
}

bool Button::press() {
  if (is_disabled() || !is_mounted()) return false;
  // Returns post's result, so the caller learns whether a message actually went out.
  return post<Pressed>(this);
}

Text Button::render() { return Text(label_); }

}  // namespace termui
