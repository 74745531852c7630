/*
 * Answers width and class questions about code points for terminal layout, using utf8proc as the
 * source of Unicode properties. compute_width and compute_space ask utf8proc directly. BmpTable
 * runs both once over every code point below 0x10000 and packs the answers, so char_width,
 * char_info and is_space mostly read a nibble instead of calling the library. The string functions
 * take ASCII shortcuts before decoding: cell_len skips decoding for a leading ASCII run, while
 * char_count and to_lower test the whole string first.
 */
#include "termui/text/unicode.hpp"

#include <utf8proc.h>

#include <array>
#include <memory>

#include "base/utf8.hpp"
#include "termui/text/char_table.hpp"
#include "termui/text/utf8_iter.hpp"

namespace termui {
namespace {

// The order of tests matters. Characters flagged by is_control get 0 before utf8proc is asked, and
// code points past 0x10FFFF get 1 without a lookup.
int compute_width(char32_t cp) {
  if (detail::is_control(cp)) return 0;
  if (cp > 0x10FFFF) return 1;
  const auto c = static_cast<utf8proc_int32_t>(cp);
  const utf8proc_property_t* prop = utf8proc_get_property(c);
  switch (prop->category) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return 0;
    case UTF8PROC_CATEGORY_CS:  // lone surrogates never survive decoding
      return 1;
    default:
      break;
  }
  // Hangul medial vowels and final consonants join the preceding syllable.
  if (cp >= 0x1160 && cp <= 0x11FF) return 0;
  const int w = utf8proc_charwidth(c);
  // A utf8proc width of 0 for a character not excluded above becomes 1, and anything 2 or wider is
  // capped at 2. The result is therefore always 0, 1 or 2, which fits the table's two width bits.
  return w >= 2 ? 2 : 1;
}

// Python str.isspace: category Zs or bidi class WS, B or S.
bool compute_space(char32_t cp) {
  // ASCII is answered without utf8proc: space, TAB through CR (0x09 to 0x0D), and the separators
  // 0x1C to 0x1F.
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  if (cp > 0x10FFFF) return false;
  const utf8proc_property_t* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
  return prop->category == UTF8PROC_CATEGORY_ZS || prop->bidi_class == UTF8PROC_BIDI_CLASS_WS ||
         prop->bidi_class == UTF8PROC_BIDI_CLASS_B || prop->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

// The Basic Multilingual Plane, four bits a character: the width (two
// bits) and white space (bit 2). Built once.
struct BmpTable {
  // Two code points share each byte: even ones take the low nibble and odd ones the high nibble.
  // For example, U+0041 is odd and lands in the high nibble of packed[0x20].
  std::array<std::uint8_t, 0x10000 / 2> packed{};
  BmpTable() {
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
      // Bits 0 and 1 hold the width (0 to 2) and bit 2 holds white space. OR-ing into the
      // zero-initialised array works because each nibble is written exactly once.
      const int info = compute_width(cp) | (compute_space(cp) ? 4 : 0);
      packed[cp >> 1] = static_cast<std::uint8_t>(packed[cp >> 1] | (info << ((cp & 1) * 4)));
    }
  }
  int info(char32_t cp) const { return (packed[cp >> 1] >> ((cp & 1) * 4)) & 0xF; }
};

const BmpTable& bmp() {
  // The table is built on the first call, and a function-local static makes that initialisation
  // thread-safe. It is never freed, so it stays readable during static destruction.
  static const auto* table = new BmpTable();
  return *table;
}

bool is_ascii_only(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// Printable ASCII returns 1 without touching the table. BMP widths mask off the space bit, and
// code points above the BMP are computed on every call.
int char_width(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return 1;
  if (cp < 0x10000) return bmp().info(cp) & 3;
  return compute_width(cp);
}

// For the BMP, a single table read gives both the width and the space flag.
detail::CharInfo detail::char_info(char32_t cp) {
  if (cp < 0x10000) {
    const int info = bmp().info(cp);
    return {info & 3, (info & 4) != 0};
  }
  return {compute_width(cp), compute_space(cp)};
}

int cell_len(std::u32string_view text) {
  int n = 0;
  for (char32_t cp : text) n += char_width(cp);
  return n;
}

// The ASCII prefix counts printable bytes as 1 and controls as 0, which matches char_width for
// ASCII. After the first byte of 0x80 or above, everything, including later ASCII, goes through
// decoding.
int cell_len(std::string_view utf8) {
  int n = 0;
  std::size_t i = 0;
  // ASCII prefix without decoding.
  while (i < utf8.size()) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x80) break;
    n += (c >= 0x20 && c < 0x7F) ? 1 : 0;
    ++i;
  }
  // Invalid bytes count as U+FFFD.
  while (i < utf8.size()) n += char_width(detail::next_cp(utf8, i));
  return n;
}

// For valid UTF-8, only bytes that are not continuation bytes (10xxxxxx) are counted, so "é" (C3
// A9) counts 1. For invalid input, decode's own result sets the count.
std::size_t char_count(std::string_view utf8) {
  if (is_ascii_only(utf8)) return utf8.size();
  if (!base::utf8::is_valid(utf8)) return base::utf8::decode(utf8).size();
  std::size_t n = 0;
  for (char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Letters (categories L*) and numbers (categories N*) of any script qualify. ASCII is tested
// directly, and values past 0x10FFFF are never alphanumeric.
bool is_alnum(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_word_char(char32_t cp) { return cp == U'_' || is_alnum(cp); }

bool is_space(char32_t cp) {
  // ASCII and code points above the BMP are computed directly, which avoids building the table for
  // ASCII callers. Other BMP code points read bit 2 of the table.
  if (cp < 0x80 || cp > 0xFFFF) return compute_space(cp);
  return (bmp().info(cp) & 4) != 0;
}

char32_t to_lower(char32_t cp) {
  // ASCII upper case moves up by 32, so 'A' (0x41) becomes 'a' (0x61).
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

// ASCII text is lowered byte by byte. Anything else is decoded, with invalid bytes treated as
// decode treats them, and then re-encoded, so the byte length may change and reserve is only a
// hint.
std::string to_lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  if (is_ascii_only(utf8)) {
    for (char c : utf8) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  for (char32_t cp : base::utf8::decode(utf8)) base::utf8::append(out, to_lower(cp));
  return out;
}

}  // namespace termui
