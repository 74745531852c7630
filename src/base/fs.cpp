/*
 * Filesystem helpers on POSIX calls: finding the home directory, tilde expansion, atomic writes,
 * renaming a damaged file aside, reading a regular file whole, and copying a directory tree.
 * copy_tree checks the source and hands off to copy_dir, which lists a directory before creating
 * its copy, copies each regular file with copy_regular and recurses into subdirectories. A stack
 * of device and inode pairs, pushed on entry and popped on exit, stops a directory from being
 * copied into itself. home_dir, write_file_atomic and set_aside_damaged throw on failure; the rest
 * report it as false or nullopt. write_all is the write loop shared by copying and atomic writes.
 */
#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/fd.hpp"

namespace base {
namespace fs = std::filesystem;

namespace {

// The generic category lets callers compare the error against std::errc values.
[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

std::optional<std::string> passwd_home(const char* user) {
  // A null user looks up the current uid. The buffer starts at the sysconf hint or 4096 and
  // doubles on ERANGE while below 1 MiB (4096, 8192, … 1048576); past that, ERANGE returns
  // nullopt.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    struct passwd pw {};
    struct passwd* out = nullptr;
    int rc = user ? ::getpwnam_r(user, &pw, buf.data(), buf.size(), &out)
                  : ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || out == nullptr || out->pw_dir == nullptr) return std::nullopt;
    return std::string(out->pw_dir);
  }
}

// Opens for reading without touching the access time when the system allows
// it (owner or CAP_FOWNER); falls back to a plain open.
int open_noatime(const char* path, int flags) {
  // O_NOATIME gives EPERM when the caller does not own the file, which is the only error that
  // falls through to a plain open; EINTR is retried in both loops.
  for (;;) {
    int fd = ::open(path, flags | O_NOATIME);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EPERM) return -1;
    break;
  }
  for (;;) {
    int fd = ::open(path, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool list_dir(const fs::path& dir, std::vector<std::string>& names) {
  int fd = open_noatime(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // On success fdopendir owns fd and closedir closes it; only on failure must it be closed here.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on error, so only a cleared errno tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  return ok;
}

bool apply_stat(const fs::path& dst, const struct stat& st) {
  // The mask keeps the setuid, setgid and sticky bits along with the permissions.
  if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) return false;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return ::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool copy_regular(const fs::path& src, const fs::path& dst) {
  // O_NONBLOCK: should the entry have turned into a FIFO since it was
  // examined, the open must not wait for a writer.
  UniqueFd in(open_noatime(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in) return false;
  struct stat st {};
  // fstat on the opened descriptor checks what was actually opened, not what an earlier stat saw.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int fl = ::fcntl(in.get(), F_GETFL);
  // Reads must block normally once the file is known to be regular.
  if (fl < 0 || ::fcntl(in.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return false;

  UniqueFd out;
  for (;;) {
    // O_EXCL with O_NOFOLLOW fails on any existing entry, a symlink included, so nothing is
    // overwritten. The file stays 0600 until the source mode is applied after the content.
    out.reset(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out || errno != EINTR) break;
  }
  if (!out) return false;

  bool ok = true;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t r = ::read(in.get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (r == 0) break;
    if (!write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(r)))) {
      ok = false;
      break;
    }
  }
  if (ok) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ok = ::fchmod(out.get(), st.st_mode & 07777) == 0 && ::futimens(out.get(), times) == 0;
  }
  // A failed close can report a delayed write error, so it fails the copy.
  if (::close(out.release()) != 0) ok = false;
  // A half-written file is worse than a missing one.
  if (!ok) ::unlink(dst.c_str());
  return ok;
}

using DirId = std::pair<dev_t, ino_t>;

// dst does not exist yet. Lists src first, then creates dst, so a directory
// that cannot be listed leaves nothing behind.
bool copy_dir(const fs::path& src, const fs::path& dst, const struct stat& src_st, std::vector<DirId>& stack,
              bool& created, bool make_parents = false) {
  std::vector<std::string> names;
  if (!list_dir(src, names)) return false;
  if (make_parents && !dst.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(dst.parent_path(), ec);
    if (ec) return false;
  }
  // mkdir fails if dst exists, so an existing directory is never merged into; created tells the
  // caller something was left on disk even if the copy is incomplete.
  if (::mkdir(dst.c_str(), 0700) != 0) return false;
  created = true;
  if (make_parents) {
    // A destination inside the source must not be copied into itself.
    struct stat dst_st {};
    // Both the destination and the source are pushed when make_parents is set, so the two pops at
    // the end undo exactly these pushes.
    if (::stat(dst.c_str(), &dst_st) == 0) stack.emplace_back(dst_st.st_dev, dst_st.st_ino);
  }
  stack.emplace_back(src_st.st_dev, src_st.st_ino);

  bool complete = true;
  for (const auto& name : names) {
    const fs::path sp = src / name;
    const fs::path dp = dst / name;
    struct stat st {};
    // stat follows symlinks, so a link to a directory is copied as a directory, and the stack
    // check below catches a link back to an ancestor.
    if (::stat(sp.c_str(), &st) != 0) {  // dangling link, loop, unreadable
      complete = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      bool cycle = false;
      for (const auto& id : stack) cycle = cycle || (id.first == st.st_dev && id.second == st.st_ino);
      bool sub_created = false;
      if (cycle || !copy_dir(sp, dp, st, stack, sub_created)) complete = false;
    } else if (S_ISREG(st.st_mode)) {
      if (!copy_regular(sp, dp)) complete = false;
    } else {
      // FIFOs, sockets and devices are never opened.
      complete = false;
    }
  }
  stack.pop_back();
  if (make_parents && !stack.empty()) stack.pop_back();
  // Times are applied after the children, because creating entries inside dst changes its
  // modification time.
  if (!apply_stat(dst, src_st)) complete = false;
  return complete;
}

}  // namespace

fs::path home_dir() {
  auto home = getenv_opt("HOME");
  if (home && !home->empty()) return fs::path(*home);
  auto pw = passwd_home(nullptr);
  if (!pw) throw_errno(ENOENT, "home directory of the current user");
  return fs::path(*pw);
}

std::string expanduser(const std::string& path) {
  // Only a leading tilde expands: "~/a" uses HOME or the password entry, "~name/a" uses that
  // user's entry, and an unknown user returns the path unchanged. With HOME "/home/u/", "~/a"
  // becomes "/home/u/a"; with HOME "/", "~" becomes "" and so "/".
  if (path.empty() || path[0] != '~') return path;
  std::size_t i = path.find('/', 1);
  if (i == std::string::npos) i = path.size();
  std::string home;
  if (i == 1) {
    auto env = getenv_opt("HOME");
    if (env && !env->empty()) {
      home = *env;
    } else {
      auto pw = passwd_home(nullptr);
      if (!pw) return path;
      home = *pw;
    }
  } else {
    std::string user = path.substr(1, i - 1);
    auto pw = passwd_home(user.c_str());
    if (!pw) return path;
    home = *pw;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  std::string out = home + path.substr(i);
  return out.empty() ? std::string("/") : out;
}

void write_file_atomic(const fs::path& path, const std::string& data, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary lives beside the target so the rename stays within one filesystem and replaces
  // it atomically.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmpXXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "create temporary file for " + path.string());
  int err = 0;
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0 || !write_all(fd, data)) {
    err = errno;
  } else {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) {
        err = errno;
        break;
      }
    }
  }
  // close can report a delayed write error; only the first error is kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmpl.c_str());
    throw_errno(err, "write " + path.string());
  }
  // Make the rename itself durable; best effort.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// The name is file plus ".damaged-" and a UTC stamp such as YYYYMMDD-HHMMSS; if taken, "-1", "-2"
// and so on are appended. symlink_status counts a dangling link as taken. fs::rename throws on
// failure.
fs::path set_aside_damaged(const fs::path& file) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = file.string() + ".damaged-" + stamp;
  fs::path target = base;
  for (int n = 1;; ++n) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) break;
    target = base + "-" + std::to_string(n);
  }
  fs::rename(file, target);
  return target;
}

std::optional<std::string> read_file(const fs::path& path) {
  UniqueFd fd;
  for (;;) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG check then rejects.
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd || errno != EINTR) break;
  }
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  // The size is only a hint; the loop reads to end of file even if it grew.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

CopyTreeResult copy_tree(const fs::path& src, const fs::path& dst) {
  CopyTreeResult res;
  struct stat st {};
  // A missing or non-directory source returns the result as default-constructed, with nothing
  // created.
  if (::stat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return res;
  // "new/" names the directory "new": without this its parent would be
  // taken as "new" itself and created ahead of the copy.
  fs::path to = dst;
  while (!to.empty() && !to.has_filename() && to != to.root_path()) to = to.parent_path();
  std::vector<DirId> stack;
  res.complete = copy_dir(src, to, st, stack, res.created, /*make_parents=*/true);
  return res;
}

// Partial writes continue from where they stopped; on failure errno is left from the failed write
// for callers such as write_file_atomic.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

}  // namespace base
