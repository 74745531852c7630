#include "termui/text/console.hpp"

#include <algorithm>
#include <cstdint>

#include "termui/text/text_runs.hpp"
#include "termui/text/unicode.hpp"
#include "termui/text/utf8_iter.hpp"

namespace termui {
namespace {

struct Cell {
  std::uint32_t off;    // byte offset in the line buffer
  std::uint8_t len;     // bytes
  std::uint8_t width;   // cells
  bool space;
  std::uint32_t style;  // index into the run list
};

using Range = std::pair<std::size_t, std::size_t>;  // [first, last) cell index

class LineLayout {
 public:
  struct Scratch {
    std::vector<Cell> cells;
    std::string buf;
    std::vector<Range> rows;
    std::vector<detail::Run> runs;
  };

  LineLayout(const ConsoleOptions& o, const std::vector<detail::Run>& runs, Scratch& scratch)
      : width_(std::max(o.width, 1)), tab_(std::max(o.tab_size, 1)), fold_(o.overflow == Overflow::fold),
        wrap_(!o.no_wrap), runs_(runs), cells_(scratch.cells), buf_(scratch.buf), rows_(scratch.rows) {
    cells_.clear();
    buf_.clear();
    rows_.clear();
  }

  void render(const std::string& plain, std::vector<Strip>& out) {
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      const auto style = static_cast<std::uint32_t>(r);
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
          auto off = static_cast<std::uint32_t>(buf_.size());
          const std::size_t first = cells_.size();
          cells_.resize(first + (j - i));
          Cell* out = cells_.data() + first;
          for (std::size_t k = i; k < j; ++k) *out++ = Cell{off++, 1, 1, s[k] == ' ', style};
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
          for (int k = 0; k < n; ++k) push(" ", 1, true, style);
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
        push(s.substr(at, i - at), char_width(cp), is_space(cp), style);
      }
    }
    finish(out);
  }

 private:
  void push(std::string_view bytes, int w, bool space, std::uint32_t style) {
    cells_.push_back(Cell{static_cast<std::uint32_t>(buf_.size()), static_cast<std::uint8_t>(bytes.size()),
                          static_cast<std::uint8_t>(w), space, style});
    buf_.append(bytes);
    col_ += w;
  }

  int width_of(std::size_t a, std::size_t b) const {
    int w = 0;
    for (std::size_t k = a; k < b; ++k) w += cells_[k].width;
    return w;
  }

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
      const int full_w = blank_only ? width_of(tok_start, tok_end) : core_w + width_of(core_end, tok_end);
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
    for (auto [a, b] : rows_) {
      int w = width_of(a, b);
      // Trailing blanks past the edge go; in crop mode so does the rest.
      while (w > width_ && b > a && cells_[b - 1].space) w -= cells_[--b].width;
      while (w > width_ && b > a && (!fold_ || b - a > 1)) w -= cells_[--b].width;
      std::vector<Segment> segs;
      std::size_t k = a;
      {
        std::size_t count = 0;
        for (std::size_t q = a; q < b; ++q) count += q == a || cells_[q].style != cells_[q - 1].style;
        segs.reserve(count);
      }
      while (k < b) {
        const std::uint32_t st = cells_[k].style;
        const std::size_t first = k;
        while (k < b && cells_[k].style == st) ++k;
        const std::size_t begin = cells_[first].off;
        const std::size_t end = cells_[k - 1].off + cells_[k - 1].len;
        segs.emplace_back(buf_.substr(begin, end - begin), runs_[st].style);
      }
      out.emplace_back(std::move(segs), w);
    }
    cells_.clear();
    buf_.clear();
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
