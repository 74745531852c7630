#pragma once
// SelectionDrag: a screen text selection made by dragging with the left
// button. A press anchors it at the content offset under the pointer (in a
// widget that allows selecting); moving within that widget selects from the
// anchor to the character under the pointer; the release ends the drag and
// leaves the selection on the screen.
#include <optional>

#include "termui/app/widget.hpp"
#include "termui/event/geometry.hpp"

namespace termui {

class Screen;

class SelectionDrag {
 public:
  // A press with `button` on `under` at content `offset`. Any press ends a
  // drag; a left press that no capture took clears the screen's selections
  // and may anchor a new drag.
  void press(Screen& screen, int button, bool captured, Widget* under, std::optional<Offset> offset);
  // The pointer moved (a button held) to `offset` over `under`.
  void move(Screen& screen, Widget* under, std::optional<Offset> offset);
  // The drag ends (release, screen change).
  void end();

 private:
  WidgetRef<> widget_;
  std::optional<Offset> anchor_;
};

}  // namespace termui
