#pragma once
// Internal: stepping through UTF-8 that is known to be well-formed (every
// Text keeps its plain text valid). Not part of the public interface.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "termui/text/unicode.hpp"

namespace termui::detail {

// Decodes the code point at s[i] and advances i past it.
inline char32_t next_cp(std::string_view s, std::size_t& i) {
  char32_t cp;
  i += base::utf8::decode_one(s, i, cp);
  return cp;
}

// Byte length of the sequence starting with lead byte c (valid UTF-8).
inline std::size_t seq_len(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

// Byte offset of the n-th code point (s.size() when past the end).
inline std::size_t byte_offset(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    i += seq_len(static_cast<unsigned char>(s[i]));
    --n;
  }
  return i < s.size() ? i : s.size();
}

// End of the run of ASCII bytes starting at s[i], eight bytes at a time.
inline std::size_t ascii_end(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (const std::uint64_t high = w & 0x8080808080808080ull) return i + static_cast<std::size_t>(std::countr_zero(high) >> 3);
      i += 8;
    }
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Characters never drawn as text: is_unsafe_char, and TAB and LF (the
// caller lays those out itself).
inline bool is_control(char32_t cp) { return cp == U'\t' || cp == U'\n' || is_unsafe_char(cp); }

}  // namespace termui::detail
