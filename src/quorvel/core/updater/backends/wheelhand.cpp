/*
 * Implements the pip installer backend: version-named directories under the user's updates folder,
 * a SHA-256 of the staged main archive, an append-only error log, a guarded runner for child
 * commands, and a search for leftover pip processes. PipBackend sends every pip call through that
 * runner. stage downloads the release and then its dependencies into a directory and hashes the
 * main archive. apply reinstalls offline from that directory, optionally only the archive whose
 * hash still matches, and rollback reinstalls by name. Each operation first refuses the bundle, a
 * missing environment or an unsafe version, and a successful pip check is cached in _pip_verified.
 */
#include "quorvel/core/updater/backends/wheelhand.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "base/best_effort.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/program.hpp"
#include "base/utf8.hpp"
#include "quorvel/core/updater/pep440.hpp"
#include "quorvel/observability/observability.hpp"

namespace quorvel::core::updater::backends::wheelhand {

namespace {

using Clock = std::chrono::steady_clock;

// Validation comes before any path is built, so text such as "../x" never reaches the join; kind
// is the subfolder, e.g. "staged" gives updates/staged/1.2.0, created with any missing parents.
fs::path version_dir(const char* kind, const std::string& version) {
  // Feed text names a directory only when it is a plain version (which is
  // never empty, "." or "..", and holds no separator, blank or control).
  if (!detail::is_safe_version(version)) {
    throw std::invalid_argument(std::string(kind) + " directory: not a usable version: \"" + version + "\"");
  }
  fs::path p = updates_base_dir() / kind / version;
  fs::create_directories(p);
  return p;
}

// Local wall-clock time to the second, without a zone, for record headers; strftime returns the
// length it wrote, so n bounds the string.
std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
}

// Arguments are joined with single spaces and not quoted, so the result is for reading in the log,
// not for running again.
std::string join_blank(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

// Child output as text: UTF-8 with invalid bytes replaced, CR LF and lone CR as LF.
std::string as_text(const std::string& raw) {
  // Sanitizing first means the loop sees valid UTF-8; CR LF becomes one LF and a lone CR also
  // becomes LF, e.g. "a\r\nb\rc" turns into "a\nb\nc".
  std::string s = ::base::utf8::sanitize(raw);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string strip(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The last line of the stripped text, or nullopt when there is none.
std::optional<std::string> last_line(const std::string& text) {
  // Stripping first drops trailing newlines, so output ending in "error\n\n" still yields "error";
  // all-blank text gives nullopt, which callers replace with their own fallback.
  std::string t = strip(text);
  if (t.empty()) return std::nullopt;
  std::size_t nl = t.find_last_of('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The word after `key` on the first line holding it, or "".
std::string word_after(const std::string& text, std::string_view key) {
  // Only the first occurrence of key counts; spaces and tabs after it are skipped and the word
  // ends at any blank, e.g. key "Got" in "Got  ab12\n" gives "ab12".
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return "";
  std::size_t b = at + key.size();
  while (b < text.size() && (text[b] == ' ' || text[b] == '\t')) ++b;
  std::size_t e = b;
  while (e < text.size() && !is_blank(text[e])) ++e;
  return text.substr(b, e - b);
}

// Our environment with one variable set to value.
std::vector<std::string> environment_with(const std::string& name, const std::string& value) {
  // Copies the current environment minus every entry starting with "NAME=", then appends the new
  // one, so the child sees exactly one binding of name.
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with(name + "=")) out.emplace_back(entry);
  }
  out.push_back(name + "=" + value);
  return out;
}

::base::RunOptions child_options(double wait_s) {
  ::base::RunOptions o;
  // The time-out is the run's wall-clock limit; stdin from /dev/null keeps a prompting child from
  // waiting for input, and its own process group lets a time-out kill the whole group.
  o.timeout_s = wait_s;
  o.stdin_mode = ::base::StdinMode::DevNull;
  o.new_process_group = true;
  // "python -m" and "-c" put the working directory first on sys.path: a pip/
  // in the directory the user started us from must not run in pip's place.
  o.cwd = "/";
  return o;
}

// Elapsed milliseconds rounded to the nearest whole, e.g. 0.1237 s gives 124.
std::int64_t whole_ms(Clock::time_point since) {
  double s = std::chrono::duration<double>(Clock::now() - since).count();
  return static_cast<std::int64_t>(std::nearbyint(s * 1000.0));
}

// Counts every .whl entry in dest, dependencies included, for the stage event; a .tar.gz archive
// is not counted.
std::int64_t count_wheels(const fs::path& dest) {
  std::int64_t n = 0;
  for (const auto& e : fs::directory_iterator(dest)) {
    if (e.path().filename().string().ends_with(".whl")) ++n;
  }
  return n;
}

// A path as pip gets it: pip runs in "/", so a relative path is made absolute
// against our working directory, where the caller meant it.
std::string pip_path(const fs::path& p) { return fs::absolute(p).string(); }

// A version for an error message: control characters shown as escapes.
std::string shown(const std::string& text) {
  // Bytes below 0x20 and DEL become hex escapes, so a version holding a newline still prints on
  // one line; all other bytes pass unchanged.
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      ::base::utf8::append_hex_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// --- storage -----------------------------------------------------------------

fs::path updates_base_dir() {
  // Mode 0700 is applied on every call, so a directory that already existed with wider permissions
  // is narrowed too.
  fs::path p = ::base::home_dir() / ".quorvel" / "updates";
  fs::create_directories(p);
  ::chmod(p.c_str(), 0700);  // a failed mode change is not fatal
  return p;
}

fs::path staged_dir(const std::string& version) { return version_dir("staged", version); }
fs::path rollback_dir(const std::string& version) { return version_dir("rollback", version); }
fs::path last_error_log_path() { return updates_base_dir() / "last-error.log"; }

fs::path detail::download_tmp_dir() {
  // Pip's TMPDIR; stage empties this folder around each download instead of deleting it, so the
  // path stays the same.
  fs::path p = updates_base_dir() / "pip-tmp";
  fs::create_directories(p);
  return p;
}

bool discard_staged_dir(const std::string& version, const fs::path& path) noexcept {
  try {
    // An unsafe version could make the join below leave the staged folder, so it is refused before
    // any path is built.
    if (!detail::is_safe_version(version)) return false;
    // The expected directory is rebuilt from the home directory instead of calling staged_dir,
    // which would create it; e.g. updates/staged/1.0/../1.0 normalizes equal and is accepted,
    // updates/staged is refused.
    const fs::path dir = ::base::home_dir() / ".quorvel" / "updates" / "staged" / version;
    if (fs::absolute(path).lexically_normal() != dir.lexically_normal()) return false;
    std::error_code ec;
    // True only when at least one entry was removed and no error was reported; a directory that is
    // already gone removes 0 and gives false.
    return fs::remove_all(dir, ec) > 0 && !ec;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<fs::path> _find_main_wheel(const fs::path& dest, const std::string& version) {
  // The trailing hyphen stops version 1.0 from matching an archive of 1.0.1:
  // "quorvel-1.0.1-py3-none-any.whl" lacks the prefix "quorvel-1.0-".
  const std::string prefix = "quorvel-" + version + "-";
  for (const auto& e : fs::directory_iterator(dest)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".whl")) return e.path();
  }
  // An sdist is used only when no wheel matched; its error code is ignored, so an sdist that
  // cannot be checked counts as absent.
  fs::path sdist = dest / ("quorvel-" + version + ".tar.gz");
  std::error_code ec;
  if (fs::exists(sdist, ec)) return sdist;
  return std::nullopt;
}

std::string _sha256(const fs::path& path) {
  ::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256: digest set-up failed");
  std::vector<unsigned char> buf(65536);
  for (;;) {
    // Reads to end of file, retrying a read that a signal interrupted; any other read error throws
    // with the path.
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read " + path.string());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  // Each digest byte becomes two lower-case hex digits, high nibble first, so the 32-byte SHA-256
  // gives 64 characters.
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

void _append_error_log(const std::string& header, const std::vector<std::string>& cmd, int rc,
                       const std::string& output) {
  // The log is a diagnosis aid: failing to write it never fails the caller.
  ::base::best_effort("the update error log", [&] {
    const fs::path log = last_error_log_path();
    ::base::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return;
    // One write, so records of two processes never interleave.
    std::string rec = "\n--- " + header + " @ " + local_timestamp() + " ---\n";
    // The record holds a header with local time, the command after "$ ", the exit code (-1 when
    // the runner passes an exec error or time-out), then the output.
    rec += "$ " + join_blank(cmd) + "\n";
    rec += "exit " + std::to_string(rc) + "\n";
    rec += output;
    rec += "\n";
    ::base::write_all(fd.get(), rec);
  });
}

// Same file and single-write record as the error log, but with no command or exit line.
void append_update_log_note(const std::string& header, const std::string& text) {
  ::base::best_effort("the update log", [&] {
    const fs::path log = last_error_log_path();
    ::base::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return;
    ::base::write_all(fd.get(), "\n--- " + header + " @ " + local_timestamp() + " ---\n" + text + "\n");
  });
}

// --- pip runs left behind ----------------------------------------------------

std::vector<int> pips_using(const fs::path& dir) {
  std::vector<int> out;
  std::error_code ec;
  const std::string want = fs::absolute(dir, ec).lexically_normal().string();
  // An empty or root target would make every absolute argument seem to name it, so none is
  // searched for.
  if (ec || want.empty() || want == "/") return out;
  // Only numeric /proc entries (process ids) owned by this user are kept; a process that ends
  // mid-scan fails stat or open and is skipped.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat sb {};
    if (::stat(it->path().c_str(), &sb) != 0 || sb.st_uid != ::getuid()) continue;
    ::base::UniqueFd fd(::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    std::string cmdline;
    char buf[4096];
    // The cmdline file holds the arguments separated by NUL bytes.
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) cmdline.append(buf, static_cast<std::size_t>(n));
    bool pip = false, names_dir = false;
    for (std::size_t at = 0; at < cmdline.size();) {
      const std::size_t nul = std::min(cmdline.find('\0', at), cmdline.size());
      const std::string_view arg(cmdline.data() + at, nul - at);
      // "pip" must be a whole argument, as in "-m pip"; the directory matches exactly or as a
      // prefix followed by "/", so /u/staged/1.0 matches /u/staged/1.0/x.whl but not
      // /u/staged/1.0.1.
      pip |= arg == "pip";
      names_dir |= arg == want || (arg.size() > want.size() && arg.starts_with(want) && arg[want.size()] == '/');
      at = nul + 1;
    }
    if (pip && names_dir) out.push_back(std::stoi(name));
  }
  return out;
}

bool settle_pips(const fs::path& dir, double wait_s, bool end_them) {
  // Scans every 50 ms until no matching pip is left or the deadline passes; one scan runs even
  // with a zero wait.
  const auto gone_within = [&](double seconds) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
      if (pips_using(dir).empty()) return true;
      if (Clock::now() >= until) return false;
      ::usleep(50'000);
    }
  };
  if (gone_within(wait_s)) return true;
  if (!end_them) return false;
  // Scanning again before killing means runs that ended in between are not signalled; a process
  // that leads its own group gets its whole group killed.
  for (int pid : pips_using(dir)) {
    // Its own process group when we started it; else the process alone.
    if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // After the kills, up to 5 more seconds for the processes to drop out of the scan.
  return gone_within(5.0);
}

// --- command runner ----------------------------------------------------------

namespace detail {

namespace {

constexpr std::string_view RETRY_NETWORK = "; retry, and if it persists, check the network or proxy";

// pip's own words for a transfer that ended before the whole file came,
// whichever pip and urllib3 report it: a body shorter than its length, a
// chunked body cut inside a chunk, a connection reset or closed mid-way.
constexpr std::string_view CUT_SIGNS[] = {
    "IncompleteRead(",        "InvalidChunkLength",  "Connection broken",        "ConnectionResetError",
    "Connection reset by peer", "EOF occurred in violation of protocol", "SSLEOFError", "ChunkedEncodingError",
};

// The line of output that holds `at`, without blanks around it.
std::string line_at(const std::string& output, std::size_t at) {
  // From any offset inside a line, slices from after the previous newline to before the next (or
  // the text's ends), then strips it.
  const std::size_t nl = output.rfind('\n', at);
  const std::size_t b = nl == std::string::npos ? 0 : nl + 1;
  return strip(output.substr(b, std::min(output.find('\n', at), output.size()) - b));
}

std::optional<std::string> cut_short(const std::string& output) {
  // "IncompleteRead(620 bytes read, 621 more expected)": the file's numbers,
  // unless the body came in chunks (then they are those of one chunk).
  const bool chunked = output.find("read_chunked") != std::string::npos ||
                       output.find("InvalidChunkLength") != std::string::npos;
  // Starting at npos skips the count search for chunked bodies, whose numbers belong to one chunk,
  // not the file.
  for (std::size_t at = chunked ? std::string::npos : output.find("IncompleteRead("); at != std::string::npos;
       at = output.find("IncompleteRead(", at + 1)) {
    long got = -1, more = -1;
    // Both numbers must parse with got at least 0 and more above 0, e.g. 620 read and 621 more
    // expected reports "620 of 1241 bytes"; otherwise the next occurrence is tried.
    if (std::sscanf(output.c_str() + at, "IncompleteRead(%ld bytes read, %ld more expected)", &got, &more) == 2 &&
        got >= 0 && more > 0) {
      return "the download was cut short: " + std::to_string(got) + " of " + std::to_string(got + more) +
             " bytes arrived before the connection ended" + std::string(RETRY_NETWORK);
    }
  }
  // Signs are tried in array order and the first present one wins, located at its last occurrence.
  for (std::string_view sign : CUT_SIGNS) {
    const std::size_t at = output.rfind(sign);
    if (at == std::string::npos) continue;
    // pip's error line names it last; that line is what the user is shown.
    std::string said = last_line(output).value_or("");
    // Pip's final line is quoted when it carries the sign; otherwise the line holding the sign's
    // last occurrence is quoted.
    if (said.find(sign) == std::string::npos) said = line_at(output, at);
    return "the download was cut short: the connection ended before all of it arrived (pip: " + said + ")" +
           std::string(RETRY_NETWORK);
  }
  return std::nullopt;
}

}  // namespace

std::string failure_reason(const std::string& output, int returncode) {
  // A cut transfer is checked first, then pip's hash-mismatch heading, and otherwise the last
  // output line is used, or "exit N" when the output is blank.
  if (auto cut = cut_short(output)) return *cut;
  if (const std::size_t at = output.find("DO NOT MATCH THE HASHES"); at != std::string::npos) {
    // The line after pip's heading names the requirement ("quorvel==1.5.0 from <url>:").
    std::size_t b = std::min(output.find('\n', at), output.size());
    while (b < output.size() && is_blank(output[b])) ++b;
    // b now sits on the first word after the heading line, past its newline and indentation; when
    // the heading is the last line, b is the end and req stays empty.
    std::size_t e = b;
    while (e < output.size() && !is_blank(output[e])) ++e;
    const std::string req = output.substr(b, e - b);
    // Either digest is empty when its line is not found.
    const std::string expected = word_after(output, "Expected sha256");
    const std::string got = word_after(output, "Got");
    return "the download " + (req.empty() ? std::string() : "of " + req + " ") +
           "does not match its published hash (expected sha256 " + expected + ", got " + got +
           "): it was damaged, cut short or altered on the way; retry, and if it persists, check the network, "
           "the package index or proxy";
  }
  return last_line(output).value_or("exit " + std::to_string(returncode));
}

std::string run_command(const std::vector<std::string>& run, double wait_s, int timeout, const std::string& action,
                        const std::vector<std::string>* shown, const std::optional<std::string>& tmpdir) {
  // args is only what the log shows; run is always what gets executed.
  const std::vector<std::string>& args = shown ? *shown : run;
  ::base::RunResult res;
  try {
    auto opts = child_options(wait_s);
    if (tmpdir) opts.env = environment_with("TMPDIR", *tmpdir);
    res = ::base::run(run, opts);
  } catch (const std::system_error& e) {
    // A child that cannot start surfaces as std::system_error and is logged with code -1.
    _append_error_log(action + " (exec error)", args, -1, e.what());
    throw BackendError(action + ": " + e.what(), std::current_exception());
  }
  if (res.timed_out) {
    // The message reports the nominal limit, not wait_s, which tests may shorten.
    const std::string desc = "command '" + join_blank(args) + "' timed out after " + std::to_string(timeout) + " seconds";
    _append_error_log(action + " (timeout)", args, -1, desc);
    throw BackendError(action + ": timed out after " + std::to_string(timeout) + "s",
                       std::make_exception_ptr(std::runtime_error(desc)));
  }
  const std::string out = as_text(res.stdout_text);
  const std::string err = as_text(res.stderr_text);
  // On success the caller gets stdout followed by stderr; on failure the log keeps both, while the
  // reason is read from stderr, or from stdout when stderr is empty.
  const std::string combined = out + err;
  if (res.returncode != 0) {
    _append_error_log(action, args, res.returncode, combined);
    const std::string& source = !err.empty() ? err : out;
    throw BackendError(action + ": " + failure_reason(source, res.returncode));
  }
  return combined;
}

std::optional<std::string> environment_python(const std::string& executable, std::string* reason) {
  auto fail = [&](std::string why) -> std::optional<std::string> {
    if (reason) *reason = std::move(why);
    return std::nullopt;
  };
  if (executable.empty()) return fail("the path of the running program is unknown");
  const fs::path exe(executable);
  const fs::path bin = exe.parent_path();
  const fs::path env = bin.parent_path();
  std::error_code ec;
  // E.g. /home/u/.venv/bin/quorvel gives bin /home/u/.venv/bin and env /home/u/.venv, which must
  // hold pyvenv.cfg.
  if (bin.filename() != "bin" || !fs::is_regular_file(env / "pyvenv.cfg", ec)) {
    return fail(executable + " is not installed in a Python environment of its own (install it with pipx or into a venv)");
  }
  const fs::path python = bin / "python";
  // The interpreter beside the program must be executable; its path is not resolved, so the
  // environment is the one the path names.
  if (::access(python.c_str(), X_OK) != 0) return fail("no usable interpreter at " + python.string());
  return python.string();
}

bool is_safe_version(const std::string& text) {
  // Length is capped at 256; the character whitelist excludes '/', blanks and controls, and the
  // PEP 440 parse must then succeed too.
  if (text.empty() || text.size() > 256) return false;
  for (unsigned char c : text) {
    // Blanks, controls and anything pip or a path would read as syntax.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || c == '_' || c == '+' || c == '!';
    if (!ok) return false;
  }
  return pep440::Version::parse(text).has_value();
}

}  // namespace detail

std::string _run(const std::vector<std::string>& args, int timeout, const std::string& action) {
  // Waits exactly as long as the limit it reports.
  return detail::run_command(args, static_cast<double>(timeout), timeout, action);
}

// --- PipBackend --------------------------------------------------------------

PipBackend::PipBackend(std::optional<std::string> python_arg) {
  // An explicit interpreter skips environment detection and leaves no_env_reason_ empty.
  if (python_arg && !python_arg->empty()) {
    python = *python_arg;
  } else {
    // When detection fails, python stays empty and the reason is kept for the refusals.
    python = detail::environment_python(::base::program_start().executable, &no_env_reason_).value_or("");
  }
}

std::optional<std::string> PipBackend::environment() const {
  if (base::is_app_bundle() || python.empty()) return std::nullopt;
  // Two parents up from the normalized absolute interpreter path, e.g. /home/u/.venv/bin/python
  // gives /home/u/.venv.
  return fs::absolute(fs::path(python)).lexically_normal().parent_path().parent_path().string();
}

std::string PipBackend::why_not_installable() const {
  if (base::is_app_bundle()) return "noop inside Quorvel.app (use Sparkle)";
  // Empty exactly when environment() has a value.
  return python.empty() ? no_env_reason_ : std::string();
}

void PipBackend::refuse_unless_usable(const std::string& op, const std::string& version) const {
  // Checked in order: the bundle, then a missing interpreter, then the version, whose text is
  // escaped before it is shown.
  if (base::is_app_bundle()) throw BackendError(op + ": noop inside Quorvel.app (use Sparkle)");
  if (python.empty()) throw BackendError(op + ": " + no_env_reason_);
  if (!detail::is_safe_version(version)) throw BackendError(op + ": not a valid version: " + shown(version));
}

void PipBackend::_ensure_pip() {
  // Only success is cached, so after a failure a later call probes again.
  if (_pip_verified) return;
  try {
    // A 5-second import probe; a time-out, a nonzero exit or a failure to start all fall through
    // to the bootstrap.
    auto probe = ::base::run({python, "-c", "import pip"}, child_options(5.0));
    if (!probe.timed_out && probe.returncode == 0) {
      _pip_verified = true;
      return;
    }
  } catch (const std::system_error&) {
    // Cannot start the probe: try the bootstrap, which says why.
  }
  ::base::RunResult boot;
  try {
    // ensurepip gets 120 seconds; a failure to start, a time-out and a nonzero exit each throw a
    // message with a manual remedy that names this interpreter.
    boot = ::base::run({python, "-m", "ensurepip", "--upgrade", "--default-pip"}, child_options(120.0));
  } catch (const std::system_error& e) {
    throw BackendError("pip 不在此 Python 环境,ensurepip 也无法运行:" + std::string(e.what()) +
                           ".  在另一个终端跑 `uv pip install --python " + python + " pip`,然后点重试。",
                       std::current_exception());
  }
  if (boot.timed_out) {
    const std::string what = "timed out after 120 seconds";
    throw BackendError("pip 不在此 Python 环境,ensurepip 也无法运行:" + what + ".  在另一个终端跑 `uv pip install --python " +
                           python + " pip`,然后点重试。",
                       std::make_exception_ptr(std::runtime_error(what)));
  }
  if (boot.returncode != 0) {
    const std::string err = as_text(boot.stderr_text);
    const std::string out = as_text(boot.stdout_text);
    // The shown reason is ensurepip's last stderr line, else its last stdout line, else "?"; the
    // exit status is kept as the cause.
    const std::string line = last_line(!err.empty() ? err : out).value_or("?");
    throw BackendError("pip 不在此 Python 环境(uv venv 默认不装),且 ensurepip 失败: " + line +
                           ".  在另一个终端跑一次 `uv pip install --python " + python + " pip`,然后点重试。",
                       std::make_exception_ptr(std::runtime_error("exit status " + std::to_string(boot.returncode))));
  }
  _pip_verified = true;
}

StageResult PipBackend::stage(const std::string& version, const fs::path& dest) {
  auto rec = observability::get_recorder();
  // Refusals and the pip check come first, so a refused stage creates no destination and emits no
  // start event.
  refuse_unless_usable("stage", version);
  _ensure_pip();
  fs::create_directories(dest);
  const std::string req = requirement(version);
  rec->emit("updater.stage.start", {{"version", version}, {"dest", dest.string()}});
  const auto t0 = Clock::now();
  // The absolute form matters because pip runs in "/".
  const std::string d = pip_path(dest);
  // pip as it is, behind a wrapper that makes it end with this process (its
  // parent); its temporary files in a folder of ours, emptied around it.
  const fs::path tmp = detail::download_tmp_dir();
  // Errors go to ec, and the first one quietly ends the sweep.
  const auto empty_tmp = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) fs::remove_all(it->path(), ec);
  };
  const auto download = [&](std::vector<std::string> pip_args, const std::string& action) {
    // The wrapper gets our pid and then the real command line, which it executes as "python -m
    // pip" with the given arguments.
    std::vector<std::string> run = {python, "-c", std::string(detail::PARENT_DEATH_WRAPPER), std::to_string(::getpid()),
                                    python, "-m", "pip"};
    run.insert(run.end(), pip_args.begin(), pip_args.end());
    // Emptied before, after and on failure, so files of a killed earlier download or of this one
    // do not pile up.
    empty_tmp();
    try {
      detail::run_command(run, detail::DOWNLOAD_TIMEOUT_SECONDS, detail::DOWNLOAD_TIMEOUT_SECONDS, action, nullptr,
                          tmp.string());
    } catch (...) {
      empty_tmp();
      throw;
    }
    empty_tmp();
  };
  try {
    // The first pass fetches only the release's own archive, the second adds its dependencies to
    // the same directory; a failure in either is recorded with its duration and rethrown.
    download({"download", req, "-d", d, "--no-deps", "--quiet"}, "stage(main)");
    download({"download", req, "-d", d, "--quiet"}, "stage(deps)");
  } catch (const BackendError& e) {
    rec->emit("updater.stage.error", {{"version", version}, {"msg", e.what()}, {"duration_ms", whole_ms(t0)}});
    throw;
  }
  std::optional<std::string> digest;
  // When no main archive is found the digest stays empty, and apply then installs by name instead
  // of by file.
  if (auto main = _find_main_wheel(dest, version)) digest = _sha256(*main);
  const std::int64_t ms = whole_ms(t0);
  const std::int64_t wheels = count_wheels(dest);
  rec->emit("updater.stage.done",
            {{"version", version}, {"duration_ms", ms}, {"wheels", wheels}, {"sha256", observability::Value(digest)}});
  return StageResult{version, dest, digest};
}

void PipBackend::apply(const std::string& version, const fs::path& src,
                       const std::optional<std::string>& expected_sha256) {
  auto rec = observability::get_recorder();
  refuse_unless_usable("apply", version);
  std::error_code ec;
  if (!fs::exists(src, ec)) throw BackendError("apply: staged dir missing: " + src.string());
  // What pip installs: the release by name, or, when a digest was recorded,
  // exactly the archive checked against it (another file of the same version
  // in the directory or on pip's configured find-links must not win).
  std::string target = requirement(version);
  // With a digest, the archive is hashed again now and its absolute path replaces the name
  // requirement, so pip installs that file.
  if (expected_sha256) {
    // The archive must be the one that was staged, not whatever lies there now.
    auto main = _find_main_wheel(src, version);
    if (!main) throw BackendError("apply: staged archive missing in " + src.string());
    const std::string got = _sha256(*main);
    // A mismatch throws before pip is checked or run.
    if (got != *expected_sha256) {
      throw BackendError("apply: checksum mismatch for " + main->string() + ": expected " + shown(*expected_sha256) +
                         ", got " + got);
    }
    target = pip_path(*main);
  }
  _ensure_pip();
  rec->emit("updater.apply.start", {{"version", version}, {"src", src.string()}});
  const auto t0 = Clock::now();
  try {
    // --no-index keeps pip offline, so the target and its dependencies come only from the staged
    // directory.
    _run({python, "-m", "pip", "install", "--no-index", "--find-links", pip_path(src), target, "--quiet"},
         detail::INSTALL_TIMEOUT_SECONDS, "apply");
  } catch (const BackendError& e) {
    rec->emit("updater.apply.error", {{"version", version}, {"msg", e.what()}, {"duration_ms", whole_ms(t0)}});
    throw;
  }
  rec->emit("updater.apply.done", {{"version", version}, {"duration_ms", whole_ms(t0)}});
}

void PipBackend::rollback(const std::string& version, const fs::path& src) {
  refuse_unless_usable("rollback", version);
  std::error_code ec;
  // A missing or empty staging directory is refused before pip runs.
  if (!fs::exists(src, ec) || fs::is_empty(src, ec)) throw BackendError("rollback: empty staging: " + src.string());
  _run({python, "-m", "pip", "install", "--no-index", "--find-links", pip_path(src), requirement(version), "--quiet"},
       detail::INSTALL_TIMEOUT_SECONDS, "rollback");
}

// Each call builds a fresh backend that finds its interpreter from the running program.
std::unique_ptr<InstallerBackend> default_backend() { return std::make_unique<PipBackend>(); }

}  // namespace quorvel::core::updater::backends::wheelhand
