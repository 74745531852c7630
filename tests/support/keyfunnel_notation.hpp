#pragma once
// Readable byte strings for the input-filter tests: "~" is ESC and "%hh" is
// the byte 0xhh, everything else stands for itself ("~[93;5u", "ab%1dcd").
// show() prints bytes back in the same notation for failure messages.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace keyfunnel_test {

inline std::string B(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '~') {
      out.push_back('\x1b');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

inline std::string show(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == 0x1b) {
      out.push_back('~');
    } else if (c < 0x20 || c >= 0x7f || c == '%' || c == '~') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

inline std::string show(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + show(v[i]);
  return out + "]";
}

}  // namespace keyfunnel_test
