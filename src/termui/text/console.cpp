#include "termui/text/console.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.hpp"
#include "termui/text/char_table.hpp"
#include "termui/text/text_runs.hpp"
#include "termui/text/unicode.hpp"
#include "termui/text/utf8_iter.hpp"

namespace termui {
namespace {

// A style change: the run in force from this byte of the line buffer on.
struct StyleMark {
  // Left unset: a list of them is sized first and then written.
  StyleMark() {}  // NOLINT
  StyleMark(std::uint32_t o, const Style* s) : off(o), style(s) {}
  std::uint32_t off;   // byte offset in the line
  const Style* style;  // the text's own, or a run's
};

// One row: bytes [a, b) of the line buffer, columns [ca, cb).
struct Row {
  std::size_t a, b;
  int ca, cb;
};

using Range = std::pair<std::size_t, std::size_t>;  // [first, second) bytes

// A character whose width in cells is not its length in bytes (wide,
// zero-width). Between two of them columns grow with byte offsets.
struct Shift {
  std::size_t start, end;  // bytes
  int col_start, col_end;  // columns
};

// One character of the line buffer.
struct Char {
  std::size_t next;  // byte offset after it
  int width;
  bool space;
};

// Bytes of w (little-endian) that end a run of printable ASCII: controls,
// DEL and non-ASCII. The lowest flagged byte is exact.
inline std::uint64_t not_printable_ascii(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const std::uint64_t x = w ^ (kOnes * 0x7F);
  return (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | ((x - kOnes) & ~x & kHigh);
}

// End of the run of printable ASCII starting at s[i].
inline std::size_t printable_ascii_end(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time; signed, the bytes from 0x80 on are below 0x20.
  const __m128i below = _mm_set1_epi8(0x1F), above = _mm_set1_epi8(0x7F);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i ok = _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above));
    if (const unsigned stop = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xFFFFu) {
      return i + static_cast<std::size_t>(std::countr_zero(stop));
    }
    i += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (const std::uint64_t stop = not_printable_ascii(w)) return i + static_cast<std::size_t>(std::countr_zero(stop) >> 3);
      i += 8;
    }
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x7F) break;
    ++i;
  }
  return i;
}

// True when s[i] (lead byte 0xE2) starts a bidi embedding, override or
// isolate (U+202A-202E, U+2066-2069): E2 80 AA-AE, E2 81 A6-A9.
inline bool bidi_control_at(std::string_view s, std::size_t i) {
  if (i + 2 >= s.size()) return false;
  const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

// True when the text is one line that lays out as it stands: no character
// that is_control() drops (C0 including TAB and LF, DEL, C1, bidi controls).
bool is_clean(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (;;) {
    // Next byte below 0x20, DEL, 0xC2 (the lead byte of C1 controls) or
    // 0xE2 (that of the bidi controls).
    if constexpr (std::endian::native == std::endian::little) {
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        const std::uint64_t x = w ^ (kOnes * 0x7F);
        const std::uint64_t y = w ^ (kOnes * 0xC2);
        const std::uint64_t z = w ^ (kOnes * 0xE2);
        const std::uint64_t hit = ((w - kOnes * 0x20) & ~w & kHigh) | ((x - kOnes) & ~x & kHigh) |
                                  ((y - kOnes) & ~y & kHigh) | ((z - kOnes) & ~z & kHigh);
        if (hit) {
          i += static_cast<std::size_t>(std::countr_zero(hit) >> 3);
          break;
        }
        i += 8;
      }
    }
    while (i < n) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == 0x7F || c == 0xC2 || c == 0xE2) break;
      ++i;
    }
    if (i >= n) return true;
    if (static_cast<unsigned char>(s[i]) == 0xE2) {
      if (bidi_control_at(s, i)) return false;
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) != 0xC2 || i + 1 >= n || static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      return false;
    }
    i += 2;  // U+00A0..U+00BF
  }
}

// Lays out the characters of each line (tabs expanded, controls dropped)
// in a byte buffer, then breaks it into rows by walking those bytes; only
// non-ASCII characters are decoded.
class LineLayout final : private detail::WideCharSink {
 public:
  struct Scratch {
    std::string buf;
    std::vector<std::uint64_t> spaces;
    std::vector<Shift> shifts;
    std::vector<Range> wide_spaces;
    std::vector<Row> rows;
    std::vector<StyleMark> marks;
    std::vector<detail::Run> runs;
    std::vector<detail::CharToByte::Wide> wides;
  };

  LineLayout(const ConsoleOptions& o, Scratch& scratch)
      : width_(std::max(o.width, 1)), tab_(std::max(o.tab_size, 1)), fold_(o.overflow == Overflow::fold),
        wrap_(!o.no_wrap), wides_(scratch.wides), buf_(scratch.buf), rows_(scratch.rows), marks_(scratch.marks),
        spaces_(scratch.spaces), shifts_(scratch.shifts), wide_spaces_(scratch.wide_spaces) {
    buf_.clear();
    rows_.clear();
    marks_.clear();
  }

  // A text without a style of its own and with spans that do not overlap,
  // on one line without control characters (is_clean): laid out in place,
  // styles straight from the spans.
  // False, with nothing done, when the text is not clean after all.
  bool render_spans(const Text& text, std::vector<Strip>& out) {
    const std::size_t length = text.length();
    line_ = text.plain();
    col_ = measure(true);
    if (col_ < 0) {
      col_ = 0;
      measured_ = false;
      return false;
    }
    // Character index -> byte offset, for indexes that never decrease; a
    // last entry past every index ends the list of multi-byte characters.
    wides_.push_back(detail::CharToByte::Wide{~std::size_t{0}, 0});
    const detail::CharToByte::Wide* wide = wides_.data();
    std::size_t extra = 0;  // bytes beyond one a character before the index
    const std::size_t size = line_.size();
    auto byte_at = [&](std::size_t ch) {
      while (wide->chars <= ch) extra = (wide++)->extra;
      return std::min(ch + extra, size);
    };
    const std::vector<Span>& spans = text.spans();
    // At most a gap before each span and one after the last; written
    // unconditionally, kept by advancing (gaps come and go at random).
    marks_.resize(2 * spans.size() + 1);
    StyleMark* const marks = marks_.data();
    std::size_t count = 0;
    std::size_t pos = 0;
    std::size_t end = 0;  // of the span before, unclamped
    for (const Span& s : spans) {
      if (s.start < end) {  // overlapping spans: not for this path
        marks_.clear();
        col_ = 0;
        measured_ = false;
        return false;
      }
      end = s.end;
      const std::size_t a = std::min(s.start, length), b = std::min(s.end, length);
      if (a >= b) continue;
      marks[count] = StyleMark{static_cast<std::uint32_t>(byte_at(pos)), &text.style()};
      count += pos < a;
      marks[count++] = StyleMark{static_cast<std::uint32_t>(byte_at(a)), &s.style};
      pos = b;
    }
    marks[count] = StyleMark{static_cast<std::uint32_t>(byte_at(pos)), &text.style()};
    count += pos < length;
    marks_.resize(count);
    emit(out);
    return true;
  }

  // One line of terminal output decoded straight into the line buffer,
  // its styles as byte offsets and its wide characters listed while it is
  // decoded (no Text, no second pass over the characters). False, with
  // nothing appended, for input the two-step route must take (invalid
  // UTF-8, a TAB or a line feed kept).
  bool render_ansi(std::string_view bytes, std::vector<Strip>& out) {
    std::size_t count = 0;
    detail::StyleAt* styles = nullptr;
    if (!detail::ansi_line_styles(bytes, buf_, styles, count, this)) {
      buf_.clear();
      shift_ = 0;
      return false;
    }
    // Zero bytes after the line: the walks below read whole blocks past its
    // end instead of finishing byte by byte.
    const std::size_t n = buf_.size();
    buf_.append(kPad, '\0');
    take_decoded(std::string_view(buf_.data(), n));
    padded_ = true;
    // The decoder's packed styles go straight into the segments (no Style
    // a mark in between); an end mark past every byte closes the list.
    styles[count].at = ~std::size_t{0};
    layout();
    emit_rows(out, styles, count);
    padded_ = false;
    return true;
  }

  // Counts the rows render() would give these characters into `extent`;
  // styles do not move row breaks.
  void measure_rows(std::string_view plain, Console::Extent& extent) {
    extent_ = &extent;
    std::vector<Strip> none;
    if (is_clean(plain)) {
      line_ = plain;
      col_ = measure();
      emit(none);
      return;
    }
    add_chars(plain, none);
    finish(none);
  }

  // measure_rows of the characters of terminal output: a line without
  // TAB or line feed is measured while it is decoded.
  void measure_ansi(std::string_view bytes, Console::Extent& extent) {
    thread_local std::string plain;  // serves line after line
    if (!detail::plain_from_ansi(bytes, plain, this)) {
      measure_rows(plain, extent);
      return;
    }
    extent_ = &extent;
    take_decoded(plain);
    std::vector<Strip> none;
    emit(none);
  }

  void render(std::string_view plain, const std::vector<detail::Run>& runs, std::vector<Strip>& out) {
    if (is_clean(plain)) {  // one line as it stands: no copy
      for (const detail::Run& r : runs) marks_.push_back(StyleMark{static_cast<std::uint32_t>(r.begin), &r.style});
      line_ = plain;
      col_ = measure();
      emit(out);
      return;
    }
    for (const detail::Run& run : runs) {
      style_ = &run.style;
      add_chars(std::string_view(plain.data() + run.begin, run.end - run.begin), out);
    }
    finish(out);
  }

 private:
  // What measure() lists, told character by character (shift_ is column -
  // byte offset so far).
  void start() override {
    shifts_.clear();
    wide_spaces_.clear();
    shift_ = 0;
  }
  void add(std::size_t at, std::size_t len, char32_t cp) override {
    const detail::CharInfo info = detail::char_info(cp);
    const auto bytes = static_cast<int>(len);
    if (info.width != bytes) {
      const int col = static_cast<int>(at) + shift_;
      shift_ += info.width - bytes;
      shifts_.push_back(Shift{at, at + len, col, col + info.width});
    }
    if (info.space) wide_spaces_.push_back(Range{at, at + len});
  }

  // The line to break: characters decoded with this object as their sink,
  // so its wide characters are listed (measured) and shift_ holds the
  // line's width beyond its length in bytes.
  void take_decoded(std::string_view line) {
    line_ = line;
    col_ = static_cast<int>(line.size()) + shift_;
    shift_ = 0;
    measured_ = true;
  }

  // Lays out characters in style_: tabs expanded, controls dropped, a line
  // feed ends the line.
  void add_chars(std::string_view s, std::vector<Strip>& out) {
    std::size_t i = 0;
    while (i < s.size()) {
      const std::size_t j = printable_ascii_end(s, i);
      if (j > i) {  // printable ASCII: one cell a byte
        mark();
        buf_.append(s.data() + i, j - i);
        col_ += static_cast<int>(j - i);
        i = j;
        if (i >= s.size()) break;
      }
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '\n') {
        finish(out);
        ++i;
        continue;
      }
      if (c == '\t') {
        const int n = tab_ - (col_ % tab_);
        mark();
        buf_.append(static_cast<std::size_t>(n), ' ');
        col_ += n;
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
      mark();
      buf_.append(s.data() + at, i - at);
      col_ += char_width(cp);
    }
  }

  // Records a style change at the next character.
  void mark() {
    const auto off = static_cast<std::uint32_t>(buf_.size());
    if (marks_.empty() || marks_.back().style != style_) {
      if (!marks_.empty() && marks_.back().off == off) {
        marks_.back().style = style_;
      } else {
        marks_.push_back(StyleMark{off, style_});
      }
    }
  }

  // The character at line_[k] (k < size).
  Char at(std::size_t k) const {
    const auto c = static_cast<unsigned char>(line_[k]);
    if (c < 0x80) return {k + 1, 1, c == ' '};
    char32_t cp;
    return decoded(k, cp);
  }
  // The non-ASCII character at line_[k], its code point in cp.
  Char decoded(std::size_t k, char32_t& cp) const {
    const std::size_t len = base::utf8::decode_one(line_, k, cp);
    const detail::CharInfo info = detail::char_info(cp);
    return {k + len, info.width, info.space};
  }
  // Start of the character before byte k (k > 0).
  std::size_t before(std::size_t k) const {
    do {
      --k;
    } while (k > 0 && (static_cast<unsigned char>(line_[k]) & 0xC0) == 0x80);
    return k;
  }

  // Lists the non-ASCII characters of line_ whose width is not their byte
  // length (shifts_) or that are white space (wide_spaces_), and with
  // list_wides all of them, for character -> byte lookups (wides_);
  // returns the width of the line, or -1 when it holds a control character
  // (see is_clean).
  int measure(bool list_wides = false) {
    shifts_.clear();
    wide_spaces_.clear();
    wides_.clear();
    std::size_t extra = 0;  // bytes beyond one a character
    const std::size_t n = line_.size();
    int shift = 0;  // column - byte offset
    std::size_t i = printable_ascii_end(line_, 0);
    while (i < n) {
      if (static_cast<unsigned char>(line_[i]) < 0x80) return -1;  // C0 or DEL
      char32_t cp;
      const Char ch = decoded(i, cp);
      // C1 and bidi controls, tested together: which of the two a character
      // is not would be a branch mispredicted from one character to the next.
      const unsigned u = cp;
      if ((u - 0x80u < 0x20u) | (u - 0x202Au < 5u) | (u - 0x2066u < 4u)) return -1;
      const auto len = static_cast<int>(ch.next - i);
      if (ch.width != len) {
        const int col = static_cast<int>(i) + shift;
        shift += ch.width - len;
        shifts_.push_back(Shift{i, ch.next, col, col + ch.width});
      }
      if (ch.space) wide_spaces_.push_back(Range{i, ch.next});
      if (list_wides) {
        extra += ch.next - i - 1;
        wides_.push_back(detail::CharToByte::Wide{ch.next - extra, extra});
      }
      i = printable_ascii_end(line_, ch.next);
    }
    measured_ = true;
    return static_cast<int>(n) + shift;
  }

  // Marks the white space of line_ in spaces_, one bit a byte (every byte
  // of a white-space character). Needs measure().
  void index_spaces() {
    const std::size_t n = line_.size();
    const char* const p = line_.data();
    spaces_.assign(n / 64 + 2, 0);
    std::uint64_t* const out = spaces_.data();
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(' ');
    // Padded, the last block runs into the zeros after the line.
    for (const std::size_t end = padded_ ? n + 15 : n; i + 16 <= end; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const auto bits = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, blank))));
      out[i >> 6] |= bits << (i & 63);  // i is a multiple of 16: never across two words
    }
#else
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101ull;
      constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
      std::uint64_t word = 0;
      for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        const std::uint64_t x = w ^ (kOnes * ' ');
        const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);  // 0x80 in each space byte
        word |= (((zero >> 7) * 0x0102040810204080ull) >> 56) << (i & 63);
        if ((i & 63) == 56) {
          out[i >> 6] = word;
          word = 0;
        }
      }
      out[i >> 6] = word;
    }
#endif
    for (; i < n; ++i) out[i >> 6] |= static_cast<std::uint64_t>(p[i] == ' ') << (i & 63);  // no branch per byte
    for (const Range& r : wide_spaces_) {
      for (std::size_t k = r.first; k < r.second; ++k) out[k >> 6] |= 1ull << (k & 63);
    }
  }

  // First byte at or after k that is (space) or is not (!space) white
  // space; line_.size() when there is none.
  std::size_t find(std::size_t k, bool space) const {
    const std::size_t n = line_.size();
    if (k >= n) return n;
    const std::uint64_t flip = space ? 0 : ~0ull;
    std::size_t wi = k >> 6;
    std::uint64_t w = (spaces_[wi] ^ flip) & (~0ull << (k & 63));
    while (!w) {
      if (++wi >= spaces_.size()) return n;
      w = spaces_[wi] ^ flip;
    }
    return std::min(wi * 64 + static_cast<std::size_t>(std::countr_zero(w)), n);
  }

  // Column of byte k (a character boundary). Calls go forward: k never
  // decreases between resets of the cursor.
  int col_of(std::size_t k) {
    while (shift_at_ < shifts_.size() && shifts_[shift_at_].end <= k) {
      shift_ = shifts_[shift_at_].col_end - static_cast<int>(shifts_[shift_at_].end);
      ++shift_at_;
    }
    return static_cast<int>(k) + shift_;
  }

  // Start of the first character at or after byte k (column col_of(k))
  // that ends past column limit, i.e. covers cell `limit`; line_.size()
  // when there is none. Leaves col_of's cursor alone.
  std::size_t covering(std::size_t k, int k_col, int limit) const {
    const std::size_t n = line_.size();
    if (limit < k_col) return k;
    std::size_t j = shift_at_;
    while (j < shifts_.size() && shifts_[j].end <= k) ++j;
    std::size_t base = k;  // from here to the next shift, columns grow with bytes
    int base_col = k_col;
    for (;; ++j) {
      const std::size_t lim = j < shifts_.size() ? shifts_[j].start : n;
      const auto ahead = static_cast<std::size_t>(limit - base_col);
      if (ahead < lim - base) {
        std::size_t at = base + ahead;  // inside a character as long as its width
        while (at > base && (static_cast<unsigned char>(line_[at]) & 0xC0) == 0x80) --at;
        return at;
      }
      if (j >= shifts_.size()) return n;
      if (shifts_[j].col_end > limit) return shifts_[j].start;
      base = shifts_[j].end;
      base_col = shifts_[j].col_end;
    }
  }

  // Last white-space byte before b and not before lo; npos when none.
  std::size_t space_before(std::size_t b, std::size_t lo) const {
    if (b <= lo) return std::string_view::npos;
    std::size_t wi = b >> 6;
    std::uint64_t w = spaces_[wi] & ((1ull << (b & 63)) - 1);
    while (!w) {
      if (wi == 0 || wi * 64 <= lo) return std::string_view::npos;
      w = spaces_[--wi];
    }
    const std::size_t at = wi * 64 + 63 - static_cast<std::size_t>(std::countl_zero(w));
    return at >= lo ? at : std::string_view::npos;
  }

  // Breaks the current line into rows.
  void layout() {
    rows_.clear();
    const std::size_t n = line_.size();
    if (col_ <= width_ || n == 0) {
      rows_.push_back(Row{0, n, 0, col_});
      return;
    }
    if (!wrap_) {
      if (fold_) {
        chop(0, 0, n, 0, 0, nullptr);
      } else {
        rows_.push_back(Row{0, n, 0, col_});
      }
      return;
    }
    if (!measured_) measure();
    index_spaces();
    shift_at_ = 0;
    shift_ = 0;
    std::size_t row_start = 0;
    int row_col = 0;
    int pos = 0;
    std::size_t k = 0;
    // Tokens are white space (only before the line's first word), a word and
    // the white space after it. A token fits while its word ends within the
    // row; only the first one that does not is looked at: it is the one
    // holding the first non-blank character past the row's last cell.
    // pos == col_of(k) - row_col throughout.
    while (k < n) {
      const int k_col = col_of(k);
      const std::size_t past = find(covering(k, k_col, row_col + width_), false);
      if (past >= n) break;  // the rest fits
      const std::size_t before = space_before(past, k);
      const std::size_t tok_start = before != std::string_view::npos && find(k, false) < before ? before + 1 : k;
      const std::size_t word = find(tok_start, false);
      const std::size_t core_end = find(word, true);
      k = find(core_end, false);
      const int tok_col = col_of(tok_start);
      const int core_col = col_of(core_end);
      const int end_col = col_of(k);
      pos = tok_col - row_col;
      const int core_w = core_col - tok_col;
      const int full_w = end_col - tok_col;
      if (core_w > width_) {
        if (pos > 0) {
          rows_.push_back(Row{row_start, tok_start, row_col, tok_col});
          row_start = tok_start;
          row_col = tok_col;
          pos = 0;
        }
        if (fold_) {
          chop(tok_start, tok_col, core_end, row_start, row_col, &pos);
          row_start = open_start_;
          row_col = open_col_;
          pos += end_col - core_col;
        } else {
          pos += full_w;
        }
      } else {
        rows_.push_back(Row{row_start, tok_start, row_col, tok_col});
        row_start = tok_start;
        row_col = tok_col;
        pos = full_w;
      }
    }
    rows_.push_back(Row{row_start, n, row_col, col_});
  }

  // Folds the characters in bytes [a, b) (a at column a_col) into rows of
  // at most width_ cells, continuing the row that starts at row_start. With
  // pos_out the last, partial row stays open: its start is left in
  // open_start_ / open_col_ and its width in *pos_out.
  void chop(std::size_t a, int a_col, std::size_t b, std::size_t row_start, int row_col, int* pos_out) {
    int pos = 0;
    int c = a_col;
    for (std::size_t k = a; k < b;) {
      const Char ch = at(k);
      if (pos + ch.width > width_ && pos > 0) {
        rows_.push_back(Row{row_start, k, row_col, c});
        row_start = k;
        row_col = c;
        pos = 0;
      }
      pos += ch.width;
      c += ch.width;
      k = ch.next;
    }
    if (pos_out) {
      *pos_out = pos;
      open_start_ = row_start;
      open_col_ = row_col;
    } else {
      rows_.push_back(Row{row_start, b, row_col, c});
    }
  }

  // Ends the line laid out in buf_.
  void finish(std::vector<Strip>& out) {
    line_ = buf_;
    emit(out);
  }

  // The row's width in cells once what passes the edge is cut; b moves
  // back to the end of what stays.
  int trim(const Row& row, std::size_t& b) const {
    const std::size_t a = row.a;
    int w = row.cb - row.ca;
    // Trailing blanks past the edge go; in crop mode so does the rest.
    while (w > width_ && b > a) {
      const std::size_t k = before(b);
      const Char ch = at(k);
      if (!ch.space) break;
      w -= ch.width;
      b = k;
    }
    while (w > width_ && b > a) {
      const std::size_t k = before(b);
      if (fold_ && k == a) break;  // a single character stays
      w -= at(k).width;
      b = k;
    }
    return w;
  }

  // Bytes [first, stop) of line_ into a new, empty text. Texts that fit in
  // place are copied as kInline bytes and cut back: a copy of a length that
  // varies from one segment to the next costs more in mispredicted branches
  // than the copy itself.
  void copy_text(SegmentText& to, std::size_t first, std::size_t stop) const {
    const std::size_t n = stop - first;
    if (padded_ || first + SegmentText::kInline <= line_.size()) to.init_from_padded(line_.data() + first, n);
    else to.assign(line_.data() + first, n);
  }

  static std::size_t mark_off(const StyleMark& m) { return m.off; }
  static std::size_t mark_off(const detail::StyleAt& m) { return m.at; }
  // Into the style of a new segment (a null style).
  static void style_into(Style& s, const StyleMark& m) { s = *m.style; }
  static void style_into(Style& s, const detail::StyleAt& m) { m.style.unpack_into_null(s); }

  // Breaks line_ (characters only, styles in marks_, col_ cells wide) into
  // rows and appends them to out.
  void emit(std::vector<Strip>& out) {
    layout();
    if (extent_) {
      for (const Row& row : rows_) {
        std::size_t b = row.b;
        extent_->widest = std::max(extent_->widest, trim(row, b));
      }
      extent_->rows += static_cast<int>(rows_.size());
      buf_.clear();
      marks_.clear();
      col_ = 0;
      measured_ = false;
      return;
    }
    // A mark past every byte ends the list: the walks below need no bounds.
    marks_.push_back(StyleMark{~std::uint32_t{0}, nullptr});
    emit_rows(out, marks_.data(), marks_.size() - 1);
  }

  // Bytes [a, b) of line_ (a < b) as segments appended to segs, one a style
  // mark from *mark (the one in force at a) on; returns the last mark used.
  // A pointer walk with little state: written with indexes into the row
  // loop, its state lived on the stack.
  template <class Mark>
  const Mark* append_segments(std::vector<Segment>& segs, const Mark* mark, std::size_t a, std::size_t b) const {
    std::size_t first = std::max<std::size_t>(mark_off(*mark), a);
    for (; mark_off(*mark) < b; ++mark) {
      const std::size_t stop = std::min<std::size_t>(mark_off(mark[1]), b);
      // Built in place: moving a short string into place copies it again.
      Segment& seg = segs.emplace_back();
      copy_text(seg.text, first, stop);
      style_into(seg.style, *mark);
      first = stop;
    }
    return mark - 1;
  }

  // The rows layout() made, their styles from marks [0, count) (then a mark
  // past every byte), appended to out.
  template <class Mark>
  void emit_rows(std::vector<Strip>& out, const Mark* const marks, std::size_t count) {
    // Line after line: grow geometrically, not by each line's rows.
    if (out.capacity() - out.size() < rows_.size()) out.reserve(std::max(out.size() * 2, out.size() + rows_.size()));
    detail::StripRows strips(rows_.size());
    std::size_t m = 0;  // style mark in force at the row's first byte
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      const std::size_t a = rows_[r].a;
      std::size_t b = rows_[r].b;
      const int w = trim(rows_[r], b);
      if (b > a) {
        while (mark_off(marks[m + 1]) <= a) ++m;
        // Marks [m, end) start the row's segments. A last row that runs to
        // the end of the line takes the rest (at most one, at the very end,
        // starts none): a line that fits is not walked twice. A cut one
        // could leave many unused.
        std::size_t end = count;
        if (r + 1 < rows_.size() || b < line_.size()) {
          end = m + 1;
          while (mark_off(marks[end]) < b) ++end;
        }
        std::vector<Segment>& segs = strips.segments(r);
        segs.reserve(end - m);
        m = static_cast<std::size_t>(append_segments(segs, marks + m, a, b) - marks);
      }
      out.push_back(strips.row(r, w));
    }
    buf_.clear();
    marks_.clear();
    col_ = 0;
    measured_ = false;
  }

  const int width_;
  const int tab_;
  const bool fold_;
  const bool wrap_;
  std::vector<detail::CharToByte::Wide>& wides_;
  // Reused between calls on one thread: no allocation per line.
  std::string& buf_;
  std::string_view line_;  // the line being broken: buf_ or the text itself
  std::vector<Row>& rows_;
  std::vector<StyleMark>& marks_;
  const Style* style_ = nullptr;  // of the characters being added
  int col_ = 0;
  std::vector<std::uint64_t>& spaces_;  // bit k: line_[k] belongs to white space
  std::vector<Shift>& shifts_;
  std::vector<Range>& wide_spaces_;  // byte ranges of non-ASCII white space
  bool measured_ = false;            // shifts_ and wide_spaces_ are for line_
  // kPad readable zero bytes follow line_ (it is the start of buf_).
  bool padded_ = false;
  static constexpr std::size_t kPad = 32;
  static_assert(kPad >= SegmentText::kInline && kPad >= 15);
  std::size_t shift_at_ = 0;  // col_of's cursor into shifts_
  int shift_ = 0;
  std::size_t open_start_ = 0;  // chop's open row
  int open_col_ = 0;
  Console::Extent* extent_ = nullptr;  // counting rows only
};

// Reused between calls on one thread: no allocation per line.
LineLayout::Scratch& thread_scratch() {
  thread_local LineLayout::Scratch scratch;
  return scratch;
}

}  // namespace

ConsoleOptions Console::options() const {
  ConsoleOptions o;
  o.width = width_;
  return o;
}

std::vector<Strip> Console::render_lines(const Text& text, const ConsoleOptions& options) const {
  LineLayout::Scratch& scratch = thread_scratch();
  std::vector<Strip> out;
  LineLayout layout(options, scratch);
  if (!(text.style().is_null() && layout.render_spans(text, out))) {
    detail::style_runs(text, scratch.runs);
    layout.render(text.plain(), scratch.runs, out);
  }
  return out;
}

std::vector<Strip> Console::render_ansi(std::string_view bytes, const ConsoleOptions& options) const {
  LineLayout::Scratch& scratch = thread_scratch();
  std::vector<Strip> out;
  if (LineLayout(options, scratch).render_ansi(bytes, out)) return out;
  thread_local Text text;  // its buffers serve line after line
  Text::from_ansi(bytes, text);
  return render_lines(text, options);
}

Console::Extent Console::measure_lines(std::string_view plain, const ConsoleOptions& options) const {
  Extent extent;
  LineLayout(options, thread_scratch()).measure_rows(plain, extent);
  return extent;
}

Console::Extent Console::measure_ansi(std::string_view bytes, const ConsoleOptions& options) const {
  Extent extent;
  LineLayout(options, thread_scratch()).measure_ansi(bytes, extent);
  return extent;
}

std::vector<Strip> Console::render_lines(const Text& text, int width, bool fold) const {
  ConsoleOptions o;
  o.width = width;
  o.overflow = fold ? Overflow::fold : Overflow::crop;
  return render_lines(text, o);
}

}  // namespace termui
