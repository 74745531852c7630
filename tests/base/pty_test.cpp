/*
 * Tests base::open_pty and base::set_window_size. open_pty returns close-on-exec master and slave
 * descriptors under /dev/pts with the requested window size. A size set through the master is seen
 * on the slave, and a non-terminal descriptor makes set_window_size throw.
 */
#include "base/pty.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <system_error>

namespace {

// Reads the window size; a failed ioctl is recorded by EXPECT and returns zeros.
struct winsize size_of(int fd) {
  struct winsize ws {};
  EXPECT_EQ(::ioctl(fd, TIOCGWINSZ, &ws), 0);
  return ws;
}

TEST(Pty, OpensPairWithSizeAndCloexec) {
  auto p = base::open_pty(50, 250);
  ASSERT_TRUE(p.master);
  ASSERT_TRUE(p.slave);
  EXPECT_EQ(p.slave_path.rfind("/dev/pts/", 0), 0u) << p.slave_path;
  EXPECT_TRUE(::isatty(p.slave.get()));
  for (int fd : {p.master.get(), p.slave.get()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(size_of(fd).ws_row, 50);
    EXPECT_EQ(size_of(fd).ws_col, 250);
  }
  base::set_window_size(p.master.get(), 10, 20);
  EXPECT_EQ(size_of(p.slave.get()).ws_row, 10);
  EXPECT_EQ(size_of(p.slave.get()).ws_col, 20);

  // Bytes flow from master to slave.
  struct termios t {};
  // Raw mode on the slave delivers the three escape bytes unchanged, without waiting for a
  // newline.
  ASSERT_EQ(::tcgetattr(p.slave.get(), &t), 0);
  ::cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr(p.slave.get(), TCSANOW, &t), 0);
  ASSERT_EQ(::write(p.master.get(), "\x1b[A", 3), 3);
  char buf[8] = {};
  EXPECT_EQ(::read(p.slave.get(), buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "\x1b[A");
}

TEST(Pty, SetWindowSizeOnNonTerminalThrows) {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  EXPECT_THROW(base::set_window_size(fd, 1, 1), std::system_error);
  ::close(fd);
}

}  // namespace
