#pragma once
// Compositor: paints the laid-out widgets of the screen stack (and the
// toasts) into a cell grid and hands the screen rows on as Strips. The grid
// remembers which widget drew each cell and the "offset" meta of the
// segment there, for mouse routing and the selection hit test.
//
// Damage: given the regions that changed, only the cells they touch are
// painted again (widened to whole wide characters, so none is cut at a
// damage edge), from the widgets' cached content rows; the rows they touch
// are built again from the grid, and every other row keeps its Strip
// handle, which tells the screen writer it is unchanged.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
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
  // then the toasts; returns one Strip per screen row. With `damage`, only
  // the rows it touches are painted again (the whole frame after a size
  // change or when there is no earlier frame). `fresh`: bypass the widgets'
  // row caches and fill every widget's whole area before what covers it (a
  // from-scratch reference for tests).
  const std::vector<Strip>& compose(const std::vector<Screen*>& screens, const std::vector<Toast>& toasts, Size size,
                                    const std::vector<Region>* damage = nullptr, bool fresh = false);

  // Rows at the bottom of the screen that toasts leave free (a footer).
  void set_toast_margin(int rows) { toast_margin_ = std::max(rows, 0); }

  // The widget that drew the cell (null off-screen or when it is gone).
  Widget* widget_at(int x, int y) const;
  // How many widgets it keeps an index of (for tests).
  std::size_t remembered() const { return widgets_.size(); }
  // The content offset at the cell: the segment's "offset" meta plus the
  // character's index in that segment; nullopt when the segment has none.
  std::optional<Offset> offset_at(int x, int y) const;

 private:
  // What a segment puts into each of its cells besides the character: the
  // look as a key (compared per cell when rows are built), the "offset"
  // meta and the widget.
  struct Pen {
    LookKey look;
    std::int32_t offset_x = 0, offset_y = 0;
    std::int32_t widget = -1;  // index into widgets_
    bool has_offset = false;
    static Pen of(const Style& style, int widget);
  };
  struct GridCell {
    std::string text = " ";
    Pen pen;
    std::int32_t char_index = 0;
    std::uint8_t width = 1;    // 2: wide character, 0: its second cell
  };
  void paint_band(const std::vector<Screen*>& screens, const std::vector<Toast>& toasts, const Region& band);
  void paint_widget(Widget& w, std::vector<Widget*>& layered, const Region& band);
  int index_of(Widget* w);
  void build_row(int y);
  void fill(const Region& r, const Style& style, int widget);
  void fill(const Region& r, const Pen& pen);
  // fill, except the cells of `covered` (inside `area`), which the caller
  // paints whole afterwards; a region that holds part of a wide character
  // is filled all the same (and taken out of `covered`).
  void fill_around(const Region& area, std::vector<Region>& covered, const Style& style, int widget);
  bool all_narrow(const Region& r) const;
  // Returns the column after the last cell the strip reached.
  int put_strip(int x, int y, const Strip& strip, const Region& clip, int widget);
  void put_cell(int x, int y, GridCell cell);
  // The cell at (x, y), made free to overwrite (no half of a wide character
  // left beside it); null outside the grid.
  GridCell* claim(int x, int y) {
    if (x < 0 || y < 0 || x >= size_.width || y >= size_.height) return nullptr;
    GridCell& c = at(x, y);
    if (c.width != 1) split_wide(x, y);
    return &c;
  }
  // Writes one ASCII character (one cell) in place: put_cell without the
  // temporary cell.
  static void set_ascii(GridCell* c, char ch, const Pen& pen, int index) {
    if (!c) return;
    if (c->text.size() == 1) c->text[0] = ch;  // no call for the common case
    else c->text.assign(1, ch);
    c->pen = pen;
    c->char_index = index;
    c->width = 1;
  }
  // Frees the cell at (x, y) (inside the grid) of the wide character it is
  // part of (claim's rare case).
  void split_wide(int x, int y);
  void draw_border(Widget& w, int widget, const Region& band);
  void draw_toasts(const std::vector<Toast>& toasts, const Region& band);
  GridCell& at(int x, int y) { return grid_[static_cast<std::size_t>(y * size_.width + x)]; }
  const GridCell& at(int x, int y) const { return grid_[static_cast<std::size_t>(y * size_.width + x)]; }

  Size size_{-1, -1};
  std::vector<GridCell> grid_;
  // Widgets painted since the last whole compose, by the index cells keep.
  std::vector<WidgetRef<>> widgets_;
  std::unordered_map<const Widget*, int> index_;
  std::size_t painted_at_full_ = 0;  // widgets_.size() after the last whole compose
  std::vector<Strip> rows_;
  bool fresh_ = false;
  // A cell of width other than 1 was painted in the current band.
  bool wide_painted_ = false;
  int toast_margin_ = 0;
  std::string row_text_;  // build_row's text of a run
};

}  // namespace termui
