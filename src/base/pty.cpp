/*
 * Opens a pseudo-terminal master, unlocks it, opens its slave by name and sets the slave's window
 * size. throw_errno reads errno, so it must follow the failing call directly.
 */
#include "base/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <system_error>

namespace base {

namespace {
[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }
}  // namespace

PtyPair open_pty(unsigned short rows, unsigned short cols) {
  PtyPair p;
  p.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master) throw_errno("posix_openpt");
  if (::grantpt(p.master.get()) != 0) throw_errno("grantpt");
  if (::unlockpt(p.master.get()) != 0) throw_errno("unlockpt");
  char name[256];
  // ptsname_r returns its error number instead of setting errno, so rc is thrown.
  if (int rc = ::ptsname_r(p.master.get(), name, sizeof name); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "ptsname_r");
  }
  p.slave_path = name;
  // Only EINTR retries the open; any other failure leaves the slave empty and is thrown below.
  for (;;) {
    p.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (p.slave || errno != EINTR) break;
  }
  if (!p.slave) throw_errno("open pty slave");
  set_window_size(p.slave.get(), rows, cols);
  return p;
}

void set_window_size(int fd, unsigned short rows, unsigned short cols) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) throw_errno("TIOCSWINSZ");
}

void set_raw(int fd) {
  struct termios tio {};
  if (::tcgetattr(fd, &tio) != 0) throw_errno("tcgetattr");
  ::cfmakeraw(&tio);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) throw_errno("tcsetattr");
}

}  // namespace base
