#pragma once
// Reactive<T>: a widget attribute whose watcher runs when an assignment
// changes its value (an equal value runs nothing). The watcher gets the new
// value; it is where a widget redraws or restyles itself.
#include <functional>
#include <utility>

namespace termui {

template <class T>
class Reactive {
 public:
  using Watcher = std::function<void(const T&)>;

  explicit Reactive(T initial = T{}, Watcher watcher = {}) : value_(std::move(initial)), watcher_(std::move(watcher)) {}
  Reactive(const Reactive&) = delete;
  Reactive& operator=(const Reactive&) = delete;

  // Usually set by the owner's constructor (the watcher refers to it).
  void set_watcher(Watcher watcher) { watcher_ = std::move(watcher); }

  const T& get() const { return value_; }
  operator const T&() const { return value_; }  // NOLINT(google-explicit-constructor)

  // Assigns; runs the watcher when the value changed. Returns whether it did.
  bool set(T value) {
    if (value == value_) return false;
    value_ = std::move(value);
    if (watcher_) watcher_(value_);
    return true;
  }
  Reactive& operator=(T value) {
    set(std::move(value));
    return *this;
  }

 private:
  T value_;
  Watcher watcher_;
};

}  // namespace termui
