#pragma once
// Dispatcher: hands a message to the widgets and the app on the UI thread.
// A message visits its target's handlers, then (while it bubbles and nobody
// stopped it) each ancestor's; the app's handlers and the observer come
// last.
#include <functional>
#include <vector>

#include "termui/event/message.hpp"

namespace termui {

class Widget;

class Dispatcher {
 public:
  void add_app_handler(MessageHandler handler) { app_handlers_.push_back(std::move(handler)); }
  void set_observer(std::function<void(const MessagePtr&)> observer) { observer_ = std::move(observer); }

  // Target's handlers, then its ancestors' while the message bubbles.
  void to_widgets(Message& m, Widget* target);
  // The app's handlers, then the observer.
  void to_app(const MessagePtr& m);
  // The app's handlers only (a key's last stop before the app's bindings).
  void run_app_handlers(Message& m);
  // to_widgets, then to_app unless a widget stopped it (or it does not
  // bubble past its target).
  void deliver(const MessagePtr& m, Widget* target);
  // Runs only w's own handlers with m targeted at w (key routing walks the
  // chain itself because bindings come between the widgets).
  static void to_one(Message& m, Widget* w);
  static void set_target(Message& m, Widget* target) { m.target_ = target; }

 private:
  std::vector<MessageHandler> app_handlers_;
  std::function<void(const MessagePtr&)> observer_;
};

}  // namespace termui
