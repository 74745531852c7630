#pragma once
// Layout: gives every displayed widget of a screen its region. A container
// first docks its docked children against its edges (top, bottom, left,
// right, in child order), then flows the rest vertically or horizontally in
// what is left. Sizes: cells, percent of the container's content box, fr
// shares of the space left over, auto (the content's size); min/max clamp
// them. Regions are border boxes (margin outside); children are clipped to
// their parent's content box and shifted by its scroll offset.
// Failure: nothing throws (allocation aside).
//
// Threads: the UI thread.
#include <vector>

#include "termui/event/geometry.hpp"

namespace termui {

class Widget;

class LayoutEngine {
 public:
  struct Result {
    std::vector<Widget*> resized;  // size changed: on_resize is the caller's to run
    std::vector<Region> damage;    // what was or is now visible of widgets that moved
  };
  // Lays out root (a screen) over the whole area.
  static Result layout(Widget& root, Size size);

  // Border-box height of w for height: auto at a border-box width.
  static int auto_height(Widget& w, int width);
  // Border-box width of w for width: auto.
  static int auto_width(Widget& w);

 private:
  struct Flow;
  static void place(Widget& w, Region region, Region parent_clip, Result& out);
  // Docks, then flows w's displayed children (and recurses into them).
  static void arrange(Widget& w, Result& out);
  static void clear_regions(Widget& w, Result& out);
  // The flow's steps: sizes across and fixed sizes along, fr shares, the
  // auto height of a horizontal flow's children, then the regions (returns
  // the children's extent).
  static Flow measure_flow(const Widget& w, const std::vector<Widget*>& kids, const Region& area);
  static void share_fr(Flow& f);
  static void fit_cross(Flow& f);
  static Size place_flow(Widget& w, const Flow& f, const Region& area, const Region& clip, Result& out);
};

}  // namespace termui
