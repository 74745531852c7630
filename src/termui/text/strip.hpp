#pragma once
// One row of segments. Immutable and shared by handle: copying a Strip copies
// a pointer, so a cache and a row list hold the same row. The width in cells
// is computed once.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "termui/text/segment.hpp"

namespace termui {

namespace detail {
class StripRows;
}

class Strip {
 public:
  Strip();  // empty row, 0 cells
  // cell_length, when given, is trusted (no measuring).
  explicit Strip(std::vector<Segment> segments, std::optional<int> cell_length = std::nullopt);

  // `cells` blank cells in `style`; 0 or less gives an empty row.
  static Strip blank(int cells, const Style& style = {});
  // The rows side by side; as wide as their sum.
  static Strip join(std::span<const Strip> strips);
  static Strip join(std::initializer_list<Strip> strips);

  int cell_length() const { return d_->cell_length; }
  const std::vector<Segment>& segments() const { return d_->segments; }
  bool empty() const { return d_->segments.empty(); }
  // Characters in order (control segments excluded).
  std::string text() const;

  // Cells [start, end) (clamped to the row). For 0 <= start <= end <=
  // cell_length() the result is exactly end - start cells: half of a
  // two-cell character becomes a blank in that character's style.
  Strip crop(int start, int end) const;
  // Extended on the right with blanks in `style` to at least `end` cells,
  // then cropped: always exactly max(end - start, 0) cells for start >= 0.
  Strip crop_extend(int start, int end, const Style& style = {}) const;
  // `style` beneath every segment's own style (own set values win).
  Strip apply_style(const Style& style) const;
  // `style` on top of every segment's own style (its set values win).
  Strip apply_post_style(const Style& style) const;

  // Same handle (cheap identity test for caches and tests).
  bool same_as(const Strip& o) const { return d_ == o.d_; }
  friend bool operator==(const Strip& a, const Strip& b) {
    return a.d_ == b.d_ || (a.d_->cell_length == b.d_->cell_length && a.d_->segments == b.d_->segments);
  }

 private:
  friend class detail::StripRows;
  struct Data {
    std::vector<Segment> segments;
    int cell_length = 0;
  };
  explicit Strip(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

namespace detail {

// Internal: rows made together (the rows of one line of text) in one
// allocation instead of one each; it is freed when the last of them goes.
class StripRows {
 public:
  explicit StripRows(std::size_t count) : rows_(std::make_shared<Strip::Data[]>(count)) {}
  // Row k's segments, filled before row(k) hands the row out.
  std::vector<Segment>& segments(std::size_t k) { return rows_[k].segments; }
  // Row k, cell_length cells wide (trusted, not measured).
  Strip row(std::size_t k, int cell_length) {
    rows_[k].cell_length = cell_length;
    return Strip(std::shared_ptr<const Strip::Data>(rows_, &rows_[k]));
  }

 private:
  std::shared_ptr<Strip::Data[]> rows_;
};

}  // namespace detail

}  // namespace termui
