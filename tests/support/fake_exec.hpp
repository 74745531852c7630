#pragma once
// Test fixture: fake programs on PATH (for tools a Linux machine lacks, such
// as osascript and pbcopy). Each fake is a /bin/sh script in a private
// directory put first on PATH for the fixture's lifetime.
#include <filesystem>
#include <string>

#include "support/temp_home.hpp"

namespace testsupport {

class FakeExec {
 public:
  FakeExec();
  // Writes an executable script `name` whose body follows "#!/bin/sh\n".
  std::filesystem::path add(const std::string& name, const std::string& body);
  const std::filesystem::path& dir() const { return dir_.path(); }
  // A file in the fixture's directory, for scripts to leave traces in.
  std::filesystem::path trace(const std::string& name) const { return dir_.path() / name; }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

}  // namespace testsupport
