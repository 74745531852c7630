/*
 * Coordinates files shared between processes. beside() names hidden siblings of a file, and
 * open_lock_file() opens or creates the lock file. FileLock::acquire polls a non-blocking flock
 * until its deadline. remove_stale_temp_files() takes that lock with a single try before it
 * unlinks old temporary files owned by our user. json_nesting_depth() stands apart: it counts
 * bracket depth outside of strings.
 */
#include "base/shared_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace base {
namespace fs = std::filesystem;

namespace {

// Builds "dir/.name" plus the suffix. An empty parent becomes ".", so a bare "cfg.json" gives
// "./.cfg.json.lock".
fs::path beside(const fs::path& file, const std::string& suffix) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  return dir / ("." + file.filename().string() + suffix);
}

int open_lock_file(const fs::path& path) {
  // Only EINTR repeats the open. Any other failure returns -1, after the read-only attempt, with
  // errno from the last open.
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd >= 0 || errno != EINTR) {
      // A home we may not write to still lets us lock a lock file that is there.
      if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      return fd;
    }
  }
}

}  // namespace

std::optional<FileLock> FileLock::acquire(const fs::path& file, double wait_s) {
  const fs::path path = beside(file, ".lock");
  UniqueFd fd(open_lock_file(path));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open the lock file " + path.string());
  // A negative wait is clamped to zero, so the loop makes exactly one flock try before the
  // deadline check ends it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(wait_s, 0.0));
  for (;;) {
    // LOCK_NB keeps the deadline checkable; EINTR is retried like a lock held elsewhere.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "lock " + path.string());
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Holders keep it for one read and one write: a short wait is enough.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int remove_stale_temp_files(const fs::path& file, std::chrono::seconds min_age) {
  // Goes through beside() so that a file with no directory part scans ".".
  const fs::path dir = beside(file, "").parent_path();
  const std::string prefix = "." + file.filename().string() + ".tmp";
  std::optional<FileLock> held;
  try {
    // A single try. An error opening or locking is treated like a lock held elsewhere: nothing is
    // removed. The lock stays held until the function returns.
    held = FileLock::acquire(file, 0);
  } catch (const std::system_error&) {
  }
  if (!held) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  // Names are collected first and the directory is closed before any unlink.
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    // mkstemp's six characters are letters and digits.
    if (n.size() == prefix.size() + 6 && n.starts_with(prefix) &&
        std::all_of(n.begin() + static_cast<long>(prefix.size()), n.end(),
                    [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }))
      names.emplace_back(n);
  }
  ::closedir(d);
  const std::time_t now = std::time(nullptr);
  int removed = 0;
  for (const std::string& n : names) {
    const fs::path p = dir / n;
    struct stat st {};
    // lstat does not follow a symlink, so a link named like a temporary file is skipped, as is any
    // file not owned by the effective uid.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Age is judged by mtime. With min_age 60s, a file last written 30 seconds ago is kept.
    if (now - st.st_mtime < min_age.count()) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

// Example: [{"a":[1]}] gives 3. Brackets inside strings are ignored, so "[[" adds nothing.
int json_nesting_depth(std::string_view t) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace base
