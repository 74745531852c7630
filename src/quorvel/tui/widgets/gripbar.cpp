/*
 * DragHandle turns a press, the moves after it and the release into Dragged messages that carry
 * column deltas, followed by one DragEnd. The press sets _dragging and captures the mouse, so
 * moves and the release still reach the bar after the pointer leaves its single column. Each move
 * with a nonzero delta posts that delta and makes the current column the new reference. Moves and
 * releases while no drag is under way are not stopped, so other handlers still see them.
 */
#include "quorvel/tui/widgets/gripbar.hpp"

#include <algorithm>

namespace quorvel::tui::widgets::gripbar {

namespace ev = termui::events;

DragHandle::DragHandle(termui::WidgetOptions options) : Widget(std::move(options)) {
  set_css_type("DragHandle", DEFAULT_CSS);
  handle<ev::MouseDown>([this](ev::MouseDown& e) { on_mouse_down(e); });
  handle<ev::MouseMove>([this](ev::MouseMove& e) { on_mouse_move(e); });
  handle<ev::MouseUp>([this](ev::MouseUp& e) { on_mouse_up(e); });
}

termui::Text DragHandle::render() {
  // A bar of height 0 still renders one glyph.
  const int rows = std::max(size().height, 1);
  std::string out;
  // "│" takes three bytes in UTF-8, plus one line feed, so four bytes per row.
  out.reserve(static_cast<std::size_t>(rows) * 4);
  for (int i = 0; i < rows; ++i) out += i ? "\n│" : "│";
  return termui::Text(std::move(out));
}

void DragHandle::on_mouse_down(ev::MouseDown& event) {
  _dragging = true;
  _drag_start_x = event.screen_x;
  add_class("-dragging");
  // Capturing the mouse keeps moves and the release coming to the bar when the pointer leaves its
  // one column.
  capture_mouse();
  event.stop();
}

void DragHandle::on_mouse_move(ev::MouseMove& event) {
  if (!_dragging) return;
  // A press at column 40 and a move to 43 post +3; a later move to 41 is measured from 43 and
  // posts -2.
  const int delta = event.screen_x - _drag_start_x;
  if (delta != 0) {
    _drag_start_x = event.screen_x;
    post<Dragged>(delta);
  }
  event.stop();
}

void DragHandle::on_mouse_up(ev::MouseUp& event) {
  // A release with no drag under way is not stopped, so it passes on to other handlers.
  if (!_dragging) return;
  _dragging = false;
  remove_class("-dragging");
  release_mouse();
  post<DragEnd>();
  event.stop();
}

}  // namespace quorvel::tui::widgets::gripbar
