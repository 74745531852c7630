#pragma once
// Shared by the fuzz targets: a failed property aborts, which libFuzzer
// reports as a crash with the input that caused it.
#include <cstdlib>
#include <string_view>

namespace fuzzsupport {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// True when every byte of part appears in whole, in order.
inline bool is_subsequence(std::string_view part, std::string_view whole) {
  std::size_t i = 0;
  for (char c : whole)
    if (i < part.size() && part[i] == c) ++i;
  return i == part.size();
}

}  // namespace fuzzsupport
