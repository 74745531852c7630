#pragma once
// A text selection inside one widget, in content offsets: x is a character
// index within a row, y a row index. The end is exclusive; either end may be
// open (nullopt: from the first / to the last character).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "termui/event/geometry.hpp"

namespace termui {

struct Selection {
  std::optional<Offset> start;
  std::optional<Offset> end;

  // The two offsets in reading order (row, then column).
  static Selection from_offsets(Offset a, Offset b);

  // The span of row y as (start, end) character indexes, end -1 meaning to
  // the end of the row; nullopt when the selection does not touch the row.
  std::optional<std::pair<int, int>> get_span(int y) const;

  // The selected part of a text whose rows are separated by "\n": from the
  // start offset up to, not including, the end offset. Offsets past the
  // text are held to it, so a selection that outlived its content never
  // fails.
  std::string extract(std::string_view text) const;

  friend bool operator==(const Selection&, const Selection&) = default;
};

}  // namespace termui
