#pragma once
// Input events: what the terminal parser makes of the bytes the user's
// terminal sends, and what the driver hands to the app (LinuxDriver::
// process_message). They are Messages, so the app dispatches them like any
// other message (stop, prevent_default). Key, mouse and paste events bubble
// (their routing is the app's); the terminal-state events do not.
//
// Coordinates are 0-based cells. The parser fills x == screen_x and
// y == screen_y; the app rewrites x/y relative to the widget it delivers to.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "termui/event/geometry.hpp"
#include "termui/event/message.hpp"

namespace termui::events {

// A key press. `key` is the key's name: the character itself for printable
// keys ("a", "A", "7", "é", "/"), otherwise a name ("enter", "tab",
// "escape", "backspace", "delete", "insert", "home", "end", "pageup",
// "pagedown", "up", "down", "left", "right", "f1".."f24", "space"), with
// modifiers in front in the order ctrl, alt, shift, super: "ctrl+c",
// "shift+enter", "alt+up", "ctrl+shift+c", "shift+tab". A shifted letter
// with no other modifier is the upper-case letter ("A", shift true).
// Control bytes name their letter: 0x03 is "ctrl+c"; 0x1C..0x1F are
// "ctrl+backslash", "ctrl+right_square_bracket", "ctrl+circumflex_accent",
// "ctrl+underscore"; 0x00 is "ctrl+@".
class Key : public Message {
 public:
  Key() = default;
  Key(std::string key, std::optional<std::string> character, bool ctrl = false, bool alt = false,
      bool shift = false, bool super = false);

  std::string key;
  // The text the key types (UTF-8), when it types one: "a", " ", "\r" for
  // enter, "\t" for tab, "\x03" for ctrl+c; nullopt for keys like "up" or
  // "alt+x".
  std::optional<std::string> character;
  bool ctrl = false;
  bool alt = false;  // also called meta
  bool shift = false;
  bool super = false;

  // True when the key types visible text (not a control character).
  bool is_printable() const;
  std::string name() const override;
  friend bool operator==(const Key& a, const Key& b) {
    return a.key == b.key && a.character == b.character && a.ctrl == b.ctrl && a.alt == b.alt &&
           a.shift == b.shift && a.super == b.super;
  }
};

// Mouse buttons as reported: 0 none (plain motion), 1 left, 2 middle, 3 right.
class MouseEvent : public Message {
 public:
  MouseEvent() = default;
  MouseEvent(int x, int y, int button, bool shift = false, bool meta = false, bool ctrl = false);

  int x = 0;         // relative to the receiving widget (the parser: screen)
  int y = 0;
  int delta_x = 0;   // motion since the previous mouse event (set by the app)
  int delta_y = 0;
  int button = 0;
  bool shift = false;
  bool meta = false;
  bool ctrl = false;
  int screen_x = 0;  // cell column on the whole screen
  int screen_y = 0;  // cell row on the whole screen

  Offset screen_offset() const { return {screen_x, screen_y}; }
  Offset offset() const { return {x, y}; }
  friend bool operator==(const MouseEvent& a, const MouseEvent& b) {
    return a.x == b.x && a.y == b.y && a.button == b.button && a.shift == b.shift &&
           a.meta == b.meta && a.ctrl == b.ctrl && a.screen_x == b.screen_x &&
           a.screen_y == b.screen_y && a.delta_x == b.delta_x && a.delta_y == b.delta_y;
  }
};

class MouseDown : public MouseEvent {
 public:
  using MouseEvent::MouseEvent;
  std::string name() const override;
};
class MouseUp : public MouseEvent {
 public:
  using MouseEvent::MouseEvent;
  std::string name() const override;
};
// Pointer motion, with or without a button held (button tells which).
class MouseMove : public MouseEvent {
 public:
  using MouseEvent::MouseEvent;
  std::string name() const override;
};
class MouseScrollUp : public MouseEvent {
 public:
  using MouseEvent::MouseEvent;
  std::string name() const override;
};
class MouseScrollDown : public MouseEvent {
 public:
  using MouseEvent::MouseEvent;
  std::string name() const override;
};
// Made by the app from a press and release on the same widget; `chain` is
// the click count of the chain it belongs to (1 single, 2 double, ...).
class Click : public MouseEvent {
 public:
  using MouseEvent::MouseEvent;
  int chain = 1;
  std::string name() const override;
};

// Bracketed paste: the pasted text, UTF-8, exactly as the terminal sent it.
class Paste : public Message {
 public:
  explicit Paste(std::string text);
  std::string text;
  std::string name() const override;
};

// The terminal window gained / lost focus (mode 1004).
class FocusIn : public Message {
 public:
  FocusIn();
  std::string name() const override;
};
class FocusOut : public Message {
 public:
  FocusOut();
  std::string name() const override;
};

// The terminal's size in cells changed (SIGWINCH or an in-band report, mode
// 2048). Pixel sizes are 0 when unknown.
class Resize : public Message {
 public:
  Resize(Size size, Size pixel_size = {});
  Size size;
  Size pixel_size;
  std::string name() const override;
};

// Reply to a cursor position request (ESC[6n): 0-based cell.
class CursorPosition : public Message {
 public:
  CursorPosition(int x, int y);
  int x = 0;
  int y = 0;
  std::string name() const override;
};

// DECRQM reply (ESC[?mode;value$y). value: 0 not recognised, 1 set,
// 2 reset, 3 permanently set, 4 permanently reset.
class ModeReport : public Message {
 public:
  ModeReport(int mode, int value);
  int mode = 0;
  int value = 0;
  // The terminal knows the mode (it can be switched on).
  bool supported() const { return value == 1 || value == 2 || value == 3; }
  std::string name() const override;
};

// The events the parser produces, in order; owned by whoever holds them.
using EventPtr = std::shared_ptr<Message>;
using EventList = std::vector<EventPtr>;

}  // namespace termui::events
