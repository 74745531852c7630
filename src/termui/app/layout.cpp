/*
 * Computes widget regions top-down. place applies a widget's offset, stores its region and clip,
 * records damage, then calls arrange, which docks and flows the displayed children and recurses
 * through place. Flow layout runs in four steps: measure_flow sizes each child across and fixes
 * its non-fr size along the flow, share_fr hands the remaining space to fr children, fit_cross
 * lets a horizontal flow's auto heights follow their new widths, and place_flow positions the
 * children with alignment and scroll. auto_height and auto_width measure content recursively for
 * auto sizes. Damage and resized widgets build up in a Result for the caller.
 */
#include "termui/app/layout.hpp"

#include <algorithm>
#include <cmath>

#include "termui/app/widget.hpp"

namespace termui {

namespace {

int frame_w(const Styles& c) {
  // A visible border takes one cell on each side, 2 in all.
  int b = (c.border && c.border->visible()) ? 2 : 0;
  return c.padding.value_or(Spacing{}).width() + b;
}
int frame_h(const Styles& c) {
  int b = (c.border && c.border->visible()) ? 2 : 0;
  return c.padding.value_or(Spacing{}).height() + b;
}

std::vector<Widget*> displayed_children(const Widget& w) {
  std::vector<Widget*> out;
  for (Widget* c : w.children())
    if (c->display()) out.push_back(c);
  return out;
}

// Only children without a dock (or with Dock::none) take part in the flow.
bool flows(const Widget& w) { return w.computed().dock.value_or(Dock::none) == Dock::none; }

// Max is applied before min, so min wins when the two conflict. fr and auto bounds leave v as it
// is, and the result is never negative. Example: v=50 with max 40% of 80 gives 32.
int clamp_size(int v, const std::optional<Scalar>& mn, const std::optional<Scalar>& mx, int container) {
  auto resolve = [&](const Scalar& s) -> std::optional<int> {
    if (s.unit == Scalar::Unit::cells) return static_cast<int>(s.value);
    if (s.unit == Scalar::Unit::percent) return static_cast<int>(std::floor(container * s.value / 100.0));
    return std::nullopt;
  };
  if (mx)
    if (auto m = resolve(*mx)) v = std::min(v, *m);
  if (mn)
    if (auto m = resolve(*mn)) v = std::max(v, *m);
  return std::max(v, 0);
}

// Splits `space` among fr weights, rounding so the parts add up exactly.
std::vector<int> split_fr(const std::vector<double>& weights, int space) {
  std::vector<int> out(weights.size(), 0);
  double total = 0;
  for (double w : weights) total += w;
  // A zero total weight or no space gives every fr child 0.
  if (total <= 0 || space <= 0) return out;
  // Each part is the floor of the cumulative share minus what earlier parts got, so rounding never
  // drifts. Weights 1,1,1 over 10 give upto 3, 6, 10 and parts 3, 3, 4.
  double acc = 0;
  int given = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    acc += weights[i];
    // The 1e-9 nudge keeps a cumulative value that should be whole, such as 9.9999999, from
    // flooring one short.
    int upto = static_cast<int>(std::floor(space * acc / total + 1e-9));
    out[i] = upto - given;
    given = upto;
  }
  return out;
}

struct Sizer {
  // Main-axis size of a child in a flow, before fr shares; nullopt for fr.
  static std::optional<int> fixed(Widget& c, bool vertical, int container_main, int cross) {
    const Styles& s = c.computed();
    const auto& dim = vertical ? s.height : s.width;
    // An unset height counts as auto and an unset width as 1fr.
    Scalar v = dim.value_or(vertical ? Scalar::auto_size() : Scalar::fr(1));
    switch (v.unit) {
      case Scalar::Unit::cells: return static_cast<int>(v.value);
      case Scalar::Unit::percent: return static_cast<int>(std::floor(container_main * v.value / 100.0));
      case Scalar::Unit::fr: return std::nullopt;
      // An auto height depends on the cross size, which is why callers compute cross before fixed.
      case Scalar::Unit::auto_: return vertical ? LayoutEngine::auto_height(c, cross) : LayoutEngine::auto_width(c);
    }
    return 0;
  }
  // Cross-axis size (width in a vertical flow); fr fills the space. An auto
  // width is at most the space, so a text longer than that folds onto more
  // rows instead of running past the container's edge.
  static int cross(Widget& c, bool vertical, int space) {
    const Styles& s = c.computed();
    const auto& dim = vertical ? s.width : s.height;
    Scalar v = dim.value_or(Scalar::fr(1));
    int out = space;
    switch (v.unit) {
      case Scalar::Unit::cells: out = static_cast<int>(v.value); break;
      case Scalar::Unit::percent: out = static_cast<int>(std::floor(space * v.value / 100.0)); break;
      case Scalar::Unit::fr: out = space; break;
      case Scalar::Unit::auto_: out = vertical ? std::min(LayoutEngine::auto_width(c), space) : space; break;
    }
    // Min/max across the flow are applied last, with percent bounds measured against the space.
    return clamp_size(out, vertical ? s.min_width : s.min_height, vertical ? s.max_width : s.max_height, space);
  }
};

}  // namespace

void LayoutEngine::clear_regions(Widget& w, Result& out) {
  const Region old = w.unplace({});
  if (old.empty()) return;  // hidden already, and so is its subtree
  out.damage.push_back(old);
  // Every descendant is unplaced too, and each adds its old region as damage.
  for (Widget* c : w.children()) clear_regions(*c, out);
}

namespace {

// The region of a docked child against an edge of `area`; the area then
// shrinks by what the child took (with its margin).
Region dock(Widget& c, Region& area, const Region& content) {
  const Styles& s = c.computed();
  Spacing m = s.margin.value_or(Spacing{});
  // Callers pass only children that do not flow, so dock holds a value here.
  Dock d = *s.dock;
  Region r;
  if (d == Dock::top || d == Dock::bottom) {
    // Top/bottom: the width is a cross size within the area less the horizontal margin. The height
    // is the fixed height or, for fr, all of the area's remaining height.
    int width = Sizer::cross(c, true, std::max(0, area.width - m.width()));
    int height = Sizer::fixed(c, true, content.height, width).value_or(std::max(0, area.height - m.height()));
    height = clamp_size(height, s.min_height, s.max_height, content.height);
    // The height is capped to what is left of the area, so later docks and the flow may get zero.
    height = std::min(height, std::max(0, area.height - m.height()));
    r = {area.x + m.left, d == Dock::top ? area.y + m.top : area.bottom() - m.bottom - height, width, height};
    area.height = std::max(0, area.height - height - m.height());
    // A top dock moves the area down so the next top dock stacks below it; a bottom dock only
    // shrinks the height.
    if (d == Dock::top) area.y += height + m.height();
  } else {
    int height = Sizer::cross(c, false, std::max(0, area.height - m.height()));
    int width = Sizer::fixed(c, false, content.width, height).value_or(std::max(0, area.width - m.width()));
    width = clamp_size(width, s.min_width, s.max_width, content.width);
    width = std::min(width, std::max(0, area.width - m.width()));
    // For an auto height, cross gave the whole area's height, so the height is measured again at
    // the final width.
    if (s.height.value_or(Scalar::auto_size()).is_auto())
      height = std::min(LayoutEngine::auto_height(c, width), std::max(0, area.height - m.height()));
    r = {d == Dock::left ? area.x + m.left : area.right() - m.right - width, area.y + m.top, width, height};
    area.width = std::max(0, area.width - width - m.width());
    // A left dock moves the area right; a right dock only narrows it.
    if (d == Dock::left) area.x += width + m.width();
  }
  return r;
}

int main_margin(const Spacing& m, bool vertical) { return vertical ? m.height() : m.width(); }
int cross_margin(const Spacing& m, bool vertical) { return vertical ? m.width() : m.height(); }

}  // namespace

// The children that flow, with their sizes along the flow (main) and
// across it (cross).
struct LayoutEngine::Flow {
  std::vector<Widget*> items;
  bool vertical = true;
  int main_space = 0;
  int cross_space = 0;
  // main, cross and settled run parallel to items, with the same index.
  std::vector<int> main;
  std::vector<int> cross;
  std::vector<bool> settled;  // main size fixed (not an fr share to give)
  int total = 0;              // main size of the block, margins included

  // Clamps a main size with the child's min/max along the flow, resolving percent bounds against
  // main_space.
  int clamp_main(std::size_t i, int v) const {
    const Styles& s = items[i]->computed();
    return vertical ? clamp_size(v, s.min_height, s.max_height, main_space)
                    : clamp_size(v, s.min_width, s.max_width, main_space);
  }
};

// Builds the flow for the area left after docking. Cross sizes come first, then every non-fr child
// gets its main size, clamped and marked settled.
LayoutEngine::Flow LayoutEngine::measure_flow(const Widget& w, const std::vector<Widget*>& kids, const Region& area) {
  Flow f;
  for (Widget* c : kids)
    if (flows(*c)) f.items.push_back(c);
  // With no layout style the flow is vertical.
  f.vertical = w.computed().layout.value_or(LayoutKind::vertical) == LayoutKind::vertical;
  f.main_space = f.vertical ? area.height : area.width;
  f.cross_space = f.vertical ? area.width : area.height;
  const std::size_t n = f.items.size();
  f.main.assign(n, 0);
  f.cross.assign(n, 0);
  f.settled.assign(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    Widget& c = *f.items[i];
    Spacing m = c.computed().margin.value_or(Spacing{});
    // The cross space is reduced by the child's own cross margin.
    f.cross[i] = Sizer::cross(c, f.vertical, std::max(0, f.cross_space - cross_margin(m, f.vertical)));
    if (auto fixed = Sizer::fixed(c, f.vertical, f.main_space, f.cross[i])) {
      f.main[i] = f.clamp_main(i, *fixed);
      f.settled[i] = true;
    }
  }
  return f;
}

void LayoutEngine::share_fr(Flow& f) {
  // A share that min/max changes is fixed at that size and the rest is
  // shared again among the others.
  for (int round = 0; round <= static_cast<int>(f.items.size()); ++round) {
    int taken = 0;
    std::vector<std::size_t> open;
    std::vector<double> weights;
    for (std::size_t i = 0; i < f.items.size(); ++i) {
      const Styles& s = f.items[i]->computed();
      taken += main_margin(s.margin.value_or(Spacing{}), f.vertical);
      if (f.settled[i]) {
        taken += f.main[i];
      } else {
        open.push_back(i);
        // An open child's weight is the value of its main dimension, 1 when unset; settled
        // children count with their size.
        weights.push_back((f.vertical ? s.height : s.width).value_or(Scalar::fr(1)).value);
      }
    }
    auto shares = split_fr(weights, std::max(0, f.main_space - taken));
    bool changed = false;
    for (std::size_t j = 0; j < open.size(); ++j) {
      int v = f.clamp_main(open[j], shares[j]);
      f.main[open[j]] = v;
      // A clamped share settles that child at its clamped size, and the other fr children share
      // again in the next round.
      if (v != shares[j]) {
        f.settled[open[j]] = true;
        changed = true;
      }
    }
    if (!changed) break;
  }
}

void LayoutEngine::fit_cross(Flow& f) {
  // total is the block's main size with margins, which place_flow uses for alignment.
  f.total = 0;
  for (std::size_t i = 0; i < f.items.size(); ++i) {
    const Styles& s = f.items[i]->computed();
    Spacing m = s.margin.value_or(Spacing{});
    f.total += f.main[i] + main_margin(m, f.vertical);
    // In a horizontal flow an auto height follows the width just given.
    if (!f.vertical && s.height.value_or(Scalar::auto_size()).is_auto()) {
      // Measured at the width fr sharing just gave, then capped by the cross space less the margin
      // and clamped.
      int h = LayoutEngine::auto_height(*f.items[i], f.main[i]);
      f.cross[i] = clamp_size(std::min(h, std::max(0, f.cross_space - m.height())), s.min_height, s.max_height,
                              f.cross_space);
    }
  }
}

Size LayoutEngine::place_flow(Widget& w, const Flow& f, const Region& area, const Region& clip, Result& out) {
  // Alignment of the block inside the area, and of each child across it.
  const Styles& ws = w.computed();
  const HAlign ah = ws.align_h.value_or(HAlign::left);
  const VAlign av = ws.align_v.value_or(VAlign::top);
  // Leading free space: half (rounded down) for center or middle, all of it for right or bottom,
  // none otherwise. Free 7 centred gives 3.
  auto lead_h = [&](int free) { return ah == HAlign::center ? free / 2 : ah == HAlign::right ? free : 0; };
  auto lead_v = [&](int free) { return av == VAlign::middle ? free / 2 : av == VAlign::bottom ? free : 0; };
  int pos = 0;
  // The block is aligned only when it fits; an overflowing block starts at 0 and is reached by
  // scrolling.
  if (f.total < f.main_space) pos = f.vertical ? lead_v(f.main_space - f.total) : lead_h(f.main_space - f.total);
  // Every child is shifted back by the scroll offset, so scrolling moves the children inside the
  // fixed clip.
  const Offset scroll = w.scroll_offset();
  int extent_cross = 0;
  for (std::size_t i = 0; i < f.items.size(); ++i) {
    Widget& c = *f.items[i];
    Spacing m = c.computed().margin.value_or(Spacing{});
    const int free_cross = f.cross_space - f.cross[i] - cross_margin(m, f.vertical);
    // Each child is aligned across in its own free space; a child wider than the space gets no
    // lead.
    const int cross_lead = free_cross <= 0 ? 0 : f.vertical ? lead_h(free_cross) : lead_v(free_cross);
    Region r;
    if (f.vertical) {
      r = {area.x + m.left + cross_lead - scroll.x, area.y + pos + m.top - scroll.y, f.cross[i], f.main[i]};
      pos += m.top + f.main[i] + m.bottom;
    } else {
      r = {area.x + pos + m.left - scroll.x, area.y + m.top + cross_lead - scroll.y, f.main[i], f.cross[i]};
      pos += m.left + f.main[i] + m.right;
    }
    // extent_cross keeps the largest cross reach, lead and margin included; with the final pos it
    // forms the extent that is returned.
    extent_cross = std::max(extent_cross, cross_lead + cross_margin(m, f.vertical) + f.cross[i]);
    // The child's whole subtree is laid out before the next sibling is placed.
    place(c, r, clip, out);
  }
  return f.vertical ? Size{extent_cross, pos} : Size{pos, extent_cross};
}

void LayoutEngine::arrange(Widget& w, Result& out) {
  const Region content = w.content_region();
  // Children are clipped to the part of the content box that is actually visible.
  const Region clip = content.intersection(w.visible_region());
  const auto kids = displayed_children(w);
  // Hidden children give up their old regions first, so those cells are repainted.
  for (Widget* c : w.children())
    if (!c->display()) clear_regions(*c, out);
  if (kids.empty()) return;

  Region area = content;
  // Docked children take their room from the edges first; the rest flows.
  for (Widget* c : kids)
    if (!flows(*c)) place(*c, dock(*c, area, content), clip, out);
  Flow flow = measure_flow(w, kids, area);
  // When every child is docked there is no flow, and no extent is set.
  if (flow.items.empty()) return;
  share_fr(flow);
  fit_cross(flow);
  const Size extent = place_flow(w, flow, area, clip, out);
  // A container scrolls over its children's extent.
  if (!w.renders_lines() && w.set_children_extent(extent, {}) && !w.visible_region().empty())
    out.damage.push_back(w.visible_region());
}

void LayoutEngine::place(Widget& w, Region region, Region parent_clip, Result& out) {
  // The offset style shifts only this widget after its region is chosen; siblings keep their
  // places.
  if (const auto& off = w.computed().offset) {
    region.x += off->x;
    region.y += off->y;
  }
  // The new clip is the region cut to the parent's clip, so nested clips can only shrink.
  const Widget::Placed p = w.place(region, region.intersection(parent_clip), {});
  if (p.resized) out.resized.push_back(&w);
  if (p.moved || p.resized) {  // resized: the content box changed inside the same region
    if (!p.old_clip.empty()) out.damage.push_back(p.old_clip);
    if (!w.visible_region().empty()) out.damage.push_back(w.visible_region());
  }
  // Arranging recurses on every placement, whether or not this widget moved.
  arrange(w, out);
}

int LayoutEngine::auto_height(Widget& w, int width) {
  const Styles& s = w.computed();
  // width is a border-box width, so padding and border come off before the content is measured.
  int inner_w = std::max(0, width - frame_w(s));
  int h = 0;
  auto kids = displayed_children(w);
  // A container stacks its children (vertical) or takes the tallest (horizontal); a line-rendering
  // widget or a leaf measures its own content.
  if (!kids.empty() && !w.renders_lines()) {
    const bool vertical = s.layout.value_or(LayoutKind::vertical) == LayoutKind::vertical;
    for (Widget* c : kids) {
      const Styles& cs = c->computed();
      Spacing m = cs.margin.value_or(Spacing{});
      int cw = Sizer::cross(*c, true, std::max(0, inner_w - m.width()));
      // In a horizontal layout a child's width is its cells width, its auto width, or the whole
      // inner width for any other unit.
      if (!vertical) {
        Scalar sw = cs.width.value_or(Scalar::fr(1));
        cw = sw.unit == Scalar::Unit::cells ? static_cast<int>(sw.value)
             : sw.is_auto()                 ? auto_width(*c)
                                            : inner_w;
      }
      Scalar sh = cs.height.value_or(Scalar::auto_size());
      // Only a cells height is used as is; every other unit falls back to the child's auto height.
      int ch = sh.unit == Scalar::Unit::cells ? static_cast<int>(sh.value) : auto_height(*c, cw);
      ch = clamp_size(ch, cs.min_height, cs.max_height, 0) + m.height();
      h = vertical ? h + ch : std::max(h, ch);
    }
  } else {
    h = w.measure_height(inner_w, {});
  }
  // Padding and border are added back before the widget's own min/max clamp.
  return clamp_size(h + frame_h(s), s.min_height, s.max_height, 0);
}

int LayoutEngine::auto_width(Widget& w) {
  const Styles& s = w.computed();
  int width = 0;
  auto kids = displayed_children(w);
  if (!kids.empty() && !w.renders_lines()) {
    const bool vertical = s.layout.value_or(LayoutKind::vertical) == LayoutKind::vertical;
    for (Widget* c : kids) {
      const Styles& cs = c->computed();
      Spacing m = cs.margin.value_or(Spacing{});
      Scalar sw = cs.width.value_or(Scalar::auto_size());
      // A child counts only its cells width or its auto width; fr and percent widths are measured
      // as auto.
      int cw = sw.unit == Scalar::Unit::cells ? static_cast<int>(sw.value) : auto_width(*c);
      cw += m.width();
      // Vertical takes the widest child and horizontal the sum. Children 10 and 6 wide with margin
      // 1 on each side give 12 or 20.
      width = vertical ? std::max(width, cw) : width + cw;
    }
  } else {
    width = w.measure_width({});
  }
  return clamp_size(width + frame_w(s), s.min_width, s.max_width, 0);
}

LayoutEngine::Result LayoutEngine::layout(Widget& root, Size size) {
  Result out;
  // The root gets the whole terminal as both its region and its clip.
  Region full{0, 0, size.width, size.height};
  place(root, full, full, out);
  return out;
}

}  // namespace termui
