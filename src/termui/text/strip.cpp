/*
 * Builds and transforms Strip rows: constructors fix a row's cell width once, and crop,
 * crop_extend, join and the style methods make new rows from existing ones without changing them.
 * The width is passed in rather than measured again wherever it follows from the inputs, so crop's
 * exact width relies on split_cells filling a cut two-cell character with blanks. Methods that
 * would leave a row unchanged return the same handle.
 */
#include "termui/text/strip.hpp"

#include <algorithm>

namespace termui {
Strip::Strip() {
  // Every default-constructed Strip shares this one empty Data, so making empty rows allocates
  // nothing after the first.
  static const auto empty = std::make_shared<const Data>();
  d_ = empty;
}

Strip::Strip(std::vector<Segment> segments, std::optional<int> cell_length) {
  auto d = std::make_shared<Data>();
  d->segments = std::move(segments);
  if (cell_length) {
    d->cell_length = *cell_length;
  } else {
    int n = 0;
    // Measured only when no width was passed; control segments add 0.
    for (const Segment& s : d->segments) n += s.cell_length();
    d->cell_length = n;
  }
  d_ = std::move(d);
}

Strip Strip::blank(int cells, const Style& style) {
  if (cells <= 0) return Strip();
  std::vector<Segment> segs;
  segs.emplace_back(std::string(static_cast<std::size_t>(cells), ' '), style);
  return Strip(std::move(segs), cells);
}

Strip Strip::join(std::span<const Strip> strips) {
  std::size_t count = 0;
  int cells = 0;
  for (const Strip& s : strips) {
    count += s.segments().size();
    cells += s.cell_length();
  }
  std::vector<Segment> segs;
  // Reserved to the exact total so the inserts never reallocate.
  segs.reserve(count);
  for (const Strip& s : strips) segs.insert(segs.end(), s.segments().begin(), s.segments().end());
  return Strip(std::move(segs), cells);
}

Strip Strip::join(std::initializer_list<Strip> strips) {
  return join(std::span<const Strip>(strips.begin(), strips.size()));
}

std::string Strip::text() const {
  std::string out;
  for (const Segment& s : d_->segments) {
    if (!s.control) out += s.text;
  }
  return out;
}

Strip Strip::crop(int start, int end) const {
  const int len = d_->cell_length;
  start = std::clamp(start, 0, len);
  end = std::clamp(end, start, len);
  // The whole row is asked for, so the same handle comes back with no copy.
  if (start == 0 && end == len) return *this;
  if (start == end) return Strip();
  std::vector<Segment> out;
  int pos = 0;
  for (const Segment& seg : d_->segments) {
    if (pos >= end) break;
    if (seg.control) {
      // A control segment is kept only once the start is reached and before the end, adding no
      // width.
      if (pos >= start) out.push_back(seg);
      continue;
    }
    const int w = seg.cell_length();
    const int seg_end = pos + w;
    if (seg_end <= start) {
      pos = seg_end;
      continue;
    }
    if (pos >= start && seg_end <= end) {
      out.push_back(seg);
    } else {
      // A segment crossing a boundary is cut once or twice: one covering cells [2, 7) cropped to
      // [4, 6) first loses 2 cells, then keeps the first 2 of what remains.
      Segment piece = seg;
      int piece_pos = pos;
      if (piece_pos < start) {
        piece = std::move(piece.split_cells(start - piece_pos).second);
        piece_pos = start;
      }
      if (seg_end > end) {
        piece = std::move(piece.split_cells(end - piece_pos).first);
      }
      // A cut can leave nothing, and empty pieces are not kept.
      if (!piece.text.empty()) out.push_back(std::move(piece));
    }
    pos = seg_end;
  }
  return Strip(std::move(out), end - start);
}

Strip Strip::crop_extend(int start, int end, const Style& style) const {
  start = std::max(start, 0);
  if (end <= start) return Strip();
  const int len = d_->cell_length;
  // Entirely inside the row: a plain crop.
  if (end <= len) return crop(start, end);
  if (start >= len) return blank(end - start, style);
  // Example: a 5-cell row with start 2 and end 8 gives cells [2, 5) plus 3 blanks, 6 cells in all.
  Strip head = crop(start, len);
  std::vector<Segment> segs = head.segments();
  segs.emplace_back(std::string(static_cast<std::size_t>(end - len), ' '), style);
  return Strip(std::move(segs), end - start);
}

Strip Strip::apply_style(const Style& style) const {
  if (style.is_null() || d_->segments.empty()) return *this;
  // Styles do not change widths, so the old cell length is reused instead of measured.
  return Strip(Segment::apply_style(d_->segments, &style, nullptr), d_->cell_length);
}

Strip Strip::apply_post_style(const Style& style) const {
  if (style.is_null() || d_->segments.empty()) return *this;
  return Strip(Segment::apply_style(d_->segments, nullptr, &style), d_->cell_length);
}

}  // namespace termui
