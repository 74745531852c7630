/*
 * Listens on a unix socket in the given directory and serves it on a thread of its own, one
 * connection at a time. Each accepted connection is counted, and counted separately when the peer
 * process is named quorvel-tmux-c. The server waits up to 5 s for the client's first message,
 * replies with one 16-byte message carrying the configured version, and closes. The destructor
 * signals an eventfd that the serving poll also watches, so the thread returns before the
 * descriptors are closed and the socket file removed.
 */
#include "support/refusing_tmux.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quorvel::testing {

namespace {

constexpr std::uint32_t MSG_VERSION = 12;

// Reads the process's short name from /proc; it is empty when the process has already ended or the
// file cannot be read.
std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

RefusingTmux::RefusingTmux(const std::filesystem::path& dir, unsigned version)
    : path_((dir / "refusing.sock").string()), version_(version) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (listen_fd_ < 0 || path_.size() >= sizeof addr.sun_path) throw std::runtime_error("refusing tmux: socket");
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  // Removes a socket file left behind by an earlier run, since bind fails while the path exists.
  std::filesystem::remove(path_);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("refusing tmux: bind");
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

RefusingTmux::~RefusingTmux() {
  const std::uint64_t one = 1;
  // Makes the eventfd readable, which wakes serve's poll; join must come before closing the
  // descriptors that poll still watches.
  [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void RefusingTmux::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // A stop request wins over a connection that becomes pending in the same poll.
    if (p[1].revents) return;
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    ++all_;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && comm_of(cred.pid) == "quorvel-tmux-c") ++ours_;
    // As tmux's server: the first message read tells the client's version;
    // another one is answered with MSG_VERSION and the client dropped.
    pollfd in{c, POLLIN, 0};
    char buf[4096];
    if (::poll(&in, 1, 5000) > 0 && ::read(c, buf, sizeof buf) > 0) {
      char msg[16];
      const std::uint32_t type = MSG_VERSION, size = 16, pid = 0;
      // Four 32-bit words in host byte order: type, total size 16, the version as peer id, then
      // pid 0.
      std::memcpy(msg, &type, 4);
      std::memcpy(msg + 4, &size, 4);
      std::memcpy(msg + 8, &version_, 4);
      std::memcpy(msg + 12, &pid, 4);
      [[maybe_unused]] const ssize_t n = ::send(c, msg, sizeof msg, MSG_NOSIGNAL);
    }
    ::close(c);
  }
}

}  // namespace quorvel::testing
