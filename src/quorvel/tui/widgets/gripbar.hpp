#pragma once
// The splitter handle: the one-column bar between the session list and the
// preview. Dragging it sideways reports the pointer's column travel; the host
// resizes the panels. The bar never changes any size itself.
//
// Everything here runs on the UI thread.
#include <string>
#include <string_view>

#include "termui/app/widget.hpp"
#include "termui/event/events.hpp"

namespace quorvel::tui::widgets::gripbar {

class DragHandle : public termui::Widget {
 public:
  // The bar's own stylesheet: dark, lighter under the pointer, orange glyphs
  // while dragged. The host's stylesheet may add to it or override it.
  static constexpr std::string_view DEFAULT_CSS =
      "\n"
      "    DragHandle {\n"
      "        width: 1;\n"
      "        height: 100%;\n"
      "        background: #1a1a1a;\n"
      "        color: #333333;\n"
      "        content-align: center middle;\n"
      "    }\n"
      "    DragHandle:hover {\n"
      "        background: #2a2a2a;\n"
      "        color: #666666;\n"
      "    }\n"
      "    DragHandle.-dragging {\n"
      "        background: #3a3a3a;\n"
      "        color: #e67e22;\n"
      "    }\n"
      "    ";

  // The pointer moved this many columns (never 0) since the previous Dragged
  // of the drag, or since the press; positive to the right.
  class Dragged : public termui::Message {
   public:
    explicit Dragged(int delta_x) : delta_x(delta_x) {}
    int delta_x;
    std::string name() const override { return "DragHandle.Dragged"; }
  };
  // The drag is over (the button was released, wherever the pointer was).
  class DragEnd : public termui::Message {
   public:
    std::string name() const override { return "DragHandle.DragEnd"; }
  };

  explicit DragHandle(termui::WidgetOptions options = {});

  // One "│" per row of the bar (at least one), joined by line feeds.
  termui::Text render() override;

  void on_mouse_down(termui::events::MouseDown& event);
  void on_mouse_move(termui::events::MouseMove& event);
  void on_mouse_up(termui::events::MouseUp& event);

  bool dragging() const { return _dragging; }

 private:
  bool _dragging = false;
  // The column the next delta is measured from: the press, then the move
  // that posted the last Dragged.
  int _drag_start_x = 0;
};

}  // namespace quorvel::tui::widgets::gripbar
