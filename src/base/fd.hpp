#pragma once
// Owning file descriptor: closed exactly once, movable, never copied.
// Failures: never throws; a failed close() is not reported (the number is gone either way).
#include <unistd.h>

#include <memory>
#include <utility>

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

// A descriptor shared between threads by reference count: the number stays
// open (and so cannot be reused by the system) while any holder keeps a copy.
// The owner "closes" by dropping its copy; the last holder closes the number.
using SharedFd = std::shared_ptr<const UniqueFd>;

inline SharedFd make_shared_fd(int fd) { return std::make_shared<const UniqueFd>(fd); }

}  // namespace base
