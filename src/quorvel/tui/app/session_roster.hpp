#pragma once
// quorvel.tui.app: the session roster. It keeps what the last pane query
// found (the panes by name), the list as shown (the user's order, each row
// with its status) and the statuses, under these rules:
//  - one pane query at a time, off the interface thread; asks meanwhile make
//    one more query afterwards;
//  - with each query the store takes what another dashboard saved (read
//    there too, only when the file changed), so its sessions show with
//    their records;
//  - the list holds the live sessions and the recorded ones whose agent has
//    exited (STOPPED until removed);
//  - a session is followed by its tmux session, which a rename keeps: a live
//    session that the last query (or its record) knew under a name no longer
//    live was renamed outside the dashboard: it announces the rename, and
//    the session takes that name's record, place and status;
//  - a session that was live and is no longer, or a row that left the list
//    without a rename, is announced as ended;
//  - a status not detected yet comes from the record: STOPPED without a
//    pane, SHELL for a shell, IDLE otherwise, UNKNOWN without a record;
//  - a session just created is selected once a query shows it.
//
// It takes renames, removals and created sessions from the session
// lifecycle (session_lifecycle.hpp). The pane query and where it runs are
// given to it, so these rules run without tmux. Threads: the interface thread; only the injected query runs
// where the injected `background` puts it.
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
  };

  SessionRoster(core::session::SessionStore& store, SessionLifecycle& lifecycle, Hooks hooks);
  SessionRoster(const SessionRoster&) = delete;
  SessionRoster& operator=(const SessionRoster&) = delete;

  // Asks for a pane query (coalesced with one in flight).
  void refresh();
  // Queries on the calling thread and hands the result to `listed`.
  void refresh_now();
  // One query's panes: outside renames announced, records bound, statuses
  // of sessions no longer listed dropped, the list rebuilt, the sessions
  // that ended announced.
  void apply(const Panes& panes);

  // The list as shown (user's order).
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

  core::session::SessionStatus status_of(const std::string& name) const;
  // The one way a session's status changes.
  void set_status(const std::string& name, core::session::SessionStatus status);
  // Several at once (a detection round's): the list is shown again once.
  void set_statuses(const std::vector<std::pair<std::string, core::session::SessionStatus>>& changes);

  // The rows in this order (names it lacks keep their place after).
  void reorder(const std::vector<std::string>& order);

  // The session created to be selected, once the last query shows it
  // (asked once).
  std::optional<std::string> take_arrived();

  // The sessions it keeps a pane or a status of.
  std::vector<std::string> held() const;

 private:
  void on_lifecycle(const SessionEvent& event);
  // A rename tmux has made: pane, row, status and the awaited selection
  // move to the new name; whatever bore that name before goes.
  void rename(const std::string& old_name, const std::string& new_name);
  // A session removed: its pane, row and status go.
  void remove(const std::string& name);
  void follow_outside_renames(const std::map<std::string, core::session::PaneInfo>& now);
  // Ended: live before and not now, or listed before and not now.
  void announce_ended(const std::vector<std::string>& was_live, const std::vector<std::string>& was_listed,
                      const std::unordered_set<std::string_view>& listed_now);
  void bind_records();
  // The live names and the recorded ones whose agent has exited.
  std::vector<std::string> listed_names(const std::vector<std::string>& live) const;
  void delivered(const std::optional<Panes>& panes);

  core::session::SessionStore& store_;
  SessionLifecycle& lifecycle_;
  Hooks hooks_;
  std::vector<core::session::SessionInfo> sessions_;
  std::map<std::string, core::session::PaneInfo> panes_;
  std::map<std::string, core::session::SessionStatus> statuses_;
  bool in_flight_ = false;
  bool again_ = false;
  std::optional<std::string> awaited_;
};

}  // namespace quorvel::tui::app
