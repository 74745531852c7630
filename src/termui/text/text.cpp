#include "termui/text/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.hpp"
#include "termui/text/text_runs.hpp"
#include "termui/text/unicode.hpp"
#include "termui/text/utf8_iter.hpp"

namespace termui {
namespace {

// Characters of well-formed UTF-8: every byte but continuation bytes.
std::size_t count_chars_valid(std::string_view s) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t cont = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t c = (w & ~(w << 1) & kHigh) >> 7;  // 1 in each 10xxxxxx byte
    cont += static_cast<std::size_t>((c * 0x0101010101010101ull) >> 56);
  }
  for (; i < n; ++i) cont += (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80;
  return n - cont;
}

// Well-formed UTF-8? Invalid sequences never contain ASCII bytes, so only
// the non-ASCII clusters between ASCII runs need the full check.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const char* p = s.data();
  const std::size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!(w & 0x8080808080808080ull)) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && static_cast<unsigned char>(p[j]) >= 0x80) ++j;
    if (!base::utf8::is_valid(s.substr(i, j - i))) return false;
    i = j;
  }
  return true;
}

// Appends s (valid UTF-8) without its unsafe characters (is_unsafe_char).
void append_safe(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_printable_ascii(s[i])) {
      std::size_t j = i + 1;
      while (j < s.size() && is_printable_ascii(s[j])) ++j;
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    const std::size_t at = i;
    const char32_t cp = detail::next_cp(s, i);
    if (!is_unsafe_char(cp)) out.append(s.substr(at, i - at));
  }
}

// Adds a span, merging it into the last one when adjacent and equal.
void push_span(std::vector<Span>& spans, std::size_t start, std::size_t end, const Style& style) {
  if (end <= start || style.is_null()) return;
  if (!spans.empty() && spans.back().end == start && spans.back().style == style) {
    spans.back().end = end;
    return;
  }
  spans.push_back(Span{start, end, style});
}

// ---- SGR ---------------------------------------------------------------

constexpr std::uint32_t kParamMax = 1u << 20;  // numbers saturate here

// One parameter with its colon sub-parameters (extra ones are ignored).
// Only values[0] starts initialised: the others are read only when a colon
// put them there (count says how many).
struct SgrParam {
  std::uint32_t values[8];
  int count = 1;
  bool has_colon = false;
  SgrParam() { values[0] = 0; }
};

using detail::PackedStyle;

#if defined(__GNUC__)
#define TERMUI_SGR_INLINE [[gnu::always_inline]] inline
#else
#define TERMUI_SGR_INLINE inline
#endif

// What each single SGR code does to a packed style, as masks: every code
// but 38/48/58 (extended colours) and 4 with sub-parameters is "keep
// these bits, then set those", so applying one costs no branch on the code.
// Codes past the table change nothing.
class SgrOps {
 public:
  constexpr SgrOps() {
    for (Op& op : ops_) op = Op{~0ull, 0, ~0u, 0};
    ops_[0] = Op{0, 0, 0, 0};
    on(1, Attr::bold);
    on(2, Attr::dim);
    on(3, Attr::italic);
    on(4, Attr::underline);
    on(5, Attr::blink);
    on(6, Attr::blink2);
    on(7, Attr::reverse);
    on(8, Attr::conceal);
    on(9, Attr::strike);
    on(21, Attr::underline2);
    off(22, Attr::bold, Attr::dim);
    off(23, Attr::italic);
    off(24, Attr::underline, Attr::underline2);
    off(25, Attr::blink, Attr::blink2);
    off(27, Attr::reverse);
    off(28, Attr::conceal);
    off(29, Attr::strike);
    on(53, Attr::overline);
    off(55, Attr::overline);
    for (std::uint32_t k = 0; k < 8; ++k) {
      fg(30 + k, PackedStyle::index_color(k));
      bg(40 + k, PackedStyle::index_color(k));
      fg(90 + k, PackedStyle::index_color(k + 8));
      bg(100 + k, PackedStyle::index_color(k + 8));
    }
    fg(39, PackedStyle::kDefaultColor);
    bg(49, PackedStyle::kDefaultColor);
  }

  struct Op {
    std::uint64_t colors_keep, colors_set;
    std::uint32_t attrs_keep, attrs_set;
  };

  TERMUI_SGR_INLINE const Op& op(std::uint32_t code) const {
    return ops_[code < kCodes ? code : kCodes];  // those past the table share the last entry
  }
  TERMUI_SGR_INLINE void apply(PackedStyle& style, std::uint32_t code) const {
    const Op& o = op(code);
    style.colors = (style.colors & o.colors_keep) | o.colors_set;
    style.attrs = (style.attrs & o.attrs_keep) | o.attrs_set;
  }

 private:
  static constexpr std::uint32_t kCodes = 108;

  static constexpr std::uint32_t bit(Attr a) { return static_cast<std::uint32_t>(a); }
  constexpr void on(std::uint32_t code, Attr a) {
    ops_[code].attrs_keep = ~0u;
    ops_[code].attrs_set = bit(a) | bit(a) << 16;
  }
  constexpr void off(std::uint32_t code, Attr a, Attr b) {
    off(code, a);
    ops_[code].attrs_keep &= ~(bit(b) << 16);
    ops_[code].attrs_set |= bit(b);
  }
  constexpr void off(std::uint32_t code, Attr a) {
    ops_[code].attrs_keep = ~(bit(a) << 16);
    ops_[code].attrs_set = bit(a);
  }
  constexpr void fg(std::uint32_t code, std::uint32_t color) {
    ops_[code].colors_keep = 0xFFFFFFFF00000000ull;
    ops_[code].colors_set = color;
  }
  constexpr void bg(std::uint32_t code, std::uint32_t color) {
    ops_[code].colors_keep = 0x00000000FFFFFFFFull;
    ops_[code].colors_set = static_cast<std::uint64_t>(color) << 32;
  }

  Op ops_[kCodes + 1] = {};
};

inline constexpr SgrOps kSgrOps;

// Applies SGR parameters one by one as they complete, so any number of
// them is handled in constant space. Works on its own copy of the style
// (kept in registers once inlined); style() is the result.
class SgrApplier {
 public:
  explicit SgrApplier(const PackedStyle& style) : style_(style) {}

  const PackedStyle& style() const { return style_; }

  // One parameter: v, with its colon sub-parameters in p when it has any.
  TERMUI_SGR_INLINE void param(std::uint32_t v, const SgrParam* p) {
    switch (state_) {
      case State::ext_mode:
        state_ = v == 5 ? State::ext_index : v == 2 ? State::ext_r : State::none;
        return;
      case State::ext_index:
        if (v <= 255) set_ext(PackedStyle::index_color(v));
        state_ = State::none;
        return;
      case State::ext_r:
        rgb_[0] = v;
        state_ = State::ext_g;
        return;
      case State::ext_g:
        rgb_[1] = v;
        state_ = State::ext_b;
        return;
      case State::ext_b:
        set_rgb(rgb_[0], rgb_[1], v);
        state_ = State::none;
        return;
      case State::none:
        break;
    }
    code(v, p);
  }

 private:
  enum class State : std::uint8_t { none, ext_mode, ext_index, ext_r, ext_g, ext_b };

  TERMUI_SGR_INLINE void set_ext(std::uint32_t c) {
    if (target_ == 38) style_.set_fg(c);
    if (target_ == 48) style_.set_bg(c);
    // 58 (underline colour) is parsed only to skip its arguments.
  }
  TERMUI_SGR_INLINE void set_rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    if (r <= 255 && g <= 255 && b <= 255) set_ext(PackedStyle::rgb_color(r, g, b));
  }

  TERMUI_SGR_INLINE void code(std::uint32_t code, const SgrParam* p) {
    switch (code) {
      case 4:
        if (p && p->values[1] == 0) {
          style_.set(Attr::underline, false);
          style_.set(Attr::underline2, false);
          return;
        }
        break;
      case 38:
      case 48:
      case 58:
        target_ = code;
        if (!p) {
          state_ = State::ext_mode;
        } else if (p->values[1] == 5 && p->count >= 3) {
          if (p->values[2] <= 255) set_ext(PackedStyle::index_color(p->values[2]));
        } else if (p->values[1] == 2 && p->count >= 5) {
          // 38:2:r:g:b or 38:2:<colour space>:r:g:b
          const int at = p->count >= 6 ? 3 : 2;
          set_rgb(p->values[at], p->values[at + 1], p->values[at + 2]);
        }
        return;
      default:
        break;
    }
    kSgrOps.apply(style_, code);
  }

  PackedStyle style_;
  State state_ = State::none;
  std::uint32_t target_ = 0;
  std::uint32_t rgb_[2] = {0, 0};
};

// ---- ANSI decoder ------------------------------------------------------

// Bytes of w (little-endian) that end a run of printable ASCII: C0
// controls (TAB and LF included: the caller keeps those), DEL and non-ASCII
// (checked one character at a time). The lowest flagged byte is exact;
// flags above it may be spurious.
inline std::uint64_t stop_bytes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t x = w ^ (kOnes * 0x7F);
  return below_space | ((x - kOnes) & ~x & kHigh) | (w & kHigh);
}

// Copies the eight bytes at p[i] to out[o] and moves both past those kept
// (o <= i: inside the buffer); true when all eight were.
inline bool copy_eight(const char* p, char* out, std::size_t& i, std::size_t& o) {
  std::uint64_t w;
  std::memcpy(&w, p + i, 8);
  std::memcpy(out + o, &w, 8);
  const std::uint64_t stops = stop_bytes(w);
  const std::size_t k = stops ? static_cast<std::size_t>(std::countr_zero(stops) >> 3) : 8;
  i += k;
  o += k;
  return !stops;
}

class AnsiDecoder {
 public:
  struct PackedSpan {
    std::size_t start;
    std::size_t end;
    PackedStyle style;
  };

  // spans: scratch, reused between calls. Without `styled` SGR sequences
  // are skipped like any other and no span is made.
  AnsiDecoder(std::string_view in, std::vector<PackedSpan>& spans, bool styled = true,
              detail::WideCharSink* sink = nullptr)
      : in_(in), spans_(spans), styled_(styled), sink_(sink) {
    spans_.clear();
    if (sink_) sink_->start();
  }

  // Whether a TAB or a line feed was kept.
  bool kept_tab_or_line_feed() const { return kept_tab_or_lf_; }

  // False when the text holds invalid UTF-8 (nothing is decoded then; the
  // caller retries with the input sanitised). Invalid bytes inside dropped
  // sequences do not matter: they cannot end or extend them.
  bool run(std::string& plain, std::size_t& length, std::vector<Span>& spans) {
    if (!decode<false>(plain, length)) return false;
    spans.clear();
    spans.reserve(spans_.size());
    // Field by field into the new element: a whole Span built aside and
    // copied in is read back wider than it was written (a stalled load).
    for (const PackedSpan& ps : spans_) {
      Span& sp = spans.emplace_back();
      sp.start = ps.start;
      sp.end = ps.end;
      ps.style.unpack_into_null(sp.style);
    }
    return true;
  }

  using ByteMark = detail::StyleAt;  // the style in force from a byte of the output on

  // The decoding loop: the characters into plain; their styled spans into
  // spans_ (by character index), or with kByteMarks the style of each
  // stretch into marks (room for the input's size + 2), each mark's style
  // unlike the one before, the first at byte 0; mark_count says how many.
  // Its steps, each inlined: copy_run (the kept bytes), note_stretch (the
  // style of what was copied), then one escape or dropped byte.
  template <bool kByteMarks>
  bool decode(std::string& plain, std::size_t& length, ByteMark* marks = nullptr, std::size_t* mark_count = nullptr) {
    const std::size_t n = in_.size();
    const char* const p = in_.data();
    plain.resize(n);  // the text is never longer than its input
    // The loop's state lives in locals: the output is written through a
    // char pointer, which may alias any member, so members would be
    // reloaded after every store.
    Cursor at{p, n, plain.data(), sink_};
    Styling st;
    if constexpr (kByteMarks) {
      marks[0].at = 0;
      marks[0].style = PackedStyle();
    }
    const bool styled = styled_;
    while (at.i < n) {
      const std::size_t o0 = at.o, conts0 = at.conts;
      if (!copy_run(at)) return false;
      if (at.o > o0 && st.dirty) note_stretch<kByteMarks>(st, o0, conts0, marks);
      if (at.i >= n) break;
      const auto c = static_cast<unsigned char>(p[at.i]);
      if (c == 0x1B) {
        if (styled && at.i + 1 < n && p[at.i + 1] == '[') {
          std::size_t j = at.i + 2;
          if (sgr_fast(j, st.style)) {
            at.i = j;
            st.dirty = true;
            continue;
          }
        }
        style_ = st.style;
        dirty_ = false;
        at.i = escape(at.i + 1);
        st.style = style_;
        st.dirty = st.dirty || dirty_;
      } else if (c >= 0x80) {
        at.i += detail::seq_len(c);  // C1 control, bidi override or isolate: dropped
      } else {
        ++at.i;  // other C0 controls and DEL: dropped
      }
    }
    kept_tab_or_lf_ = at.kept_tab_or_lf;
    length = at.o - at.conts;
    if constexpr (kByteMarks) {
      *mark_count = st.nmarks;
    } else {
      close_span(st.span_start, length, st.span_style);
    }
    plain.resize(at.o);
    return true;
  }

 private:
  // Where decode is: input and output positions and what it has kept.
  struct Cursor {
    const char* p;
    std::size_t n;
    char* out;
    detail::WideCharSink* sink;
    std::size_t i = 0, o = 0;
    std::size_t conts = 0;  // continuation bytes in the output: characters = o - conts
    bool kept_tab_or_lf = false;
  };
  // The styles decode tracks.
  struct Styling {
    PackedStyle style;       // in force
    PackedStyle span_style;  // of the span being extended
    std::size_t span_start = 0;
    std::size_t nmarks = 1;
    bool dirty = false;  // an SGR was applied since the last text
  };

  // Copies up to sixteen printable ASCII bytes at once; true when all were
  // (the run goes on), false at the first byte that needs a closer look.
  TERMUI_SGR_INLINE static bool copy_ascii_block(Cursor& at) {
    const char* const p = at.p;
    char* const out = at.out;
#if defined(__SSE2__)
    // Sixteen bytes at a time: most runs between two escapes end in
    // the first sixteen, so the loop's exit is predictable. Where a run
    // ends feeds the next load's address, so the test is kept short:
    // signed bytes below 0x20 are the C0 controls and everything past
    // 0x7F, then DEL.
    if (at.i + 16 <= at.n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at.i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at.o), v);  // o <= i: inside the buffer
      const __m128i stop =
          _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
      const auto k = static_cast<std::size_t>(
          std::countr_zero(static_cast<unsigned>(_mm_movemask_epi8(stop)) | 0x10000u));
      at.i += k;
      at.o += k;
      return k == 16;
    }
    return at.i + 8 <= at.n && copy_eight(p, out, at.i, at.o);
#else
    if constexpr (std::endian::native == std::endian::little) {
      // Sixteen bytes at a time: most runs between two escapes end in
      // the first sixteen, so the loop's exit is predictable.
      if (at.i + 16 <= at.n) {
        std::uint64_t w0, w1;
        std::memcpy(&w0, p + at.i, 8);
        std::memcpy(&w1, p + at.i + 8, 8);
        std::memcpy(out + at.o, &w0, 8);  // o <= i: inside the buffer
        std::memcpy(out + at.o + 8, &w1, 8);
        const std::uint64_t s0 = stop_bytes(w0), s1 = stop_bytes(w1);
        if (!(s0 | s1)) {
          at.i += 16;
          at.o += 16;
          return true;
        }
        // The first stop: in w0 (k0 < 8) or else in w1; no branch on which.
        const auto k0 = static_cast<std::size_t>(std::countr_zero(s0) >> 3);
        const auto k1 = static_cast<std::size_t>(std::countr_zero(s1) >> 3);
        const std::size_t k = k0 + (k1 & (0 - (k0 >> 3)));
        at.i += k;
        at.o += k;
        return false;
      }
      return at.i + 8 <= at.n && copy_eight(p, out, at.i, at.o);
    }
    return false;
#endif
  }

  enum class Step : std::uint8_t { kept, stop, invalid };

  // One character at at.i that copy_ascii_block did not take: kept (a TAB,
  // a line feed or a safe character beyond ASCII), a stop (an escape or a
  // byte to drop), or invalid UTF-8.
  TERMUI_SGR_INLINE static Step copy_char(Cursor& at) {
    const char* const p = at.p;
    char* const out = at.out;
    const std::size_t i = at.i, n = at.n;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == 0x1B) return Step::stop;  // by far the most common stop
    if (c < 0x80) {
      if ((c < 0x20 || c == 0x7F) && c != '\n' && c != '\t') return Step::stop;
      at.kept_tab_or_lf = at.kept_tab_or_lf || c < 0x20;
      out[at.o++] = static_cast<char>(c);
      ++at.i;
      return Step::kept;
    }
    if (c - 0xE0u < 0x10u && i + 3 <= n) {
      // Three bytes (CJK, symbols, box drawing): most characters beyond
      // ASCII, decoded here without the general decoder's call.
      const auto b1 = static_cast<unsigned char>(p[i + 1]), b2 = static_cast<unsigned char>(p[i + 2]);
      const char32_t cp3 = (c & 0x0Fu) << 12 | (b1 & 0x3Fu) << 6 | (b2 & 0x3Fu);
      // Continuation bytes, not overlong, not a surrogate.
      if (((b1 & 0xC0) == 0x80) & ((b2 & 0xC0) == 0x80) & (cp3 >= 0x800) & (cp3 - 0xD800 >= 0x800)) {
        if (is_unsafe_char(cp3)) return Step::stop;  // bidi override or isolate
        if (at.sink) at.sink->add(at.o, 3, cp3);
        out[at.o] = static_cast<char>(c);
        out[at.o + 1] = static_cast<char>(b1);
        out[at.o + 2] = static_cast<char>(b2);
        at.o += 3;
        at.i += 3;
        at.conts += 2;
        return Step::kept;
      }
    }
    char32_t cp;
    const std::size_t len = base::utf8::decode_one(std::string_view(p, n), i, cp);
    if (cp == base::utf8::REPLACEMENT && !(len == 3 && c == 0xEF)) return Step::invalid;
    if (is_unsafe_char(cp)) return Step::stop;  // C1 control, bidi override or isolate
    if (at.sink) at.sink->add(at.o, len, cp);
    for (std::size_t k = 0; k < len; ++k) out[at.o + k] = p[i + k];
    at.o += len;
    at.i += len;
    at.conts += len - 1;
    return Step::kept;
  }

  // Copies a run of kept bytes, stopping at the first byte to drop or
  // decode (or the end); false on invalid UTF-8.
  TERMUI_SGR_INLINE static bool copy_run(Cursor& at) {
    for (;;) {
      if (copy_ascii_block(at)) continue;
      if (at.i >= at.n) return true;
      switch (copy_char(at)) {
        case Step::kept: continue;
        case Step::stop: return true;
        case Step::invalid: return false;
      }
    }
  }

  // Text was copied after an SGR: the style of the stretch from o0 on, as
  // a byte mark or by closing the span before it.
  template <bool kByteMarks>
  TERMUI_SGR_INLINE void note_stretch(Styling& st, std::size_t o0, std::size_t conts0, ByteMark* marks) {
    st.dirty = false;
    if constexpr (kByteMarks) {
      // Written whether or not the style changed, and kept by
      // counting: a style set again (bold on bold, a reset of no
      // style) comes at random. The text's first stretch takes the
      // place of the first mark.
      const bool first = o0 == 0;
      const std::size_t at = first ? 0 : st.nmarks;
      marks[at].at = o0;
      marks[at].style = st.style;
      st.nmarks = first ? 1 : st.nmarks + !(st.style == st.span_style);
      st.span_style = st.style;
    } else if (!(st.style == st.span_style)) {
      const std::size_t at = o0 - conts0;
      close_span(st.span_start, at, st.span_style);
      st.span_style = st.style;
      st.span_start = at;
    }
  }

  void close_span(std::size_t start, std::size_t end, const PackedStyle& style) {
    if (end <= start || style.is_null()) return;
    if (!spans_.empty() && spans_.back().end == start && spans_.back().style == style) {
      spans_.back().end = end;
      return;
    }
    PackedSpan& sp = spans_.emplace_back();
    sp.start = start;
    sp.end = end;
    sp.style = style;
  }

#if defined(__SSE2__)
  // sgr_fast's reader when the input has 32 bytes after j: those bytes
  // are classified at once, so where each parameter ends is known before
  // any is read, a number of up to three digits is read without a branch
  // on its length, and the usual shapes (one code, a palette or an RGB
  // colour) are applied without the state machine. False (nothing
  // changed) for any other shape.
  TERMUI_SGR_INLINE bool sgr_wide(std::size_t& j, PackedStyle& style) const {
    const char* const p = in_.data();
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 16));
    const auto bits = [](__m128i m) { return static_cast<std::uint32_t>(_mm_movemask_epi8(m)); };
    const auto is = [&](char c) {
      return bits(_mm_cmpeq_epi8(lo, _mm_set1_epi8(c))) | bits(_mm_cmpeq_epi8(hi, _mm_set1_epi8(c))) << 16;
    };
    // 0xFF at each digit.
    const auto digit_bytes = [](__m128i v) {
      return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    };
    const __m128i is_lo = digit_bytes(lo), is_hi = digit_bytes(hi);
    const std::uint32_t ends = is('m');
    const std::uint32_t semis = is(';');
    const std::uint32_t digits = bits(is_lo) | bits(is_hi) << 16;
    const auto end = static_cast<unsigned>(std::countr_zero(ends | 0x80000000u));
    const std::uint32_t before = (1u << end) - 1;
    const std::uint32_t seps0 = (semis & before) | 1u << end;
    // Only digits and ';' before the 'm', no number of four digits or
    // more.
    if (ends && ((digits | semis) & before) == before &&
        (digits & digits >> 1 & digits >> 2 & digits >> 3 & before) == 0) {
      // The number each digit ends, for all 32 bytes at once (0 at other
      // bytes): a parameter is then one load at its separator, with no
      // carried state between parameters. Numbers have three digits at
      // most, so the byte and the two before it make the whole number.
      const __m128i zero = _mm_setzero_si128();
      const __m128i d_lo = _mm_and_si128(_mm_sub_epi8(lo, _mm_set1_epi8('0')), is_lo);
      const __m128i d_hi = _mm_and_si128(_mm_sub_epi8(hi, _mm_set1_epi8('0')), is_hi);
      // Bytes i-1 and i-2 in lane i (zeros before the first byte).
      const __m128i d1_lo = _mm_slli_si128(d_lo, 1), d2_lo = _mm_slli_si128(d_lo, 2);
      const __m128i d1_hi = _mm_or_si128(_mm_slli_si128(d_hi, 1), _mm_srli_si128(d_lo, 15));
      const __m128i d2_hi = _mm_or_si128(_mm_slli_si128(d_hi, 2), _mm_srli_si128(d_lo, 14));
      const __m128i is1_lo = _mm_slli_si128(is_lo, 1);
      const __m128i is1_hi = _mm_or_si128(_mm_slli_si128(is_hi, 1), _mm_srli_si128(is_lo, 15));
      const auto times10 = [](__m128i x) {
        const __m128i x2 = _mm_add_epi8(x, x);
        const __m128i x8 = _mm_add_epi8(_mm_add_epi8(x2, x2), _mm_add_epi8(x2, x2));
        return _mm_add_epi8(x8, x2);
      };
      const __m128i tens_lo = _mm_and_si128(_mm_add_epi8(d_lo, times10(d1_lo)), is_lo);  // <= 99
      const __m128i tens_hi = _mm_and_si128(_mm_add_epi8(d_hi, times10(d1_hi)), is_hi);
      const __m128i hund_lo = _mm_and_si128(d2_lo, _mm_and_si128(is1_lo, is_lo));
      const __m128i hund_hi = _mm_and_si128(d2_hi, _mm_and_si128(is1_hi, is_hi));
      const __m128i h100 = _mm_set1_epi16(100);
      // num[k + 1]: the number ending at byte k; num[0] = 0 for an empty
      // first parameter.
      alignas(16) std::uint16_t num[40];
      num[0] = 0;
      const auto put = [&](int at, __m128i tens, __m128i hund) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(num + at),
                         _mm_add_epi16(_mm_unpacklo_epi8(tens, zero), _mm_mullo_epi16(_mm_unpacklo_epi8(hund, zero), h100)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(num + at + 8),
                         _mm_add_epi16(_mm_unpackhi_epi8(tens, zero), _mm_mullo_epi16(_mm_unpackhi_epi8(hund, zero), h100)));
      };
      put(1, tens_lo, hund_lo);
      put(17, tens_hi, hund_hi);
      std::uint32_t v[5];
      std::uint32_t seps = seps0;
      unsigned count = 0;
      do {
        if (count == 5) return false;  // more parameters than any usual shape
        // An empty parameter ends at a ';' (or before the first byte): 0.
        v[count++] = num[std::countr_zero(seps)];
        seps &= seps - 1;
      } while (seps);
      if (count == 1) {
        kSgrOps.apply(style, v[0]);  // 38/48/58 alone change nothing
      } else if (count == 3 && (v[0] == 38 || v[0] == 48) && v[1] == 5 && v[2] <= 255) {
        const std::uint32_t c = PackedStyle::index_color(v[2]);
        if (v[0] == 38) style.set_fg(c);
        else style.set_bg(c);
      } else if (count == 5 && (v[0] == 38 || v[0] == 48) && v[1] == 2 && (v[2] | v[3] | v[4]) <= 255) {
        const std::uint32_t c = PackedStyle::rgb_color(v[2], v[3], v[4]);
        if (v[0] == 38) style.set_fg(c);
        else style.set_bg(c);
      } else {
        SgrApplier sgr(style);
        for (unsigned k = 0; k < count; ++k) sgr.param(v[k], nullptr);
        style = sgr.style();
      }
      j += end + 1;
      return true;
    }
    return false;
  }
#endif

  // j: index after "ESC [". The common form, digits and ';' up to 'm',
  // applied to style; false (nothing changed) for anything else, which
  // the general reader takes.
  TERMUI_SGR_INLINE bool sgr_fast(std::size_t& j, PackedStyle& style) const {
    const std::size_t n = in_.size();
    const char* const p = in_.data();
    // One code of one or two digits (colours 30-37, bold, reset...): most
    // sequences, read from one word without classifying the bytes after.
    if constexpr (std::endian::native == std::endian::little) {
      if (j + 4 <= n) {
        std::uint32_t w;
        std::memcpy(&w, p + j, 4);
        const std::uint32_t d0 = (w & 0xFF) - '0', d1 = ((w >> 8) & 0xFF) - '0';
        const bool one = (d0 < 10) & (((w >> 8) & 0xFF) == 'm');
        const bool two = (d0 < 10) & (d1 < 10) & (((w >> 16) & 0xFF) == 'm');
        if (one | two) {
          // Which of the two is random: no branch on it.
          const std::uint32_t tens = (d0 * 9 + d1) & (0u - static_cast<std::uint32_t>(two));
          kSgrOps.apply(style, d0 + tens);
          j += 2 + static_cast<std::size_t>(two);
          return true;
        }
      }
    }
#if defined(__SSE2__)
    if (j + 32 <= n && sgr_wide(j, style)) return true;
#endif
    SgrApplier sgr(style);
    std::uint32_t v = 0;
    for (std::size_t k = j; k < n; ++k) {
      const auto c = static_cast<unsigned char>(p[k]);
      const unsigned d = c - '0';
      if (d < 10) {
        v = std::min<std::uint32_t>(v * 10 + d, kParamMax);
      } else if (c == ';') {
        sgr.param(v, nullptr);
        v = 0;
      } else if (c == 'm') {
        sgr.param(v, nullptr);
        style = sgr.style();
        j = k + 1;
        return true;
      } else {
        break;
      }
    }
    return false;
  }

  // i: index after ESC. Returns the index after the sequence.
  std::size_t escape(std::size_t i) {
    const std::size_t n = in_.size();
    if (i >= n) return i;  // lone ESC at the end
    const auto c = static_cast<unsigned char>(in_[i]);
    switch (c) {
      case '[':
        return styled_ ? csi_general(i + 1) : csi_skip(i + 1);  // run() tried the common form
      case ']':
      case 'P':
      case 'X':
      case '^':
      case '_':
        return string_body(i + 1);
      default:
        break;
    }
    if (c >= 0x20 && c <= 0x2F) {  // intermediates, then one final byte
      while (i < n && static_cast<unsigned char>(in_[i]) >= 0x20 && static_cast<unsigned char>(in_[i]) <= 0x2F) ++i;
      if (i < n && static_cast<unsigned char>(in_[i]) >= 0x30 && static_cast<unsigned char>(in_[i]) <= 0x7E) ++i;
      return i;
    }
    if (c >= 0x30 && c <= 0x7E) return i + 1;  // two-byte sequence
    return i;  // ESC before a control or non-ASCII: drop the ESC alone
  }

  // Where csi_general ends the sequence, without reading its parameters
  // (0x30-0x3F, skipped eight at a time).
  std::size_t csi_skip(std::size_t i) {
    const std::size_t n = in_.size();
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kHigh = 0x8080808080808080ull, kLow7 = 0x7F7F7F7F7F7F7F7Full;
      const auto other = [](std::uint64_t w) {
        const std::uint64_t t = (w & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull;  // 0 in parameter bytes
        return (((t & kLow7) + kLow7) | t) & kHigh;
      };
      // Sixteen at a time: nearly every sequence's parameters end there.
      const char* const p = in_.data();
      for (;;) {
        if (i + 16 <= n) {
          std::uint64_t w0, w1;
          std::memcpy(&w0, p + i, 8);
          std::memcpy(&w1, p + i + 8, 8);
          const std::uint64_t o0 = other(w0), o1 = other(w1);
          if (!(o0 | o1)) {
            i += 16;
            continue;
          }
          i += o0 ? static_cast<std::size_t>(std::countr_zero(o0) >> 3)
                  : 8 + static_cast<std::size_t>(std::countr_zero(o1) >> 3);
        } else if (i + 8 <= n) {
          std::uint64_t w;
          std::memcpy(&w, p + i, 8);
          if (const std::uint64_t o = other(w)) {
            i += static_cast<std::size_t>(std::countr_zero(o) >> 3);
          } else {
            i += 8;
            continue;
          }
        }
        break;
      }
    }
    while (i < n && (static_cast<unsigned char>(in_[i]) & 0xF0) == 0x30) ++i;
    while (i < n && static_cast<unsigned char>(in_[i]) >= 0x20 && static_cast<unsigned char>(in_[i]) <= 0x2F) ++i;
    if (i >= n) return n;
    const auto final_byte = static_cast<unsigned char>(in_[i]);
    return final_byte < 0x40 || final_byte > 0x7E ? i : i + 1;
  }

  // Parameters are applied to a copy of the style as they are read; the
  // copy is kept only when the sequence turns out to be a well-formed SGR.
  std::size_t csi_general(std::size_t i) {
    const std::size_t n = in_.size();
    SgrApplier sgr(style_);
    SgrParam cur;
    bool sgr_params = true;  // only digits, ';' and ':'
    auto apply = [&] { sgr.param(cur.values[0], cur.has_colon ? &cur : nullptr); };
    for (; i < n; ++i) {
      const auto c = static_cast<unsigned char>(in_[i]);
      if (c >= '0' && c <= '9') {
        std::uint32_t& v = cur.values[cur.count - 1];
        v = std::min<std::uint32_t>(v * 10 + static_cast<std::uint32_t>(c - '0'), kParamMax);
      } else if (c == ';') {
        apply();
        cur.count = 1;
        cur.has_colon = false;
        cur.values[0] = 0;
      } else if (c == ':') {
        cur.has_colon = true;
        if (cur.count < 8) ++cur.count;  // surplus sub-parameters overwrite the last slot
        cur.values[cur.count - 1] = 0;
      } else if (c >= 0x3C && c <= 0x3F) {
        sgr_params = false;
      } else {
        break;
      }
    }
    const std::size_t params_end = i;
    while (i < n && static_cast<unsigned char>(in_[i]) >= 0x20 && static_cast<unsigned char>(in_[i]) <= 0x2F) ++i;
    const std::size_t inter_end = i;
    if (i >= n) return n;  // unterminated at the end: dropped
    const auto final_byte = static_cast<unsigned char>(in_[i]);
    if (final_byte < 0x40 || final_byte > 0x7E) return i;  // malformed: abandon, reprocess this byte
    if (final_byte == 'm' && inter_end == params_end && sgr_params) {
      apply();
      style_ = sgr.style();
      dirty_ = true;
    }
    return i + 1;
  }

  // OSC / DCS / SOS / PM / APC payload: up to BEL, ST (ESC \ or U+009C);
  // CAN and SUB abort; ESC + anything else aborts and starts a new escape.
  std::size_t string_body(std::size_t i) {
    const std::size_t n = in_.size();
    while (i < n) {
      const auto c = static_cast<unsigned char>(in_[i]);
      if (c == 0x07) return i + 1;
      if (c == 0x18 || c == 0x1A) return i + 1;
      if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(in_[i + 1]) == 0x9C) return i + 2;
      if (c == 0x1B) {
        if (i + 1 < n && in_[i + 1] == '\\') return i + 2;
        return i;  // the ESC begins the next sequence
      }
      ++i;
    }
    return n;
  }

  std::string_view in_;
  std::vector<PackedSpan>& spans_;
  PackedStyle style_;   // in force, for escape() and what it calls
  bool dirty_ = false;  // escape() applied an SGR
  bool styled_;
  bool kept_tab_or_lf_ = false;
  detail::WideCharSink* sink_;
};

// ---- markup --------------------------------------------------------------

bool tag_start_char(char c) { return (c >= 'a' && c <= 'z') || c == '#' || c == '/' || c == '@'; }

// Length of the tag text if markup[pos] opens a tag ("[" ... "]"), else 0.
std::size_t tag_at(std::string_view m, std::size_t pos, std::string_view& content) {
  if (pos + 1 >= m.size() || !tag_start_char(m[pos + 1])) return 0;
  for (std::size_t j = pos + 1; j < m.size(); ++j) {
    if (m[j] == '[') return 0;
    if (m[j] == ']') {
      content = m.substr(pos + 1, j - pos - 1);
      return j - pos + 1;
    }
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Nested spans (sorted by start; later ones on top where they overlap) as
// disjoint spans that render the same, so that rendering and folding
// never combine the open tags again at each boundary. Each part of the
// style (colours, offset, every attribute) comes from the topmost span
// covering the position that sets it: what adding the spans in order
// gives. One heap of spans per part keeps this near linear at any depth.
std::vector<Span> disjoint_markup_spans(std::vector<Span> spans, const Style& base) {
  if (detail::disjoint_spans(spans)) return spans;
  constexpr int kAttrBits = 16;
  enum : int { kColor, kBgcolor, kOffset, kAttr0 };
  constexpr int kParts = kAttr0 + kAttrBits;
  auto sets = [](const Style& st, int part) {
    switch (part) {
      case kColor: return st.color.has_value();
      case kBgcolor: return st.bgcolor.has_value();
      case kOffset: return st.offset.has_value();
      default: return ((st.attr_set >> (part - kAttr0)) & 1u) != 0;
    }
  };
  std::vector<std::size_t> cuts;
  cuts.reserve(spans.size() * 2);
  for (const Span& sp : spans) {
    cuts.push_back(sp.start);
    cuts.push_back(sp.end);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::array<std::vector<std::size_t>, kParts> tops;  // max-heaps of span indexes
  std::vector<Span> out;
  std::size_t next = 0;
  for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
    const std::size_t a = cuts[c], b = cuts[c + 1];
    for (; next < spans.size() && spans[next].start <= a; ++next) {
      for (int part = 0; part < kParts; ++part) {
        if (!sets(spans[next].style, part)) continue;
        tops[part].push_back(next);
        std::push_heap(tops[part].begin(), tops[part].end());
      }
    }
    Style st;
    for (int part = 0; part < kParts; ++part) {
      auto& heap = tops[part];
      while (!heap.empty() && spans[heap.front()].end <= a) {
        std::pop_heap(heap.begin(), heap.end());
        heap.pop_back();
      }
      if (heap.empty()) continue;
      const Style& top = spans[heap.front()].style;
      switch (part) {
        case kColor: st.color = top.color; break;
        case kBgcolor: st.bgcolor = top.bgcolor; break;
        case kOffset: st.offset = top.offset; break;
        default: {
          const auto bit = static_cast<std::uint16_t>(1u << (part - kAttr0));
          st.attr_set = static_cast<std::uint16_t>(st.attr_set | bit);
          if (top.attr_on & bit) st.attr_on = static_cast<std::uint16_t>(st.attr_on | bit);
        }
      }
    }
    // Rendering adds the base style and merges equal neighbours: so here.
    const Style shown = base + st;
    if (st.is_null() || shown == base) continue;
    if (!out.empty() && out.back().end == a && shown == base + out.back().style) {
      out.back().end = b;
      continue;
    }
    out.push_back(Span{a, b, st});
  }
  return out;
}

}  // namespace

// ---- Text ------------------------------------------------------------------

Text::Text(std::string plain, Style style) : style_(std::move(style)) {
  if (!valid_utf8(plain)) plain = base::utf8::sanitize(plain);
  plain_ = std::move(plain);
  length_ = count_chars_valid(plain_);
}

Text Text::from_ansi(std::string_view bytes) {
  Text t;
  from_ansi(bytes, t);
  return t;
}

void Text::from_ansi(std::string_view bytes, Text& t) {
  thread_local std::vector<AnsiDecoder::PackedSpan> spans;
  t.style_ = Style();
  if (!AnsiDecoder(bytes, spans).run(t.plain_, t.length_, t.spans_)) {
    const std::string clean = base::utf8::sanitize(bytes);
    AnsiDecoder(clean, spans).run(t.plain_, t.length_, t.spans_);
  }
}

void Text::plain_from_ansi(std::string_view bytes, std::string& out) { detail::plain_from_ansi(bytes, out, nullptr); }

bool detail::plain_from_ansi(std::string_view bytes, std::string& out, WideCharSink* sink) {
  thread_local std::vector<AnsiDecoder::PackedSpan> spans;
  thread_local std::vector<Span> no_spans;
  std::size_t length = 0;
  AnsiDecoder decoder(bytes, spans, false, sink);
  if (decoder.run(out, length, no_spans)) return !decoder.kept_tab_or_line_feed();
  const std::string clean = base::utf8::sanitize(bytes);
  AnsiDecoder retry(clean, spans, false, sink);
  retry.run(out, length, no_spans);
  return !retry.kept_tab_or_line_feed();
}

bool detail::ansi_line_styles(std::string_view bytes, std::string& out, StyleAt*& styles, std::size_t& count,
                              WideCharSink* sink) {
  // Room for a mark a byte and an end mark, kept between calls (each mark
  // follows at least one byte of text).
  thread_local std::unique_ptr<StyleAt[]> marks;
  thread_local std::size_t room = 0;
  if (room < bytes.size() + 2) {
    room = std::max(bytes.size() + 2, 2 * room);
    marks.reset(new StyleAt[room]);
  }
  thread_local std::vector<AnsiDecoder::PackedSpan> spans;  // unused here
  std::size_t length = 0;
  AnsiDecoder decoder(bytes, spans, true, sink);
  if (!decoder.decode<true>(out, length, marks.get(), &count) || decoder.kept_tab_or_line_feed()) return false;
  styles = marks.get();
  return true;
}

Text Text::from_markup(std::string_view markup_in, Style style) {
  std::string owned;
  std::string_view m = markup_in;
  if (!valid_utf8(m)) {
    owned = base::utf8::sanitize(m);
    m = owned;
  }
  Text t;
  t.style_ = std::move(style);
  // Tags in opening order; a closed one stays in `tags` and leaves `open`
  // and its name's list lazily, once it reaches their top, so that closing
  // by name costs the same at any depth. Each distinct tag text is parsed
  // as a style once.
  struct Tag {
    std::size_t start;
    const std::optional<Style>* style;  // in `styles`
    bool closed = false;
  };
  std::vector<Tag> tags;
  std::vector<std::size_t> open;                                              // innermost last
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_name;  // trimmed name -> its tags
  std::unordered_map<std::string_view, std::optional<Style>> styles;        // tag text -> its style
  std::vector<Span> closed;                                                   // in closing order
  auto innermost = [&tags](std::vector<std::size_t>& stack) -> std::optional<std::size_t> {
    while (!stack.empty() && tags[stack.back()].closed) stack.pop_back();
    if (stack.empty()) return std::nullopt;
    return stack.back();
  };
  auto close_tag = [&](std::size_t k) {
    tags[k].closed = true;
    if (*tags[k].style) closed.push_back(Span{tags[k].start, t.length_, **tags[k].style});
  };

  auto add_literal = [&t](std::string_view s) {
    const std::size_t at = t.plain_.size();
    append_safe(t.plain_, s);
    t.length_ += count_chars_valid(std::string_view(t.plain_).substr(at));
  };
  auto add_backslashes = [&t](std::size_t k) {
    t.plain_.append(k, '\\');
    t.length_ += k;
  };

  std::size_t i = 0;
  while (i <= m.size()) {
    const std::size_t bracket = m.find('[', i);
    const std::size_t stop = bracket == std::string_view::npos ? m.size() : bracket;
    // The run of backslashes right before the stop point.
    std::size_t run_start = stop;
    while (run_start > i && m[run_start - 1] == '\\') --run_start;
    const std::size_t run = stop - run_start;
    add_literal(m.substr(i, run_start - i));
    if (bracket == std::string_view::npos) {
      add_backslashes((run + 1) / 2);
      break;
    }
    add_backslashes(run / 2);
    if (run % 2 == 1) {  // escaped bracket
      add_literal("[");
      i = bracket + 1;
      continue;
    }
    std::string_view content;
    const std::size_t tag_len = tag_at(m, bracket, content);
    if (tag_len == 0) {
      add_literal("[");
      i = bracket + 1;
      continue;
    }
    i = bracket + tag_len;
    if (content[0] == '/') {
      const std::string_view name = trim(content.substr(1));
      std::optional<std::size_t> k;
      if (name.empty()) {
        k = innermost(open);
        if (!k) throw MarkupError("closing tag '[/]' has nothing to close");
      } else {
        auto it = by_name.find(name);
        if (it != by_name.end()) k = innermost(it->second);
        if (!k) throw MarkupError("closing tag '[/" + std::string(name) + "]' matches no open tag");
      }
      close_tag(*k);
    } else {
      auto [style_at, fresh] = styles.try_emplace(content);
      if (fresh && content[0] != '@') style_at->second = Style::try_parse(content);
      open.push_back(tags.size());
      by_name[trim(content)].push_back(tags.size());
      tags.push_back(Tag{t.length_, &style_at->second});
    }
  }
  while (const auto k = innermost(open)) close_tag(*k);
  std::reverse(closed.begin(), closed.end());
  std::stable_sort(closed.begin(), closed.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  std::erase_if(closed, [](const Span& s) { return s.end <= s.start || s.style.is_null(); });
  t.spans_ = disjoint_markup_spans(std::move(closed), t.style_);
  return t;
}

int Text::cell_len() const { return termui::cell_len(plain_); }

Text& Text::append(std::string_view text, const Style& style) {
  std::string owned;
  if (!valid_utf8(text)) {
    owned = base::utf8::sanitize(text);
    text = owned;
  }
  const std::size_t start = length_;
  plain_.append(text);
  length_ += count_chars_valid(text);
  push_span(spans_, start, length_, style);
  return *this;
}

Text& Text::append(const Text& other) {
  const std::size_t offset = length_;
  plain_.append(other.plain_);
  length_ += other.length_;
  if (!other.style_.is_null()) spans_.push_back(Span{offset, length_, other.style_});
  for (const Span& s : other.spans_) spans_.push_back(Span{s.start + offset, s.end + offset, s.style});
  return *this;
}

Text& Text::stylize(const Style& style, long start, std::optional<long> end) {
  const long len = static_cast<long>(length_);
  if (start < 0) start = std::max(0L, len + start);
  long e = end ? *end : len;
  if (e < 0) e = len + e;
  e = std::min(e, len);
  if (style.is_null() || start >= len || e <= start) return *this;
  spans_.push_back(Span{static_cast<std::size_t>(start), static_cast<std::size_t>(e), style});
  return *this;
}

Text Text::slice(std::size_t start, std::size_t end) const {
  end = std::min(end, length_);
  Text t;
  t.style_ = style_;
  if (start >= end) return t;
  const std::size_t b0 = detail::byte_offset(plain_, start);
  const std::size_t b1 = detail::byte_offset(plain_, end);
  t.plain_ = plain_.substr(b0, b1 - b0);
  t.length_ = end - start;
  for (const Span& s : spans_) {
    const std::size_t a = std::max(s.start, start), b = std::min(s.end, end);
    if (a < b) t.spans_.push_back(Span{a - start, b - start, s.style});
  }
  return t;
}

std::vector<Text> Text::split(char32_t sep, bool allow_blank) const {
  // Piece boundaries in characters.
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // char ranges
  std::vector<std::pair<std::size_t, std::size_t>> bytes;   // byte ranges
  {
    std::size_t ci = 0, bi = 0, piece_c = 0, piece_b = 0;
    while (bi < plain_.size()) {
      const std::size_t at = bi;
      const char32_t cp = detail::next_cp(plain_, bi);
      ++ci;
      if (cp == sep) {
        pieces.emplace_back(piece_c, ci - 1);
        bytes.emplace_back(piece_b, at);
        piece_c = ci;
        piece_b = bi;
      }
    }
    if (piece_c < length_ || allow_blank || pieces.empty()) {
      pieces.emplace_back(piece_c, length_);
      bytes.emplace_back(piece_b, plain_.size());
    }
  }
  std::vector<Text> out(pieces.size());
  std::vector<std::size_t> starts(pieces.size());
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    out[k].style_ = style_;
    out[k].plain_ = plain_.substr(bytes[k].first, bytes[k].second - bytes[k].first);
    out[k].length_ = pieces[k].second - pieces[k].first;
    starts[k] = pieces[k].first;
  }
  for (const Span& s : spans_) {
    // First piece whose end is past the span's start.
    auto it = std::upper_bound(starts.begin(), starts.end(), s.start);
    std::size_t k = it == starts.begin() ? 0 : static_cast<std::size_t>(it - starts.begin() - 1);
    for (; k < pieces.size() && pieces[k].first < s.end; ++k) {
      const std::size_t a = std::max(s.start, pieces[k].first), b = std::min(s.end, pieces[k].second);
      if (a < b) out[k].spans_.push_back(Span{a - pieces[k].first, b - pieces[k].first, s.style});
    }
  }
  return out;
}

Text Text::join(const std::vector<Text>& lines) const {
  Text out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out.append(*this);
    out.append(lines[k]);
  }
  return out;
}

std::vector<Segment> Text::render() const {
  std::vector<detail::Run> runs;
  detail::style_runs(*this, runs);
  std::vector<Segment> out;
  out.reserve(runs.size());
  for (const detail::Run& r : runs) out.emplace_back(plain_.substr(r.begin, r.end - r.begin), r.style);
  return out;
}

namespace {

// Appends a run field by field (building a whole Run first and copying it
// costs more than the rest of the loop).
void add_run(std::vector<detail::Run>& out, std::size_t begin, std::size_t end, const Style& style) {
  detail::Run& r = out.emplace_back();
  r.begin = begin;
  r.end = end;
  r.style = style;
}

}  // namespace

bool detail::disjoint_spans(const std::vector<Span>& spans) {
  for (std::size_t k = 1; k < spans.size(); ++k) {
    if (spans[k].start < spans[k - 1].end) return false;
  }
  return true;
}

detail::CharToByte::CharToByte(const Text& text, std::vector<Wide>& wides)
    : wides_(wides), size_(text.plain().size()) {
  wides.clear();
  const std::string& plain = text.plain();
  if (text.length() == plain.size()) return;  // ASCII
  std::size_t extra = 0;
  for (std::size_t i = detail::ascii_end(plain, 0); i < plain.size(); i = detail::ascii_end(plain, i)) {
    const std::size_t len = detail::seq_len(static_cast<unsigned char>(plain[i]));
    extra += len - 1;
    i += len;
    wides.push_back(Wide{i - extra, extra});
  }
}

void detail::style_runs(const Text& text, std::vector<Run>& out) {
  out.clear();
  const std::string& plain = text.plain();
  const std::vector<Span>& spans = text.spans();
  const std::size_t length = text.length();
  if (plain.empty()) return;
  if (spans.empty()) {
    add_run(out, 0, plain.size(), text.style());
    return;
  }
  thread_local std::vector<CharToByte::Wide> wides;
  CharToByte byte_at(text, wides);

  if (disjoint_spans(spans)) {
    std::size_t pos = 0;
    for (const Span& s : spans) {
      const std::size_t a = std::min(s.start, length), b = std::min(s.end, length);
      if (a >= b) continue;
      if (pos < a) {
        const std::size_t pb = byte_at(pos), ab = byte_at(a);
        add_run(out, pb, ab, text.style());
      }
      const std::size_t ab = byte_at(a), bb = byte_at(b);
      if (text.style().is_null()) {
        add_run(out, ab, bb, s.style);
      } else {
        add_run(out, ab, bb, text.style() + s.style);
      }
      pos = b;
    }
    if (pos < length) add_run(out, byte_at(pos), plain.size(), text.style());
    return;
  }

  // General case: boundaries from all spans; each piece combines the spans
  // covering it in their order (later spans on top).
  std::vector<std::size_t> cuts;
  cuts.reserve(spans.size() * 2 + 2);
  cuts.push_back(0);
  cuts.push_back(length);
  for (const Span& s : spans) {
    cuts.push_back(std::min(s.start, length));
    cuts.push_back(std::min(s.end, length));
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<std::size_t> order(spans.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return spans[x].start < spans[y].start; });
  std::vector<std::size_t> active;  // span indexes, kept sorted
  std::size_t next = 0;
  for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
    const std::size_t a = cuts[c], b = cuts[c + 1];
    while (next < order.size() && spans[order[next]].start <= a) {
      active.insert(std::lower_bound(active.begin(), active.end(), order[next]), order[next]);
      ++next;
    }
    active.erase(std::remove_if(active.begin(), active.end(), [&](std::size_t k) { return spans[k].end <= a; }),
                 active.end());
    Style st = text.style();
    for (std::size_t k : active) st = st + spans[k].style;
    const std::size_t ab = byte_at(a), bb = byte_at(b);
    if (!out.empty() && out.back().end == ab && out.back().style == st) {
      out.back().end = bb;
    } else {
      add_run(out, ab, bb, st);
    }
  }
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t run = 0;  // pending backslashes
  for (char c : text) {
    if (c == '\\') {
      ++run;
      continue;
    }
    if (c == '[') {
      out.append(run * 2 + 1, '\\');
    } else {
      out.append(run, '\\');
    }
    run = 0;
    out += c;
  }
  out.append(run * 2, '\\');
  return out;
}

}  // namespace termui
