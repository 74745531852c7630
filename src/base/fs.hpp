#pragma once
// File-system helpers. Errors are std::system_error unless a function says otherwise.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Renames a damaged file to "<file>.damaged-<UTC YYYYmmdd-HHMMSS>", with a
// "-N" suffix when an earlier damaged file holds that name; returns the new
// path. Throws std::filesystem::filesystem_error.
std::filesystem::path set_aside_damaged(const std::filesystem::path& file);

// Reads a whole regular file; nullopt when it cannot be read. Never opens a
// FIFO or device for reading (the path must resolve to a regular file).
std::optional<std::string> read_file(const std::filesystem::path& path);

// Copies the tree at src (a directory, links followed) to dst, which must not
// exist yet; its missing parents are created. Regular files keep contents,
// permission bits and access/modification times (nanoseconds); directories get
// their bits and times after their contents. Symbolic links are followed: the
// copy holds what they point to. Entries that cannot be copied (dangling links,
// FIFOs, sockets, devices, links back up the tree, read or write failures) are
// skipped and the copy continues. Entries are never opened unless they are
// regular files, so a FIFO or device is never read. The source is left as it
// was, access times included where the system lets us.
// Never throws for OS errors: the result tells what happened.
struct CopyTreeResult {
  bool created = false;   // dst was created (a partial copy may remain)
  bool complete = false;  // every entry was copied
};
CopyTreeResult copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst);

// Writes all of data to fd, going on after interrupted and short writes;
// false on any other failure (errno set).
bool write_all(int fd, std::string_view data);

}  // namespace base
