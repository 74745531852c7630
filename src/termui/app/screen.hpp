#pragma once
// Screens: the root widgets of the app's screen stack. The top screen gets
// the input; a modal screen is drawn over the screens below it (dimmed) and
// hands one typed result back to whoever pushed it.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "termui/app/selection.hpp"
#include "termui/app/widget.hpp"

namespace termui {

class Screen : public Widget {
 public:
  explicit Screen(WidgetOptions options = {});
  ~Screen() override;

  virtual bool is_modal() const { return false; }

  // The widget of this screen that has (or, while another screen is on top,
  // will get back) the keyboard focus.
  Widget* focused() const { return focused_.get(); }

  // Text selections of this screen by widget.
  const std::map<Widget*, Selection>& selections() const { return selections_; }
  // Replaces every selection; the widgets whose selection changed repaint.
  void set_selections(std::map<Widget*, Selection> selections);
  void clear_selections() { set_selections({}); }
  // The selected text of every widget with a selection, in tree order,
  // through each widget's get_selection; nullopt when there is none.
  std::optional<std::string> get_selected_text();

  // Hit test on the last drawn frame (read-only: it never lays out or
  // renders): the widget drawn at the screen cell and the content offset
  // recorded in the "offset" meta of the segment there (plus the
  // character's index within that segment); the offset is nullopt where the
  // segment carries none. {nullptr, nullopt} off-screen.
  std::pair<Widget*, std::optional<Offset>> get_widget_and_offset_at(int x, int y) const;
  Widget* get_widget_at(int x, int y) const;

  // The style of a component class ("screen--selection"): the stylesheet's
  // `.name` rules over the built-in default.
  Style get_component_rich_style(std::string_view name) const;

  // App: the focus of this screen (kept while another screen is on top).
  void set_focused(Widget* w, PassKey<App>) { focused_ = WidgetRef<>(w); }
  // App: a widget left the tree; drops its focus and selection. True when
  // a selection was dropped.
  bool forget(Widget* w, PassKey<App>);

 protected:
  // Pops this screen (wherever it is in the stack) and destroys it after the
  // current handler; false when it is not on the stack.
  bool close_screen();

 private:
  WidgetRef<> focused_;
  std::map<Widget*, Selection> selections_;
};

// A modal screen whose result is a T. dismiss() counts once: the screen
// leaves the stack and the callback given to push_screen gets the result.
template <class T>
class ModalScreen : public Screen {
 public:
  using Result = T;
  explicit ModalScreen(WidgetOptions options = {}) : Screen(std::move(options)) {
    set_css_type("ModalScreen");
  }
  bool is_modal() const override { return true; }

  // Closes the screen, then hands result to the pusher's callback. Returns
  // false (and does nothing) when the screen was already dismissed or is
  // not on the stack.
  bool dismiss(T result) {
    if (dismissed_) return false;
    dismissed_ = true;
    auto cb = std::move(callback_);
    callback_ = nullptr;
    if (!close_screen()) return false;
    if (cb) cb(std::move(result));
    return true;
  }
  bool is_dismissed() const { return dismissed_; }
  void set_result_callback(std::function<void(T)> callback) { callback_ = std::move(callback); }

 private:
  std::function<void(T)> callback_;
  bool dismissed_ = false;
};

}  // namespace termui
