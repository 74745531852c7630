// scripts/build-wheel: the wheel's name, tags, metadata and RECORD, checked
// by reading the archive back with Debian's Python.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/version.hpp"
#include "support/pip_env.hpp"
#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;

// Prints one line per archive member (name, mode) and "record ok" when every
// RECORD line matches its member's urlsafe-base64 SHA-256 without padding and
// its size, and every member is listed.
constexpr const char* CHECK = R"PY(
import base64, hashlib, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = z.namelist()
for i in z.infolist():
    print(i.filename, oct((i.external_attr >> 16) & 0o777))
rec = [n for n in names if n.endswith(".dist-info/RECORD")][0]
seen = set()
for line in z.read(rec).decode().splitlines():
    path, h, size = line.split(",")
    seen.add(path)
    if path == rec:
        assert h == "" and size == "", line
        continue
    data = z.read(path)
    want = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    assert h == want and int(size) == len(data), line
assert seen == set(names), (seen, names)
print(z.read([n for n in names if n.endswith(".dist-info/WHEEL")][0]).decode(), end="")
print(z.read([n for n in names if n.endswith(".dist-info/METADATA")][0]).decode(), end="")
print("record ok")
)PY";

TEST(BuildWheel, DefaultVersionTagsAndRecord) {
  testsupport::TempDir d;
  const fs::path bin = testsupport::write_script(d / "quorvel", "echo hi\n");
  auto res = base::run({testsupport::SYSTEM_PYTHON, (testsupport::source_dir() / "scripts" / "build-wheel").string(),
                        "--binary", bin.string(), "--dist-dir", (d / "dist").string()});
  ASSERT_EQ(res.returncode, 0) << res.stderr_text;
  std::string wheel = res.stdout_text;
  while (!wheel.empty() && wheel.back() == '\n') wheel.pop_back();
  const std::string version = base::QUORVEL_VERSION;  // the compiled-in version is the wheel's
  EXPECT_THAT(fs::path(wheel).filename().string(),
              testing::MatchesRegex("quorvel-" + version + "-py3-none-linux_[a-z0-9_]+\\.whl"));

  auto check = base::run({testsupport::SYSTEM_PYTHON, "-c", CHECK, wheel});
  ASSERT_EQ(check.returncode, 0) << check.stderr_text;
  const std::string out = check.stdout_text;
  EXPECT_THAT(out, testing::HasSubstr("quorvel-" + version + ".data/scripts/quorvel 0o755\n"));
  EXPECT_THAT(out, testing::HasSubstr("Root-Is-Purelib: false\n"));
  EXPECT_THAT(out, testing::HasSubstr("Tag: py3-none-linux_"));
  EXPECT_THAT(out, testing::HasSubstr("Name: quorvel\nVersion: " + version + "\n"));
  EXPECT_THAT(out, testing::EndsWith("record ok\n"));

  // No binary, no wheel.
  auto none = base::run({testsupport::SYSTEM_PYTHON, (testsupport::source_dir() / "scripts" / "build-wheel").string(),
                         "--binary", (d / "missing").string(), "--dist-dir", (d / "dist2").string()});
  EXPECT_NE(none.returncode, 0);
  EXPECT_FALSE(fs::exists(d / "dist2"));
}

}  // namespace
