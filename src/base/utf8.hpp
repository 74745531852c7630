#pragma once
// UTF-8 helpers. Code points are char32_t; invalid input never throws.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// True when s is well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid(std::string_view s);

// Decodes s; each maximal invalid subsequence becomes U+FFFD (as Python's
// errors="replace").
std::u32string decode(std::string_view s);

// Encodes code points; surrogates and values past U+10FFFF become U+FFFD.
std::string encode(std::u32string_view s);
void append(std::string& out, char32_t cp);

// Re-encodes s with invalid sequences replaced by U+FFFD.
std::string sanitize(std::string_view s);

// Length of the longest prefix of s that ends on a complete character
// boundary; the rest is an incomplete (possibly valid) sequence that needs
// more bytes. Used by incremental decoders that hold a tail across reads.
std::size_t complete_prefix_len(std::string_view s);

}  // namespace base::utf8
