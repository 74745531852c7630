/*
 * Anchors a left-button drag at a content offset and writes the selection from that anchor to the
 * pointer into the screen.
 */
#include "termui/app/mouse/selection_drag.hpp"

#include "termui/app/screen.hpp"

namespace termui {

void SelectionDrag::press(Screen& screen, int button, bool captured, Widget* under, std::optional<Offset> offset) {
  end();
  if (button != 1 || captured) return;
  if (!screen.selections().empty()) screen.clear_selections();
  if (under && under->allow_select() && offset) {
    widget_ = WidgetRef<>(under);
    anchor_ = offset;
  }
}

void SelectionDrag::move(Screen& screen, Widget* under, std::optional<Offset> offset) {
  Widget* w = widget_.get();
  if (!w || !anchor_ || under != w || !offset || *offset == *anchor_) return;
  Selection sel = Selection::from_offsets(*anchor_, *offset);
  // Example: anchor (2,0) and pointer (5,0) give an end x of 6.
  sel.end->x += 1;  // the character under the pointer is included
  screen.set_selections({{w, sel}});
}

void SelectionDrag::end() {
  widget_.reset();
  anchor_.reset();
}

}  // namespace termui
