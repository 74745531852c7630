#pragma once
// quorvel.tui.app: the session roster. It keeps what the last pane query
// found (the panes by name) and the list as shown (in the store's order,
// which is the user's and is kept only there; each row with its status as
// read from its owner), under these rules:
//  - one pane query at a time, off the interface thread; asks meanwhile make
//    one more query afterwards;
//  - with each query the store takes what another dashboard saved (read
//    there too, only when the file changed), so its sessions show with
//    their records;
//  - the list holds the live sessions and the recorded ones whose agent has
//    exited (STOPPED until removed);
//  - a session is followed by its tmux session, which a rename keeps: a live
//    session that the last query (or its record) knew under a name no longer
//    live was renamed outside the dashboard: the session takes that name's
//    record, place and status, and the rename is announced once the whole
//    query is taken in;
//  - a row shows the status its owner (the session monitor) decided, read
//    when a query is applied and when the owner says it changed;
//  - a session that was live and is no longer, or a row that left the list
//    without a rename, is announced as ended;
//  - a status the owner has not decided yet comes from the record: STOPPED without a
//    pane, SHELL for a shell, IDLE otherwise, UNKNOWN without a record;
//  - a session just created is selected once a query shows it.
//
// It announces renames outside the dashboard and ends on the session
// lifecycle (session_lifecycle.hpp) and takes renames, removals and created
// sessions from it (follow). The pane query and where it runs are
// given to it, so these rules run without tmux. Threads: the interface thread; only the injected query runs
// where the injected `background` puts it.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quorvel/core/session.hpp"
#include "quorvel/core/session/monitor.hpp"
#include "quorvel/core/session/panes.hpp"
#include "quorvel/core/session/store.hpp"
#include "quorvel/tui/app/session_lifecycle.hpp"

namespace quorvel::tui::app {

class SessionRoster {
 public:
  using Panes = std::vector<core::session::PaneInfo>;
  using Task = std::function<void()>;

  struct Hooks {
    // The pane query (nullopt: tmux did not answer).
    std::function<std::optional<Panes>()> list;
    // Runs a task off the interface thread (inline in tests).
    std::function<void(Task)> background;
    // Brings a task back to the interface thread.
    std::function<void(Task)> deliver;
    // A query's result on the interface thread: the host applies it
    // (through apply() when there are panes).
    std::function<void(const std::optional<Panes>&)> listed;
    // The list as shown changed.
    std::function<void(const std::vector<core::session::SessionInfo>&)> show;
    // Only the order of the list as shown changed: its names in the new
    // order (the session list's apply_order). Without it, `show` is called.
    std::function<void(const std::vector<std::string>&)> order;
    // The status the owner decided for a session; nullopt (or no hook):
    // none yet, the record's shows.
    std::function<std::optional<core::session::SessionStatus>(const std::string&)> status;
  };

  SessionRoster(core::session::SessionStore& store, SessionLifecycle& lifecycle, Hooks hooks);
  SessionRoster(const SessionRoster&) = delete;
  SessionRoster& operator=(const SessionRoster&) = delete;

  // Takes renames made here, removals and created sessions from the
  // lifecycle: rows and panes follow; a session created to be selected is
  // awaited.
  void follow(SessionLifecycle& lifecycle);

  // Asks for a pane query (coalesced with one in flight).
  void refresh();
  // Queries on the calling thread and hands the result to `listed`.
  void refresh_now();
  // Seconds the listing in flight has waited for tmux so far; 0 with none.
  double waiting() const;
  // One query's panes: the panes and the list taken in (the statuses read
  // again), then outside renames announced, records bound, and the sessions
  // that ended announced.
  void apply(const Panes& panes);

  // The list as shown (the store's order).
  const std::vector<core::session::SessionInfo>& sessions() const { return sessions_; }
  bool listed(const std::string& name) const;
  // Each listed session with its tool ("" without a record).
  std::vector<core::session::WatchedSession> watched() const;
  // The last query has a pane for the session.
  bool live(const std::string& name) const { return panes_.contains(name); }
  std::optional<core::session::PaneInfo> pane(const std::string& name) const;
  // The session's pane id; nullopt when it has none.
  std::optional<std::string> pane_id(const std::string& name) const;
  // The tmux session it runs in: the last query's, else its record's.
  std::optional<core::session::SessionKey> tmux_session(const std::string& name) const;

  // The status shown: the row's when listed.
  core::session::SessionStatus status_of(const std::string& name) const;
  // The owner of the statuses changed these sessions': their rows read
  // them again, and the list is shown again once if one differs.
  void statuses_changed(const std::vector<std::string>& names);

  // The rows take the store's order, which owns it: when any moved, the
  // names go to `order` in it.
  void follow_order();

  // The session created to be selected, once the last query shows it
  // (asked once).
  std::optional<std::string> take_arrived();

  // The sessions it keeps a pane or a row of.
  std::vector<std::string> held() const;

 private:
  // A rename tmux has made: pane, row, status and the awaited selection
  // move to the new name; whatever bore that name before goes.
  void rename(const std::string& old_name, const std::string& new_name);
  // A session removed: its pane, row and status go.
  void remove(const std::string& name);
  // Live sessions that the last query (or its record) knew under a name no
  // longer live.
  std::vector<SessionRenamed> outside_renames(const std::map<std::string, core::session::PaneInfo>& now) const;
  // By new name, the name the store and the monitor still know a session
  // renamed outside by.
  using Renames = std::map<std::string, std::string>;
  // Rebuilds the rows (shown when they changed) from the live names and the
  // records; the names listed.
  std::vector<std::string> show_rows(const std::vector<std::string>& live, const Renames& known_as);
  // Ended: live before and not now, or listed before and not now.
  void announce_ended(const std::vector<std::string>& was_live, const std::vector<std::string>& was_listed,
                      const std::unordered_set<std::string_view>& listed_now);
  void bind_records();
  void delivered(const std::optional<Panes>& panes);
  // The owner's status, else the record's: STOPPED without a pane, SHELL
  // for a shell, IDLE otherwise, UNKNOWN without a record.
  // `known_as`: the name the owner and the store know it by.
  core::session::SessionStatus read_status(const std::string& name, const std::string& known_as) const;

  core::session::SessionStore& store_;
  SessionLifecycle& lifecycle_;
  Hooks hooks_;
  std::vector<core::session::SessionInfo> sessions_;
  std::map<std::string, core::session::PaneInfo> panes_;
  bool in_flight_ = false;
  std::chrono::steady_clock::time_point asked_;  // when the listing in flight was asked for
  bool again_ = false;
  std::optional<std::string> awaited_;
};

}  // namespace quorvel::tui::app
