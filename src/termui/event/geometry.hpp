/*
 * Plain value types for cell geometry: Offset adds and subtracts componentwise, Size clamps
 * negative sides to zero for its area, and Region is a half-open rectangle with containment and
 * intersection.
 */
#pragma once
// Plain geometry values shared by the app layer: offsets, sizes, regions.
#include <algorithm>

namespace termui {

struct Offset {
  int x = 0;
  int y = 0;
  friend bool operator==(const Offset&, const Offset&) = default;
  Offset operator+(Offset o) const { return {x + o.x, y + o.y}; }
  Offset operator-(Offset o) const { return {x - o.x, y - o.y}; }
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
  // A Size of {-3, 5} has area 0, not -15.
  int area() const { return std::max(width, 0) * std::max(height, 0); }
};

// A rectangle on the screen; right() and bottom() are exclusive.
struct Region {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Region&, const Region&) = default;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  Size size() const { return {width, height}; }
  Offset offset() const { return {x, y}; }
  bool empty() const { return width <= 0 || height <= 0; }
  // A point on right() or bottom() lies outside the region.
  bool contains(int px, int py) const {
    return px >= x && px < right() && py >= y && py < bottom();
  }
  Region intersection(const Region& o) const {
    int l = std::max(x, o.x), t = std::max(y, o.y);
    int r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    // Disjoint regions give an empty region at the larger left/top: {0,0,2,2} with {5,5,1,1} gives
    // l=5, r=min(2,6)=2 ≤ 5, so {5,5,0,0}.
    if (r <= l || b <= t) return {l, t, 0, 0};
    return {l, t, r - l, b - t};
  }
};

}  // namespace termui
