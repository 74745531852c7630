#pragma once
// Test fixture: captures everything written to file descriptor 2 while alive.
#include <string>

namespace testsupport {

class CaptureStderr {
 public:
  CaptureStderr();
  ~CaptureStderr();
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;
  // Everything written so far (capture goes on).
  std::string text() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace testsupport
