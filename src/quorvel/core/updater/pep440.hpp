#pragma once
// Python package versions: parsing, normal form and ordering.
//
// Accepts every spelling the version scheme allows (leading "v", blanks
// around, any letter case, "-", "_" or "." as separators, alpha/beta/c/pre/
// preview/rev/r, implicit numbers, "1.0-1" as a post release) and compares by
// the scheme's rules:
//   epoch, release (trailing zeros ignored), then
//   .devN < aN < bN < rcN < (final) < .postN, each with its own .devN below it,
//   local labels last ("1.0" < "1.0+a" < "1.0+a.1" < "1.0+1").
// Numbers are kept as digit strings, so no value is too large.
//
//   auto v = Version::parse("v1.0-RC.1");   // 1.0rc1
//   bool newer = Version("1.0.post1") > Version("1.0");
// Failures: the Version constructor throws InvalidVersion; Version::parse returns nullopt.
#include <compare>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::updater::pep440 {

// Text that is not a valid version.
class InvalidVersion : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Version {
 public:
  // Pre-release kinds in their order.
  enum class PreKind { a, b, rc };

  // A pre, post or dev segment: the number as digits, no leading zeros.
  struct Pre {
    PreKind kind;
    std::string number;
    bool operator==(const Pre&) const = default;
  };

  // Throws InvalidVersion for text that is not a version.
  explicit Version(std::string_view text);
  // nullopt for text that is not a version.
  static std::optional<Version> parse(std::string_view text);

  // The normal form: "1!2.0rc1.post3.dev4+ubuntu.1".
  std::string str() const;
  // The normal form without the local label.
  std::string public_version() const;
  // Epoch and release only ("1!2.0" for "1!2.0rc1+x").
  std::string base_version() const;

  const std::string& epoch() const { return epoch_; }
  const std::vector<std::string>& release() const { return release_; }
  const std::optional<Pre>& pre() const { return pre_; }
  const std::optional<std::string>& post() const { return post_; }
  const std::optional<std::string>& dev() const { return dev_; }
  // Local label segments, lower case ("ubuntu", "1").
  const std::vector<std::string>& local() const { return local_; }
  bool is_prerelease() const { return pre_.has_value() || dev_.has_value(); }
  bool is_postrelease() const { return post_.has_value(); }
  bool is_devrelease() const { return dev_.has_value(); }

  // Scheme order; texts of one version ("1.0", "1.0.0", "V1.0") are equal.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }

 private:
  Version() = default;
  static bool parse_into(std::string_view text, Version& out);

  std::string epoch_ = "0";
  std::vector<std::string> release_;
  std::optional<Pre> pre_;
  std::optional<std::string> post_;
  std::optional<std::string> dev_;
  std::vector<std::string> local_;
};

std::string_view to_string(Version::PreKind kind) noexcept;

}  // namespace quorvel::core::updater::pep440
