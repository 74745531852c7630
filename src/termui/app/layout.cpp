#include "termui/app/layout.hpp"

#include <algorithm>
#include <cmath>

#include "termui/app/widget.hpp"

namespace termui {

namespace {

int frame_w(const Styles& c) {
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

bool flows(const Widget& w) { return w.computed().dock.value_or(Dock::none) == Dock::none; }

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
  if (total <= 0 || space <= 0) return out;
  double acc = 0;
  int given = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    acc += weights[i];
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
    Scalar v = dim.value_or(vertical ? Scalar::auto_size() : Scalar::fr(1));
    switch (v.unit) {
      case Scalar::Unit::cells: return static_cast<int>(v.value);
      case Scalar::Unit::percent: return static_cast<int>(std::floor(container_main * v.value / 100.0));
      case Scalar::Unit::fr: return std::nullopt;
      case Scalar::Unit::auto_: return vertical ? LayoutEngine::auto_height(c, cross) : LayoutEngine::auto_width(c);
    }
    return 0;
  }
  // Cross-axis size (width in a vertical flow); auto/fr fill the space.
  static int cross(Widget& c, bool vertical, int space) {
    const Styles& s = c.computed();
    const auto& dim = vertical ? s.width : s.height;
    Scalar v = dim.value_or(Scalar::fr(1));
    int out = space;
    switch (v.unit) {
      case Scalar::Unit::cells: out = static_cast<int>(v.value); break;
      case Scalar::Unit::percent: out = static_cast<int>(std::floor(space * v.value / 100.0)); break;
      case Scalar::Unit::fr: out = space; break;
      case Scalar::Unit::auto_: out = vertical ? LayoutEngine::auto_width(c) : space; break;
    }
    return clamp_size(out, vertical ? s.min_width : s.min_height, vertical ? s.max_width : s.max_height, space);
  }
};

}  // namespace

void LayoutEngine::clear_regions(Widget& w, Result& out) {
  const Region old = w.unplace({});
  if (old.empty()) return;  // hidden already, and so is its subtree
  out.damage.push_back(old);
  for (Widget* c : w.children()) clear_regions(*c, out);
}

void LayoutEngine::arrange(Widget& w, Result& out) {
  const Region content = w.content_region();
  const Region clip = content.intersection(w.visible_region());
  auto kids = displayed_children(w);
  for (Widget* c : w.children())
    if (!c->display()) clear_regions(*c, out);
  if (kids.empty()) return;

  Region area = content;
  // Docked children take their room from the edges first.
  for (Widget* c : kids) {
    if (flows(*c)) continue;
    const Styles& s = c->computed();
    Spacing m = s.margin.value_or(Spacing{});
    Dock d = *s.dock;
    Region r;
    if (d == Dock::top || d == Dock::bottom) {
      int width = Sizer::cross(*c, true, std::max(0, area.width - m.width()));
      int height = Sizer::fixed(*c, true, content.height, width).value_or(std::max(0, area.height - m.height()));
      height = clamp_size(height, s.min_height, s.max_height, content.height);
      height = std::min(height, std::max(0, area.height - m.height()));
      r = {area.x + m.left, d == Dock::top ? area.y + m.top : area.bottom() - m.bottom - height, width, height};
      area.height = std::max(0, area.height - height - m.height());
      if (d == Dock::top) area.y += height + m.height();
    } else {
      int height = Sizer::cross(*c, false, std::max(0, area.height - m.height()));
      int width = Sizer::fixed(*c, false, content.width, height).value_or(std::max(0, area.width - m.width()));
      width = clamp_size(width, s.min_width, s.max_width, content.width);
      width = std::min(width, std::max(0, area.width - m.width()));
      if (s.height.value_or(Scalar::auto_size()).is_auto())
        height = std::min(LayoutEngine::auto_height(*c, width), std::max(0, area.height - m.height()));
      r = {d == Dock::left ? area.x + m.left : area.right() - m.right - width, area.y + m.top, width, height};
      area.width = std::max(0, area.width - width - m.width());
      if (d == Dock::left) area.x += width + m.width();
    }
    place(*c, r, clip, out);
  }

  // The rest flows.
  std::vector<Widget*> flow;
  for (Widget* c : kids)
    if (flows(*c)) flow.push_back(c);
  if (flow.empty()) return;
  const Styles& ws = w.computed();
  const bool vertical = ws.layout.value_or(LayoutKind::vertical) == LayoutKind::vertical;
  const int main_space = vertical ? area.height : area.width;
  const int cross_space = vertical ? area.width : area.height;

  std::vector<int> cross(flow.size()), main(flow.size());
  std::vector<std::optional<int>> fixed(flow.size());
  for (std::size_t i = 0; i < flow.size(); ++i) {
    Widget& c = *flow[i];
    Spacing m = c.computed().margin.value_or(Spacing{});
    cross[i] = Sizer::cross(c, vertical, std::max(0, cross_space - (vertical ? m.width() : m.height())));
    fixed[i] = Sizer::fixed(c, vertical, main_space, cross[i]);
  }
  // fr shares: a share that min/max changes is fixed at that size and the
  // rest is shared again among the others.
  auto clamp_main = [&](std::size_t i, int v) {
    const Styles& s = flow[i]->computed();
    return vertical ? clamp_size(v, s.min_height, s.max_height, main_space)
                    : clamp_size(v, s.min_width, s.max_width, main_space);
  };
  std::vector<bool> settled(flow.size(), false);
  for (std::size_t i = 0; i < flow.size(); ++i)
    if (fixed[i]) {
      main[i] = clamp_main(i, *fixed[i]);
      settled[i] = true;
    }
  for (int round = 0; round <= static_cast<int>(flow.size()); ++round) {
    int taken = 0;
    std::vector<std::size_t> open;
    std::vector<double> w;
    for (std::size_t i = 0; i < flow.size(); ++i) {
      const Styles& s = flow[i]->computed();
      Spacing m = s.margin.value_or(Spacing{});
      taken += vertical ? m.height() : m.width();
      if (settled[i]) {
        taken += main[i];
      } else {
        open.push_back(i);
        w.push_back((vertical ? s.height : s.width).value_or(Scalar::fr(1)).value);
      }
    }
    auto shares = split_fr(w, std::max(0, main_space - taken));
    bool changed = false;
    for (std::size_t j = 0; j < open.size(); ++j) {
      int v = clamp_main(open[j], shares[j]);
      main[open[j]] = v;
      if (v != shares[j]) {
        settled[open[j]] = true;
        changed = true;
      }
    }
    if (!changed) break;
  }
  int total = 0;
  for (std::size_t i = 0; i < flow.size(); ++i) {
    const Styles& s = flow[i]->computed();
    Spacing m = s.margin.value_or(Spacing{});
    total += main[i] + (vertical ? m.height() : m.width());
    // In a horizontal flow an auto height follows the width just given.
    if (!vertical && s.height.value_or(Scalar::auto_size()).is_auto()) {
      int h = LayoutEngine::auto_height(*flow[i], main[i]);
      cross[i] = clamp_size(std::min(h, std::max(0, cross_space - m.height())), s.min_height, s.max_height,
                            cross_space);
    }
  }

  // Alignment of the block inside the area.
  HAlign ah = ws.align_h.value_or(HAlign::left);
  VAlign av = ws.align_v.value_or(VAlign::top);
  int lead = 0;
  if (total < main_space) {
    if (vertical) lead = av == VAlign::middle ? (main_space - total) / 2 : av == VAlign::bottom ? main_space - total : 0;
    else lead = ah == HAlign::center ? (main_space - total) / 2 : ah == HAlign::right ? main_space - total : 0;
  }
  const Offset scroll = w.scroll_offset();
  int pos = lead;
  int extent_cross = 0;
  for (std::size_t i = 0; i < flow.size(); ++i) {
    Widget& c = *flow[i];
    Spacing m = c.computed().margin.value_or(Spacing{});
    int cross_lead = 0;
    int mcross = vertical ? m.width() : m.height();
    int free_cross = cross_space - cross[i] - mcross;
    if (free_cross > 0) {
      if (vertical) cross_lead = ah == HAlign::center ? free_cross / 2 : ah == HAlign::right ? free_cross : 0;
      else cross_lead = av == VAlign::middle ? free_cross / 2 : av == VAlign::bottom ? free_cross : 0;
    }
    Region r;
    if (vertical) {
      r = {area.x + m.left + cross_lead - scroll.x, area.y + pos + m.top - scroll.y, cross[i], main[i]};
      pos += m.top + main[i] + m.bottom;
      extent_cross = std::max(extent_cross, cross_lead + m.width() + cross[i]);
    } else {
      r = {area.x + pos + m.left - scroll.x, area.y + m.top + cross_lead - scroll.y, main[i], cross[i]};
      pos += m.left + main[i] + m.right;
      extent_cross = std::max(extent_cross, cross_lead + m.height() + cross[i]);
    }
    place(c, r, clip, out);
  }
  // A container scrolls over its children's extent.
  if (!w.renders_lines()) {
    if (w.set_children_extent(vertical ? Size{extent_cross, pos} : Size{pos, extent_cross}, {}) &&
        !w.visible_region().empty())
      out.damage.push_back(w.visible_region());
  }
}

void LayoutEngine::place(Widget& w, Region region, Region parent_clip, Result& out) {
  if (const auto& off = w.computed().offset) {
    region.x += off->x;
    region.y += off->y;
  }
  const Widget::Placed p = w.place(region, region.intersection(parent_clip), {});
  if (p.resized) out.resized.push_back(&w);
  if (p.moved || p.resized) {  // resized: the content box changed inside the same region
    if (!p.old_clip.empty()) out.damage.push_back(p.old_clip);
    if (!w.visible_region().empty()) out.damage.push_back(w.visible_region());
  }
  arrange(w, out);
}

int LayoutEngine::auto_height(Widget& w, int width) {
  const Styles& s = w.computed();
  int inner_w = std::max(0, width - frame_w(s));
  int h = 0;
  auto kids = displayed_children(w);
  if (!kids.empty() && !w.renders_lines()) {
    const bool vertical = s.layout.value_or(LayoutKind::vertical) == LayoutKind::vertical;
    for (Widget* c : kids) {
      const Styles& cs = c->computed();
      Spacing m = cs.margin.value_or(Spacing{});
      int cw = Sizer::cross(*c, true, std::max(0, inner_w - m.width()));
      if (!vertical) {
        Scalar sw = cs.width.value_or(Scalar::fr(1));
        cw = sw.unit == Scalar::Unit::cells ? static_cast<int>(sw.value)
             : sw.is_auto()                 ? auto_width(*c)
                                            : inner_w;
      }
      Scalar sh = cs.height.value_or(Scalar::auto_size());
      int ch = sh.unit == Scalar::Unit::cells ? static_cast<int>(sh.value) : auto_height(*c, cw);
      ch = clamp_size(ch, cs.min_height, cs.max_height, 0) + m.height();
      h = vertical ? h + ch : std::max(h, ch);
    }
  } else {
    h = w.content_height(inner_w);
  }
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
      int cw = sw.unit == Scalar::Unit::cells ? static_cast<int>(sw.value) : auto_width(*c);
      cw += m.width();
      width = vertical ? std::max(width, cw) : width + cw;
    }
  } else {
    width = w.content_width();
  }
  return clamp_size(width + frame_w(s), s.min_width, s.max_width, 0);
}

LayoutEngine::Result LayoutEngine::layout(Widget& root, Size size) {
  Result out;
  Region full{0, 0, size.width, size.height};
  place(root, full, full, out);
  return out;
}

}  // namespace termui
