#pragma once
// Test fixture for the self-updater: real pip, offline. Python environments
// are made with Debian's interpreter by its full path (a pyenv shim may come
// first on PATH); wheels are built with scripts/build-wheel into a local
// find-links directory; pip never reaches an index.
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace testsupport {

inline constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";

// The source tree (for scripts/build-wheel).
std::filesystem::path source_dir();

// Writes an executable /bin/sh script with the given body.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

// Builds a wheel of `name` at `version` carrying `binary` as its data script
// (installed as <env>/bin/<name>); returns the wheel's path.
std::filesystem::path build_wheel(const std::filesystem::path& dist_dir, const std::string& name,
                                  const std::string& version, const std::filesystem::path& binary,
                                  const std::vector<std::string>& requires_dist = {});

// Makes a venv at dir (with pip, or without it as `uv venv` does).
void make_venv(const std::filesystem::path& dir, bool with_pip);

// The fixture's wheels in one find-links directory: quorvel 1.4.0 and 1.5.0
// (each a script printing "quorvel <version>"; 1.5.0 needs the dependency
// wheel quorvel-fixture-dep 1.0), and 1.6.0, whose dependency is missing.
// PIP_NO_INDEX, PIP_NO_INPUT and PIP_FIND_LINKS point pip at it alone.
class Wheelhouse {
 public:
  Wheelhouse();
  const std::filesystem::path& dir() const { return wheels_; }
  std::filesystem::path wheel(const std::string& version) const;

 private:
  TempDir dir_;
  std::filesystem::path wheels_;
  ScopedEnv no_index_;
  ScopedEnv no_input_;
  ScopedEnv find_links_;
  ScopedEnv no_version_check_;
};

// The fixture's wheelhouse and one venv with pip, made once per test program
// (a venv costs seconds) on the first call.
struct PipWorld {
  Wheelhouse wheels;
  TempDir root{"quorvel-venvs"};
  std::filesystem::path venv = root / "venv";
  PipWorld();
  std::string python() const { return (venv / "bin" / "python").string(); }
};
PipWorld& pip_world();

}  // namespace testsupport
