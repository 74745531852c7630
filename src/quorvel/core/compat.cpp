#include "quorvel/core/compat.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "base/best_effort.hpp"
#include "base/env.hpp"
#include "base/fs.hpp"

namespace quorvel::core::compat {
namespace fs = std::filesystem;

namespace detail {

namespace {
struct WarnedSet {
  std::mutex mu;
  std::unordered_set<std::string> names;
};
WarnedSet& warned() {
  static WarnedSet w;
  return w;
}

// Writes the line to standard error in one write(2), so concurrent output
// cannot split it; only a short write makes us send the rest.
void write_stderr(const std::string& line) {
  const char* p = line.data();
  std::size_t n = line.size();
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

struct Defaults {
  std::optional<fs::path> old_dir;
  std::optional<fs::path> new_dir;
};

// Fixed at first use: a later change of HOME does not move them.
const Defaults& defaults() {
  static const Defaults d = [] {
    Defaults r;
    // No home directory: there is nothing to migrate.
    base::best_effort("the migration defaults without a home directory", [&] {
      const fs::path home = base::home_dir();
      r.old_dir = home / ".wyk";
      r.new_dir = home / ".quorvel";
    });
    return r;
  }();
  return d;
}

// Path text as Python's pathlib shows it: repeated and trailing separators
// and "." components dropped, the empty path is "."; exactly two leading
// separators are kept (POSIX leaves their meaning to the system).
std::string path_text(const fs::path& p) {
  const std::string s = p.string();
  std::string out;
  if (s.size() >= 2 && s[0] == '/' && s[1] == '/' && (s.size() == 2 || s[2] != '/')) {
    out = "//";
  } else if (!s.empty() && s[0] == '/') {
    out = "/";
  }
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out.empty() ? std::string(".") : out;
}

enum class Exists { Yes, No, Unknown };

// Follows links: a dangling link does not exist.
Exists exists(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return Exists::Yes;
  return (errno == ENOENT || errno == ENOTDIR) ? Exists::No : Exists::Unknown;
}

}  // namespace

std::vector<std::string> warned_names() {
  auto& w = warned();
  std::lock_guard<std::mutex> lock(w.mu);
  return {w.names.begin(), w.names.end()};
}

}  // namespace detail

std::optional<std::string> env_with_fallback(const std::string& new_name, const std::string& old_name,
                                             std::optional<std::string> def) {
  if (auto v = base::getenv_opt(new_name.c_str())) return v;
  auto legacy = base::getenv_opt(old_name.c_str());
  if (!legacy) return def;
  bool first;
  {
    auto& w = detail::warned();
    std::lock_guard<std::mutex> lock(w.mu);
    first = w.names.insert(old_name).second;
  }
  // Entered before writing: a failed write is never repeated.
  if (first) {
    detail::write_stderr("\x1b[33mwarning:\x1b[0m " + old_name + " is deprecated; use " + new_name + " instead. " +
                         old_name + " will be removed in v0.4.0.\n");
  }
  return legacy;
}

void migrate_legacy_storage_dir(std::optional<fs::path> old_dir, std::optional<fs::path> new_dir) {
  // Best effort: nothing here may stop start-up.
  base::best_effort("migrating the old state directory", [&] {
    if (!old_dir || !new_dir) {
      const auto& d = detail::defaults();
      if (!old_dir) old_dir = d.old_dir;
      if (!new_dir) new_dir = d.new_dir;
      if (!old_dir || !new_dir) return;
    }
    // The paths the notice names are the paths used: "" means ".".
    old_dir = fs::path(detail::path_text(*old_dir));
    new_dir = fs::path(detail::path_text(*new_dir));
    // An uncertain answer stops us as surely as a missing old directory.
    if (detail::exists(*old_dir) != detail::Exists::Yes) return;
    if (detail::exists(*new_dir) != detail::Exists::No) return;
    const auto res = base::copy_tree(*old_dir, *new_dir);
    if (!res.complete) return;
    detail::write_stderr("\x1b[33mwarning:\x1b[0m migrated state from " + detail::path_text(*old_dir) + " to " +
                         detail::path_text(*new_dir) + "; ~/.wyk is no longer read and can be removed.\n");
  });
}

}  // namespace quorvel::core::compat
