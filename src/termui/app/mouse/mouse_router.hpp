#pragma once
// MouseRouter: turns the terminal's mouse events into what widgets see.
// For each event, in order:
//   1. hit test the last drawn frame (never renders) and update the hover;
//   2. pick the target: the capturing widget, else the widget under the
//      pointer (a disabled one hands it to its nearest enabled ancestor);
//   3. feed the text-selection drag;
//   4. deliver the event (widget, ancestors, app);
//   5. a press focuses the nearest focusable widget unless a handler
//      prevented it; a release over the pressed widget makes a Click with
//      its chain count.
// Runs on the UI thread; the pieces live in their own classes.
#include <functional>

#include "termui/app/dispatch.hpp"
#include "termui/app/mouse/capture.hpp"
#include "termui/app/mouse/click_chain.hpp"
#include "termui/app/mouse/hover.hpp"
#include "termui/app/mouse/selection_drag.hpp"
#include "termui/event/events.hpp"

namespace termui {

class App;

class MouseRouter {
 public:
  MouseRouter(App& app, Dispatcher& dispatcher, std::function<void(Widget*, Widget*)> hover_changed);

  void route(const MessagePtr& event);  // a MouseEvent

  Hover& hover() { return hover_; }
  const Hover& hover() const { return hover_; }
  MouseCapture& capture() { return capture_; }
  const MouseCapture& capture() const { return capture_; }
  // A screen came or went: no press, drag or hover carries over.
  void reset_gesture();

 private:
  void click(Widget* down, Offset cell, const events::MouseEvent& up);

  App& app_;
  Dispatcher& dispatcher_;
  Hover hover_;
  MouseCapture capture_;
  SelectionDrag drag_;
  ClickChain chain_;
  WidgetRef<> pressed_;  // the widget the last press went to
  int pressed_button_ = 0;
  Offset last_{-1, -1};
};

}  // namespace termui
