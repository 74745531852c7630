#pragma once
// Test fixtures: a private temporary directory, scoped environment variables,
// and a temporary HOME built from both.
#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quorvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) one environment variable; restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// HOME pointed at a private temporary directory for the fixture's lifetime.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Writes a file with the given contents (throws on failure).
void write_text(const std::filesystem::path& p, const std::string& data);
// Reads a whole file (throws on failure).
std::string read_text(const std::filesystem::path& p);

}  // namespace testsupport
