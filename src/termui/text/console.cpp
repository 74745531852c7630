#include "termui/text/console.hpp"

#include <algorithm>
#include <cstdint>

#include "termui/text/text_runs.hpp"
#include "termui/text/unicode.hpp"
#include "termui/text/utf8_iter.hpp"

namespace termui {
namespace {

struct Cell {
  std::uint32_t off;   // byte offset in the line buffer
  std::uint32_t col;   // first column, from the line's start
  std::uint8_t len;    // bytes
  std::uint8_t width;  // cells
  bool space;
};

struct StyleMark {
  std::size_t cell;     // first cell in this style
  std::uint32_t style;  // index into the run list
};

using Range = std::pair<std::size_t, std::size_t>;  // [first, last) cell index

class LineLayout {
 public:
  struct Scratch {
    std::vector<Cell> cells;
    std::string buf;
    std::vector<Range> rows;
    std::vector<StyleMark> marks;
    std::vector<detail::Run> runs;
  };

  LineLayout(const ConsoleOptions& o, const std::vector<detail::Run>& runs, Scratch& scratch)
      : width_(std::max(o.width, 1)), tab_(std::max(o.tab_size, 1)), fold_(o.overflow == Overflow::fold),
        wrap_(!o.no_wrap), runs_(runs), cells_(scratch.cells), buf_(scratch.buf), rows_(scratch.rows),
        marks_(scratch.marks) {
    cells_.clear();
    buf_.clear();
    rows_.clear();
    marks_.clear();
  }

  void render(const std::string& plain, std::vector<Strip>& out) {
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      style_ = static_cast<std::uint32_t>(r);
      const std::string_view s(plain.data() + runs_[r].begin, runs_[r].end - runs_[r].begin);
      std::size_t i = 0;
      while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {  // printable ASCII run: one copy
          std::size_t j = i + 1;
          while (j < s.size()) {
            const auto d = static_cast<unsigned char>(s[j]);
            if (d < 0x20 || d >= 0x7F) break;
            ++j;
          }
          mark();
          auto off = static_cast<std::uint32_t>(buf_.size());
          auto col = static_cast<std::uint32_t>(col_);
          const std::size_t first = cells_.size();
          cells_.resize(first + (j - i));
          Cell* out_cell = cells_.data() + first;
          for (std::size_t k = i; k < j; ++k) *out_cell++ = Cell{off++, col++, 1, 1, s[k] == ' '};
          buf_.append(s.data() + i, j - i);
          col_ += static_cast<int>(j - i);
          i = j;
          continue;
        }
        if (c == '\n') {
          finish(out);
          ++i;
          continue;
        }
        if (c == '\t') {
          const int n = tab_ - (col_ % tab_);
          for (int k = 0; k < n; ++k) push(" ", 1, true);
          ++i;
          continue;
        }
        if (c < 0x80) {  // other controls never reach the terminal
          ++i;
          continue;
        }
        const std::size_t at = i;
        const char32_t cp = detail::next_cp(s, i);
        if (detail::is_control(cp)) continue;
        push(s.substr(at, i - at), char_width(cp), is_space(cp));
      }
    }
    finish(out);
  }

 private:
  // Records a style change at the next cell.
  void mark() {
    if (marks_.empty() || marks_.back().style != style_) {
      if (!marks_.empty() && marks_.back().cell == cells_.size()) {
        marks_.back().style = style_;
      } else {
        marks_.push_back(StyleMark{cells_.size(), style_});
      }
    }
  }

  void push(std::string_view bytes, int w, bool space) {
    mark();
    cells_.push_back(Cell{static_cast<std::uint32_t>(buf_.size()), static_cast<std::uint32_t>(col_),
                          static_cast<std::uint8_t>(bytes.size()), static_cast<std::uint8_t>(w), space});
    buf_.append(bytes);
    col_ += w;
  }

  int col_at(std::size_t k) const { return k < cells_.size() ? static_cast<int>(cells_[k].col) : col_; }
  int width_of(std::size_t a, std::size_t b) const { return col_at(b) - col_at(a); }

  // Breaks the current line into row ranges.
  void layout() {
    rows_.clear();
    const std::size_t n = cells_.size();
    if (col_ <= width_ || n == 0) {
      rows_.emplace_back(0, n);
      return;
    }
    if (!wrap_) {
      if (fold_) {
        chop(0, n, 0);
      } else {
        rows_.emplace_back(0, n);
      }
      return;
    }
    std::size_t row_start = 0;
    int pos = 0;
    std::size_t i = 0;
    while (i < n) {
      const std::size_t tok_start = i;
      std::size_t j = i;
      while (j < n && cells_[j].space) ++j;
      const bool blank_only = j == n;
      while (j < n && !cells_[j].space) ++j;
      const std::size_t core_end = j;
      while (j < n && cells_[j].space) ++j;
      const std::size_t tok_end = j;
      const int core_w = blank_only ? 0 : width_of(tok_start, core_end);
      const int full_w = width_of(tok_start, tok_end);
      if (pos + core_w <= width_) {
        pos += full_w;
      } else if (core_w > width_) {
        if (pos > 0) {
          rows_.emplace_back(row_start, tok_start);
          row_start = tok_start;
          pos = 0;
        }
        if (fold_) {
          row_start = chop(tok_start, core_end, row_start, &pos);
          pos += width_of(core_end, tok_end);
        } else {
          pos += full_w;
        }
      } else {
        rows_.emplace_back(row_start, tok_start);
        row_start = tok_start;
        pos = full_w;
      }
      i = tok_end;
    }
    rows_.emplace_back(row_start, n);
  }

  // Folds cells [a, b) into rows of at most width_ cells; the last, partial
  // row stays open when pos_out is given (its start is returned).
  std::size_t chop(std::size_t a, std::size_t b, std::size_t row_start, int* pos_out = nullptr) {
    int pos = 0;
    for (std::size_t k = a; k < b; ++k) {
      const int w = cells_[k].width;
      if (pos + w > width_ && pos > 0) {
        rows_.emplace_back(row_start, k);
        row_start = k;
        pos = 0;
      }
      pos += w;
    }
    if (pos_out) {
      *pos_out = pos;
    } else {
      rows_.emplace_back(row_start, b);
    }
    return row_start;
  }

  void finish(std::vector<Strip>& out) {
    layout();
    out.reserve(out.size() + rows_.size());
    std::size_t m = 0;  // style mark in force at the row's first cell
    for (auto [a, b] : rows_) {
      int w = width_of(a, b);
      // Trailing blanks past the edge go; in crop mode so does the rest.
      while (w > width_ && b > a && cells_[b - 1].space) w -= cells_[--b].width;
      while (w > width_ && b > a && (!fold_ || b - a > 1)) w -= cells_[--b].width;
      std::vector<Segment> segs;
      if (b > a) {
        while (m + 1 < marks_.size() && marks_[m + 1].cell <= a) ++m;
        std::size_t last = m;
        while (last + 1 < marks_.size() && marks_[last + 1].cell < b) ++last;
        segs.reserve(last - m + 1);
        for (std::size_t k = m; k <= last; ++k) {
          const std::size_t first = std::max(marks_[k].cell, a);
          const std::size_t stop = k + 1 < marks_.size() ? std::min(marks_[k + 1].cell, b) : b;
          const std::size_t begin = cells_[first].off;
          const std::size_t end = cells_[stop - 1].off + cells_[stop - 1].len;
          segs.emplace_back(buf_.substr(begin, end - begin), runs_[marks_[k].style].style);
        }
      }
      out.emplace_back(std::move(segs), w);
    }
    cells_.clear();
    buf_.clear();
    marks_.clear();
    col_ = 0;
  }

  const int width_;
  const int tab_;
  const bool fold_;
  const bool wrap_;
  const std::vector<detail::Run>& runs_;
  // Reused between calls on one thread: no allocation per line.
  std::vector<Cell>& cells_;
  std::string& buf_;
  std::vector<Range>& rows_;
  std::vector<StyleMark>& marks_;
  std::uint32_t style_ = 0;
  int col_ = 0;
};

}  // namespace

ConsoleOptions Console::options() const {
  ConsoleOptions o;
  o.width = width_;
  return o;
}

std::vector<Strip> Console::render_lines(const Text& text, const ConsoleOptions& options) const {
  thread_local LineLayout::Scratch scratch;
  std::vector<detail::Run>& runs = scratch.runs;
  detail::style_runs(text, runs);
  std::vector<Strip> out;
  LineLayout(options, runs, scratch).render(text.plain(), out);
  return out;
}

std::vector<Strip> Console::render_lines(const Text& text, int width, bool fold) const {
  ConsoleOptions o;
  o.width = width;
  o.overflow = fold ? Overflow::fold : Overflow::crop;
  return render_lines(text, o);
}

}  // namespace termui
