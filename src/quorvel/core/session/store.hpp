#pragma once
// The session store: what the dashboard remembers about its sessions between
// runs. The user's order of the session list, each session's tool and working
// directory, and the launch history the new-session dialog completes from,
// kept in one JSON file (~/.quorvel/sessions.json).
//
// File format (version 1; keys this build does not know are kept on save):
//   {"version": 1,
//    "order": ["api", "docs"],
//    "sessions": {"api": {"tool": "claude-code", "working_dir": "~/code/api",
//                         "tmux_session": {"id": "$3", "created": 1765000000}}},
//    "launch_history": [{"name": "api", "working_dir": "~/code/api", "tool": "claude-code"}]}
//
// "tmux_session" (optional) names the tmux session the record belongs to, so
// the record follows it through a rename made outside the dashboard; a
// reader that does not know it passes it over.
//
// Every change is saved at once, atomically (temporary file, fsync, rename;
// the file 0600, a ~/.quorvel made here 0700). A save that fails throws
// std::system_error and leaves both the file and the store as they were.
//
// Several dashboards may share the file: each change is made under an
// advisory lock (base::FileLock) to what the file holds then, so a change
// another process saved meanwhile is kept, and said once by take_notice().
// Between changes, follow_file() takes another's saves (a stat, and a read
// only when the file was replaced). Each dashboard follows a rename it sees
// in tmux with the same change, so a change made twice leaves what it left
// once.
//
// All members may be called from any thread; one lock guards the data.
// Failures: load() never throws (a damaged file is set aside with a warning); a failed save throws
// std::system_error.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/core/session.hpp"
#include "quorvel/core/session/panes.hpp"

namespace quorvel::core::session {

// What the store keeps about one session. `working_dir` is as typed at launch
// (may begin with "~").
struct SessionRecord {
  std::string name;
  std::string tool;
  std::string working_dir;
  // The tmux session it was last seen running in; nullopt until seen.
  std::optional<SessionKey> tmux_session;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

class SessionStore {
 public:
  static constexpr int FORMAT_VERSION = 1;
  // Launches remembered, newest first.
  static constexpr std::size_t HISTORY_MAX = 50;
  // Far above any real store: a file past either bound is damaged.
  static constexpr std::uintmax_t MAX_FILE_BYTES = 4u << 20;
  static constexpr int MAX_NESTING = 64;

  // Nothing is read until load().
  explicit SessionStore(std::filesystem::path file);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // ~/.quorvel/sessions.json, the home directory from HOME.
  static std::filesystem::path default_path();
  const std::filesystem::path& path() const { return file_; }

  // Reads the file, replacing what the store held. A missing file gives an
  // empty store. A damaged one (not JSON, not the expected shape, not a
  // regular file, larger than MAX_FILE_BYTES, nested deeper than
  // MAX_NESTING) is renamed aside to "<name>.damaged-<UTC stamp>", the store
  // starts empty and a warning waits in take_warning(). Temporary files of
  // saves cut short are removed first. Never throws.
  void load();
  // The warning of the last load, once; nullopt when there is none.
  std::optional<std::string> take_warning();
  // Once after a change found the file changed by another process (its
  // change kept, the store now holding both); nullopt otherwise.
  std::optional<std::string> take_notice();
  // Another process's saves, taken between changes of ours in two steps,
  // so that the disk is read off the interface thread by a task that needs
  // no store (it may outlive it): seen() here, read_if_changed() on any
  // thread, take() here.
  struct Stamp {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  // What the store last saw of its file.
  struct Seen {
    std::filesystem::path file;
    std::optional<Stamp> stamp;
    std::uint64_t generation = 0;
  };
  class Reading;
  Seen seen() const;
  // A stat; the file is read only when its identity, size or times differ
  // from what was seen. nullopt when they do not, or there is no file.
  // Never throws.
  static std::optional<Reading> read_if_changed(const Seen& seen);
  // Makes another process's save the store's data; a missing or damaged file
  // changes nothing (the next change replaces it), and a reading that a save
  // or load here overtook is passed over. Every change here is saved at once,
  // so nothing of ours is lost. True when the data changed.
  bool take(std::optional<Reading> reading);
  // The three steps at once (waits on the disk).
  bool follow_file();

  // A check, to run on any thread, of whether remember_launch(launch) could
  // be saved then: the directory made, its lock taken, and the whole file as
  // it would then be written beside it (synced, then removed), so a full
  // disk says so before anything is made for the launch. It returns the
  // reason when not. It holds what the store holds now and needs no store
  // (it may outlive it).
  std::function<std::optional<std::string>()> save_trial(const SessionLaunchRecord& launch) const;
  // The same check for rename(old_name, new_name, session), passing when
  // the rename would change nothing on disk.
  std::function<std::optional<std::string>()> rename_trial(const std::string& old_name, const std::string& new_name,
                                                           const std::optional<SessionKey>& session) const;

  // The names of `live` in the user's order: the saved order first (names it
  // holds that are not live are passed over), then the others in `live`
  // order. Duplicates in `live` appear once.
  std::vector<std::string> ordered(const std::vector<std::string>& live) const;
  // Replaces the saved order (duplicates dropped) and saves. A recorded name
  // the list lacks (another dashboard's new session, not listed here yet)
  // keeps a place, after the others.
  void set_order(std::vector<std::string> names);

  std::optional<SessionRecord> record(const std::string& name) const;
  // The names of every session with a record, by name.
  std::vector<std::string> recorded_names() const;
  // Keeps the session's record, puts the launch first in the history (an
  // older launch of the same name is dropped; at most HISTORY_MAX kept), adds
  // the name to the end of the order when it is not there yet; saves.
  void remember_launch(const SessionLaunchRecord& launch);
  // Moves the record and the order entry of old_name to new_name; what
  // new_name had before is dropped; the history is left as it is. Saves when
  // anything changed. `session` is the tmux session renamed, when known.
  // Another dashboard may have followed the same rename first: a new_name
  // record of that session (or, with `session` unknown, any new_name record
  // while old_name has none) is the moved one and is kept; an old_name
  // record of another tmux session is not this session's and stays.
  void rename(const std::string& old_name, const std::string& new_name,
              const std::optional<SessionKey>& session = std::nullopt);
  // Drops the record and the order entry (the history keeps its launches);
  // saves when anything changed.
  void forget(const std::string& name);
  // Newest first, one launch per name.
  std::vector<SessionLaunchRecord> launch_history() const;

  // The session `name` runs in tmux session `key`: kept in its record (saved
  // when it changed; nothing without a record).
  void bind(const std::string& name, const SessionKey& key);
  // The name whose record belongs to tmux session `key`.
  std::optional<std::string> bound_name(const SessionKey& key) const;

 private:
  struct Data {
    std::vector<std::string> order;
    std::map<std::string, SessionRecord> records;
    std::vector<SessionLaunchRecord> history;
    // Top-level members of the file this build does not know, as JSON text
    // by key, written back unchanged.
    std::map<std::string, std::string> unknown;

    friend bool operator==(const Data&, const Data&) = default;
  };

  // The file's text as data; Damaged-file reasons are thrown as
  // std::runtime_error. The data as the file's text.
  static Data parse(const std::string& text);
  static std::string dump(const Data& d);
  // remember_launch's change.
  static void add_launch(Data& next, const SessionLaunchRecord& launch);
  // rename's change.
  static void move_record(Data& next, const std::string& old_name, const std::string& new_name,
                          const std::optional<SessionKey>& session);
  // A trial write of what `change` makes of the file (see save_trial).
  std::function<std::optional<std::string>()> trial(std::function<void(Data&)> change) const;

  // Applies `change` under the file's lock to what the file holds now,
  // saves the result and only then makes it the store's data.
  void update(const std::function<void(Data&)>& change);

  std::filesystem::path file_;
  mutable std::mutex mu_;
  Data data_;
  // The file's text as last read or saved here: any other text is another
  // process's change.
  std::optional<std::string> disk_text_;
  // Bumped whenever disk_text_ is set: a reading that a save overtook is not
  // taken.
  std::uint64_t disk_generation_ = 0;
  // The file's stat when it was last read for take().
  std::optional<Stamp> seen_;
  std::optional<std::string> warning_;
  std::optional<std::string> notice_;
};

class SessionStore::Reading {
 private:
  friend class SessionStore;
  Stamp stamp;
  std::uint64_t generation = 0;
  std::string text;
  // nullopt: damaged.
  std::optional<Data> data;
};

}  // namespace quorvel::core::session
