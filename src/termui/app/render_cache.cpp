/*
 * Serves a widget's rendered lines and rows from cache, re-rendering through the caller's make
 * function only when marked stale or when the size, scroll or base style it was made with differs.
 */
#include "termui/app/render_cache.hpp"

#include <algorithm>

namespace termui {

void RenderCache::invalidate() {
  lines_valid_ = false;
  row_ok_.assign(row_ok_.size(), false);
}

void RenderCache::invalidate_rows(int first, int count) {
  lines_valid_ = false;
  // Indices are clamped, e.g. first -2 and count 5 mark rows 0 to 2 stale.
  for (int y = std::max(first, 0); y < first + count && y < static_cast<int>(row_ok_.size()); ++y)
    row_ok_[static_cast<std::size_t>(y)] = false;
}

const std::vector<Strip>& RenderCache::lines(Size size, const Style& base,
                                             const std::function<void(std::vector<Strip>&)>& make) {
  if (lines_valid_ && lines_size_ == size && lines_style_ == base) return lines_;
  lines_valid_ = true;
  lines_size_ = size;
  lines_style_ = base;
  lines_.clear();
  make(lines_);
  return lines_;
}

const Strip& RenderCache::row(int y, Size size, Offset scroll, const Style& base,
                              const std::function<Strip(int)>& make) {
  // Any change of size, scroll or base style drops every cached row at once.
  if (!(rows_size_ == size) || !(rows_scroll_ == scroll) || !(rows_style_ == base)) {
    rows_size_ = size;
    rows_scroll_ = scroll;
    rows_style_ = base;
    rows_.assign(static_cast<std::size_t>(std::max(size.height, 0)), Strip());
    row_ok_.assign(rows_.size(), false);
  }
  static const Strip none;
  if (y < 0 || y >= static_cast<int>(rows_.size())) return none;
  const auto i = static_cast<std::size_t>(y);
  if (!row_ok_[i]) {
    Strip made = make(y);
    if (made.cell_length() != size.width) made = made.crop_extend(0, size.width, base);
    rows_[i] = std::move(made);
    // A row is marked fresh only after make returns, so a throwing make leaves it stale for the
    // next call.
    row_ok_[i] = true;
  }
  return rows_[i];
}

}  // namespace termui
