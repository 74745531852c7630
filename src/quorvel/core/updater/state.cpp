/*
 * Reads, writes and merges the updater's saved state as a JSON document. to_json writes every
 * field, using null for absent optionals, plus a format number. from_json checks the nesting
 * depth, the format and each field's type, throwing StateError on any mismatch; keys that are
 * missing keep a fresh state's defaults. load_state and save_state fall back to the default path
 * when none is given. change_state_merged holds a file lock, rereads the file, and applies only
 * what the caller changed since its earlier read onto whatever another writer saved in the
 * meantime.
 */
#include "quorvel/core/updater/state.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <system_error>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/shared_file.hpp"
#include "base/version.hpp"

namespace quorvel::core::updater::state {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// from_json rejects a present "format" that is not exactly this integer; a document without the
// key is accepted.
constexpr int FORMAT = 1;

// Indexed by the Phase's underlying value, so the order must match the enum's declaration; value()
// does no bounds check.
constexpr std::string_view PHASE_VALUES[] = {"idle",        "update_available", "downloading",
                                             "staged_ready", "applying",        "relaunching",
                                             "failed",      "snoozed",          "skipped"};

// Every parse failure surfaces as a StateError prefixed "update state: ", which parse_file later
// extends with the path.
[[noreturn]] void bad(const std::string& what) { throw StateError("update state: " + what); }

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An absent key gives def, but a present null is not text and throws.
std::string get_text(const json& obj, const char* key, std::string def) {
  const json* v = member(obj, key);
  if (!v) return def;
  if (!v->is_string()) bad(std::string(key) + " is not text");
  return v->get<std::string>();
}

// Unlike get_text, null and absence both mean nullopt.
std::optional<std::string> get_opt_text(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) bad(std::string(key) + " is not text");
  return v->get<std::string>();
}

// Integers and floats are both accepted through get<double>; e.g. "last_check": "5" throws
// "last_check is not a number".
double get_number(const json& obj, const char* key, double def) {
  const json* v = member(obj, key);
  if (!v) return def;
  if (!v->is_number()) bad(std::string(key) + " is not a number");
  double d = v->get<double>();
  if (!std::isfinite(d)) bad(std::string(key) + " is not finite");
  return d;
}

// Null counts as absent; any other value goes through get_number's type and finiteness checks.
std::optional<double> get_opt_number(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  return get_number(obj, key, 0.0);
}

const json* get_opt_object(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) bad(std::string(key) + " is not an object");
  return v;
}

}  // namespace

std::string_view value(Phase phase) noexcept { return PHASE_VALUES[static_cast<std::size_t>(phase)]; }

// A linear, exact and case-sensitive match over ALL_PHASES: "Idle" gives nullopt.
std::optional<Phase> parse_phase(std::string_view text) noexcept {
  for (Phase p : ALL_PHASES)
    if (value(p) == text) return p;
  return std::nullopt;
}

// A file without current_version therefore loads as the version this build runs.
UpdateState::UpdateState() : current_version(base::QUORVEL_VERSION) {}

void UpdateState::record_error(std::string code, std::string msg) {
  last_error = LastError{std::move(code), std::move(msg)};
}

fs::path default_state_path() { return base::home_dir() / ".quorvel" / "update-state.json"; }

// ordered_json keeps insertion order, so keys are always written in this order.
std::string to_json(const UpdateState& s) {
  json j = json::object();
  j["format"] = FORMAT;
  j["phase"] = std::string(value(s.phase));
  j["current_version"] = s.current_version;
  j["channel"] = s.channel;
  j["latest_version"] = s.latest_version ? json(*s.latest_version) : json(nullptr);
  j["last_check"] = s.last_check;
  j["snoozed_until"] = s.snoozed_until ? json(*s.snoozed_until) : json(nullptr);
  if (s.last_error)
    j["last_error"] = json{{"code", s.last_error->code}, {"msg", s.last_error->msg}};
  else
    j["last_error"] = nullptr;
  if (s.staged)
    j["staged"] = json{{"version", s.staged->version},
                       {"path", s.staged->path},
                       {"ready", s.staged->ready},
                       {"sha256", s.staged->sha256 ? json(*s.staged->sha256) : json(nullptr)},
                       {"environment", s.staged->environment ? json(*s.staged->environment) : json(nullptr)}};
  else
    j["staged"] = nullptr;
  j["skipped_versions"] = s.skipped_versions;
  j["auto_check"] = s.auto_check;
  // Feed text can hold any bytes; what is not UTF-8 is stored replaced
  // rather than making the save fail.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

UpdateState from_json(std::string_view text) {
  // The depth is checked on the raw text, so a deeply nested document is refused before the parser
  // walks it.
  if (base::json_nesting_depth(text) > MAX_NESTING) bad("nested deeper than " + std::to_string(MAX_NESTING) + " levels");
  // Parsing without exceptions yields a discarded value on bad syntax, turned into a StateError
  // below.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) bad("not a JSON document");
  if (!j.is_object()) bad("not a JSON object");
  UpdateState s;
  // A format key is only checked when present.
  if (const json* f = member(j, "format"); f && !(f->is_number_integer() && f->get<long long>() == FORMAT))
    bad("unknown format");
  if (const json* p = member(j, "phase")) {
    if (!p->is_string()) bad("phase is not text");
    auto ph = parse_phase(p->get<std::string>());
    if (!ph) bad("unknown phase");
    s.phase = *ph;
  }
  // The fresh state's value is the default, so a missing key leaves the running version.
  s.current_version = get_text(j, "current_version", s.current_version);
  s.channel = get_text(j, "channel", s.channel);
  s.latest_version = get_opt_text(j, "latest_version");
  s.last_check = get_number(j, "last_check", 0.0);
  s.snoozed_until = get_opt_number(j, "snoozed_until");
  // Null means no error; a missing code or msg becomes an empty string.
  if (const json* e = get_opt_object(j, "last_error"))
    s.last_error = LastError{get_text(*e, "code", ""), get_text(*e, "msg", "")};
  // An absent ready keeps StagedInfo's default.
  if (const json* st = get_opt_object(j, "staged")) {
    StagedInfo info;
    info.version = get_text(*st, "version", "");
    info.path = get_text(*st, "path", "");
    if (const json* r = member(*st, "ready")) {
      if (!r->is_boolean()) bad("staged.ready is not a truth value");
      info.ready = r->get<bool>();
    }
    info.sha256 = get_opt_text(*st, "sha256");
    info.environment = get_opt_text(*st, "environment");
    s.staged = std::move(info);
  }
  // Entries are appended in file order; duplicates are kept as they stand.
  if (const json* sk = member(j, "skipped_versions")) {
    if (!sk->is_array()) bad("skipped_versions is not a list");
    for (const json& v : *sk) {
      if (!v.is_string()) bad("skipped_versions holds a non-text entry");
      s.skipped_versions.push_back(v.get<std::string>());
    }
  }
  if (const json* a = member(j, "auto_check")) {
    if (!a->is_boolean()) bad("auto_check is not a truth value");
    s.auto_check = a->get<bool>();
  }
  return s;
}

namespace {

// The file's text; nullopt when there is no file. StateError when it is not a
// readable regular file or is past the size bound.
std::optional<std::string> read_state_text(const fs::path& p) {
  std::error_code ec;
  // A missing file is not an error (nullopt); any other status failure throws.
  fs::file_status st = fs::status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw StateError("update state: cannot read " + p.string() + ": " + ec.message());
  if (!fs::exists(st)) return std::nullopt;
  if (!fs::is_regular_file(st)) throw StateError("update state: " + p.string() + " is not a regular file");
  const std::string too_large =
      "update state: " + p.string() + " is larger than " + std::to_string(MAX_FILE_BYTES >> 20) + " MB";
  // A size that cannot be read skips this early check; the size of the text actually read is
  // checked again below, which also catches a file that grew in between.
  if (fs::file_size(p, ec) > MAX_FILE_BYTES && !ec) throw StateError(too_large);
  std::optional<std::string> text = base::read_file(p);
  if (!text) throw StateError("update state: cannot read " + p.string());
  if (text->size() > MAX_FILE_BYTES) throw StateError(too_large);
  return text;
}

// Adds the path to the message, e.g. "update state: unknown phase
// (/home/u/.quorvel/update-state.json)".
UpdateState parse_file(const std::string& text, const fs::path& p) {
  try {
    return from_json(text);
  } catch (const StateError& e) {
    throw StateError(std::string(e.what()) + " (" + p.string() + ")");
  }
}

}  // namespace

// No file gives a fresh state and nothing is written; a damaged file throws.
UpdateState load_state(const std::optional<fs::path>& state_path) {
  const fs::path p = state_path ? *state_path : default_state_path();
  const std::optional<std::string> text = read_state_text(p);
  return text ? parse_file(*text, p) : UpdateState{};
}

void save_state(const UpdateState& state, const std::optional<fs::path>& state_path) {
  fs::path p = state_path ? *state_path : default_state_path();
  fs::path dir = p.parent_path();
  // The directory's mode is set only when it is created here; an existing one keeps its mode.
  if (!dir.empty() && !fs::exists(dir)) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  }
  // The file is replaced whole with mode 0600.
  base::write_file_atomic(p, to_json(state), 0600);
}

namespace {

// What mine changed from seen, applied to theirs.
UpdateState merged(const UpdateState& seen, const UpdateState& mine, UpdateState theirs) {
  // These five fields move as one group: if mine changed any of them, all five come from mine, so
  // a phase never pairs with another writer's staged record or error; otherwise theirs are kept.
  auto offer = [](auto& s) { return std::tie(s.phase, s.latest_version, s.snoozed_until, s.last_error, s.staged); };
  if (offer(mine) != offer(seen)) offer(theirs) = offer(mine);
  auto take = [](auto& out, const auto& m, const auto& s) {
    if (m != s) out = m;
  };
  // Other fields are taken one by one. E.g. seen channel "stable", mine "beta", theirs "stable":
  // the result is "beta"; if mine had left it "stable", theirs wins whatever it holds.
  take(theirs.current_version, mine.current_version, seen.current_version);
  take(theirs.channel, mine.channel, seen.channel);
  take(theirs.last_check, mine.last_check, seen.last_check);
  take(theirs.skipped_versions, mine.skipped_versions, seen.skipped_versions);
  take(theirs.auto_check, mine.auto_check, seen.auto_check);
  return theirs;
}

}  // namespace

// The same merged save without a further change.
MergedSave save_state_merged(const UpdateState& seen, const UpdateState& mine, const std::optional<fs::path>& state_path) {
  return change_state_merged(seen, mine, nullptr, state_path);
}

MergedSave change_state_merged(const UpdateState& seen, const UpdateState& mine,
                               const std::function<void(UpdateState&)>& change,
                               const std::optional<fs::path>& state_path) {
  const fs::path p = state_path ? *state_path : default_state_path();
  const fs::path dir = p.parent_path();
  if (!dir.empty() && !fs::exists(dir)) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  }
  // Another dashboard holds it for one read and one save.
  auto held = base::FileLock::acquire(p, 10.0);
  // When the lock cannot be had, this becomes a system_error with EWOULDBLOCK, and nothing is read
  // or written.
  if (!held) throw std::system_error(EWOULDBLOCK, std::generic_category(), "update state " + p.string() + " is locked");
  // The result starts as mine, unmerged; a missing, damaged or unchanged file keeps it so.
  MergedSave out{mine, false};
  std::optional<UpdateState> theirs;
  std::optional<std::string> text;
  try {
    text = read_state_text(p);
  } catch (const StateError&) {
    // Damaged or too large: replaced by ours.
  }
  if (text) {
    try {
      // Compared by what they mean: a file an editor re-formatted, or one
      // without the keys a fresh state fills in, is no change. Seen goes
      // through the file's form too (text that is not UTF-8 is stored replaced).
      theirs = from_json(*text);
      // Only a file that differs from what the caller saw triggers a merge, and only then is
      // merged set.
      if (*theirs != from_json(to_json(seen))) out = {merged(seen, mine, *theirs), true};
    } catch (const StateError&) {
    }
  }
  // The change runs under the lock on the merged result, so it sees fields another writer saved.
  if (change) change(out.state);
  // When the result equals the file, the write is skipped; a missing or unreadable file is always
  // written.
  if (!theirs || out.state != *theirs) base::write_file_atomic(p, to_json(out.state), 0600);
  return out;
}

void remove_stale_temp_files(const std::optional<fs::path>& state_path) {
  // Leftover temporary files beside the state file are removed once they are older than 60
  // seconds.
  base::remove_stale_temp_files(state_path ? *state_path : default_state_path(), std::chrono::seconds(60));
}

}  // namespace quorvel::core::updater::state
