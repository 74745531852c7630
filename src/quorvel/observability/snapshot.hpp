#pragma once
// Bug reports: what the dashboard captures when the user opens the bug-report
// dialog, the category lists the dialog offers, and the writing of one report
// into its own private directory under ~/.quorvel/reports.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::observability::snapshot {

// (slug, label) pairs. Slugs go into widget ids: letters, digits, "-", "_".
using Choices = std::vector<std::pair<std::string, std::string>>;

// Report categories, in the order the dialog shows them.
extern const Choices CATEGORIES;
// Details per category slug; a category without an entry has none.
extern const std::map<std::string, Choices> SUB_CATEGORIES;

// A fresh report id: UTC time and random hex ("20261214-211647-3fa9c1").
// Always one path component: never empty, ".", ".." and never holds "/".
std::string make_report_id();
// True for a text that make_report_id could have made: one path component
// of letters, digits, "-" and "_".
bool is_report_id(const std::string& text);

// What the user adds to a report.
struct UserPayload {
  std::string category;
  std::string subcategory;       // empty when no detail was chosen
  std::string user_description;  // may be empty
  friend bool operator==(const UserPayload&, const UserPayload&) = default;
};

// One session as the list showed it.
struct SessionEntry {
  std::string name;
  std::string status;  // the status text
  friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

// Names of the files a report directory holds.
inline constexpr const char* REPORT_FILE = "report.json";
inline constexpr const char* SCREEN_FILE = "screen.txt";

// The state of the dashboard the moment the dialog opened; the dashboard
// fills it, the dialog only writes it.
struct BugReportSnapshot {
  std::string program_version;
  std::string captured_at;  // UTC, ISO 8601
  std::string tmux_version;
  std::string terminal;     // $TERM
  std::vector<SessionEntry> sessions;
  std::optional<std::string> selected_session;
  std::string screen_text;  // the selected session's last capture, plain text
  // The tail of the current event log; nullopt when recording is off.
  std::optional<std::vector<std::string>> event_log_tail;

  // Creates report_dir (mode 0700; missing parents 0700 too) and writes
  // report.json (snapshot and payload) and screen.txt into it, both 0600.
  // The directory must not exist yet and its last component must be a
  // report id. Returns report_dir. Throws (std::system_error,
  // std::invalid_argument) and then leaves nothing of the report behind.
  std::filesystem::path write(const std::filesystem::path& report_dir, const UserPayload& user_payload) const;

  friend bool operator==(const BugReportSnapshot&, const BugReportSnapshot&) = default;
};

// ~/.quorvel/reports
std::filesystem::path reports_dir();

}  // namespace quorvel::observability::snapshot
