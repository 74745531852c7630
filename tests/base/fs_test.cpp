/*
 * Tests the base filesystem helpers: home directory lookup, tilde expansion, atomic writes with
 * exact modes, reads restricted to regular files, and copy_tree. The copy_tree tests build trees
 * with chosen modes and nanosecond times. They snapshot the source before and after, reading with
 * O_NOATIME so the snapshot itself leaves access times alone. They then check the created and
 * complete flags, the copied entries, and that the source is unchanged.
 */
#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <system_error>

#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

std::string passwd_home_of_uid() {
  struct passwd* pw = ::getpwuid(::getuid());
  // An empty path is returned when the uid has no passwd entry.
  return pw ? pw->pw_dir : "";
}

TEST(HomeDir, UsesHomeThenPasswd) {
  {
    ScopedEnv e("HOME", "/some/where");
    EXPECT_EQ(base::home_dir(), fs::path("/some/where"));
  }
  // Both an empty HOME and an unset HOME must fall back to the passwd home.
  for (std::optional<std::string> v : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv e("HOME", v);
    EXPECT_EQ(base::home_dir(), fs::path(passwd_home_of_uid()));
  }
}

TEST(Expanduser, BehavesLikePython) {
  // HOME ends in a slash: a bare "~" drops it, while "~/" keeps exactly one. Empty input, a tilde
  // that is not leading, and an unknown user stay unchanged.
  ScopedEnv e("HOME", "/h/me/");
  struct passwd* root = ::getpwnam("root");
  ASSERT_NE(root, nullptr);
  const std::string root_home = root->pw_dir;
  const std::map<std::string, std::string> cases = {
      {"~", "/h/me"},
      {"~/", "/h/me/"},
      {"~/a/b", "/h/me/a/b"},
      {"", ""},
      {"a/~", "a/~"},
      {"/abs", "/abs"},
      {"~root", root_home},
      {"~root/x", root_home + "/x"},
      {"~no-such-user-q7/x", "~no-such-user-q7/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::expanduser(in), want) << in;
}

TEST(Expanduser, RootHomeBecomesSlash) {
  // HOME "/" must still expand to "/", not to an empty string.
  ScopedEnv e("HOME", "/");
  EXPECT_EQ(base::expanduser("~"), "/");
  EXPECT_EQ(base::expanduser("~/x"), "/x");
}

TEST(WriteFileAtomic, WritesReplacesAndSetsExactMode) {
  TempDir d;
  const fs::path p = d / "state.json";
  // With umask 077 the requested 0644 would become 0600 if the umask applied, so the check below
  // proves the mode is set exactly.
  mode_t old_mask = ::umask(077);
  base::write_file_atomic(p, "first", 0644);
  ::umask(old_mask);
  EXPECT_EQ(read_text(p), "first");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The length 7 keeps the embedded NUL. The second write also replaces the file and lowers its
  // mode to 0600.
  base::write_file_atomic(p, std::string("sec\0ond", 7), 0600);
  EXPECT_EQ(read_text(p), std::string("sec\0ond", 7));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomic, ThrowsWhenDirectoryIsMissing) {
  TempDir d;
  // A missing parent directory is not created; the write throws instead.
  EXPECT_THROW(base::write_file_atomic(d / "missing" / "f", "x"), std::system_error);
}

TEST(ReadFile, RegularFilesOnly) {
  TempDir d;
  // The NUL byte checks that reading is binary and does not stop early.
  write_text(d / "f", std::string("a\0b\n", 4));
  fs::create_symlink(d / "f", d / "link");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_directory(d / "dir");
  EXPECT_EQ(base::read_file(d / "f"), std::string("a\0b\n", 4));
  // A link to a regular file is followed.
  EXPECT_EQ(base::read_file(d / "link"), std::string("a\0b\n", 4));
  EXPECT_EQ(base::read_file(d / "missing"), std::nullopt);
  EXPECT_EQ(base::read_file(d / "dir"), std::nullopt);
  // A FIFO without a writer would block a plain open or read forever.
  EXPECT_EQ(base::read_file(d / "fifo"), std::nullopt);
  // A character device is refused like the FIFO.
  EXPECT_EQ(base::read_file("/dev/zero"), std::nullopt);
}

// --- copy_tree ---------------------------------------------------------------

struct Snap {
  // mode includes the file type bits, so a change of type also shows as a difference.
  mode_t mode;
  struct timespec atim, mtim;
  std::string content;  // files only
  std::string target;   // links only
};

// Reads without touching access times, so taking a snapshot does not change
// what the next snapshot sees.
std::string read_noatime(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  EXPECT_GE(fd, 0) << p;
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::vector<std::string> list_noatime(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME);
  EXPECT_GE(fd, 0) << dir;
  DIR* d = ::fdopendir(fd);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

void snapshot_into(const fs::path& root, const std::string& rel, std::map<std::string, Snap>& out) {
  const fs::path p = rel == "." ? root : root / rel;
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Times come from lstat, so a link keeps its own times and not its target's.
  Snap s{st.st_mode, st.st_atim, st.st_mtim, {}, {}};
  if (S_ISREG(st.st_mode)) s.content = read_noatime(p);
  // A link is recorded by its target text and is not followed.
  if (S_ISLNK(st.st_mode)) s.target = fs::read_symlink(p).string();
  out[rel] = s;
  // Only real directories (by lstat) are descended, so a directory link is never walked.
  if (S_ISDIR(st.st_mode)) {
    // Keys are paths relative to the root, such as "sub/inner"; the root itself is ".".
    for (const auto& n : list_noatime(p)) snapshot_into(root, rel == "." ? n : rel + "/" + n, out);
  }
}

std::map<std::string, Snap> snapshot(const fs::path& root) {
  std::map<std::string, Snap> out;
  snapshot_into(root, ".", out);
  return out;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void expect_same_snapshot(const std::map<std::string, Snap>& a, const std::map<std::string, Snap>& b) {
  // Both snapshots must hold the same set of paths.
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [k, s] : a) {
    auto it = b.find(k);
    ASSERT_NE(it, b.end()) << k;
    EXPECT_EQ(s.mode, it->second.mode) << k;
    EXPECT_EQ(s.content, it->second.content) << k;
    EXPECT_EQ(s.target, it->second.target) << k;
    EXPECT_TRUE(same_time(s.mtim, it->second.mtim)) << k;
    // Following a link sets the link's own access time; nothing can avoid that.
    if (!S_ISLNK(s.mode)) {
      EXPECT_TRUE(same_time(s.atim, it->second.atim)) << k;
    }
  }
}

void set_times(const fs::path& p, long sec, long nsec) {
  // The access and modification times differ in both seconds and nanoseconds, so a copy that swaps
  // or truncates them fails. For example, 999'999'998 becomes 999'999'999 for mtime, which is
  // still valid.
  const struct timespec t[2] = {{sec, nsec}, {sec + 7, nsec + 1}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void make_file(const fs::path& p, const std::string& data, mode_t mode, long sec, long nsec) {
  write_text(p, data);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  // Times are set after the write and the chmod, so nothing later moves them.
  set_times(p, sec, nsec);
}

class CopyTree : public ::testing::Test {
 protected:
  // alarm's default SIGALRM ends the process when the timer runs out.
  void SetUp() override { alarm(60); }  // a read that never ends must fail the test, not hang it
  void TearDown() override { alarm(0); }
  TempDir tmp;
  fs::path src = tmp / "old";
  // Its parents do not exist yet, so copy_tree must create them.
  fs::path dst = tmp / "deep" / "er" / "new";
  fs::path elsewhere = tmp / "elsewhere";

  // A tree that copies completely; times are set last, leaves first.
  void build_good_tree() {
    // Entries are created before the directory times are set, because adding an entry changes a
    // directory's mtime.
    fs::create_directories(src / "sub" / "inner");
    fs::create_directories(elsewhere / "linked_dir");
    make_file(src / "plain", "hello\n", 0644, 1'600'000'000, 123'456'789);
    make_file(src / "secret", "s3cret", 0600, 1'500'000'000, 1);
    make_file(src / "tool", "#!/bin/sh\n", 0755, 1'400'000'000, 999'999'998);
    make_file(src / "readonly", "", 0444, 1'300'000'000, 5);
    make_file(src / "sub" / "inner" / "deep.txt", std::string(200'000, 'x'), 0640, 1'200'000'000, 42);
    make_file(elsewhere / "target.txt", "via link", 0604, 1'100'000'000, 77);
    make_file(elsewhere / "linked_dir" / "f", "in linked dir", 0600, 1'000'000'000, 8);
    fs::create_symlink(elsewhere / "target.txt", src / "file_link");
    // The relative target resolves from src into elsewhere/linked_dir.
    fs::create_symlink("../elsewhere/linked_dir", src / "dir_link");
    ASSERT_EQ(::chmod((src / "sub" / "inner").c_str(), 0751), 0);
    ASSERT_EQ(::chmod((src / "sub").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(src.c_str(), 0750), 0);
    // This is set after f is created inside linked_dir, for the same reason.
    set_times(elsewhere / "linked_dir", 1'050'000'000, 3);
    set_times(src / "sub" / "inner", 1'700'000'000, 11);
    set_times(src / "sub", 1'710'000'000, 12);
    set_times(src, 1'720'000'000, 13);
  }

  void expect_file_like(const fs::path& copy, const fs::path& orig) {
    struct stat a {}, b {};
    ASSERT_EQ(::lstat(copy.c_str(), &a), 0) << copy;
    // The copy is read with lstat and the original with stat, so a copied link must be a real file
    // or directory matching its target.
    ASSERT_EQ(::stat(orig.c_str(), &b), 0) << orig;
    EXPECT_EQ(a.st_mode, b.st_mode) << copy;  // type included: links become what they point to
    EXPECT_TRUE(same_time(a.st_mtim, b.st_mtim)) << copy;
    EXPECT_TRUE(same_time(a.st_atim, b.st_atim)) << copy;
    if (S_ISREG(b.st_mode)) {
      EXPECT_EQ(read_text(copy), read_text(orig)) << copy;
    }
  }
};

TEST_F(CopyTree, CopiesContentsModesNanosecondTimesAndFollowsLinks) {
  build_good_tree();
  const auto before = snapshot(src);
  const auto elsewhere_before = snapshot(elsewhere);

  auto res = base::copy_tree(src, dst);
  // Taken before the checks below read the originals.
  const auto after = snapshot(src);
  const auto elsewhere_after = snapshot(elsewhere);
  EXPECT_TRUE(res.created);
  EXPECT_TRUE(res.complete);

  // The entries "sub/inner" and "sub" are directories, compared by mode and times only.
  for (const char* f : {"plain", "secret", "tool", "readonly", "sub/inner/deep.txt", "sub/inner", "sub"}) {
    expect_file_like(dst / f, src / f);
  }
  expect_file_like(dst, src);
  expect_file_like(dst / "file_link", elsewhere / "target.txt");
  // The directory link must be copied as a real directory holding the target's file.
  expect_file_like(dst / "dir_link", elsewhere / "linked_dir");
  expect_file_like(dst / "dir_link" / "f", elsewhere / "linked_dir" / "f");

  // The source is untouched, access times included.
  expect_same_snapshot(before, after);
  // Files reached only through links keep their access times too.
  expect_same_snapshot(elsewhere_before, elsewhere_after);
}

TEST_F(CopyTree, SkipsWhatCannotBeCopiedAndCopiesTheRest) {
  // Each case adds one bad entry next to good ones. Devices and FIFOs, also
  // behind links, must never be opened: /dev/zero would be read forever.
  struct Case {
    const char* name;
    void (*add)(const fs::path& src, const fs::path& tmp);
  };
  // "link loop" points to itself. "link to ancestor" would recurse without end if followed.
  const Case cases[] = {
      {"dangling link", [](const fs::path& s, const fs::path& t) { fs::create_symlink(t / "nothing", s / "bad"); }},
      {"fifo", [](const fs::path& s, const fs::path&) { ASSERT_EQ(::mkfifo((s / "bad").c_str(), 0600), 0); }},
      {"link to fifo",
       [](const fs::path& s, const fs::path& t) {
         ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
         fs::create_symlink(t / "fifo", s / "bad");
       }},
      {"link to /dev/zero", [](const fs::path& s, const fs::path&) { fs::create_symlink("/dev/zero", s / "bad"); }},
      {"link to /dev/tty", [](const fs::path& s, const fs::path&) { fs::create_symlink("/dev/tty", s / "bad"); }},
      {"link loop", [](const fs::path& s, const fs::path&) { fs::create_symlink("bad", s / "bad"); }},
      {"link to ancestor", [](const fs::path& s, const fs::path&) { fs::create_symlink("..", s / "sub" / "bad"); }},
      {"socket",
       [](const fs::path& s, const fs::path&) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         struct sockaddr_un a {};
         a.sun_family = AF_UNIX;
         std::string p = (s / "bad").string();
         // sun_path is short, so a deep temporary path could not be bound.
         ASSERT_LT(p.size(), sizeof a.sun_path);
         p.copy(a.sun_path, p.size());
         // bind creates the socket file, which stays after the descriptor is closed.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path s = t / "old";
    const fs::path d = t / "new";
    fs::create_directories(s / "sub");
    make_file(s / "a", "A", 0640, 1'000'000'000, 1);
    make_file(s / "sub" / "b", "B", 0600, 1'000'000'000, 2);
    // The temporary root is passed in so links and FIFOs can live outside the source.
    c.add(s, t.path());
    const auto before = snapshot(s);

    auto res = base::copy_tree(s, d);
    EXPECT_TRUE(res.created);
    // The copy is reported incomplete while the good files are still copied.
    EXPECT_FALSE(res.complete);
    EXPECT_EQ(read_text(d / "a"), "A");
    EXPECT_EQ(read_text(d / "sub" / "b"), "B");
    struct stat st {};
    // The bad entry is absent from the copy, whether a case placed it at the root or in sub.
    EXPECT_NE(::lstat((d / "bad").c_str(), &st), 0);
    EXPECT_NE(::lstat((d / "sub" / "bad").c_str(), &st), 0);
    expect_same_snapshot(before, snapshot(s));
  }
}

TEST_F(CopyTree, CreatesNothingWhenSourceCannotBeListed) {
  write_text(tmp / "file", "not a dir");
  fs::create_symlink(tmp / "nothing", tmp / "dangling");
  // A missing path, a regular file and a dangling link cannot be listed, so nothing is created,
  // not even the parents of dst.
  for (const fs::path& s : {tmp / "missing", tmp / "file", tmp / "dangling"}) {
    auto res = base::copy_tree(s, dst);
    EXPECT_FALSE(res.created) << s;
    EXPECT_FALSE(res.complete) << s;
    EXPECT_FALSE(fs::exists(tmp / "deep")) << s;
  }
}

TEST_F(CopyTree, DestinationInsideSourceIsNotCopiedIntoItself) {
  fs::create_directories(src / "sub");
  write_text(src / "sub" / "f", "x");
  const fs::path inner = src / "sub" / "copy";
  // The copy succeeds but is incomplete: the new directory under sub is skipped instead of being
  // copied into itself.
  auto res = base::copy_tree(src, inner);
  EXPECT_TRUE(res.created);
  EXPECT_FALSE(res.complete);
  EXPECT_EQ(read_text(inner / "sub" / "f"), "x");
  EXPECT_FALSE(fs::exists(inner / "sub" / "copy"));
}

TEST_F(CopyTree, DestinationWithTrailingSeparators) {
  fs::create_directories(src);
  write_text(src / "f", "x");
  for (const std::string suffix : {"/", "//"}) {
    SCOPED_TRACE(suffix);
    // The previous iteration's copy is removed, because an existing destination is refused.
    fs::remove_all(tmp / "deep");
    auto res = base::copy_tree(src, dst.string() + suffix);
    EXPECT_TRUE(res.created);
    EXPECT_TRUE(res.complete);
    EXPECT_EQ(read_text(dst / "f"), "x");
  }
}

TEST_F(CopyTree, RefusesExistingDestination) {
  fs::create_directories(src);
  write_text(src / "f", "x");
  fs::create_directories(dst);
  auto res = base::copy_tree(src, dst);
  EXPECT_FALSE(res.created);
  EXPECT_FALSE(res.complete);
  // The empty existing directory is left as it was, with nothing written into it.
  EXPECT_FALSE(fs::exists(dst / "f"));
}

}  // namespace
