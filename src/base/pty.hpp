#pragma once
// Pseudo-terminal pairs.
// Failures: every call throws std::system_error.
#include <string>

#include "base/fd.hpp"

namespace base {

struct PtyPair {
  UniqueFd master;      // O_RDWR | O_NOCTTY | O_CLOEXEC
  UniqueFd slave;       // O_RDWR | O_NOCTTY | O_CLOEXEC
  std::string slave_path;
};

// Opens a new pair with the slave's window size set. Throws std::system_error.
PtyPair open_pty(unsigned short rows, unsigned short cols);

// Sets the window size of a terminal descriptor (TIOCSWINSZ). Throws std::system_error.
void set_window_size(int fd, unsigned short rows, unsigned short cols);

// Puts a terminal descriptor in raw mode (no echo, no line editing, no
// signal characters, no CR/NL mapping). Throws std::system_error.
void set_raw(int fd);

}  // namespace base
