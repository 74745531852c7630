#pragma once
// The persisted update state (host module). The host owns one UpdateState:
// it loads it at start, hands it to the update check and the transitions,
// which change it in place, and saves it afterwards.
//
// Stored as one JSON object in ~/.quorvel/update-state.json, replaced
// atomically on every save (temporary file, fsync, rename), mode 0600.
//
//   auto st = load_state(std::nullopt);          // fresh state when no file yet
//   st.phase = Phase::UPDATE_AVAILABLE;
//   save_state(st, std::nullopt);
// Failures: loading a damaged file throws StateError; saving throws std::system_error.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::updater::state {

enum class Phase {
  IDLE,
  UPDATE_AVAILABLE,
  DOWNLOADING,
  STAGED_READY,
  APPLYING,
  RELAUNCHING,
  FAILED,
  SNOOZED,
  SKIPPED,
};

inline constexpr Phase ALL_PHASES[] = {Phase::IDLE,       Phase::UPDATE_AVAILABLE, Phase::DOWNLOADING,
                                       Phase::STAGED_READY, Phase::APPLYING,     Phase::RELAUNCHING,
                                       Phase::FAILED,     Phase::SNOOZED,          Phase::SKIPPED};

// A member's value, the member name in lower case ("staged_ready"): what the
// state file and the check events carry.
std::string_view value(Phase phase) noexcept;
// The member whose value is `text`; nullopt for any other text.
std::optional<Phase> parse_phase(std::string_view text) noexcept;

// A release staged for installation at the next start.
struct StagedInfo {
  std::string version;
  std::string path;  // the staged directory
  bool ready = true;
  std::optional<std::string> sha256;
  // The environment that staged it (the installer's environment()): only
  // that install may install or discard it. None in records of older builds.
  std::optional<std::string> environment;
  bool operator==(const StagedInfo&) const = default;
};

// The last failure worth showing: its code ("feed", "apply", "execv") and text.
struct LastError {
  std::string code;
  std::string msg;
  bool operator==(const LastError&) const = default;
};

struct UpdateState {
  Phase phase = Phase::IDLE;
  std::string current_version;  // fresh state: the running program's version
  std::string channel = "stable";
  std::optional<std::string> latest_version;
  double last_check = 0.0;  // wall-clock seconds; 0 before the first check
  std::optional<double> snoozed_until;
  std::optional<LastError> last_error;
  std::optional<StagedInfo> staged;
  std::vector<std::string> skipped_versions;
  // The user's "turn automatic checks off" choice; the host's periodic check
  // reads it.
  bool auto_check = true;

  UpdateState();
  void record_error(std::string code, std::string msg);
  bool operator==(const UpdateState&) const = default;
};

// The state file is there but cannot be used (not JSON, wrong shape,
// unreadable). The message names the file and the fault.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file past either bound is damaged: reading it would cost the start
// seconds and memory for nothing a state needs.
inline constexpr std::uintmax_t MAX_FILE_BYTES = 4u << 20;
inline constexpr int MAX_NESTING = 64;

// ~/.quorvel/update-state.json (home from $HOME, else the user's entry).
std::filesystem::path default_state_path();

// The state stored at state_path (nullopt: the default place). A missing file
// gives a fresh state; a damaged one (not JSON, wrong shape, past the bounds)
// throws StateError. Keys the file lacks
// take a fresh state's values; unknown keys are ignored.
UpdateState load_state(const std::optional<std::filesystem::path>& state_path = std::nullopt);

// Stores the state at state_path (nullopt: the default place), creating the
// parent directory (0700) when needed. Throws std::system_error; on failure
// the previous file is left as it was.
void save_state(const UpdateState& state, const std::optional<std::filesystem::path>& state_path = std::nullopt);

// Saves `mine` to a file other dashboards may have changed since this one
// read `seen` from it. Under the file's lock (base::FileLock) the file is read
// again; when it holds another state, what this process changed from `seen`
// is applied to it (the offer's fields, phase, latest version, snooze, error
// and staged release, as one; every other field alone) and the result saved.
// A missing or damaged file is replaced by `mine`. The file and `seen` are
// compared by what they mean, not by their text. Throws std::system_error.
struct MergedSave {
  UpdateState state;  // what the file holds now
  bool changed_elsewhere = false;
};
MergedSave save_state_merged(const UpdateState& seen, const UpdateState& mine,
                             const std::optional<std::filesystem::path>& state_path = std::nullopt);
// The same, and `change` decides on the merged state, still under the lock,
// before it is saved: a decision that must see what other dashboards did
// (who staged a release, whether one is under way) is taken on the file's
// state, never on a copy that may be stale.
MergedSave change_state_merged(const UpdateState& seen, const UpdateState& mine,
                               const std::function<void(UpdateState&)>& change,
                               const std::optional<std::filesystem::path>& state_path = std::nullopt);
// Removes the temporary files of saves cut short (base::remove_stale_temp_files).
void remove_stale_temp_files(const std::optional<std::filesystem::path>& state_path = std::nullopt);

// The JSON text save_state writes, and its reader (StateError on a fault).
std::string to_json(const UpdateState& state);
UpdateState from_json(std::string_view text);

}  // namespace quorvel::core::updater::state
