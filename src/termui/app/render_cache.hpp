#pragma once
// RenderCache: what a widget drew, kept until something it depends on
// changes, so an unchanged widget is never rendered again. Two layers: the
// lines of render() (per content size and base style) and the content rows
// the compositor takes (render_line cut or padded to the content width, per
// content size, scroll offset and base style).
// Failure: a render function's exception passes through (that row stays stale).
//
// Threads: the UI thread (each widget has its own).
#include <functional>
#include <vector>

#include "termui/event/geometry.hpp"
#include "termui/text/strip.hpp"
#include "termui/text/style.hpp"

namespace termui {

class RenderCache {
 public:
  // Everything drawn is stale.
  void invalidate();
  // Only the lines of render() are stale.
  void invalidate_lines() { lines_valid_ = false; }
  // Rows [first, first + count) and the lines of render() are stale.
  void invalidate_rows(int first, int count);

  // The lines of render() at `size` in `base`; make fills the (emptied)
  // lines when they are stale.
  const std::vector<Strip>& lines(Size size, const Style& base, const std::function<void(std::vector<Strip>&)>& make);
  // Content row y at `size` (an empty strip outside it); make(y) renders it
  // when it is stale.
  const Strip& row(int y, Size size, Offset scroll, const Style& base, const std::function<Strip(int)>& make);

 private:
  std::vector<Strip> lines_;
  Size lines_size_{-1, -1};
  Style lines_style_;
  bool lines_valid_ = false;

  std::vector<Strip> rows_;
  std::vector<bool> row_ok_;
  Size rows_size_{-1, -1};
  Offset rows_scroll_;
  Style rows_style_;
};

}  // namespace termui
