// The pip backend against real pip, offline: temp venvs made with Debian's
// interpreter and a local find-links directory of wheels the fixture builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "quorvel/core/updater/backends/wheelhand.hpp"
#include "support/pip_env.hpp"
#include "support/recorded_events.hpp"
#include "support/https_server.hpp"
#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;
namespace wh = quorvel::core::updater::backends::wheelhand;
using wh::BackendError;
using testsupport::TempDir;
using testsupport::TempHome;

// One wheelhouse (1.4.0, 1.5.0 with its dependency, 1.6.0 whose dependency
// is missing) and one venv with pip, per program.
testsupport::PipWorld& world() { return testsupport::pip_world(); }

std::string installed_version(const fs::path& venv) {
  auto r = base::run({(venv / "bin" / "quorvel").string()});
  return r.stdout_text;
}

// What staging the release fails with; empty when it does not fail.
std::string stage_error(wh::PipBackend& b, const std::string& version, const fs::path& dest) {
  try {
    b.stage(version, dest);
  } catch (const BackendError& e) {
    return e.what();
  }
  return "";
}

std::string log_text(const TempHome& home) {
  return testsupport::read_text(home.path() / ".quorvel" / "updates" / "last-error.log");
}

TEST(PipBackendRealPip, RollbackStageApplyRollback) {
  TempHome home;
  TempDir runs;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", runs.path().string());
  auto& w = world();
  wh::PipBackend b(w.python());

  // The rollback directory of 1.4.0 is what a downgrade installs from.
  const fs::path back = wh::rollback_dir("1.4.0");
  fs::copy_file(w.wheels.wheel("1.4.0"), back / w.wheels.wheel("1.4.0").filename());
  {
    testsupport::ScopedEnv only_src("PIP_FIND_LINKS", std::nullopt);
    b.rollback("1.4.0", back);
  }
  EXPECT_EQ(installed_version(w.venv), "quorvel 1.4.0\n");

  const fs::path dest = wh::staged_dir("1.5.0");
  auto res = b.stage("1.5.0", dest);
  const fs::path main = dest / w.wheels.wheel("1.5.0").filename();
  EXPECT_TRUE(fs::exists(main));
  EXPECT_EQ(res.sha256, wh::_sha256(w.wheels.wheel("1.5.0")));
  {
    // Installs take nothing but the staged directory.
    testsupport::ScopedEnv only_src("PIP_FIND_LINKS", std::nullopt);
    b.apply("1.5.0", dest, res.sha256);
  }
  EXPECT_EQ(installed_version(w.venv), "quorvel 1.5.0\n");
  EXPECT_TRUE(fs::exists(w.venv / "bin" / "quorvel-fixture-dep"));

  auto evs = testsupport::take_recorded_events("updater.");
  std::vector<std::string> kinds;
  for (const auto& e : evs) kinds.push_back(e["kind"]);
  EXPECT_THAT(kinds, testing::ElementsAre("updater.stage.start", "updater.stage.done", "updater.apply.start",
                                          "updater.apply.done"));
  EXPECT_EQ(evs[1]["wheels"], 2);

  {
    testsupport::ScopedEnv only_src("PIP_FIND_LINKS", std::nullopt);
    b.rollback("1.4.0", back);
  }
  EXPECT_EQ(installed_version(w.venv), "quorvel 1.4.0\n");
  EXPECT_FALSE(fs::exists(home.path() / ".quorvel" / "updates" / "last-error.log"));
}

TEST(PipBackendRealPip, DownloadAndInstallFailures) {
  TempHome home;
  TempDir runs;
  testsupport::ScopedEnv debug("QUORVEL_DEBUG", "1");
  testsupport::ScopedEnv debug_dir("QUORVEL_DEBUG_DIR", runs.path().string());
  auto& w = world();
  wh::PipBackend b(w.python());

  // 1.6.0 downloads, its dependency does not: the main file stays.
  const fs::path dest = wh::staged_dir("1.6.0");
  const std::string msg = stage_error(b, "1.6.0", dest);
  EXPECT_THAT(msg, testing::StartsWith("stage(deps): "));
  EXPECT_TRUE(fs::exists(dest / w.wheels.wheel("1.6.0").filename()));
  auto evs = testsupport::take_recorded_events("updater.stage.");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1]["kind"], "updater.stage.error");
  EXPECT_EQ(evs[1]["msg"], msg);
  EXPECT_THAT(log_text(home), testing::HasSubstr("\n--- stage(deps) @ "));

  // A release that does not exist fails the main download; deps never run.
  fs::remove(home.path() / ".quorvel" / "updates" / "last-error.log");
  try {
    b.stage("9.9.9", wh::staged_dir("9.9.9"));
    ADD_FAILURE() << "no error";
  } catch (const BackendError& e) {
    EXPECT_THAT(e.what(), testing::StartsWith("stage(main): "));
  }
  EXPECT_THAT(log_text(home), testing::HasSubstr("\n--- stage(main) @ "));
  EXPECT_THAT(log_text(home), testing::Not(testing::HasSubstr("stage(deps)")));

  // An empty staged directory passes the existence test and fails in pip.
  const fs::path empty = wh::staged_dir("1.5.0");
  testsupport::ScopedEnv only_src("PIP_FIND_LINKS", std::nullopt);
  try {
    b.apply("1.5.0", empty);
    ADD_FAILURE() << "no error";
  } catch (const BackendError& e) {
    EXPECT_THAT(e.what(), testing::StartsWith("apply: "));
  }
  auto apply_evs = testsupport::take_recorded_events("updater.apply.");
  ASSERT_EQ(apply_evs.size(), 2u);
  EXPECT_EQ(apply_evs[1]["kind"], "updater.apply.error");
  EXPECT_THAT(b.python, testing::EndsWith("/bin/python"));
}

TEST(PipBackendRealPip, InstallsTheCheckedArchiveAndNoOtherOfItsVersion) {
  TempHome home;
  auto& w = world();
  wh::PipBackend b(w.python());
  const fs::path dest = wh::staged_dir("1.5.0");
  const fs::path checked = dest / w.wheels.wheel("1.5.0").filename();
  fs::copy_file(w.wheels.wheel("1.5.0"), checked);
  for (const auto& e : fs::directory_iterator(w.wheels.dir())) {
    if (e.path().filename().string().starts_with("quorvel_fixture_dep-")) fs::copy_file(e.path(), dest / e.path().filename());
  }
  // Beside it, another archive of the same version (1.5.0.0 equals 1.5.0)
  // that pip would rather take (it has a build number).
  TempDir other;
  const fs::path impostor = testsupport::build_wheel(
      other / "dist", "quorvel", "1.5.0.0", testsupport::write_script(other / "bin", "echo 'quorvel impostor'\n"));
  std::string name = impostor.filename().string();
  name.insert(std::string("quorvel-1.5.0.0-").size(), "1-");
  fs::copy_file(impostor, dest / name);
  ASSERT_EQ(wh::_find_main_wheel(dest, "1.5.0"), checked);

  testsupport::ScopedEnv only_src("PIP_FIND_LINKS", std::nullopt);
  b.apply("1.5.0", dest, wh::_sha256(checked));
  EXPECT_EQ(installed_version(w.venv), "quorvel 1.5.0\n");
}

TEST(PipBackendRealPip, EnsurepipBootstrapsAVenvWithoutPip) {
  TempDir root;
  testsupport::make_venv(root / "bare", false);
  const std::string py = (root / "bare" / "bin" / "python").string();
  EXPECT_NE(base::run({py, "-c", "import pip"}).returncode, 0);
  wh::PipBackend b(py);
  b._ensure_pip();
  EXPECT_TRUE(b._pip_verified);
  EXPECT_EQ(base::run({py, "-c", "import pip"}).returncode, 0);
}

}  // namespace

namespace {

// An index page that publishes a wrong digest for the wheel: pip's hash check
// fails, and the reason says so with both digests, not pip's bare last line.
TEST(PipBackendRealPip, AHashMismatchIsToldAsOne) {
  TempHome home;
  TempDir pages;
  auto& w = world();
  const fs::path wheel = w.wheels.wheel("1.5.0");
  const std::string wrong(64, '0');
  const fs::path page = pages / "links.html";
  testsupport::write_text(page, "<html><body><a href=\"file://" + wheel.string() + "#sha256=" + wrong + "\">" +
                                    wheel.filename().string() + "</a></body></html>\n");
  testsupport::ScopedEnv links("PIP_FIND_LINKS", page.string());
  wh::PipBackend b(w.python());
  const std::string msg = stage_error(b, "1.5.0", wh::staged_dir("1.5.0"));
  EXPECT_THAT(msg, testing::StartsWith("stage(main): the download of quorvel==1.5.0 does not match its published "
                                       "hash (expected sha256 " +
                                       wrong + ", got " + wh::_sha256(wheel) + ")"));
  EXPECT_THAT(msg, testing::HasSubstr("it was damaged, cut short or altered on the way; retry"));
}

// A connection cut short while pip downloads the release is told as a
// short download, never as an archive altered on the way alone, whatever
// the transfer: a body shorter than its Content-Length (closed properly or
// reset), a chunked body ended inside a chunk (closed or reset). The log
// records the command that ran, and pip leaves nothing in its folder.
TEST(PipBackendRealPip, ADownloadCutShortIsToldAsOne) {
  auto& w = world();
  const fs::path wheel = w.wheels.wheel("1.5.0");
  const std::string body = testsupport::read_text(wheel);
  const std::string name = wheel.filename().string();
  struct Row {
    std::string transfer;
    testsupport::HttpReply reply;
  };
  const Row rows[] = {
      {"length, reset", {.body = body, .reset = true}},
      {"length, closed", {.body = body, .cut = true}},
      {"chunked, reset", {.body = body, .reset = true, .chunked = true}},
      {"chunked, closed", {.body = body, .chunked = true, .cut = true}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.transfer);
    TempHome home;
    testsupport::HttpsServer index;
    index.on("/links.html", {.headers = {{"Content-Type", "text/html"}},
                             .body = "<html><body><a href=\"/" + name + "#sha256=" + wh::_sha256(wheel) + "\">" +
                                     name + "</a></body></html>\n"});
    index.on("/" + name, r.reply);
    testsupport::ScopedEnv links("PIP_FIND_LINKS", index.url("/links.html"));
    // pip here trusts only the system's authorities, whatever it is given.
    testsupport::ScopedEnv trusted("PIP_TRUSTED_HOST", "127.0.0.1:" + std::to_string(index.port()));
    testsupport::ScopedEnv no_proxy("NO_PROXY", "*");
    wh::PipBackend b(w.python());
    const std::string msg = stage_error(b, "1.5.0", wh::staged_dir("1.5.0"));
    if (r.reply.chunked) {
      // pip's own error names it; the numbers pip has are a chunk's, not the file's.
      EXPECT_THAT(msg, testing::StartsWith("stage(main): the download was cut short: the connection ended before "
                                           "all of it arrived (pip: "));
      EXPECT_THAT(msg, testing::Not(testing::HasSubstr("bytes arrived")));
    } else {
      // pip 23 (urllib3 1.26) takes a body shorter than its length without
      // a word; only the published hash catches it, and says it may be cut.
      EXPECT_THAT(msg, testing::AnyOf(testing::StartsWith("stage(main): the download was cut short"),
                                      testing::HasSubstr("it was damaged, cut short or altered on the way")));
    }
    // The log names the command that ran, and pip left nothing in its folder.
    const std::string log = log_text(home);
    EXPECT_THAT(log, testing::HasSubstr(" -m pip download quorvel==1.5.0 -d "));
    EXPECT_THAT(log, testing::HasSubstr("$ " + w.python() + " -c "));
    EXPECT_TRUE(fs::is_empty(wh::detail::download_tmp_dir()));
  }
}

}  // namespace
