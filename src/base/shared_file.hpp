#pragma once
// Files that several of our processes share (two dashboards on one home):
// an advisory lock beside the file, the leftovers of saves cut short, and the
// nesting bound of their JSON text.
// Failures: the lock throws std::system_error when it can be neither made nor opened, and is
// nullopt when held elsewhere; the clean-ups ignore errors.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/fd.hpp"

namespace base {

// An exclusive flock(2) on ".<name>.lock" beside `file`, held while the
// object lives. Every reader-modifier-writer of the file takes it, so two
// processes never save over each other's change unseen.
class FileLock {
 public:
  // Waits up to wait_s for the lock (0: one try); nullopt when another
  // process still holds it then. The lock file is made 0600 when missing.
  // Throws std::system_error when it can neither be made nor opened.
  static std::optional<FileLock> acquire(const std::filesystem::path& file, double wait_s);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Removes what write_file_atomic leaves of a save of `file` cut short (the
// process killed before its rename): ".<name>.tmpXXXXXX" beside the file,
// a regular file of our user, unchanged for at least min_age. Only while
// the file's FileLock is free (taken for the removal): a process holding it
// may be writing its temporary file right now. Returns how many were
// removed; ignores errors.
int remove_stale_temp_files(const std::filesystem::path& file, std::chrono::seconds min_age);

// The deepest nesting of JSON arrays and objects in text, strings skipped.
int json_nesting_depth(std::string_view text);

}  // namespace base
