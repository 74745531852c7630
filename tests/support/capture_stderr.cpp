/*
 * Redirects descriptor 2 into an unlinked temporary file for the object's lifetime and restores
 * the saved descriptor on destruction. text rereads the file from offset zero with pread.
 */
#include "support/capture_stderr.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {

CaptureStderr::CaptureStderr() {
  std::fflush(stderr);
  char name[] = "/tmp/quorvel-stderr-XXXXXX";
  file_ = ::mkostemp(name, O_CLOEXEC);
  if (file_ < 0) throw std::runtime_error("mkostemp");
  ::unlink(name);
  // Copies the old stderr to a descriptor of at least 3, so dup2 onto 2 cannot overwrite the saved
  // copy.
  saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  ::dup2(file_, 2);
}

CaptureStderr::~CaptureStderr() {
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  ::close(file_);
}

std::string CaptureStderr::text() const {
  std::fflush(stderr);
  std::string out;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(file_, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return out;
}

}  // namespace testsupport
