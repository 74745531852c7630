/*
 * Builds an offline pip fixture. Wheels are made by scripts/build-wheel under the system Python
 * into a temporary find-links directory. Pip's environment variables are set only for as long as a
 * Wheelhouse lives. The Wheelhouse constructor builds every fixture wheel, and wheel() finds one
 * by its filename prefix. PipWorld adds a venv with pip. pip_world builds a single PipWorld on
 * first use and shares it with every test in the program.
 */
#include "support/pip_env.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "base/process.hpp"

namespace testsupport {
namespace fs = std::filesystem;

namespace {
void must_run(const std::vector<std::string>& argv) {
  auto r = base::run(argv, {.timeout_s = 300.0});
  // A nonzero status and a timeout both fail. The message names the first two arguments and
  // carries both output streams.
  if (r.returncode != 0 || r.timed_out) {
    throw std::runtime_error("fixture command failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": " +
                             r.stdout_text + r.stderr_text);
  }
}
}  // namespace

fs::path source_dir() { return fs::path(QUORVEL_SOURCE_DIR); }

fs::path write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  // Marked executable so it can run directly and be packaged as the wheel's script.
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("chmod " + path.string());
  return path;
}

fs::path build_wheel(const fs::path& dist_dir, const std::string& name, const std::string& version,
                     const fs::path& binary, const std::vector<std::string>& requires_dist) {
  std::vector<std::string> argv = {SYSTEM_PYTHON, (source_dir() / "scripts" / "build-wheel").string(),
                                   "--binary", binary.string(), "--dist-dir", dist_dir.string(),
                                   "--name", name, "--version", version};
  for (const auto& r : requires_dist) {
    argv.push_back("--requires");
    argv.push_back(r);
  }
  auto res = base::run(argv, {.timeout_s = 120.0});
  if (res.returncode != 0) throw std::runtime_error("build-wheel failed: " + res.stderr_text);
  // build-wheel prints the built wheel's path; the trailing newlines are trimmed off before it is
  // used as a path.
  std::string out = res.stdout_text;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return fs::path(out);
}

void make_venv(const fs::path& dir, bool with_pip) {
  std::vector<std::string> argv = {SYSTEM_PYTHON, "-m", "venv"};
  if (!with_pip) argv.push_back("--without-pip");
  argv.push_back(dir.string());
  must_run(argv);
}

// The member order matters: wheels_ is derived from dir_, and find_links_ reads wheels_, so each
// must already be built.
Wheelhouse::Wheelhouse()
    : dir_("quorvel-wheelhouse"),
      wheels_(dir_.path() / "wheels"),
      no_index_("PIP_NO_INDEX", "1"),
      no_input_("PIP_NO_INPUT", "1"),
      find_links_("PIP_FIND_LINKS", wheels_.string()),
      no_version_check_("PIP_DISABLE_PIP_VERSION_CHECK", "1") {
  fs::create_directories(wheels_);
  for (const char* v : {"1.4.0", "1.5.0", "1.6.0"}) {
    auto bin = write_script(dir_.path() / ("quorvel-" + std::string(v)), "echo \"quorvel " + std::string(v) + "\"\n");
    std::vector<std::string> req;
    // 1.5.0 depends on the wheel built below. No wheel is ever built for 1.6.0's dependency, so
    // installing 1.6.0 must fail.
    if (std::string(v) == "1.5.0") req = {"quorvel-fixture-dep>=1.0"};
    if (std::string(v) == "1.6.0") req = {"quorvel-fixture-missing>=1.0"};
    build_wheel(wheels_, "quorvel", v, bin, req);
  }
  auto dep = write_script(dir_.path() / "dep", "echo dep\n");
  build_wheel(wheels_, "quorvel-fixture-dep", "1.0", dep);
}

fs::path Wheelhouse::wheel(const std::string& version) const {
  for (const auto& e : fs::directory_iterator(wheels_)) {
    auto n = e.path().filename().string();
    // The trailing dash keeps wheel("1.5") from matching a 1.5.0 file: its prefix "quorvel-1.5-"
    // is not a prefix of "quorvel-1.5.0-".
    if (n.starts_with("quorvel-" + version + "-")) return e.path();
  }
  throw std::runtime_error("no fixture wheel for " + version);
}

// The venv is made after the wheelhouse is complete, because members are built before the
// constructor body runs.
PipWorld::PipWorld() { make_venv(venv, true); }

PipWorld& pip_world() {
  // A function-local static is built once, on the first call, with thread-safe initialisation, and
  // it lives until the program exits.
  static PipWorld w;
  return w;
}

}  // namespace testsupport
