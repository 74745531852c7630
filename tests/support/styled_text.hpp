#pragma once
// Helpers for tests of styled text: segments written out as "text{style}"
// runs, and strips given the offset meta that screen selection reads.
#include <string>
#include <utility>
#include <vector>

#include "termui/text/segment.hpp"
#include "termui/text/strip.hpp"
#include "termui/text/style.hpp"
#include "termui/text/text.hpp"
#include "termui/text/unicode.hpp"

namespace testsupport {

// "text{style}" per segment, joined with "|"; unstyled segments bare.
inline std::string describe(const std::vector<termui::Segment>& segments) {
  std::string out;
  for (const termui::Segment& s : segments) {
    if (!out.empty()) out += '|';
    out += s.text;
    if (!s.style.is_null()) out += "{" + s.style.to_string() + "}";
  }
  return out;
}
// The rendered runs of a text.
inline std::string describe(const termui::Text& t) { return describe(t.render()); }
inline std::string describe(const termui::Strip& s) { return describe(s.segments()); }

// Every segment with its style replaced by own + an offset meta of
// (characters before it, row).
inline termui::Strip with_offsets(const termui::Strip& strip, int row) {
  std::vector<termui::Segment> segs;
  int chars = 0;
  for (const termui::Segment& s : strip.segments()) {
    segs.emplace_back(s.text, s.style + termui::Style::from_offset(chars, row), s.control);
    chars += static_cast<int>(termui::char_count(s.text));
  }
  return termui::Strip(std::move(segs), strip.cell_length());
}

}  // namespace testsupport
