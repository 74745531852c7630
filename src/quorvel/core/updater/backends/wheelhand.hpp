#pragma once
// The pip installer backend: storage under ~/.quorvel/updates, the staged
// archive's checksum, the installer error log, the command runner through
// which every pip run goes, and PipBackend.
//
// The program ships as a wheel that carries the binary, so "the interpreter
// that runs the program" is <env>/bin/python beside the real executable when
// <env>/pyvenv.cfg exists (a venv or pipx install); anywhere else (a source
// build, a distribution package) every operation refuses with BackendError.
// Failures: every pip failure is logged, then thrown as BackendError; the log itself never reports
// a failure.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/updater/backends/base.hpp"

namespace quorvel::core::updater::backends::wheelhand {

namespace fs = std::filesystem;
using base::BackendError;
using base::InstallerBackend;
using base::StageResult;

namespace detail {
// Seconds pip gets to download a release, and to install or roll back one.
inline constexpr int DOWNLOAD_TIMEOUT_SECONDS = 120;
inline constexpr int INSTALL_TIMEOUT_SECONDS = 60;
}  // namespace detail

// ~/.quorvel/updates, created when missing, mode set to 0700 on every call
// (a failed mode change is ignored). Other failures throw.
fs::path updates_base_dir();
// updates/staged/<version> and updates/rollback/<version>, created when
// missing. Text that is not a plain version (detail::is_safe_version: never
// empty, ".", ".." or holding "/", a blank or a control) is refused with
// std::invalid_argument.
fs::path staged_dir(const std::string& version);
fs::path rollback_dir(const std::string& version);
// updates/last-error.log (the directory is created; the file is not).
fs::path last_error_log_path();
// Removes the staged directory of version once its release is installed or
// discarded: only when path names updates/staged/<version>, never anything
// else a record may point at. False when nothing was removed; never throws.
bool discard_staged_dir(const std::string& version, const fs::path& path) noexcept;

// The main archive of version in dest: the first entry, in listing order,
// named "quorvel-<version>-*.whl"; else an existing "quorvel-<version>.tar.gz";
// else nullopt. A missing or unreadable dest throws.
std::optional<fs::path> _find_main_wheel(const fs::path& dest, const std::string& version);
// SHA-256 of the file's bytes as 64 lower-case hex digits, read in 64 KiB blocks.
std::string _sha256(const fs::path& path);
// Appends one record to the error log; never reports a failure.
void _append_error_log(const std::string& header, const std::vector<std::string>& cmd, int rc,
                       const std::string& output);
// Appends a record of something the updater did on its own (a staged
// release discarded): its header line, then the text. Never reports a failure.
void append_update_log_note(const std::string& header, const std::string& text);

// Runs args to its end under a time-out (seconds) and returns stdout followed
// by stderr. The child gets /dev/null as stdin, its own process group and "/"
// as working directory (never the user's, which Python would search for
// modules); a time-out kills the group. Every failure is logged, then thrown as
// BackendError("<action>: ...").
std::string _run(const std::vector<std::string>& args, int timeout, const std::string& action);

// The pip runs of this user that download into dir or install from it (a
// command line with "pip" and an argument naming dir or a file in it), as
// process ids. A dashboard killed while pip ran leaves its pip running: the
// next one finds it here.
std::vector<int> pips_using(const fs::path& dir);
// Waits up to wait_s for those runs to end; then, with end_them, kills what
// is left (each run's process group) and waits for it to go. True when none
// is left.
bool settle_pips(const fs::path& dir, double wait_s, bool end_them);

class PipBackend : public InstallerBackend {
 public:
  using InstallerBackend::apply;
  // python: the interpreter that runs pip; empty or nullopt picks the one of
  // the environment this program is installed in (none outside a venv).
  explicit PipBackend(std::optional<std::string> python = std::nullopt);

  void _ensure_pip();
  StageResult stage(const std::string& version, const fs::path& dest) override;
  void apply(const std::string& version, const fs::path& src,
             const std::optional<std::string>& expected_sha256) override;
  void rollback(const std::string& version, const fs::path& src) override;
  // The environment's directory (<env> of <env>/bin/python).
  std::optional<std::string> environment() const override;
  std::string why_not_installable() const override;

  std::string python;  // empty when the program runs outside an environment of its own
  std::string _pkg_name = "quorvel";
  bool _pip_verified = false;

 private:
  // Refusals shared by the three operations: the bundle, no environment, a
  // version that must not reach a path or pip.
  void refuse_unless_usable(const std::string& op, const std::string& version) const;
  std::string requirement(const std::string& version) const { return _pkg_name + "==" + version; }
  // Why python is empty (shown in the refusal).
  std::string no_env_reason_;
};

// A new PipBackend with default arguments.
std::unique_ptr<InstallerBackend> default_backend();

namespace detail {
// The runner with the wait it really does apart from the limit it reports,
// so tests can meet a time-out without waiting the full limit.
// shown: the command as the error log records it (default: args); tmpdir:
// the child's TMPDIR (default ours).
std::string run_command(const std::vector<std::string>& args, double wait_s, int timeout, const std::string& action,
                        const std::vector<std::string>* shown = nullptr,
                        const std::optional<std::string>& tmpdir = std::nullopt);

// Python run as "python -c PARENT_DEATH_WRAPPER <our pid> <python> -m pip
// <pip's arguments>": it asks the kernel to kill it when its parent dies,
// ends at once when that parent is already gone, and then executes pip's
// command line as given. Nothing of pip is touched.
inline constexpr std::string_view PARENT_DEATH_WRAPPER =
    "import ctypes,os,sys;ctypes.CDLL(None).prctl(1,9);"
    "os.getppid()==int(sys.argv[1]) or os._exit(1);"
    "os.execv(sys.argv[2],sys.argv[2:])";

// Why a failed pip run failed, in words the user can act on; `output` is
// what pip wrote, `returncode` its exit status.
std::string failure_reason(const std::string& output, int returncode);

// updates/pip-tmp: the TMPDIR of the pip downloads, emptied before and after
// each, so a download that was killed leaves nothing behind for long.
fs::path download_tmp_dir();

// The interpreter of the environment that holds executable: <env>/bin/python
// (not resolved through its link) when executable is <env>/bin/<name> and
// <env>/pyvenv.cfg exists. Otherwise nullopt and why in *reason.
std::optional<std::string> environment_python(const std::string& executable, std::string* reason);

// True when text is fit to be a version in a path or a pip requirement: a
// valid version (PEP 440 syntax), no blanks, no control characters.
bool is_safe_version(const std::string& text);
}  // namespace detail

}  // namespace quorvel::core::updater::backends::wheelhand
