#include "base/utf8.hpp"

namespace base::utf8 {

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
    int len = detail::seq_len(b);
    if (len <= 1 || static_cast<std::size_t>(len) <= back) return n;
    for (std::size_t k = 1; k < back; ++k) {
      const auto c = static_cast<unsigned char>(s[start + k]);
      bool ok = k == 1 ? detail::second_ok(b, c) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return n;
    }
    return start;
  }
  return n;
}

}  // namespace base::utf8
