#pragma once
// The installer-backend contract (host module quorvel.core.updater.backends.base):
// the one error kind of the installer, the stage result, the backend interface
// and the macOS bundle test.
// Failures: every installer failure is a BackendError; nullopt environment() when it cannot install
// here.
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvel::core::updater::backends::base {

// The installer's error; what() is the message shown to the user verbatim.
// cause() is the underlying error where there is one.
class BackendError : public std::runtime_error {
 public:
  explicit BackendError(const std::string& msg, std::exception_ptr cause = nullptr)
      : std::runtime_error(msg), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// What a successful stage hands the host.
struct StageResult {
  std::string version;
  std::filesystem::path path;          // the staging directory
  std::optional<std::string> sha256;   // lower-case hex of the main archive, when found
  bool operator==(const StageResult&) const = default;
};

class InstallerBackend {
 public:
  virtual ~InstallerBackend() = default;
  virtual StageResult stage(const std::string& version, const std::filesystem::path& dest) = 0;
  // Installs the staged release in src without network access. When
  // expected_sha256 is given, the main archive must still have that digest,
  // and that very archive is what gets installed.
  virtual void apply(const std::string& version, const std::filesystem::path& src,
                     const std::optional<std::string>& expected_sha256) = 0;
  void apply(const std::string& version, const std::filesystem::path& src) { apply(version, src, std::nullopt); }
  virtual void rollback(const std::string& version, const std::filesystem::path& src) = 0;
  // The environment this installer installs into, named by text that ties a
  // staged release to the install that staged it; nullopt when it cannot
  // install here at all (a source build, a distribution package).
  virtual std::optional<std::string> environment() const { return std::nullopt; }
  // Why environment() is nullopt, in words for the user.
  virtual std::string why_not_installable() const { return "this installer cannot install anything"; }
};

// True while running inside the macOS application bundle, whose launcher
// sets TERM_PROGRAM to "Quorvel.app"; its own updater owns updates there.
bool is_app_bundle();

}  // namespace quorvel::core::updater::backends::base
