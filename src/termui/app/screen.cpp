/*
 * Implements the screen's selection bookkeeping, hit testing, component styles and cleanup hooks,
 * delegating hit tests, stylesheets and closing to the host when one is attached. Selections and
 * focus are keyed by widget; forget drops both when a widget leaves the tree.
 */
#include "termui/app/screen.hpp"

#include "termui/app/css.hpp"

namespace termui {

Screen::Screen(WidgetOptions options) : Widget(std::move(options)) { set_css_type("Screen"); }

Screen::~Screen() = default;

void Screen::set_selections(std::map<Widget*, Selection> selections) {
  // Refreshes each widget whose selection was dropped, added or changed; one kept with an equal
  // selection is not repainted.
  for (auto& [w, sel] : selections_) {
    auto it = selections.find(w);
    if (it == selections.end() || !(it->second == sel)) w->refresh();
  }
  for (auto& [w, sel] : selections) {
    auto it = selections_.find(w);
    if (it == selections_.end() || !(it->second == sel)) w->refresh();
  }
  selections_ = std::move(selections);
}

std::optional<std::string> Screen::get_selected_text() {
  std::vector<std::string> parts;
  // The screen comes first, then widgets in query order; parts are joined with newlines, and a
  // widget whose get_selection gives nothing is skipped.
  std::vector<Widget*> order{this};
  for (Widget* w : query<Widget>("*")) order.push_back(w);
  for (Widget* w : order) {
    auto it = selections_.find(w);
    if (it == selections_.end()) continue;
    if (auto got = w->get_selection(it->second)) parts.push_back(got->first);
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n";
    out += parts[i];
  }
  return out;
}

std::pair<Widget*, std::optional<Offset>> Screen::get_widget_and_offset_at(int x, int y) const {
  // Without a host there is no drawn frame, so nothing is hit.
  if (!host()) return {nullptr, std::nullopt};
  const HitTest hit = host()->hit_test({x, y});
  return {hit.widget, hit.offset};
}

Widget* Screen::get_widget_at(int x, int y) const { return get_widget_and_offset_at(x, y).first; }

Style Screen::get_component_rich_style(std::string_view name) const {
  Style s;
  if (name == "screen--selection") s.bgcolor = Color::from_rgb(0x26, 0x4f, 0x78);
  if (host()) {
    Styles c = host()->stylesheet().component(name);
    // Stylesheet values override the built-in default field by field.
    if (c.background) s.bgcolor = c.background;
    if (c.color) s.color = c.color;
    if (c.text_style) s = s + *c.text_style;
  }
  return s;
}

bool Screen::close_screen() { return host() && host()->close_screen(*this); }

bool Screen::forget(Widget* w, PassKey<App>) {
  if (focused_.get() == w) focused_.reset();
  return selections_.erase(w) != 0;
}

}  // namespace termui
