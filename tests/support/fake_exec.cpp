/*
 * Makes a temporary directory and puts it in front of PATH through a ScopedEnv held for the
 * fixture's life; add writes sh scripts there and makes them executable.
 */
#include "support/fake_exec.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {
std::string path_with(const std::filesystem::path& dir) {
  const char* old = std::getenv("PATH");
  // An unset or empty PATH falls back to "/usr/bin:/bin" after the fake directory.
  return dir.string() + ":" + ((old && *old) ? old : "/usr/bin:/bin");
}
}  // namespace

// dir_ is declared before path_, so it exists when path_with reads it.
FakeExec::FakeExec() : dir_("quorvel-fakebin"), path_("PATH", path_with(dir_.path())) {}

std::filesystem::path FakeExec::add(const std::string& name, const std::string& body) {
  auto p = dir_.path() / name;
  write_text(p, "#!/bin/sh\n" + body);
  if (::chmod(p.c_str(), 0755) != 0) throw std::runtime_error("chmod " + p.string());
  return p;
}

}  // namespace testsupport
