#include "quorvel/core/updater/relauncher.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <typeinfo>

#include "base/best_effort.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/program.hpp"
#include "base/sigpipe.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "quorvel/core/compat.hpp"
#include "quorvel/core/updater/backends/backends.hpp"
#include "quorvel/core/updater/checker.hpp"
#include "quorvel/observability/observability.hpp"

namespace quorvel::core::updater::relauncher {

namespace checker = ::quorvel::core::updater::checker;
using backends::base::BackendError;
using state::Phase;
using state::UpdateState;

namespace {

// Python's repr of a text: single quotes unless the text holds one and no
// double quote; backslash escapes for the quote, backslash and controls.
std::string quoted(const std::string& s) {
  const bool dq = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char q = dq ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          ::base::utf8::append_hex_escape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
  return out;
}

// A non-blocking exclusive lock on the apply lock file; closed (and so
// released) on destruction and by exec (close-on-exec).
class ApplyLock {
 public:
  enum class Result { Held, Busy, Unavailable };
  Result take() {
    std::error_code ec;
    fs::path p;
    try {
      p = detail::apply_lock_path();
    } catch (const std::exception& e) {
      error_ = e.what();
      return Result::Unavailable;
    }
    fd_.reset(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_) {
      error_ = "cannot open " + p.string() + ": " + std::generic_category().message(errno);
      return Result::Unavailable;
    }
    for (;;) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return Result::Held;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return Result::Busy;
      error_ = "cannot lock " + p.string() + ": " + std::generic_category().message(errno);
      return Result::Unavailable;
    }
  }
  const std::string& error() const { return error_; }

 private:
  ::base::UniqueFd fd_;
  std::string error_;
};

// The guarded install: the staged path must be the staged directory of the
// version (a tampered state must not point pip elsewhere), then apply.
void install(backends::base::InstallerBackend& backend, const std::string& version, const fs::path& staged_path,
             const std::optional<std::string>& sha256) {
  if (backends::wheelhand::detail::is_safe_version(version)) {
    const fs::path expected = backends::wheelhand::updates_base_dir() / "staged" / version;
    if (staged_path.lexically_normal() != expected.lexically_normal()) {
      throw BackendError("apply: " + staged_path.string() + " is not the staged directory of " + version);
    }
  }
  backend.apply(version, staged_path, sha256);
}

}  // namespace

// --- stale staged records ----------------------------------------------------

namespace {

bool install_exists(const std::string& environment) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(environment) / "pyvenv.cfg", ec);
}

// Nothing is under way for a staged record in these phases.
bool at_rest(Phase p) {
  return p == Phase::IDLE || p == Phase::UPDATE_AVAILABLE || p == Phase::SNOOZED || p == Phase::SKIPPED;
}

}  // namespace

std::optional<std::string> installed_version(const fs::path& environment) {
  std::optional<std::string> best;
  std::error_code ec;
  for (fs::directory_iterator lib(environment / "lib", ec), end; !ec && lib != end; lib.increment(ec)) {
    const fs::path site = lib->path() / "site-packages";
    std::error_code ec2;
    for (fs::directory_iterator e(site, ec2), end2; !ec2 && e != end2; e.increment(ec2)) {
      const std::string name = e->path().filename().string();
      constexpr std::string_view head = "quorvel-", tail = ".dist-info";
      if (!name.starts_with(head) || !name.ends_with(tail) || name.size() <= head.size() + tail.size()) continue;
      std::string v = name.substr(head.size(), name.size() - head.size() - tail.size());
      if (!best || checker::_is_newer(v, *best)) best = std::move(v);
    }
  }
  return best;
}

std::optional<std::string> stale_staged(const UpdateState& s, const std::optional<std::string>& here,
                                        const std::string& running) {
  if (!s.staged) return std::nullopt;
  const state::StagedInfo& r = *s.staged;
  if (at_rest(s.phase)) return "nothing is under way for it";
  // An install under way reads the directory: never taken from under it.
  if (s.phase == Phase::APPLYING && !backends::wheelhand::pips_using(r.path).empty()) return std::nullopt;
  if (!r.environment || (here && *r.environment == *here)) {
    if (!checker::_is_newer(r.version, running)) return "this install already runs " + running;
    return std::nullopt;
  }
  if (!install_exists(*r.environment)) return "its install in " + *r.environment + " no longer exists";
  if (auto v = installed_version(*r.environment); v && !checker::_is_newer(r.version, *v))
    return "its install in " + *r.environment + " already runs " + *v;
  return std::nullopt;
}

std::string dropped_text(const DroppedStage& d, const std::string& running) {
  if (d.why.starts_with("this install"))
    return "Quorvel " + d.staged.version + " is not newer than the running " + running +
           ": the staged update was discarded";
  return "The staged update " + d.staged.version + " was discarded: " + d.why;
}

static void restore_offer(UpdateState& s, const std::string& running) {
  if (s.phase != Phase::IDLE || !s.latest_version || !checker::_is_newer(*s.latest_version, running)) return;
  const auto& skipped = s.skipped_versions;
  if (std::find(skipped.begin(), skipped.end(), *s.latest_version) != skipped.end()) return;
  s.phase = Phase::UPDATE_AVAILABLE;
}

std::optional<DroppedStage> drop_stale_staged(UpdateState& s, const std::optional<std::string>& here,
                                              const std::string& running) {
  auto why = stale_staged(s, here, running);
  if (!why) return std::nullopt;
  DroppedStage out{*s.staged, *why};
  const bool about_it = s.phase == Phase::STAGED_READY || s.phase == Phase::APPLYING ||
                        s.phase == Phase::RELAUNCHING ||
                        (s.phase == Phase::FAILED && !(s.last_error && s.last_error->code == "stage"));
  if (about_it) {
    checker::reset_to_idle(s);
  } else {
    s.staged.reset();
  }
  restore_offer(s, running);
  // Told where the user looks: the panel (the state's last error, unless a
  // failure of its own stands there) and the update log.
  const std::string text = dropped_text(out, running);
  if (!s.last_error) s.record_error("discarded", text);
  backends::wheelhand::append_update_log_note("discarded the staged " + out.staged.version, text);
  ::base::best_effort("the log line of a dropped stage", [&] {
    observability::get_recorder()->emit("updater.stage.cleared",
                                        {{"version", out.staged.version},
                                         {"environment", observability::Value(out.staged.environment)},
                                         {"reason", out.why}});
  });
  return out;
}

bool lost_its_program(const std::string& environment) {
  if (!install_exists(environment)) return false;
  std::error_code ec;
  return !fs::exists(fs::path(environment) / "bin" / "quorvel", ec);
}

std::string reinstall_hint(const std::string& environment, const state::StagedInfo& staged) {
  return "the install in " + environment +
         " was left without its program by an install that was cut short; reinstall it with: " + environment +
         "/bin/python -m pip install --no-index --find-links " + staged.path + " quorvel==" + staged.version;
}

InstallCheck settle_install(UpdateState& s, const std::optional<std::string>& here, const std::string& running) {
  if (s.phase != Phase::APPLYING || !s.staged) return {};
  // A start that holds the apply lock is installing: its outcome is its own.
  ApplyLock lock;
  const auto taken = lock.take();
  if (taken == ApplyLock::Result::Busy) return {.installing = true, .by_a_running_start = true};
  if (taken != ApplyLock::Result::Held) return {};
  // The pip of a start that was ended goes on: never killed, read once it ends.
  if (!backends::wheelhand::pips_using(s.staged->path).empty()) return {.installing = true};
  const state::StagedInfo staged = *s.staged;
  const std::optional<std::string> env = staged.environment ? staged.environment : here;
  if (env && lost_its_program(*env)) {
    const std::string msg = "apply: " + reinstall_hint(*env, staged);
    checker::mark_failed(s, "apply", msg);
    return {.note = msg, .error = true};
  }
  const auto v = env ? installed_version(*env) : std::nullopt;
  if (v && !checker::_is_newer(staged.version, *v)) {  // its program is there (above)
    checker::reset_to_idle(s);
    restore_offer(s, running);
    const bool restart = env == here && checker::_is_newer(staged.version, running);
    return {.note = "Quorvel " + staged.version + " was installed into " + *env + " by a start that was ended" +
                    (restart ? "; restart Quorvel to run it" : ""),
            .installed = staged};
  }
  checker::mark_failed(s, "apply", "apply: interrupted before it finished; retry to install again");
  return {.note = "The install of Quorvel " + staged.version + " was interrupted; retry it in the update panel",
          .error = true};
}

// --- support routines --------------------------------------------------------

void _stderr(const std::string& msg) {
  // The guard runs before anything ignores SIGPIPE: a closed pipe must not kill us.
  ::base::SigpipeBlock no_sigpipe;
  if (!::base::write_all(STDERR_FILENO, msg + "\n")) return;
  std::fflush(stderr);
}

std::string _auto_apply_setting() {
  std::string mode = compat::env_with_fallback("QUORVEL_AUTO_APPLY", "WYK_AUTO_APPLY", "prompt").value_or("prompt");
  if (mode.empty()) mode = "prompt";
  for (char& c : mode) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return mode;
}

void _terminal_cleanup() {
  const auto& seq = detail::TERMINAL_RESET;
  // Control bytes are for a terminal, never for a file or a pipe.
  if (::isatty(STDOUT_FILENO)) {
    ::base::SigpipeBlock no_sigpipe;
    if (std::fwrite(seq.data(), 1, seq.size(), stdout) == seq.size()) std::fflush(stdout);
  }
  // Mouse reports typed while we installed must not reach the new process.
  ::tcflush(STDIN_FILENO, TCIFLUSH);
}

std::vector<std::string> _argv_for_exec() {
  const auto& start = ::base::program_start();
  return detail::argv_for_exec(start.argv, start.executable);
}

// --- the guard ---------------------------------------------------------------

namespace detail {

std::vector<std::string> argv_for_exec(const std::vector<std::string>& argv, const std::string& executable) {
  std::vector<std::string> out;
  const std::string first = argv.empty() ? std::string() : argv.front();
  std::optional<std::string> path;
  if (first.find('/') != std::string::npos) {
    path = first;
  } else if (!first.empty()) {
    path = ::base::which(first);  // as the shell found it: PATH only, never the current directory
  }
  struct stat st {};
  if (path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path->c_str(), X_OK) == 0) {
    out.push_back(*path);
  } else {
    out.push_back(executable);
  }
  if (!argv.empty()) out.insert(out.end(), argv.begin() + 1, argv.end());
  return out;
}

std::string representation(const std::exception& e) {
  std::string kind = typeid(e).name();
  int status = 0;
  if (char* d = abi::__cxa_demangle(kind.c_str(), nullptr, nullptr, &status)) {
    if (status == 0) kind = d;
    std::free(d);
  }
  if (auto colon = kind.rfind("::"); colon != std::string::npos) kind = kind.substr(colon + 2);
  return kind + "(" + quoted(e.what()) + ")";
}

fs::path apply_lock_path() { return backends::wheelhand::updates_base_dir() / "apply.lock"; }

GuardSeams real_seams() {
  GuardSeams s;
  s.running_version = ::base::QUORVEL_VERSION;
  s.is_app_bundle = [] { return backends::base::is_app_bundle(); };
  // Each save merges with the file: what another dashboard changed since
  // the guard read it (a setting, a check) is kept under the guard's phase.
  auto read = std::make_shared<std::optional<UpdateState>>();
  s.load_state = [read](const std::optional<fs::path>& p) {
    UpdateState st = state::load_state(p);
    *read = st;
    return st;
  };
  s.save_state = [read](const UpdateState& st, const std::optional<fs::path>& p) {
    *read = (*read ? state::save_state_merged(**read, st, p).state : (state::save_state(st, p), st));
  };
  s.default_backend = [] { return backends::default_backend(); };
  s.auto_apply_setting = [] { return _auto_apply_setting(); };
  s.print = [](const std::string& m) { _stderr(m); };
  s.flush = [] {
    ::base::SigpipeBlock no_sigpipe;
    if (std::fflush(stdout) != 0) return;
    std::fflush(stderr);
  };
  s.emit_exec_event = [](const std::string& version) {
    observability::get_recorder()->emit("updater.relaunch.exec", {{"version", version}, {"source", "launch_guard"}});
  };
  s.terminal_cleanup = [] { _terminal_cleanup(); };
  s.argv_for_exec = [] { return _argv_for_exec(); };
  s.execv = [](const std::vector<std::string>& argv) {
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    throw std::system_error(errno, std::generic_category(), "execv " + argv.front());
  };
  return s;
}

namespace {

bool read_state(const GuardSeams& seams, const std::optional<fs::path>& state_path, UpdateState& out) {
  try {
    out = seams.load_state(state_path);
    return true;
  } catch (const std::exception& e) {
    seams.print(std::string("quorvel updater: state read failed: ") + e.what());
    return false;
  }
}

// Whether the staged release in st is this install's to install now. A build
// that cannot install (a source build, a distribution package), or another
// install sharing this home, leaves it alone; a record nobody will ever
// install, a directory gone or a release not newer than the running one is
// dropped here (and saved), or it would hold every install back for good.
bool ours_to_install(const GuardSeams& seams, const std::optional<fs::path>& state_path, UpdateState& st,
                     const std::optional<std::string>& here) {
  const bool foreign = st.staged->environment && (!here || *st.staged->environment != *here);
  if (foreign) {
    if (auto dropped = drop_stale_staged(st, here, seams.running_version)) {
      seams.save_state(st, state_path);
      backends::wheelhand::discard_staged_dir(dropped->staged.version, dropped->staged.path);
      seams.print("quorvel updater: " + dropped_text(*dropped, seams.running_version) + ".");
    }
    return false;
  }
  if (!here) return false;
  const fs::path staged_path(st.staged->path);
  if (!fs::exists(staged_path)) {  // not there; any other error of the test reaches the caller
    checker::reset_to_idle(st);
    restore_offer(st, seams.running_version);
    seams.save_state(st, state_path);
    return false;
  }
  // Never a downgrade: a release that is not newer than the one running
  // (upgraded by hand meanwhile) is dropped, and said so this once.
  if (!checker::_is_newer(st.staged->version, seams.running_version)) {
    auto dropped = drop_stale_staged(st, here, seams.running_version);
    seams.save_state(st, state_path);
    if (dropped) backends::wheelhand::discard_staged_dir(dropped->staged.version, dropped->staged.path);
    seams.print("quorvel updater: staged " + (dropped ? dropped->staged.version : std::string("release")) +
                " is not newer than the running " + seams.running_version + "; discarded it.");
    return false;
  }
  return true;
}

// Installs the staged release of st and replaces the process; returns when
// either failed, recorded in the state and told on one line.
void install_and_relaunch(const GuardSeams& seams, const std::optional<fs::path>& state_path, UpdateState& st,
                          backends::base::InstallerBackend& backend) {
  const std::string version = st.staged->version;
  const auto failed = [&](const std::string& code, const std::string& msg, const std::string& line) {
    checker::mark_failed(st, code, msg);
    seams.save_state(st, state_path);
    seams.print(line);
  };
  checker::mark_applying(st);
  seams.save_state(st, state_path);
  seams.print("quorvel: installing " + version + " with pip\u2026");
  try {
    install(backend, version, fs::path(st.staged->path), st.staged->sha256);
  } catch (const BackendError& e) {
    failed("apply", e.what(), std::string("quorvel updater: apply failed (") + e.what() + "); continuing on old version.");
    return;
  } catch (const std::exception& e) {
    const std::string repr = representation(e);
    failed("apply", repr, "quorvel updater: apply crashed (" + repr + "); continuing on old version.");
    return;
  }
  checker::mark_relaunching(st);
  seams.save_state(st, state_path);
  ::base::best_effort("flushing the log before the restart", [&] { seams.flush(); });
  seams.print("quorvel: updated to " + version + ", relaunching\u2026");
  ::base::best_effort("the log line of the restart", [&] { seams.emit_exec_event(version); });
  seams.terminal_cleanup();
  const std::vector<std::string> argv = seams.argv_for_exec();
  if (argv.empty()) throw std::invalid_argument("launch_guard: empty argument vector");
  try {
    seams.execv(argv);
  } catch (const std::system_error& e) {
    failed("execv", e.what(), std::string("quorvel updater: execv failed (") + e.what() + "); continuing on old version.");
  }
}

}  // namespace

void launch_guard_with(const GuardSeams& seams, const std::optional<fs::path>& state_path) {
  // Taken now, before an install can replace the executable on disk.
  (void)::base::program_start();
  if (seams.is_app_bundle()) return;
  UpdateState st;
  if (!read_state(seams, state_path, st)) return;
  if (st.phase != Phase::STAGED_READY || !st.staged || !st.staged->ready) return;
  auto backend = seams.default_backend();
  if (!ours_to_install(seams, state_path, st, backend->environment())) return;
  const std::string mode = seams.auto_apply_setting();
  if (mode != "auto" && mode != "prompt") return;

  // One apply at a time: a second start goes on without applying, and the
  // one that holds the lock reads the state again under it.
  ApplyLock lock;
  switch (lock.take()) {
    case ApplyLock::Result::Held: break;
    case ApplyLock::Result::Busy: return;
    case ApplyLock::Result::Unavailable:
      seams.print("quorvel updater: apply skipped (" + lock.error() + "); continuing on old version.");
      return;
  }
  const state::StagedInfo seen = *st.staged;
  if (!read_state(seams, state_path, st)) return;
  if (st.phase != Phase::STAGED_READY || st.staged != seen) return;
  install_and_relaunch(seams, state_path, st, *backend);
}

}  // namespace detail

void launch_guard(const std::optional<fs::path>& state_path) {
  detail::launch_guard_with(detail::real_seams(), state_path);
}

UpdateState settle_after_start(const std::optional<fs::path>& state_path) {
  UpdateState st = state::load_state(state_path);
  if (st.phase == Phase::RELAUNCHING) {
    const std::optional<state::StagedInfo> installed = st.staged;
    checker::reset_to_idle(st);
    state::save_state(st, state_path);
    if (installed) backends::wheelhand::discard_staged_dir(installed->version, installed->path);
  }
  return st;
}

}  // namespace quorvel::core::updater::relauncher
