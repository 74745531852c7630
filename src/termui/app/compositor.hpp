#pragma once
// Compositor: paints the laid-out widgets of the screen stack (and the
// toasts) into a cell grid and hands the screen rows on as Strips. The grid
// remembers which widget drew each cell and the "offset" meta of the
// segment there, for mouse routing and the selection hit test.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "termui/event/geometry.hpp"
#include "termui/app/widget.hpp"
#include "termui/text/strip.hpp"
#include "termui/text/style.hpp"

namespace termui {

class Screen;
struct Toast;

class Compositor {
 public:
  // Paints `screens` bottom to top (a modal screen dims what is below it),
  // then the toasts; returns one Strip per screen row.
  std::vector<Strip> compose(const std::vector<Screen*>& screens, const std::vector<Toast>& toasts, Size size);

  // The widget that drew the cell (null off-screen or when it is gone).
  Widget* widget_at(int x, int y) const;
  // The content offset at the cell: the segment's "offset" meta plus the
  // character's index in that segment; nullopt when the segment has none.
  std::optional<Offset> offset_at(int x, int y) const;

 private:
  struct GridCell {
    std::string text = " ";
    Style style;
    std::int32_t widget = -1;  // index into widgets_
    std::int32_t char_index = 0;
    std::uint8_t width = 1;    // 2: wide character, 0: its second cell
  };
  void paint_widget(Widget& w, std::vector<Widget*>& layered);
  void fill(const Region& r, const Style& style, int widget);
  void put_strip(int x, int y, const Strip& strip, const Region& clip, int widget);
  void put_cell(int x, int y, GridCell cell);
  void draw_border(Widget& w, int widget);
  void draw_toasts(const std::vector<Toast>& toasts);
  GridCell& at(int x, int y) { return grid_[static_cast<std::size_t>(y * size_.width + x)]; }
  const GridCell& at(int x, int y) const { return grid_[static_cast<std::size_t>(y * size_.width + x)]; }

  Size size_;
  std::vector<GridCell> grid_;
  std::vector<WidgetRef<>> widgets_;
};

}  // namespace termui
