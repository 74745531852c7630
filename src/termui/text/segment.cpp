/*
 * Measures and cuts single segments and reshapes segment lists. cell_length and split_cells work
 * on one segment's cells, split_lines turns a list into rows at line feeds, and apply_style layers
 * styles onto each non-control segment. Control segments pass through all of them unchanged and
 * count as zero cells.
 */
#include "termui/text/segment.hpp"

#include "termui/text/unicode.hpp"
#include "termui/text/utf8_iter.hpp"

namespace termui {

int Segment::cell_length() const { return control ? 0 : cell_len(text); }

std::pair<Segment, Segment> Segment::split_cells(int cut) const {
  // Nothing can be taken from a control segment or at a column of zero or less, so the whole
  // segment goes to the right half.
  if (control || cut <= 0) return {Segment{std::string(), style, control}, *this};
  std::size_t i = 0;
  int pos = 0;
  const std::string_view s = text;
  // ASCII runs: one cell per byte (controls never reach a segment's text).
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t j = i;
      const char32_t cp = detail::next_cp(s, j);
      const int w = char_width(cp);
      // Stops before a character that would pass the cut, and before a non-zero-width one that
      // starts exactly at it; zero-width characters at the cut stay on the left.
      if (pos + w > cut || (pos == cut && w > 0)) {
        // Only a two-cell character starting at cut - 1 gets here: with two such characters and
        // cut 3, the left is the first plus a blank and the right is a blank.
        if (pos < cut) {  // a two-cell character straddles the cut
          std::string left(s.substr(0, i));
          left += ' ';
          std::string right(" ");
          right += s.substr(j);
          return {Segment{std::move(left), style}, Segment{std::move(right), style}};
        }
        break;
      }
      pos += w;
      i = j;
    } else {
      if (pos >= cut) break;
      ++pos;
      ++i;
    }
  }
  return {Segment{std::string(s.substr(0, i)), style}, Segment{std::string(s.substr(i)), style}};
}

std::vector<std::vector<Segment>> Segment::split_lines(const std::vector<Segment>& segments) {
  std::vector<std::vector<Segment>> lines(1);
  for (const Segment& seg : segments) {
    // Control segments keep their line feeds and are never split.
    if (seg.control || seg.text.find('\n') == std::string::npos) {
      lines.back().push_back(seg);
      continue;
    }
    std::string_view rest = seg.text;
    for (;;) {
      const std::size_t nl = rest.find('\n');
      const std::string_view piece = rest.substr(0, nl);
      // Empty pieces are dropped, so "a\n" gives rows [a] and [] with no empty segment in either.
      if (!piece.empty()) lines.back().emplace_back(std::string(piece), seg.style);
      if (nl == std::string_view::npos) break;
      lines.emplace_back();
      rest.remove_prefix(nl + 1);
    }
  }
  return lines;
}

std::vector<Segment> Segment::apply_style(const std::vector<Segment>& segments, const Style* style,
                                          const Style* post_style) {
  std::vector<Segment> out;
  out.reserve(segments.size());
  for (const Segment& seg : segments) {
    if (seg.control) {
      out.push_back(seg);
      continue;
    }
    Style st = seg.style;
    // The segment's own set values win over style, and post_style wins over both.
    if (style) st = *style + st;
    if (post_style) st = st + *post_style;
    out.emplace_back(seg.text, st);
  }
  return out;
}

}  // namespace termui
