/*
 * Keeps the session store's data in memory and in its JSON file. parse() and dump() convert
 * between the file's text and Data. update() applies a change to what the file holds under its
 * lock, then writes it atomically. disk_text_ and disk_generation_ track which file text is this
 * process's own. Any other text is another process's. seen(), read_if_changed() and take() adopt
 * such text in three steps, and the generation rejects a reading that a later save or load
 * overtook. The trial() closures copy what they need, so they can run after the store is gone.
 */
#include "quorvel/core/session/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/fs.hpp"
#include "base/shared_file.hpp"

namespace quorvel::core::session {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A file that is not what this build writes: the reason goes into the warning.
class Damaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pointer is into obj and lives as long as obj does.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string& text_of(const json& v, const std::string& what) {
  if (!v.is_string()) throw Damaged(what + " is not text");
  return v.get_ref<const std::string&>();
}

// Messages name the path, e.g. `session "api" has no "tool"` or `session "api".tool is not text`.
const std::string& text_member(const json& obj, const char* key, const std::string& what) {
  const json* v = member(obj, key);
  if (!v) throw Damaged(what + " has no \"" + key + "\"");
  return text_of(*v, what + "." + key);
}

// A record's tmux session; one this build cannot read is passed over (the
// member is optional, older files lack it).
std::optional<SessionKey> tmux_session_of(const json& rec) {
  const json* v = member(rec, "tmux_session");
  if (!v || !v->is_object()) return std::nullopt;
  const json* id = member(*v, "id");
  const json* created = member(*v, "created");
  // A malformed binding, e.g. a text "created", drops only the binding, not the record or the
  // file.
  if (!id || !id->is_string() || !created || !created->is_number_integer()) return std::nullopt;
  return SessionKey{id->get<std::string>(), created->get<std::int64_t>()};
}

void dedupe(std::vector<std::string>& names) {
  std::set<std::string> seen;
  // Keeps the first of each name in place: ["a","b","a"] becomes ["a","b"].
  std::erase_if(names, [&](const std::string& n) { return !seen.insert(n).second; });
}

// The directory of the store: made 0700 when it is missing (its parents as
// the umask says).
void ensure_dir(const fs::path& dir) {
  // An empty parent means the current directory, which is not made.
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  // The throwing overload: a parent that cannot be made ends the save here.
  fs::create_directories(dir.parent_path());
  // EEXIST is tolerated, since another dashboard may make the directory in between. The chmod then
  // sets 0700 whatever the umask left.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "create " + dir.string());
  ::chmod(dir.c_str(), 0700);
}

// Another dashboard holds the lock only for one read and one save.
constexpr double LOCK_WAIT_S = 10.0;
// A save takes milliseconds: a temporary file this old is no live save's.
constexpr std::chrono::seconds STALE_TEMP_AGE{60};

// The file's text; nullopt when there is no file. Damaged when it is not a
// readable regular file or is past the size bound.
std::optional<std::string> read_store_text(const fs::path& file) {
  std::error_code ec;
  // symlink_status, so a dangling symlink counts as present and is then reported damaged rather
  // than missing.
  if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  // With 4 MiB, MAX_FILE_BYTES >> 20 is 4, giving "larger than 4 MB".
  const std::string too_large =
      "larger than " + std::to_string(SessionStore::MAX_FILE_BYTES >> 20) + " MB";
  // status() follows symlinks, so a link to a regular file is read.
  if (!fs::is_regular_file(fs::status(file, ec))) throw Damaged("not a readable file");
  // `!ec` is needed because a failed file_size returns the largest value, which would wrongly read
  // as too large.
  if (fs::file_size(file, ec) > SessionStore::MAX_FILE_BYTES && !ec) throw Damaged(too_large);
  std::optional<std::string> text = base::read_file(file);
  if (!text) throw Damaged("not a readable file");
  // Checked again because the file may have grown between the size check and the read.
  if (text->size() > SessionStore::MAX_FILE_BYTES) throw Damaged(too_large);
  return text;
}

[[noreturn]] void throw_save_error(const std::system_error& e, const fs::path& file) {
  // Keeps the error code; only the message changes.
  throw std::system_error(e.code(), "cannot save the session store " + file.string());
}

}  // namespace

// --- file format ---------------------------------------------------------------

SessionStore::Data SessionStore::parse(const std::string& text) {
  // Deeper values would exhaust the stack of the recursive writer.
  if (base::json_nesting_depth(text) > MAX_NESTING)
    throw Damaged("nested deeper than " + std::to_string(MAX_NESTING) + " levels");
  // Without exceptions, a syntax error gives a discarded value instead of throwing.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) throw Damaged("not valid JSON");
  if (!j.is_object()) throw Damaged("not a JSON object");
  const json* version = member(j, "version");
  // Any integer of 1 or more is read, including one above FORMAT_VERSION.
  if (!version || !version->is_number_integer() || version->get<long long>() < 1)
    throw Damaged("no valid \"version\"");

  Data d;
  if (const json* order = member(j, "order")) {
    if (!order->is_array()) throw Damaged("\"order\" is not a list");
    for (const json& n : *order) d.order.push_back(text_of(n, "an \"order\" entry"));
    dedupe(d.order);
  }
  if (const json* sessions = member(j, "sessions")) {
    if (!sessions->is_object()) throw Damaged("\"sessions\" is not an object");
    // The record's name comes from the member key, not from a field.
    for (const auto& [name, rec] : sessions->items()) {
      const std::string what = "session \"" + name + "\"";
      if (!rec.is_object()) throw Damaged(what + " is not an object");
      d.records[name] = SessionRecord{name, text_member(rec, "tool", what), text_member(rec, "working_dir", what),
                                      tmux_session_of(rec)};
    }
  }
  if (const json* history = member(j, "launch_history")) {
    if (!history->is_array()) throw Damaged("\"launch_history\" is not a list");
    std::set<std::string> seen;
    for (const json& rec : *history) {
      if (!rec.is_object()) throw Damaged("a \"launch_history\" entry is not an object");
      const std::string what = "a \"launch_history\" entry";
      // Every entry is checked before the cap applies, so a bad entry past HISTORY_MAX still makes
      // the file damaged.
      SessionLaunchRecord launch{text_member(rec, "name", what), text_member(rec, "working_dir", what),
                                 text_member(rec, "tool", what)};
      // Newest first: an older launch of a name already seen adds nothing.
      if (seen.insert(launch.name).second && d.history.size() < SessionStore::HISTORY_MAX)
        d.history.push_back(std::move(launch));
    }
  }
  // Unknown members are kept as their JSON text, so dump() can write them back.
  for (const auto& [key, value] : j.items()) {
    if (key != "version" && key != "order" && key != "sessions" && key != "launch_history")
      d.unknown[key] = value.dump();
  }
  return d;
}

std::string SessionStore::dump(const Data& d) {
  json j = json::object();
  // The file is always written with the current FORMAT_VERSION.
  j["version"] = SessionStore::FORMAT_VERSION;
  j["order"] = d.order;
  json sessions = json::object();
  for (const auto& [name, rec] : d.records) {
    json& out = sessions[name] = json{{"tool", rec.tool}, {"working_dir", rec.working_dir}};
    // A record that is not yet bound is written without "tmux_session".
    if (rec.tmux_session)
      out["tmux_session"] = json{{"id", rec.tmux_session->id}, {"created", rec.tmux_session->created}};
  }
  j["sessions"] = std::move(sessions);
  json history = json::array();
  for (const auto& l : d.history)
    history.push_back(json{{"name", l.name}, {"working_dir", l.working_dir}, {"tool", l.tool}});
  j["launch_history"] = std::move(history);
  // The text came from dump() in parse(), so it parses again.
  for (const auto& [key, text] : d.unknown) j[key] = json::parse(text, nullptr, false);
  // Names come from tmux and the dialogs as UTF-8; anything else is written
  // replaced rather than failing the save.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// --- SessionStore ------------------------------------------------------------------

SessionStore::SessionStore(fs::path file) : file_(std::move(file)) {}

fs::path SessionStore::default_path() { return base::home_dir() / ".quorvel" / "sessions.json"; }

void SessionStore::load() {
  std::lock_guard lock(mu_);
  data_ = Data{};
  disk_text_.reset();
  // Bumped before reading, so a Reading taken before this load is refused by take().
  ++disk_generation_;
  seen_.reset();
  warning_.reset();
  std::error_code ec;
  if (fs::is_directory(file_.parent_path(), ec)) base::remove_stale_temp_files(file_, STALE_TEMP_AGE);

  std::string reason;
  try {
    std::optional<std::string> text = read_store_text(file_);
    // No file: the store stays empty and disk_text_ stays unset.
    if (!text) return;
    data_ = parse(*text);
    disk_text_ = std::move(text);
    ++disk_generation_;
    return;
  } catch (const Damaged& e) {
    reason = e.what();
  } catch (const std::exception& e) {
    reason = e.what();
  }
  // After any failure the store starts empty, whatever parse had reached.
  data_ = Data{};
  try {
    const fs::path aside = ::base::set_aside_damaged(file_);
    warning_ = "The session store " + file_.string() + " was damaged (" + reason + "); it was moved to " +
               aside.string() + " and the dashboard starts with an empty one.";
  } catch (const std::exception& e) {
    // The warning still tells the user, even when the file cannot be moved aside.
    warning_ = "The session store " + file_.string() + " is damaged (" + reason +
               ") and could not be moved aside (" + e.what() + "); the dashboard starts with an empty one.";
  }
}

std::optional<std::string> SessionStore::take_warning() {
  std::lock_guard lock(mu_);
  // exchange clears it, so a second call returns nullopt.
  return std::exchange(warning_, std::nullopt);
}

std::optional<std::string> SessionStore::take_notice() {
  std::lock_guard lock(mu_);
  return std::exchange(notice_, std::nullopt);
}

SessionStore::Seen SessionStore::seen() const {
  std::lock_guard lock(mu_);
  // A snapshot, so read_if_changed() can run without the store or its lock.
  return Seen{file_, seen_, disk_generation_};
}

std::optional<SessionStore::Reading> SessionStore::read_if_changed(const Seen& seen) {
  struct stat st {};
  // A file that is missing or is not regular gives no reading.
  if (::stat(seen.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Reading r;
  r.generation = seen.generation;
  // Device and inode are included, so a save that replaced the file by rename differs even with
  // equal size and times.
  r.stamp = Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::int64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                  static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
  // Before any take() the stamp is nullopt, so the first call always reads.
  if (seen.stamp == r.stamp) return std::nullopt;
  // Read after the stat: the text is never older than the stamp. Saves
  // replace the file whole, so it is one save's.
  try {
    std::optional<std::string> text = read_store_text(seen.file);
    // The file vanished between the stat and the read.
    if (!text) return std::nullopt;
    r.text = std::move(*text);
    // A damaged file still gives a Reading with its stamp and no data. take() then records the
    // stamp, so the same bad file is not read again.
    r.data = parse(r.text);
  } catch (const std::exception&) {
  }
  return r;
}

bool SessionStore::take(std::optional<Reading> reading) {
  if (!reading) return false;
  std::lock_guard lock(mu_);
  // A save or load here since seen() knows better; the next reading looks again.
  if (reading->generation != disk_generation_) return false;
  // Recorded even when nothing is taken, so an unchanged damaged or identical file is not read
  // again.
  seen_ = reading->stamp;
  // Text equal to disk_text_, such as this process's own save, changes nothing.
  if (!reading->data || reading->text == disk_text_) return false;
  data_ = std::move(*reading->data);
  disk_text_ = std::move(reading->text);
  ++disk_generation_;
  return true;
}

bool SessionStore::follow_file() { return take(read_if_changed(seen())); }

std::function<std::optional<std::string>()> SessionStore::save_trial(const SessionLaunchRecord& launch) const {
  return trial([launch](Data& next) { add_launch(next, launch); });
}

std::function<std::optional<std::string>()> SessionStore::rename_trial(const std::string& old_name,
                                                                       const std::string& new_name,
                                                                       const std::optional<SessionKey>& session) const {
  return trial([old_name, new_name, session](Data& next) { move_record(next, old_name, new_name, session); });
}

std::function<std::optional<std::string>()> SessionStore::trial(std::function<void(Data&)> change) const {
  Data held;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock. The closure then owns its copies of the path, the data and the
    // change.
    held = data_;
  }
  return [file = file_, held = std::move(held), change = std::move(change)]() -> std::optional<std::string> {
    // A bare file name means the current directory.
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    // The file as the change would leave it: what the file holds now
    // (another dashboard's may be larger), else what the store held.
    Data next = held;
    try {
      // A damaged or unreadable file is ignored, and the store's copy is the base.
      if (auto now = read_store_text(file)) next = parse(*now);
    } catch (const std::exception&) {
    }
    const Data before = next;
    change(next);
    // A change that would leave the file as it is passes without touching the disk.
    if (next == before) return std::nullopt;  // nothing would be saved
    const std::string text = dump(next);
    try {
      // The trial may create the store's directory.
      ensure_dir(file.parent_path());
      base::FileLock::acquire(file, 0);
      // A dot-prefixed name in the store's directory, so the trial write lands on the same
      // filesystem as the real save.
      std::string probe = (dir / ("." + file.filename().string() + ".tmpXXXXXX")).string();
      const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "create a file in " + dir.string());
      int err = 0;
      if (!base::write_all(fd, text)) err = errno;
      // fsync is retried after EINTR. Any other error stops the loop with err set.
      while (err == 0 && ::fsync(fd) != 0)
        if (errno != EINTR) err = errno;
      ::close(fd);
      ::unlink(probe.c_str());
      if (err != 0) throw std::system_error(err, std::generic_category(), "write a file in " + dir.string());
    } catch (const std::exception& e) {
      // Failures are returned as text, never thrown.
      return "the session store " + file.string() + " cannot be saved: " + e.what();
    }
    return std::nullopt;
  };
}

std::vector<std::string> SessionStore::ordered(const std::vector<std::string>& live) const {
  std::lock_guard lock(mu_);
  // Hashed: asked every second with a hundred sessions or more.
  const std::unordered_set<std::string_view> alive(live.begin(), live.end());
  std::unordered_set<std::string_view> placed;
  std::vector<std::string> out;
  out.reserve(alive.size());
  for (const auto& n : data_.order) {
    // With order ["b","x","a"] and live ["a","c","b","a"], the result is ["b","a","c"].
    if (alive.contains(n) && placed.insert(n).second) out.push_back(n);
  }
  for (const auto& n : live) {
    if (placed.insert(n).second) out.push_back(n);
  }
  return out;
}

void SessionStore::set_order(std::vector<std::string> names) {
  dedupe(names);
  update([&](Data& d) {
    const std::set<std::string> given(names.begin(), names.end());
    std::vector<std::string> next = names;
    for (const std::string& n : d.order)
      if (!given.contains(n) && d.records.contains(n)) next.push_back(n);
    d.order = std::move(next);
  });
}

std::optional<SessionRecord> SessionStore::record(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = data_.records.find(name);
  if (it == data_.records.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> SessionStore::recorded_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(data_.records.size());
  // std::map order, so the names come sorted.
  for (const auto& [name, rec] : data_.records) out.push_back(name);
  return out;
}

void SessionStore::add_launch(Data& next, const SessionLaunchRecord& launch) {
  // The record is replaced whole, so any tmux_session binding of that name is dropped.
  next.records[launch.name] = SessionRecord{launch.name, launch.tool, launch.working_dir};
  std::erase_if(next.history, [&](const SessionLaunchRecord& l) { return l.name == launch.name; });
  next.history.insert(next.history.begin(), launch);
  // Newest first, so the oldest launches are cut.
  if (next.history.size() > HISTORY_MAX) next.history.resize(HISTORY_MAX);
  if (std::find(next.order.begin(), next.order.end(), launch.name) == next.order.end())
    next.order.push_back(launch.name);
}

void SessionStore::remember_launch(const SessionLaunchRecord& launch) {
  update([&](Data& next) { add_launch(next, launch); });
}

void SessionStore::rename(const std::string& old_name, const std::string& new_name,
                          const std::optional<SessionKey>& session) {
  // Renaming to the same name saves nothing.
  if (old_name == new_name) return;
  // Applied to what the file holds, which another dashboard that followed
  // the same rename may have changed already: then nothing is left to do.
  update([&](Data& next) { move_record(next, old_name, new_name, session); });
}

void SessionStore::move_record(Data& next, const std::string& old_name, const std::string& new_name,
                               const std::optional<SessionKey>& session) {
  if (old_name == new_name) return;
  const auto of_session = [&](const SessionRecord& r) {
    // True when the session is unknown, the record is not bound, or the record is bound to this
    // session.
    return !session || !r.tmux_session || *r.tmux_session == *session;
  };
  auto old_rec = next.records.find(old_name);
  auto new_rec = next.records.find(new_name);
  // Another dashboard already moved it: new_name is bound to this session or, with the session
  // unknown, new_name exists and old_name does not.
  const bool moved_already =
      new_rec != next.records.end() && (session ? new_rec->second.tmux_session == session
                                                : old_rec == next.records.end());
  const bool moving = !moved_already && old_rec != next.records.end() && of_session(old_rec->second);
  if (moving) {
    // Whatever new_name held belonged to a session that has gone: the
    // renamed session keeps its own record and place only.
    if (new_rec != next.records.end()) next.records.erase(new_rec);
    auto rec = next.records.extract(old_name);
    rec.key() = new_name;
    rec.mapped().name = new_name;
    next.records.insert(std::move(rec));
  } else if (!moved_already && new_rec != next.records.end() && !of_session(new_rec->second)) {
    next.records.erase(new_rec);  // another tmux session's, which has gone
  }
  // old_name's place is the session's unless old_name names another one now.
  const bool old_is_other = !moving && next.records.contains(old_name);
  if (!old_is_other && std::find(next.order.begin(), next.order.end(), old_name) != next.order.end()) {
    // Removed first, so new_name appears once: ["api","web","docs"] renamed api→web gives
    // ["web","docs"].
    std::erase(next.order, new_name);
    std::replace(next.order.begin(), next.order.end(), old_name, new_name);
  }
}

void SessionStore::forget(const std::string& name) {
  update([&](Data& next) {
    next.records.erase(name);
    std::erase(next.order, name);
  });
}

std::vector<SessionLaunchRecord> SessionStore::launch_history() const {
  std::lock_guard lock(mu_);
  return data_.history;
}

void SessionStore::bind(const std::string& name, const SessionKey& key) {
  {
    std::lock_guard lock(mu_);
    auto it = data_.records.find(name);
    // Checked first so an unchanged binding costs no lock or save.
    if (it == data_.records.end() || it->second.tmux_session == key) return;
  }
  update([&](Data& next) {
    // The name is looked up again in the file's data, where it may have gone.
    if (auto it = next.records.find(name); it != next.records.end()) it->second.tmux_session = key;
  });
}

std::optional<std::string> SessionStore::bound_name(const SessionKey& key) const {
  std::lock_guard lock(mu_);
  for (const auto& [name, rec] : data_.records)
    if (rec.tmux_session == key) return name;
  return std::nullopt;
}

void SessionStore::update(const std::function<void(Data&)>& change) {
  // mu_ is held through the file lock and the write, so changes from threads of this process
  // happen one at a time.
  std::lock_guard lock(mu_);
  Data mine = data_;
  // Applied to a copy first, so a lock failure can tell whether anything would have been lost.
  change(mine);
  std::optional<base::FileLock> held;
  try {
    ensure_dir(file_.parent_path());
    held = base::FileLock::acquire(file_, LOCK_WAIT_S);
    // A nullopt lock means the wait of LOCK_WAIT_S ran out.
    if (!held) throw std::system_error(EWOULDBLOCK, std::generic_category(), "held by another process");
  } catch (const std::system_error& e) {
    // Nothing of ours to save: the store stays as it is.
    if (mine == data_) return;
    throw_save_error(e, file_);
  }

  // What another process saved since we last read or wrote the file is the
  // base our change applies to. A damaged or missing file is replaced by ours.
  Data base = data_;
  std::optional<std::string> now_text;
  bool elsewhere = false;
  try {
    now_text = read_store_text(file_);
    // Text different from disk_text_ is another process's save. A damaged file throws, is caught,
    // and keeps base as data_, so ours replaces it.
    if (now_text && now_text != disk_text_) {
      base = parse(*now_text);
      elsewhere = true;
    }
  } catch (const std::exception&) {
  }
  Data next = elsewhere ? base : std::move(mine);
  // Our change is applied again, to the other process's data.
  if (elsewhere) change(next);
  // Compared with base, so a change that the file already holds writes nothing.
  if (next != base) {
    std::string text = dump(next);
    try {
      // A failed write throws before data_ or disk_text_ change, so the store stays as it was.
      base::write_file_atomic(file_, text, 0600);
    } catch (const std::system_error& e) {
      throw_save_error(e, file_);
    }
    disk_text_ = std::move(text);
    ++disk_generation_;
  } else if (elsewhere) {
    // The other process's text is adopted, so it is not taken as foreign again.
    disk_text_ = std::move(now_text);
    ++disk_generation_;
  }
  data_ = std::move(next);
  if (elsewhere)
    notice_ = "Another Quorvel changed the session store " + file_.string() + "; its changes were kept.";
}

}  // namespace quorvel::core::session
