#pragma once
// Messages: what widgets, the app and the input thread send each other.
// A message is posted on a target widget (or the app), queued, and handled on
// the UI thread; when it bubbles it then visits every ancestor and finally the
// app, until a handler stops it. Input events derive from Message too.
#include <functional>
#include <memory>
#include <string>

namespace termui {

class Widget;

class Message {
 public:
  Message();
  virtual ~Message();
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;

  // Does the message travel up to the ancestors after its target? Messages
  // bubble by default; a message class that must not sets this false in its
  // constructor.
  bool bubble() const { return bubble_; }

  // Ends bubbling after the current handler.
  void stop() { stopped_ = true; }
  bool is_stopped() const { return stopped_; }

  // Keeps the framework's own default handling of an event from running
  // (for instance the focus change of a click).
  void prevent_default() { default_prevented_ = true; }
  bool is_default_prevented() const { return default_prevented_; }

  // Monotonic seconds at construction.
  double time() const { return time_; }

  // The widget the message was posted on (null for the app). Valid only
  // while the message is being handled.
  Widget* target() const { return target_; }

  // Readable class name for logs and test output.
  virtual std::string name() const;

 protected:
  bool bubble_ = true;

 private:
  friend class Dispatcher;  // sets the target while it delivers
  bool stopped_ = false;
  bool default_prevented_ = false;
  double time_ = 0.0;
  Widget* target_ = nullptr;
};

using MessagePtr = std::shared_ptr<Message>;

// A handler for messages of type M (and types derived from it), in the form
// the app and widgets keep them: it returns whether it ran.
using MessageHandler = std::function<bool(Message&)>;
template <class M>
MessageHandler typed_handler(std::function<void(M&)> fn) {
  return [fn = std::move(fn)](Message& m) {
    if (auto* typed = dynamic_cast<M*>(&m)) {
      fn(*typed);
      return true;
    }
    return false;
  };
}

// Monotonic clock in seconds (steady_clock).
double monotonic();

}  // namespace termui
