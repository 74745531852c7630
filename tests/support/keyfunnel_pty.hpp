#pragma once
// A raw PTY pair for the input-driver tests: bytes written to one side are
// read unchanged (no echo, no CR/LF mapping) on the other.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/pty.hpp"

namespace keyfunnel_test {

struct RawPty {
  base::PtyPair pair = base::open_pty(24, 80);

  RawPty() {
    termios t{};
    if (::tcgetattr(pair.slave.get(), &t) != 0) throw std::runtime_error("tcgetattr");
    ::cfmakeraw(&t);
    if (::tcsetattr(pair.slave.get(), TCSANOW, &t) != 0) throw std::runtime_error("tcsetattr");
  }
  int master() const { return pair.master.get(); }
  // The master as the input thread is given a session's: a non-blocking
  // copy, as PtyConnection's master is (the flag is the description's, so
  // master() is non-blocking from then on too).
  base::SharedFd session_end() const {
    const int fd = ::fcntl(master(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) throw std::runtime_error("fcntl");
    return base::make_shared_fd(fd);
  }
  int slave() const { return pair.slave.get(); }

  // Everything readable from fd, waiting until quiet_ms pass with no data.
  static std::string drain(int fd, int quiet_ms = 30) {
    std::string out;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0 || !(p.revents & POLLIN)) return out;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads from fd until `want` bytes came or timeout_s passed.
  static std::string read_n(int fd, std::size_t want, double timeout_s = 5.0) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (out.size() < want && std::chrono::steady_clock::now() < end) out += drain(fd, 20);
    return out;
  }
  static void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n <= 0) throw std::runtime_error("write");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

}  // namespace keyfunnel_test
