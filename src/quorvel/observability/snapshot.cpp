/*
 * Holds the category lists the bug-report dialog offers and writes one report into its own private
 * directory. make_report_id builds an id from the UTC time and random hex, and is_report_id checks
 * that a directory's last component could be such an id before BugReportSnapshot::write uses it.
 * write creates any missing ancestors at 0700, then the report directory itself, which must not
 * exist yet. It then fills the directory with the JSON report and the screen text by atomic writes
 * at 0600, and removes the whole directory if either write fails.
 */
#include "quorvel/observability/snapshot.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <system_error>

#include "base/fs.hpp"

namespace quorvel::observability::snapshot {
namespace fs = std::filesystem;

const Choices CATEGORIES = {
    {"display", "Display and preview"},
    {"input", "Keyboard and input"},
    {"sessions", "Sessions"},
    {"performance", "Performance"},
    {"update", "Updates"},
    {"other", "Other"},
};

// A category without an entry, such as "other", gets no detail choices.
const std::map<std::string, Choices> SUB_CATEGORIES = {
    {"display",
     {{"garbled", "Garbled or wrong characters"},
      {"cursor", "Cursor in the wrong place"},
      {"layout", "Layout or sizing"},
      {"other", "Something else"}}},
    {"input",
     {{"lost-keys", "Keys lost or repeated"},
      {"wrong-keys", "Wrong key reached the session"},
      {"mouse", "Mouse or selection"},
      {"other", "Something else"}}},
    {"sessions",
     {{"status", "Wrong status"},
      {"create", "Creating a session"},
      {"rename-stop", "Renaming or stopping"},
      {"other", "Something else"}}},
    {"performance", {{"slow-typing", "Slow typing"}, {"slow-preview", "Slow preview"}, {"cpu", "High CPU use"}}},
    {"update", {{"check", "Update check"}, {"install", "Installing an update"}}},
};

namespace {

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// mkdir with exactly `mode` (whatever the umask). False when it already
// exists and may_exist is set.
bool make_dir(const fs::path& dir, bool may_exist) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // A directory that appears between make_parents' stat and this mkdir counts as present, not as
    // an error.
    if (err == EEXIST && may_exist) return false;
    throw_errno(err, "create " + dir.string());
  }
  // mkdir's mode passes through the umask, so chmod is needed to get exactly 0700: a umask of 0277
  // would otherwise leave 0500.
  if (::chmod(dir.c_str(), 0700) != 0) throw_errno(errno, "set the mode of " + dir.string());
  return true;
}

// Creates the missing ancestors of dir, each 0700 (reports hold screen
// contents); existing ones are left as they are.
void make_parents(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Walks upward and stops at the first ancestor that exists, collecting the missing ones nearest
  // first. Example: with only /h present, /h/.quorvel/reports/ID collects reports and then
  // .quorvel, and the loop below creates them in reverse.
  for (fs::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw_errno(ENOTDIR, "create " + dir.string() + ": " + p.string() + " is not a directory");
      break;
    }
    if (errno != ENOENT) throw_errno(errno, "examine " + p.string());
    missing.push_back(p);
    // The root's parent is the root itself, so without this the loop would never end. A relative
    // path ends instead when parent_path becomes empty.
    if (p == p.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) make_dir(*it, true);
}

// ordered_json keeps keys in insertion order, and unset optionals become null.
nlohmann::ordered_json to_json(const BugReportSnapshot& s, const std::string& report_id, const UserPayload& payload) {
  using J = nlohmann::ordered_json;
  J sessions = J::array();
  for (const auto& e : s.sessions) sessions.push_back(J{{"name", e.name}, {"status", e.status}});
  J snap = {
      {"program_version", s.program_version},
      {"captured_at", s.captured_at},
      {"tmux_version", s.tmux_version},
      {"terminal", s.terminal},
      {"sessions", std::move(sessions)},
      {"selected_session", s.selected_session ? J(*s.selected_session) : J(nullptr)},
      {"screen_file", SCREEN_FILE},
      {"event_log_tail", s.event_log_tail ? J(*s.event_log_tail) : J(nullptr)},
  };
  return J{
      {"report_id", report_id},
      {"snapshot", std::move(snap)},
      {"user_payload",
       {{"category", payload.category},
        {"subcategory", payload.subcategory},
        {"user_description", payload.user_description}}},
  };
}

}  // namespace

std::string make_report_id() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::random_device rd;
  char tail[16];
  // Masks rd() to 24 bits, which print as six zero-padded hex digits.
  std::snprintf(tail, sizeof tail, "%06x", static_cast<unsigned>(rd() & 0xffffffu));
  return std::string(stamp) + "-" + tail;
}

bool is_report_id(const std::string& text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (char c : text)
    if (!id_char(c)) return false;
  return true;
}

fs::path reports_dir() { return base::home_dir() / ".quorvel" / "reports"; }

fs::path BugReportSnapshot::write(const fs::path& report_dir, const UserPayload& user_payload) const {
  // A trailing slash gives an empty filename, and is_report_id then rejects it.
  const std::string report_id = report_dir.filename().string();
  // The id names one directory: the report can only land where the caller
  // asked, inside report_dir's parent.
  if (!is_report_id(report_id))
    throw std::invalid_argument("not a report directory: " + report_dir.string());

  make_parents(report_dir);
  // An existing directory throws here, before the try block, so an earlier report is neither
  // overwritten nor removed.
  make_dir(report_dir, false);
  try {
    const std::string json =
        to_json(*this, report_id, user_payload).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    base::write_file_atomic(report_dir / REPORT_FILE, json, 0600);
    base::write_file_atomic(report_dir / SCREEN_FILE, screen_text, 0600);
  } catch (...) {
    // Nothing half-written stays behind.
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from replacing the exception that the next
    // line rethrows.
    fs::remove_all(report_dir, ec);
    throw;
  }
  return report_dir;
}

}  // namespace quorvel::observability::snapshot
