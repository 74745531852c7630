#pragma once
// Pilot: runs an app headless (no terminal) at a given size for tests. The
// test's thread is the UI thread: every Pilot call feeds input through the
// same routing as the terminal's events and then processes until the app is
// idle, so the screen and the app's state can be read right after.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "termui/app/app.hpp"

namespace termui {

class Pilot {
 public:
  explicit Pilot(App& app, Size size = {80, 24});
  ~Pilot();
  Pilot(const Pilot&) = delete;
  Pilot& operator=(const Pilot&) = delete;

  App& app() { return app_; }

  // ---- keyboard ----------------------------------------------------------
  // Key names as the parser makes them: "a", "A", "enter", "escape", "tab",
  // "shift+tab", "ctrl+s", "up", "space".
  void press(std::string_view key);
  void press(std::initializer_list<std::string_view> keys);
  // One key per character.
  void type(std::string_view text);
  void paste(std::string_view text);

  // ---- mouse (screen cells; button 1 left, 2 middle, 3 right) -------------
  void mouse_down(Offset pos, int button = 1);
  void mouse_move(Offset pos, int button = 0);
  void mouse_up(Offset pos, int button = 1);
  // `times` presses and releases at one cell: a click chain of that length.
  void click_at(Offset pos, int times = 1, int button = 1);
  // Clicks the first widget the selector matches on the top screen, at
  // `offset` from its region's top-left corner.
  void click(std::string_view selector, Offset offset = {0, 0}, int times = 1, int button = 1);
  void hover(Offset pos) { mouse_move(pos, 0); }
  // Press at `from`, move one cell step at a time to `to`, release there.
  void drag(Offset from, Offset to, int button = 1);

  void resize(Size size);
  // Processes until idle; with seconds > 0 first runs that long (timers fire).
  void pause(double seconds = 0.0);
  void wait_for_idle() { app_.wait_idle(); }

  // ---- reading -----------------------------------------------------------------
  std::vector<std::string> rows() const;
  std::string row(int y) const;
  const std::vector<Strip>& strips() const { return app_.frame(); }
  std::vector<Toast> toasts() const { return app_.toasts(); }
  // Messages that reached the app, in order.
  const std::vector<MessagePtr>& messages() const { return messages_; }
  template <class M>
  std::vector<std::shared_ptr<M>> messages_of() const {
    std::vector<std::shared_ptr<M>> out;
    for (const auto& m : messages_)
      if (auto t = std::dynamic_pointer_cast<M>(m)) out.push_back(t);
    return out;
  }
  void clear_messages() { messages_.clear(); }

 private:
  void send(events::EventPtr event);
  App& app_;
  std::vector<MessagePtr> messages_;
};

// The Key event a key name stands for (as the terminal parser makes it).
events::EventPtr make_key_event(std::string_view key);

}  // namespace termui
