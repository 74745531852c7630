#pragma once
// A full disk for this process: no file may grow past `bytes` while the
// object lives (RLIMIT_FSIZE, SIGXFSZ ignored, so such writes fail with
// EFBIG). Unlike /dev/full, files and directories can still be made.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

namespace testsupport {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old_));
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    EXPECT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace testsupport
