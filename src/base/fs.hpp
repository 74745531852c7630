#pragma once
// File-system helpers. Errors are std::system_error unless a function says otherwise.
#include <filesystem>
#include <optional>
#include <string>

namespace base {

// $HOME when set and non-empty, else the passwd entry of the current user.
std::filesystem::path home_dir();

// Python's os.path.expanduser: a leading "~" alone or "~/..." becomes home_dir();
// "~user" or "~user/..." that user's home; anything else (or an unknown user)
// is returned unchanged.
std::string expanduser(const std::string& path);

// Writes data to path atomically (temp file in the same directory, fsync,
// rename) with the given mode. Throws std::system_error.
void write_file_atomic(const std::filesystem::path& path, const std::string& data, unsigned mode = 0644);

// Reads a whole regular file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace base
