#pragma once
// UTF-8 helpers. Code points are char32_t; invalid input never throws.
// Failures: never throws; invalid input is replaced or reported by the return value.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

namespace detail {

// Length of the well-formed sequence that lead byte b starts (0: not a lead).
constexpr int seq_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Valid range of the byte after lead byte b (the others are always 80..BF).
constexpr bool second_ok(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

}  // namespace detail

// Decodes the character at s[pos] (pos < s.size()) into cp and returns the
// number of bytes it takes. An invalid or truncated sequence gives
// REPLACEMENT and takes its maximal invalid subpart (at least one byte), as
// Python's errors="replace" does. Inline: text measuring calls it per
// character.
inline std::size_t decode_one(std::string_view s, std::size_t pos, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  const int n = detail::seq_len(lead);
  cp = REPLACEMENT;
  if (n == 0 || avail < 2 || !detail::second_ok(lead, p[1])) return 1;
  char32_t v = (static_cast<char32_t>(lead & (0xFF >> (n + 1))) << 6) | (p[1] & 0x3F);
  if (n > 2) {
    if (avail < 3 || (p[2] & 0xC0) != 0x80) return 2;
    v = (v << 6) | (p[2] & 0x3F);
    if (n > 3) {
      if (avail < 4 || (p[3] & 0xC0) != 0x80) return 3;
      v = (v << 6) | (p[3] & 0x3F);
    }
  }
  cp = v;
  return static_cast<std::size_t>(n);
}

// True when s is well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid(std::string_view s);

// Decodes s; each maximal invalid subsequence becomes U+FFFD (as Python's
// errors="replace").
std::u32string decode(std::string_view s);

// Appends the encoding of cp; surrogates and values past U+10FFFF become
// U+FFFD.
inline void append(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Encodes code points; surrogates and values past U+10FFFF become U+FFFD.
std::string encode(std::u32string_view s);

// Re-encodes s with invalid sequences replaced by U+FFFD.
std::string sanitize(std::string_view s);

// Length of the longest prefix of s that ends on a complete character
// boundary; the rest is an incomplete (possibly valid) sequence that needs
// more bytes. Used by incremental decoders that hold a tail across reads.
std::size_t complete_prefix_len(std::string_view s);

// Appends a byte as the escape "\xNN" (two lower-case hex digits), the way
// control bytes are shown in messages.
inline void append_hex_escape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\x";
  out += hex[c >> 4];
  out += hex[c & 15];
}

}  // namespace base::utf8
