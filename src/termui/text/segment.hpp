#pragma once
// A run of text in one style: the unit a row is made of.
#include <string>
#include <vector>

#include "termui/text/segment_text.hpp"
#include "termui/text/style.hpp"

namespace termui {

struct Segment {
  SegmentText text;    // UTF-8
  Style style;         // a null Style means "no style"
  bool control = false;  // carries terminal control codes, zero width

  Segment() = default;
  Segment(SegmentText t, Style s = {}, bool ctl = false)
      : text(std::move(t)), style(std::move(s)), control(ctl) {}

  int cell_length() const;  // 0 for control segments

  // Cuts at a cell column: the first part is exactly `cut` cells wide (a
  // two-cell character straddling the cut becomes a blank in each half).
  std::pair<Segment, Segment> split_cells(int cut) const;

  // Splits a segment list at each "\n" into rows (line breaks removed).
  // Always at least one row; a trailing "\n" yields a last, empty row.
  static std::vector<std::vector<Segment>> split_lines(const std::vector<Segment>& segments);

  // Each segment's style as style + own + post_style (own set values win
  // over `style`, post_style wins over both).
  static std::vector<Segment> apply_style(const std::vector<Segment>& segments,
                                          const Style* style, const Style* post_style);

  friend bool operator==(const Segment&, const Segment&) = default;
};

}  // namespace termui
