#pragma once
// The narrow seams between the widget tree and the machinery around it.
//
// PassKey<T>: a member that takes a PassKey<T> may be called only by T (only
// T can make the key). Widget and Screen use it to say exactly what layout,
// the compositor and the app may write of them, instead of befriending them.
//
// WidgetHost: what a mounted widget may ask of the app it lives in. The app
// implements it; widgets never reach into the app's state.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "termui/event/geometry.hpp"
#include "termui/event/message.hpp"

namespace termui {

class Widget;
class Screen;
class Stylesheet;
class Timer;

template <class T>
class PassKey {
  friend T;
  PassKey() {}  // NOLINT: user-provided, so `{}` cannot make one
};

// What the hit test found at a screen cell of the last drawn frame.
struct HitTest {
  Widget* widget = nullptr;
  std::optional<Offset> offset;  // content offset of the character there
};

class WidgetHost {
 public:
  // Queues a message on target (handled later on the UI thread).
  virtual void post_to(Widget& target, MessagePtr message) = 0;
  // Damage reports. The app restyles, lays out and repaints only what they
  // name before the next frame.
  virtual void restyle_needed(Widget& root) = 0;   // root's subtree may match other rules
  virtual void layout_needed() = 0;                // a size or the tree changed
  virtual void repaint_needed(Widget& w) = 0;      // w's content changed
  // w's rows [first, first + count) changed (row-rendered widgets).
  virtual void rows_changed(Widget& w, int first, int count) = 0;
  // Tree events.
  virtual void widget_attached(Widget& w) = 0;
  virtual void widget_detached(Widget& w) = 0;
  virtual void destroy_later(std::unique_ptr<Widget> w) = 0;
  virtual bool close_screen(Screen& s) = 0;
  virtual std::shared_ptr<Timer> add_timer(double seconds, bool repeat, std::function<void()> callback,
                                           Widget* owner) = 0;
  // Read-only views.
  virtual const Stylesheet& stylesheet() const = 0;
  virtual HitTest hit_test(Offset cell) const = 0;
  // The screen that has the keyboard (the top of the stack).
  virtual const Screen* active_screen() const = 0;

 protected:
  ~WidgetHost() = default;
};

}  // namespace termui
