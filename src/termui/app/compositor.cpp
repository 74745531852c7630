#include "termui/app/compositor.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"
#include "termui/app/app.hpp"
#include "termui/app/screen.hpp"
#include "termui/text/unicode.hpp"

namespace termui {

namespace {

struct BoxChars {
  const char* tl;
  const char* h;
  const char* tr;
  const char* v;
  const char* bl;
  const char* br;
};

BoxChars box_for(const std::string& kind) {
  if (kind == "round") return {"╭", "─", "╮", "│", "╰", "╯"};
  if (kind == "heavy" || kind == "thick") return {"┏", "━", "┓", "┃", "┗", "┛"};
  if (kind == "double") return {"╔", "═", "╗", "║", "╚", "╝"};
  if (kind == "ascii") return {"+", "-", "+", "|", "+", "+"};
  if (kind == "dashed") return {"┏", "╍", "┓", "╏", "┗", "┛"};
  if (kind == "blank") return {" ", " ", " ", " ", " ", " "};
  return {"┌", "─", "┐", "│", "└", "┘"};
}

Style toast_style(Severity s) {
  switch (s) {
    case Severity::warning: return Style::from_color(Color::from_rgb(0xff, 0xff, 0xff), Color::from_rgb(0x80, 0x60, 0x00));
    case Severity::error: return Style::from_color(Color::from_rgb(0xff, 0xff, 0xff), Color::from_rgb(0x8b, 0x1e, 0x1e));
    case Severity::information: break;
  }
  return Style::from_color(Color::from_rgb(0xff, 0xff, 0xff), Color::from_rgb(0x1e, 0x3a, 0x5f));
}

}  // namespace

const std::vector<Strip>& Compositor::compose(const std::vector<Screen*>& screens, const std::vector<Toast>& toasts,
                                              Size size, const std::vector<Region>* damage, bool fresh) {
  fresh_ = fresh;
  const Size want{std::max(size.width, 0), std::max(size.height, 0)};
  // Widgets that come and go (rows of a list) would keep an index each for
  // good: past twice what the last whole compose painted, the frame is
  // composed whole again (the screen writer still sends only what changed).
  const bool crowded = widgets_.size() > 2 * painted_at_full_ + 64;
  const bool full = damage == nullptr || crowded || !(want == size_) ||
                    rows_.size() != static_cast<std::size_t>(want.height);
  if (full) {
    size_ = want;
    grid_.assign(static_cast<std::size_t>(size_.width) * static_cast<std::size_t>(size_.height), GridCell{});
    widgets_.clear();
    index_.clear();
    rows_.assign(static_cast<std::size_t>(size_.height), Strip());
  }
  // The damaged columns of each row, [lo, hi): a preview that changes
  // repaints its own cells, not the list beside it.
  const auto height = static_cast<std::size_t>(size_.height);
  std::vector<int> lo(height, full ? 0 : size_.width), hi(height, full ? size_.width : 0);
  if (!full) {
    for (const Region& r : *damage) {
      const Region c = r.intersection({0, 0, size_.width, size_.height});
      if (c.empty()) continue;
      for (int y = c.y; y < c.bottom(); ++y) {
        lo[static_cast<std::size_t>(y)] = std::min(lo[static_cast<std::size_t>(y)], c.x);
        hi[static_cast<std::size_t>(y)] = std::max(hi[static_cast<std::size_t>(y)], c.right());
      }
    }
  }
  // Paint each run of damaged rows as one band (one walk of the widgets)
  // over the columns damaged in any of them.
  for (int y = 0; y < size_.height;) {
    const auto yi = static_cast<std::size_t>(y);
    if (lo[yi] >= hi[yi]) {
      ++y;
      continue;
    }
    int end = y + 1, left = lo[yi], right = hi[yi];
    for (; end < size_.height && lo[static_cast<std::size_t>(end)] < hi[static_cast<std::size_t>(end)]; ++end) {
      left = std::min(left, lo[static_cast<std::size_t>(end)]);
      right = std::max(right, hi[static_cast<std::size_t>(end)]);
    }
    if (!full) {
      // A wide character across an edge of the band is painted whole (its
      // widget drew it there last frame and, undamaged, draws it again):
      // never half of one kept beside a repainted half.
      for (bool widened = true; widened;) {
        widened = false;
        for (int yy = y; yy < end; ++yy) {
          while (left > 0 && at(left, yy).width == 0) {
            --left;
            widened = true;
          }
          while (right < size_.width && at(right - 1, yy).width == 2) {
            ++right;
            widened = true;
          }
        }
      }
      const Pen none;
      for (int yy = y; yy < end; ++yy)
        for (int x = left; x < right; ++x) set_ascii(&at(x, yy), ' ', none, 0);  // GridCell{}, no string copy
    }
    paint_band(screens, toasts, Region{left, y, right - left, end - y});
    for (int yy = y; yy < end; ++yy) build_row(yy);
    y = end;
  }
  if (full) painted_at_full_ = widgets_.size();
  return rows_;
}

void Compositor::paint_band(const std::vector<Screen*>& screens, const std::vector<Toast>& toasts,
                            const Region& band) {
  // The band's cells are blank here (cleared, or a new grid).
  wide_painted_ = false;
  // Only the screens from the topmost non-modal one upward can be seen.
  std::size_t first = 0;
  for (std::size_t i = screens.size(); i-- > 0;)
    if (!screens[i]->is_modal()) {
      first = i;
      break;
    }
  auto paint_layers = [&](std::vector<Widget*>& layered) {
    for (std::size_t k = 0; k < layered.size(); ++k) {
      std::vector<Widget*> more;
      paint_widget(*layered[k], more, band);
      layered.insert(layered.end(), more.begin(), more.end());
    }
  };
  for (std::size_t i = first; i < screens.size(); ++i) {
    Screen& s = *screens[i];
    std::vector<Widget*> layered;
    if (s.is_modal() && i > first) {
      // Dim what is below and let the modal screen own every cell.
      const int idx = index_of(&s);
      Style dim;
      dim.set(Attr::dim, true);
      for (int y = band.y; y < band.bottom(); ++y)
        for (int x = band.x; x < band.right(); ++x) {
          Pen& p = at(x, y).pen;
          p = Pen::of(Style::from_look_key(p.look) + dim, idx);
        }
      if (s.computed().background) fill(s.region().intersection(band), s.rich_style(), idx);
      for (Widget* child : s.children()) paint_widget(*child, layered, band);
    } else {
      paint_widget(s, layered, band);
    }
    paint_layers(layered);
  }
  draw_toasts(toasts, band);
}

int Compositor::index_of(Widget* w) {
  auto it = index_.find(w);
  if (it != index_.end() && widgets_[static_cast<std::size_t>(it->second)].get() == w) return it->second;
  widgets_.emplace_back(w);
  const int idx = static_cast<int>(widgets_.size()) - 1;
  index_[w] = idx;
  return idx;
}

Compositor::Pen Compositor::Pen::of(const Style& style, int widget) {
  Pen p;
  p.look = style.look_key();
  if (style.offset) {
    p.has_offset = true;
    p.offset_x = style.offset->first;
    p.offset_y = style.offset->second;
  }
  p.widget = widget;
  return p;
}

void Compositor::build_row(int y) {
  std::vector<Segment> segs;
  const GridCell* row = &at(0, y);
  const int width = size_.width;
  // The texts of the row's runs, one after another: a byte per cell room
  // is kept for what is left of the row, so a one-byte character (nearly
  // every cell) is written without a check.
  if (row_text_.size() < static_cast<std::size_t>(width)) row_text_.resize(static_cast<std::size_t>(width));
  for (int x = 0; x < width;) {
    if (row[x].width == 0) {
      ++x;
      continue;
    }
    // One segment per run of cells of the same look.
    const LookKey look = row[x].pen.look;
    std::size_t n = 0;
    int end = x;
    for (; end < width; ++end) {
      const GridCell& c = row[end];
      if (c.width == 0) continue;
      if (!(c.pen.look == look)) break;
      if (c.text.size() == 1) {
        row_text_[n++] = c.text[0];
      } else {
        const std::size_t need = n + c.text.size() + static_cast<std::size_t>(width - end);
        if (row_text_.size() < need) row_text_.resize(need * 2);
        std::memcpy(row_text_.data() + n, c.text.data(), c.text.size());
        n += c.text.size();
      }
    }
    segs.emplace_back(SegmentText(std::string_view(row_text_.data(), n)), Style::from_look_key(look));
    x = end;
  }
  rows_[static_cast<std::size_t>(y)] = Strip(std::move(segs), size_.width);
}

void Compositor::paint_widget(Widget& w, std::vector<Widget*>& layered, const Region& band) {
  if (!w.display()) return;
  const Region clip = w.visible_region();
  // A child is always inside its parent's visible part: nothing of this
  // subtree is in the band when this widget is not.
  const Region area = clip.intersection(band);
  if (area.empty()) return;
  const Styles& cs = w.computed();
  const int idx = index_of(&w);
  const bool visible = cs.visibility.value_or(true);
  if (visible) {
    const Style base = w.rich_style();
    const bool rows = w.renders_lines() || w.children().empty();
    const Region content = rows ? w.content_region() : Region{};
    const Region cclip = content.intersection(area);
    // Cells painted again whole later in this call (the content rows) or by
    // a child (its own fill) are not filled first: the same cells result.
    // A fresh compose (the reference tests compare with) fills them all.
    std::vector<Region> covered;
    if (!fresh_ && rows && !cclip.empty()) covered.push_back(cclip);
    if (!fresh_ && !rows) {
      for (Widget* c : w.children()) {
        if (!c->display() || c->computed().layer || !c->computed().visibility.value_or(true)) continue;
        const Region r = c->visible_region().intersection(area);
        if (!r.empty()) covered.push_back(r);
      }
    }
    fill_around(area, covered, base, idx);
    if (cs.border && cs.border->visible()) draw_border(w, idx, band);
    if (rows) {
      const bool content_filled = covered.empty();
      for (int y = cclip.y; y < cclip.bottom(); ++y) {
        int end;
        if (fresh_) {
          Strip row = w.render_line(y - content.y);
          if (row.cell_length() != content.width) row = row.crop_extend(0, content.width, base);
          end = put_strip(content.x, y, row, cclip, idx);
        } else {
          end = put_strip(content.x, y, w.content_row(y - content.y, {}), cclip, idx);
        }
        // A row shorter than the content box leaves the widget's background.
        if (!content_filled && end < cclip.right()) {
          const int from = std::max(end, cclip.x);
          fill({from, y, cclip.right() - from, 1}, base, idx);
        }
      }
    }
    if (const Region bar = w.vertical_scrollbar_region(); !bar.empty()) {
      const Region bclip = bar.intersection(area);
      for (int y = bclip.y; y < bclip.bottom(); ++y) put_strip(bar.x, y, w.vertical_scrollbar_row(y - bar.y), bclip, idx);
    }
  }
  for (Widget* c : w.children()) {
    if (c->computed().layer) layered.push_back(c);
    else paint_widget(*c, layered, band);
  }
}

bool Compositor::all_narrow(const Region& r) const {
  for (int y = r.y; y < r.bottom(); ++y)
    for (int x = r.x; x < r.right(); ++x)
      if (at(x, y).width != 1) return false;
  return true;
}

void Compositor::fill_around(const Region& area, std::vector<Region>& covered, const Style& style, int widget) {
  // Filling first is the same as not only while no cell under a covered
  // region is part of a wide character: claiming one would change a
  // neighbour. The band starts blank, so that holds until one is painted.
  if (wide_painted_) std::erase_if(covered, [&](const Region& r) { return !all_narrow(r); });
  if (covered.empty()) {
    fill(area, style, widget);
    return;
  }
  const Region c = area.intersection({0, 0, size_.width, size_.height});
  std::vector<std::pair<int, int>> spans;
  for (int y = c.y; y < c.bottom(); ++y) {
    spans.clear();
    for (const Region& r : covered)
      if (y >= r.y && y < r.bottom()) spans.emplace_back(r.x, r.right());
    std::sort(spans.begin(), spans.end());
    int x = c.x;
    for (const auto& [from, to] : spans) {
      if (from > x) fill({x, y, from - x, 1}, style, widget);
      x = std::max(x, to);
    }
    if (x < c.right()) fill({x, y, c.right() - x, 1}, style, widget);
  }
}

void Compositor::fill(const Region& r, const Style& style, int widget) { fill(r, Pen::of(style, widget)); }

void Compositor::fill(const Region& r, const Pen& pen) {
  const Region c = r.intersection({0, 0, size_.width, size_.height});
  for (int y = c.y; y < c.bottom(); ++y) {
    GridCell* row = &at(0, y);
    for (int x = c.x; x < c.right(); ++x) {
      if (row[x].width != 1) split_wide(x, y);
      set_ascii(&row[x], ' ', pen, 0);
    }
  }
}

void Compositor::put_cell(int x, int y, GridCell cell) {
  if (cell.width != 1) wide_painted_ = true;
  if (GridCell* c = claim(x, y)) *c = std::move(cell);
}

void Compositor::split_wide(int x, int y) {
  const GridCell& old = at(x, y);
  // Never leave half of a wide character behind.
  if (old.width == 0 && x > 0) {
    GridCell& lead = at(x - 1, y);
    lead.text = " ";
    lead.width = 1;
  }
  if (old.width == 2 && x + 1 < size_.width) {
    GridCell& tail = at(x + 1, y);
    tail.text = " ";
    tail.width = 1;
  }
}

int Compositor::put_strip(int x, int y, const Strip& strip, const Region& clip, int widget) {
  if (y < clip.y || y >= clip.bottom()) return x;
  const bool in_grid = y >= 0 && y < size_.height;
  // The columns a cell may be put at: inside the clip and the grid.
  const int lo = std::max(clip.x, 0), hi = std::min(clip.right(), size_.width);
  int cx = x;
  for (const Segment& seg : strip.segments()) {
    if (seg.control) continue;
    const std::string_view chars = seg.text;
    const Pen pen = Pen::of(seg.style, widget);
    int index = 0;
    for (std::size_t i = 0; i < chars.size();) {
      if (is_printable_ascii(chars[i])) {
        // A run of printable ASCII: one byte, one cell each.
        std::size_t j = i + 1;
        while (j < chars.size() && is_printable_ascii(chars[j])) ++j;
        const int n = static_cast<int>(j - i);
        if (in_grid) {
          GridCell* row = &at(0, y);
          for (int px = std::max(cx, lo), to = std::min(cx + n, hi); px < to; ++px) {
            if (row[px].width != 1) split_wide(px, y);
            set_ascii(&row[px], chars[i + static_cast<std::size_t>(px - cx)], pen, index + (px - cx));
          }
        }
        cx += n;
        index += n;
        i = j;
        continue;
      }
      char32_t ch;
      i += base::utf8::decode_one(chars, i, ch);
      int w = char_width(ch);
      std::string text;
      base::utf8::append(text, ch);
      if (w == 0) {
        // Combining mark: joins the previous cell.
        if (cx > clip.x && cx - 1 < clip.right() && cx - 1 >= 0 && cx - 1 < size_.width) {
          GridCell& prev = at(cx - 1, y);
          if (prev.width == 0 && cx - 2 >= 0) at(cx - 2, y).text += text;
          else prev.text += text;
        }
        ++index;
        continue;
      }
      if (cx >= clip.x && cx + w <= clip.right()) {
        put_cell(cx, y, GridCell{text, pen, index, static_cast<std::uint8_t>(w)});
        if (w == 2) put_cell(cx + 1, y, GridCell{"", pen, index, 0});
      } else if (w == 2) {
        // A wide character cut by the clip edge shows as blanks.
        if (cx >= clip.x && cx < clip.right()) put_cell(cx, y, GridCell{" ", pen, index, 1});
        if (cx + 1 >= clip.x && cx + 1 < clip.right()) put_cell(cx + 1, y, GridCell{" ", pen, index, 1});
      }
      cx += w;
      ++index;
    }
  }
  return cx;
}

void Compositor::draw_border(Widget& w, int widget, const Region& band) {
  const Region r = w.region();
  if (r.width < 2 || r.height < 2) return;
  const Styles& cs = w.computed();
  Style st = w.rich_style();
  if (cs.border->color) st.color = cs.border->color;
  BoxChars b = box_for(cs.border->kind);
  const Region clip = w.visible_region().intersection(band);
  const Pen pen = Pen::of(st, widget);
  auto put = [&](int x, int y, const char* ch) {
    if (clip.contains(x, y)) put_cell(x, y, GridCell{ch, pen, 0, 1});
  };
  for (int x = r.x + 1; x < r.right() - 1; ++x) {
    put(x, r.y, b.h);
    put(x, r.bottom() - 1, b.h);
  }
  for (int y = r.y + 1; y < r.bottom() - 1; ++y) {
    put(r.x, y, b.v);
    put(r.right() - 1, y, b.v);
  }
  put(r.x, r.y, b.tl);
  put(r.right() - 1, r.y, b.tr);
  put(r.x, r.bottom() - 1, b.bl);
  put(r.right() - 1, r.bottom() - 1, b.br);
}

namespace {

// A message wider than a toast breaks after its sentences first, so no
// sentence starts mid-row; a sentence still too wide wraps at words.
std::vector<std::string> toast_paragraphs(const std::string& message, int width) {
  if (cell_len(message) <= width) return {message};
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < message.size(); ++i) {
    const char c = message[i];
    if ((c == '.' || c == ';' || c == ':' || c == '!' || c == '?') && message[i + 1] == ' ') {
      out.push_back(message.substr(start, i + 1 - start));
      start = i + 2;
    }
  }
  out.push_back(message.substr(start));
  return out;
}

}  // namespace

void Compositor::draw_toasts(const std::vector<Toast>& toasts, const Region& band) {
  // Newest at the bottom, stacked upward from the bottom-right corner above
  // the margin, a blank row between two; a toast that does not fit whole is
  // left out (with every older one), never drawn in part.
  int bottom = size_.height - 1 - toast_margin_;
  const int max_text = std::max(1, std::min(std::max(40, size_.width * 2 / 3), size_.width - 4));
  Console console(max_text);
  for (auto it = toasts.rbegin(); it != toasts.rend() && bottom >= 0; ++it) {
    Style st = toast_style(it->severity);
    std::vector<Strip> lines;
    if (!it->title.empty()) {
      Style bold = st;
      bold.set(Attr::bold, true);
      for (auto& l : console.render_lines(Text(it->title, bold), max_text, true)) lines.push_back(l);
    }
    for (const std::string& part : toast_paragraphs(it->message, max_text))
      for (auto& l : console.render_lines(Text(part, st), max_text, true)) lines.push_back(l);
    int width = 0;
    for (auto& l : lines) width = std::max(width, l.cell_length());
    const int box_w = std::min(width + 2, size_.width);
    const int box_h = static_cast<int>(lines.size());
    const int top = bottom - box_h + 1;
    if (top < 0) break;
    const int left = std::max(0, size_.width - box_w - 1);
    for (int i = 0; i < box_h; ++i) {
      const int y = top + i;
      if (y < band.y || y >= band.bottom()) continue;
      // Cells keep the widget below them: toasts do not block the mouse.
      for (int x = std::max(left, band.x); x < left + box_w && x < std::min(size_.width, band.right()); ++x) {
        GridCell& c = at(x, y);
        int owner = c.width == 0 && x > 0 ? at(x - 1, y).pen.widget : c.pen.widget;
        put_cell(x, y, GridCell{" ", Pen::of(st, owner), 0, 1});
      }
      Strip row = lines[static_cast<std::size_t>(i)].apply_style(st);
      Region clip = Region{left + 1, y, box_w - 2, 1}.intersection(band);
      int owner = at(left + 1 < size_.width ? left + 1 : left, y).pen.widget;
      put_strip(left + 1, y, row, clip, owner);
    }
    bottom = top - 2;
  }
}

Widget* Compositor::widget_at(int x, int y) const {
  if (x < 0 || y < 0 || x >= size_.width || y >= size_.height) return nullptr;
  const GridCell* c = &at(x, y);
  if (c->width == 0 && x > 0) c = &at(x - 1, y);
  if (c->pen.widget < 0 || c->pen.widget >= static_cast<int>(widgets_.size())) return nullptr;
  return widgets_[static_cast<std::size_t>(c->pen.widget)].get();
}

std::optional<Offset> Compositor::offset_at(int x, int y) const {
  if (x < 0 || y < 0 || x >= size_.width || y >= size_.height) return std::nullopt;
  const GridCell* c = &at(x, y);
  if (c->width == 0 && x > 0) c = &at(x - 1, y);
  if (!c->pen.has_offset) return std::nullopt;
  return Offset{c->pen.offset_x + c->char_index, c->pen.offset_y};
}

}  // namespace termui
