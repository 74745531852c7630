#pragma once
// Native clipboard write through `pbcopy` on macOS, alongside the terminal's
// OSC 52 copy. On every other system it does nothing and returns false.
#include <string>

namespace quorvel::tui::clipboard {

// Hands text (bytes unchanged) to pbcopy's stdin and waits, 2 seconds at
// most for writing and waiting together. True only when pbcopy ended with
// status 0. Every OS or child failure (not found, time-out with kill and
// reap, a pbcopy that exits without reading) is false, never an exception.
bool write_native_clipboard(const std::string& text);

namespace detail {
inline constexpr double TIMEOUT_S = 2.0;
}  // namespace detail

}  // namespace quorvel::tui::clipboard
