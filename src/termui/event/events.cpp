/*
 * Defines the constructors and name() overrides of the input events. Each name() returns a fixed
 * class name instead of the demangled type name that Message::name would build. FocusIn, FocusOut,
 * Resize, CursorPosition and ModeReport clear bubble_ in their constructors, so they reach only
 * their target; Key, mouse and Paste events keep the default and bubble.
 */
#include "termui/event/events.hpp"

#include <utility>

namespace termui::events {

Key::Key(std::string key_, std::optional<std::string> character_, bool ctrl_, bool alt_, bool shift_,
         bool super_)
    : key(std::move(key_)),
      character(std::move(character_)),
      ctrl(ctrl_),
      alt(alt_),
      shift(shift_),
      super(super_) {}

bool Key::is_printable() const {
  // Only the first byte is checked. A multi-byte UTF-8 character such as "é" starts at 0x80 or
  // above and so counts as printable, while "\r" (0x0D), "\t" and "\x03" fall below 0x20 and DEL
  // (0x7f) is excluded.
  if (!character || character->empty()) return false;
  const auto c = static_cast<unsigned char>((*character)[0]);
  return c >= 0x20 && c != 0x7f;
}

std::string Key::name() const { return "Key"; }

MouseEvent::MouseEvent(int x_, int y_, int button_, bool shift_, bool meta_, bool ctrl_)
    : x(x_), y(y_), button(button_), shift(shift_), meta(meta_), ctrl(ctrl_), screen_x(x_), screen_y(y_) {}

std::string MouseDown::name() const { return "MouseDown"; }
std::string MouseUp::name() const { return "MouseUp"; }
std::string MouseMove::name() const { return "MouseMove"; }
std::string MouseScrollUp::name() const { return "MouseScrollUp"; }
std::string MouseScrollDown::name() const { return "MouseScrollDown"; }
std::string Click::name() const { return "Click"; }

Paste::Paste(std::string text_) : text(std::move(text_)) {}
std::string Paste::name() const { return "Paste"; }

FocusIn::FocusIn() { bubble_ = false; }
std::string FocusIn::name() const { return "FocusIn"; }
FocusOut::FocusOut() { bubble_ = false; }
std::string FocusOut::name() const { return "FocusOut"; }

Resize::Resize(Size size_, Size pixel_size_) : size(size_), pixel_size(pixel_size_) { bubble_ = false; }
std::string Resize::name() const { return "Resize"; }

CursorPosition::CursorPosition(int x_, int y_) : x(x_), y(y_) { bubble_ = false; }
std::string CursorPosition::name() const { return "CursorPosition"; }

ModeReport::ModeReport(int mode_, int value_) : mode(mode_), value(value_) { bubble_ = false; }
std::string ModeReport::name() const { return "ModeReport"; }

}  // namespace termui::events
