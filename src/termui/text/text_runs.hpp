#pragma once
// Internal: a Text as consecutive byte ranges of one resolved style each.
#include <cstddef>
#include <vector>

#include "termui/text/style.hpp"
#include "termui/text/text.hpp"

namespace termui::detail {

struct Run {
  std::size_t begin = 0;  // byte offsets into Text::plain()
  std::size_t end = 0;
  Style style;
};

// Covers the whole plain text in order, without empty runs.
void style_runs(const Text& text, std::vector<Run>& out);

}  // namespace termui::detail
