#pragma once
// Character widths and classes, all in one place (utf8proc underneath).
#include <cstddef>
#include <string>
#include <string_view>

namespace termui {

// Characters of outside text that never reach the terminal: C0 controls
// except TAB and LF, DEL, C1 controls, and the bidirectional embeddings,
// overrides and isolates (U+202A-202E, U+2066-2069), which would reorder
// what is drawn after them. The one definition every text path uses.
constexpr bool is_unsafe_char(char32_t c) {
  return (c < 0x20 && c != U'\t' && c != U'\n') || (c >= 0x7F && c < 0xA0) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// A printable ASCII byte: one byte, one cell, safe as it stands (the fast
// path of every loop over text).
constexpr bool is_printable_ascii(char c) {
  return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
}

// Width of one code point in terminal cells: 2 for East Asian wide and
// full-width characters (and wide emoji), 0 for combining marks, zero-width
// characters and control characters, 1 otherwise.
int char_width(char32_t cp);

// Width in cells of UTF-8 text (invalid bytes count as U+FFFD, one cell).
int cell_len(std::string_view utf8);
int cell_len(std::u32string_view text);

// Number of code points of UTF-8 text, as decoding would give them.
std::size_t char_count(std::string_view utf8);

// Python str.isalnum for one character: a letter or a number of any script.
bool is_alnum(char32_t cp);
// Alphanumeric or "_" (the \w of Python's re, without any CJK exception).
bool is_word_char(char32_t cp);
// Python str.isspace: category Zs or bidi class WS, B or S.
bool is_space(char32_t cp);
// Simple (one-to-one) lower-casing of the Unicode database.
char32_t to_lower(char32_t cp);
std::string to_lower(std::string_view utf8);

}  // namespace termui
