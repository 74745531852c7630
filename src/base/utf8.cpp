#include "base/utf8.hpp"

namespace base::utf8 {
namespace {

// Length of the well-formed sequence that lead byte b starts (0: not a lead).
int seq_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Valid range of the byte after lead byte b (the others are always 80..BF).
bool second_ok(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

// Decodes one character at s[i]. Returns the number of bytes used; on an
// invalid sequence cp is REPLACEMENT and the count is the maximal subpart
// (at least 1), as Python's "replace" error handler does.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp) {
  const auto lead = static_cast<unsigned char>(s[i]);
  int n = seq_len(lead);
  if (n == 1) {
    cp = lead;
    return 1;
  }
  if (n == 0) {
    cp = REPLACEMENT;
    return 1;
  }
  char32_t v = lead & (0xFF >> (n + 1));
  std::size_t k = 1;
  for (; k < static_cast<std::size_t>(n); ++k) {
    if (i + k >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i + k]);
    bool ok = k == 1 ? second_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    v = (v << 6) | (b & 0x3F);
  }
  if (k < static_cast<std::size_t>(n)) {
    cp = REPLACEMENT;
    return k;
  }
  cp = v;
  return k;
}

}  // namespace

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_one(s, i, cp);
    if (cp == REPLACEMENT && !(n == 3 && s.compare(i, 3, "\xEF\xBF\xBD") == 0)) return false;
    i += n;
  }
  return true;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += decode_one(s, i, cp);
    out.push_back(cp);
  }
  return out;
}

void append(std::string& out, char32_t cp) {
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

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append(out, cp);
  return out;
}

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_one(s, i, cp);
    if (cp == REPLACEMENT) {
      append(out, REPLACEMENT);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::size_t complete_prefix_len(std::string_view s) {
  // An incomplete character is at most 3 bytes long: find the last lead byte
  // within the final three and check whether what follows it can still grow
  // into a valid sequence.
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const std::size_t start = n - back;
    const auto b = static_cast<unsigned char>(s[start]);
    if (b >= 0x80 && b <= 0xBF) continue;  // continuation byte: keep looking
    int len = seq_len(b);
    if (len <= 1 || static_cast<std::size_t>(len) <= back) return n;
    for (std::size_t k = 1; k < back; ++k) {
      const auto c = static_cast<unsigned char>(s[start + k]);
      bool ok = k == 1 ? second_ok(b, c) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return n;
    }
    return start;
  }
  return n;
}

}  // namespace base::utf8
