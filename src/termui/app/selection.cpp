/*
 * Builds, queries and applies text selections held as two optional offsets. from_offsets puts a
 * pair in reading order, get_span answers one row at a time for painting, and extract cuts the
 * selected characters out of a UTF-8 text. extract works on decoded code points, so x counts
 * characters, not bytes.
 */
#include "termui/app/selection.hpp"

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"

namespace termui {

Selection Selection::from_offsets(Offset a, Offset b) {
  // Equal offsets are not swapped; such a selection covers nothing because the end is exclusive.
  if (b.y < a.y || (b.y == a.y && b.x < a.x)) std::swap(a, b);
  return Selection{a, b};
}

std::optional<std::pair<int, int>> Selection::get_span(int y) const {
  const int sy = start ? start->y : 0;
  const bool open_end = !end.has_value();
  const int ey = open_end ? y : end->y;
  // With an open end, every row from the start onward is touched. For example, start (3,2) and end
  // (1,4) give (3,-1) on row 2, (0,1) on row 4 and nullopt on row 5.
  if (y < sy || (!open_end && y > ey)) return std::nullopt;
  const int sx = (start && y == start->y) ? start->x : 0;
  const int ex = (!open_end && y == end->y) ? end->x : -1;
  return std::make_pair(sx, ex);
}

std::string Selection::extract(std::string_view text) const {
  std::vector<std::u32string> lines;
  {
    std::u32string all = base::utf8::decode(text);
    std::size_t pos = 0;
    // At least one line is always pushed, even for empty text, so lines[last] below always exists.
    while (true) {
      std::size_t nl = all.find(U'\n', pos);
      if (nl == std::u32string::npos) {
        lines.push_back(all.substr(pos));
        break;
      }
      lines.push_back(all.substr(pos, nl - pos));
      pos = nl + 1;
    }
  }
  const int last = static_cast<int>(lines.size()) - 1;
  auto clamp_point = [&](Offset o) {
    if (o.y < 0) return Offset{0, 0};
    // An offset above the text snaps to its start, and one below it snaps to the end of the last
    // row.
    if (o.y > last) return Offset{static_cast<int>(lines[last].size()), last};
    int len = static_cast<int>(lines[o.y].size());
    return Offset{std::clamp(o.x, 0, len), o.y};
  };
  Offset s = clamp_point(start.value_or(Offset{0, 0}));
  Offset e = end ? clamp_point(*end) : Offset{static_cast<int>(lines[last].size()), last};
  // An empty or reversed range after clamping yields an empty string.
  if (e.y < s.y || (e.y == s.y && e.x <= s.x)) return {};
  std::u32string out;
  for (int y = s.y; y <= e.y; ++y) {
    const auto& line = lines[y];
    std::size_t from = (y == s.y) ? static_cast<std::size_t>(s.x) : 0;
    std::size_t to = (y == e.y) ? static_cast<std::size_t>(e.x) : line.size();
    // Rows between start and end are taken whole and joined by the newlines that separated them.
    if (y != s.y) out.push_back(U'\n');
    out.append(line, from, to - from);
  }
  return base::utf8::encode(out);
}

}  // namespace termui
