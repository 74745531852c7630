#pragma once
// Which operating system the program runs on, with a switch for tests that
// exercise the macOS code paths on Linux (against fake macOS tools on PATH).
// Failures: none; these only read and set a flag.
#include <atomic>

namespace base {

namespace detail {
// -1: the real platform; 0: act as not macOS; 1: act as macOS.
inline std::atomic<int> macos_override{-1};
}  // namespace detail

// True on macOS (Python's sys.platform == "darwin").
inline bool is_macos() {
  int o = detail::macos_override.load(std::memory_order_relaxed);
  if (o >= 0) return o == 1;
#if defined(__APPLE__)
  return true;
#else
  return false;
#endif
}

namespace detail {
// Tests only: make is_macos() answer `as_macos`; reset_platform() undoes it.
inline void set_platform_macos(bool as_macos) { macos_override.store(as_macos ? 1 : 0); }
inline void reset_platform() { macos_override.store(-1); }
}  // namespace detail

}  // namespace base
