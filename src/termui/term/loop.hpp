#pragma once
// loop_last: iterate a sequence with a flag that is true for its last item.
//   for (auto [last, item] : loop_last(items)) ...
#include <cstddef>
#include <iterator>
#include <utility>

namespace termui {

template <typename Range>
class LoopLast {
 public:
  explicit LoopLast(Range& r) : r_(r) {}
  class iterator {
   public:
    using Inner = decltype(std::begin(std::declval<Range&>()));
    iterator(Inner it, Inner end) : it_(it), end_(end) {}
    auto operator*() const {
      Inner next = it_;
      ++next;
      return std::pair<bool, decltype(*it_)>(next == end_, *it_);
    }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return it_ != o.it_; }
    bool operator==(const iterator& o) const { return it_ == o.it_; }

   private:
    Inner it_, end_;
  };
  iterator begin() const { return {std::begin(r_), std::end(r_)}; }
  iterator end() const { return {std::end(r_), std::end(r_)}; }

 private:
  Range& r_;
};

template <typename Range>
LoopLast<Range> loop_last(Range& r) {
  return LoopLast<Range>(r);
}

}  // namespace termui
