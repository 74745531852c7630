/*
 * Keeps the dashboard's list of sessions in step with tmux. refresh runs one pane query at a time
 * through the injected background hook and hands the result back through deliver; the host then
 * passes the panes to apply. apply rebuilds panes_ by name, finds tmux sessions that now show
 * under another name, rebuilds the rows in the store's order, announces those renames, binds
 * records to their tmux sessions, and announces as ended the sessions that left. The rows
 * (sessions_) and the panes (panes_) are the shared state; follow keeps them in step with renames
 * made here, removals and sessions created to be selected. A row's status comes from the status
 * hook first, else from the store's record.
 */
#include "quorvel/tui/app/session_roster.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "quorvel/core/tmux.hpp"

namespace quorvel::tui::app {

namespace sess = core::session;
using sess::SessionInfo;
using sess::SessionStatus;

SessionRoster::SessionRoster(sess::SessionStore& store, SessionLifecycle& lifecycle, Hooks hooks)
    : store_(store), lifecycle_(lifecycle), hooks_(std::move(hooks)) {}

void SessionRoster::follow(SessionLifecycle& lifecycle) {
  // Subscribed at the state stage, so keyboard-stage subscribers have already seen each event
  // before any row or pane changes here.
  lifecycle.subscribe(SessionLifecycle::Stage::state, [this](const SessionEvent& event) {
    std::visit(OnSession{
                   [this](const SessionCreated& e) {
                     // Only the name is kept; take_arrived hands it out once a later query has a
                     // pane under that name.
                     if (e.select) awaited_ = e.launch.name;
                   },
                   // One outside is this roster's own: apply took it in first.
                   [this](const SessionRenamed& e) {
                     if (!e.outside) rename(e.from, e.to);
                   },
                   [this](const SessionForgotten& e) { remove(e.name); },
               },
               event);
  });
}

// ---- listing -----------------------------------------------------------------------------------

void SessionRoster::refresh() {
  // A query is already running: the ask is only remembered, and delivered() starts one more query,
  // so any number of asks meanwhile cost a single extra query.
  if (in_flight_) {
    again_ = true;
    return;
  }
  in_flight_ = true;
  asked_ = std::chrono::steady_clock::now();
  // The background task itself uses only its captured copies (seen, list, deliver); this is
  // touched only inside the task handed to deliver.
  hooks_.background([this, seen = store_.seen(), list = hooks_.list, deliver = hooks_.deliver] {
    // Another dashboard's saves (its new sessions' records) are read here,
    // off the interface thread, and only when the file changed.
    auto reading = sess::SessionStore::read_if_changed(seen);
    auto panes = list();
    deliver([this, reading = std::move(reading), panes = std::move(panes)]() mutable {
      // The store takes the file reading before the panes are listed, so records another dashboard
      // saved are there when apply rebuilds the rows.
      store_.take(std::move(reading));
      delivered(panes);
    });
  });
}

void SessionRoster::delivered(const std::optional<Panes>& panes) {
  // Cleared before listed runs, so a refresh asked from inside listed starts a query instead of
  // only setting again_.
  in_flight_ = false;
  hooks_.listed(panes);
  if (std::exchange(again_, false)) refresh();
}

double SessionRoster::waiting() const {
  // No query in flight gives 0; a query asked 2.5 seconds ago gives 2.5.
  if (!in_flight_) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - asked_).count();
}

void SessionRoster::refresh_now() {
  // Blocks the calling thread and leaves in_flight_ and again_ untouched, so it does not coalesce
  // with a query in flight.
  store_.follow_file();
  hooks_.listed(hooks_.list());
}

void SessionRoster::apply(const Panes& panes) {
  std::map<std::string, sess::PaneInfo> by_name;
  std::vector<std::string> live;
  for (const auto& p : panes)
    if (by_name.emplace(p.name, p).second) live.push_back(p.name);
  const std::vector<SessionRenamed> renames = outside_renames(by_name);
  // New name to old name: a session renamed from "a" to "b" gives {"b": "a"}.
  const Renames known_as = [&] {
    Renames out;
    for (const SessionRenamed& r : renames) out[r.to] = r.from;
    return out;
  }();
  // Moves an old name forward: with that rename "a" becomes "b" and any other name stays.
  const auto renamed = [&](const std::string& name) {
    for (const SessionRenamed& r : renames)
      if (r.from == name) return r.to;
    return name;
  };
  // What was live or listed, under the names the renames give.
  std::vector<std::string> was_live;
  // Translated so a renamed session is not taken for one that ended under its old name.
  for (const auto& [name, pane] : panes_) was_live.push_back(renamed(name));
  std::vector<std::string> was_listed;
  for (const SessionInfo& info : sessions_) was_listed.push_back(renamed(info.name));
  if (awaited_) awaited_ = renamed(*awaited_);
  // The whole listing is taken in before anyone hears of a rename: the
  // store and the monitor still know a renamed session by its old name.
  panes_ = std::move(by_name);
  // The first pass shows rows under their new names while order, status and record are still read
  // under the old ones, which the store and monitor know.
  show_rows(live, known_as);
  for (const SessionRenamed& r : renames) lifecycle_.announce(r);
  bind_records();
  // The rows as the store has them now (another dashboard may have moved a
  // record first): the same unless so.
  const std::vector<std::string> shown = show_rows(live, {});
  // The string_views point into shown, which lives until announce_ended returns.
  announce_ended(was_live, was_listed, std::unordered_set<std::string_view>(shown.begin(), shown.end()));
}

std::vector<std::string> SessionRoster::show_rows(const std::vector<std::string>& live, const Renames& known_as) {
  const auto old_name = [&](const std::string& name) {
    auto it = known_as.find(name);
    return it == known_as.end() ? name : it->second;
  };
  std::map<std::string, std::string> new_name;
  for (const auto& [to, from] : known_as) new_name[from] = to;
  // The live names and the recorded ones whose agent has exited, as the
  // store knows them, for its order. A record under a rename's new name is
  // what bore that name before: the rename drops it.
  std::vector<std::string> shown;
  // Deduplicated by the name the store knows, so a renamed session and its record make one entry.
  std::set<std::string> seen;
  for (const std::string& name : live)
    if (seen.insert(old_name(name)).second) shown.push_back(old_name(name));
  for (const std::string& name : store_.recorded_names())
    if (!known_as.contains(name) && seen.insert(name).second) shown.push_back(name);
  std::vector<SessionInfo> infos;
  std::vector<std::string> names;
  seen.clear();
  // Each name in the store's order is mapped back to its new name, and a name seen twice after
  // mapping is dropped.
  for (const std::string& known : store_.ordered(shown)) {
    auto it = new_name.find(known);
    const std::string name = it == new_name.end() ? known : it->second;
    if (!seen.insert(name).second) continue;
    names.push_back(name);
    // The new name decides whether a pane exists; the old one is what the owner and the store are
    // asked about.
    infos.push_back({name, read_status(name, known)});
  }
  // An unchanged list costs no redraw.
  if (infos != sessions_) {
    sessions_ = std::move(infos);
    hooks_.show(sessions_);
  }
  return names;
}

void SessionRoster::announce_ended(const std::vector<std::string>& was_live, const std::vector<std::string>& was_listed,
                                   const std::unordered_set<std::string_view>& listed_now) {
  std::vector<std::string> ended;
  // A session whose pane went but whose record keeps it listed as STOPPED is announced ended once,
  // from was_live; the second loop adds only rows that vanished without being found here already.
  for (const std::string& name : was_live)
    if (!panes_.contains(name)) ended.push_back(name);
  for (const std::string& name : was_listed)
    if (!listed_now.contains(name) && std::find(ended.begin(), ended.end(), name) == ended.end())
      ended.push_back(name);
  for (const std::string& name : ended) lifecycle_.announce(SessionEnded{name});
}

std::vector<SessionRenamed> SessionRoster::outside_renames(const std::map<std::string, sess::PaneInfo>& now) const {
  std::vector<SessionRenamed> out;
  for (const auto& [name, pane] : now) {
    const sess::SessionKey key = pane.session_key();
    // Same name and same tmux session as last query: not renamed.
    if (auto it = panes_.find(name); it != panes_.end() && it->second.session_key() == key) continue;
    // The name this tmux session had: in the last query, else in its record
    // (renamed while no dashboard ran).
    std::optional<std::string> before;
    // With several earlier names on one key, the last in name order wins.
    for (const auto& [old_name, old_pane] : panes_)
      if (old_pane.session_key() == key) before = old_name;
    if (!before) before = store_.bound_name(key);
    // Example: last query {"a": K}, now {"b": K} gives a rename from "a" to "b"; if "a" is still
    // live, or no earlier name is known, there is none.
    if (!before || *before == name || now.contains(*before)) continue;
    out.push_back(SessionRenamed{*before, name, key, true});
  }
  return out;
}

void SessionRoster::bind_records() {
  for (const auto& [name, pane] : panes_) {
    try {
      // bind_records runs with every apply, so a bind that throws is simply retried next time.
      store_.bind(name, pane.session_key());
    } catch (const std::exception&) {
      // Not saved: tried again with the next query.
    }
  }
}

// ---- what is known of a session ---------------------------------------------------------------

bool SessionRoster::listed(const std::string& name) const {
  // Linear scan of the rows.
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const SessionInfo& info) { return info.name == name; });
}

std::vector<sess::WatchedSession> SessionRoster::watched() const {
  std::vector<sess::WatchedSession> out;
  for (const SessionInfo& info : sessions_) {
    auto record = store_.record(info.name);
    out.push_back({info.name, record ? record->tool : ""});
  }
  return out;
}

std::optional<sess::PaneInfo> SessionRoster::pane(const std::string& name) const {
  auto it = panes_.find(name);
  if (it == panes_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SessionRoster::pane_id(const std::string& name) const {
  auto it = panes_.find(name);
  if (it == panes_.end() || it->second.pane_id.empty()) return std::nullopt;
  return it->second.pane_id;
}

std::optional<sess::SessionKey> SessionRoster::tmux_session(const std::string& name) const {
  // The last query wins over the record.
  if (auto it = panes_.find(name); it != panes_.end()) return it->second.session_key();
  if (auto record = store_.record(name)) return record->tmux_session;
  return std::nullopt;
}

SessionStatus SessionRoster::status_of(const std::string& name) const {
  for (const SessionInfo& info : sessions_)
    if (info.name == name) return info.status;
  // Not listed: read directly, under the same name for both lookups.
  return read_status(name, name);
}

SessionStatus SessionRoster::read_status(const std::string& name, const std::string& known_as) const {
  // A hook that returns nullopt falls through to the record.
  if (hooks_.status)
    if (auto decided = hooks_.status(known_as)) return *decided;
  auto record = store_.record(known_as);
  if (!record) return SessionStatus::UNKNOWN;
  // A record without a pane reads as STOPPED.
  if (!panes_.contains(name)) return SessionStatus::STOPPED;
  return record->tool == "shell" ? SessionStatus::SHELL : SessionStatus::IDLE;
}

void SessionRoster::statuses_changed(const std::vector<std::string>& names) {
  // Views into names, which outlives the loop.
  const std::unordered_set<std::string_view> told(names.begin(), names.end());
  bool changed = false;
  for (SessionInfo& info : sessions_) {
    if (!told.contains(info.name)) continue;
    const SessionStatus now = read_status(info.name, info.name);
    if (info.status != now) {
      info.status = now;
      changed = true;
    }
  }
  // Shown once however many rows changed.
  if (changed) hooks_.show(sessions_);
}

// ---- changes made here ------------------------------------------------------------------------

void SessionRoster::rename(const std::string& old_name, const std::string& new_name) {
  // Whatever bore new_name before has gone (tmux names are unique).
  std::erase_if(sessions_, [&](const SessionInfo& info) { return info.name == new_name; });
  if (auto it = panes_.find(old_name); it != panes_.end()) {
    sess::PaneInfo p = it->second;
    panes_.erase(it);
    p.name = new_name;
    // The managed name is rebuilt with PREFIX, so a pane listed under LEGACY_PREFIX gets PREFIX
    // here.
    p.managed_name = std::string(core::tmux::detail::PREFIX) + new_name;
    panes_[new_name] = p;
  }
  for (SessionInfo& info : sessions_)
    if (info.name == old_name) info.name = new_name;
  if (awaited_ == old_name) awaited_ = new_name;
  // Shown every time, even when no row bore old_name.
  hooks_.show(sessions_);
}

void SessionRoster::remove(const std::string& name) {
  panes_.erase(name);
  std::erase_if(sessions_, [&](const SessionInfo& info) { return info.name == name; });
  hooks_.show(sessions_);
}

void SessionRoster::follow_order() {
  std::vector<std::string> names;
  for (const SessionInfo& info : sessions_) names.push_back(info.name);
  std::vector<std::string> order = store_.ordered(names);
  // Already in the store's order: neither hook is called.
  if (order == names) return;
  std::map<std::string_view, std::size_t> place;
  for (std::size_t i = 0; i < order.size(); ++i) place.emplace(order[i], i);
  // Stable, so rows with equal places keep their current order.
  std::stable_sort(sessions_.begin(), sessions_.end(),
                   [&](const SessionInfo& a, const SessionInfo& b) { return place[a.name] < place[b.name]; });
  if (hooks_.order)
    hooks_.order(order);
  else
    hooks_.show(sessions_);
}

std::optional<std::string> SessionRoster::take_arrived() {
  // Nothing until a query has a pane under the awaited name; exchange clears it, so it is handed
  // out once.
  if (!awaited_ || !panes_.contains(*awaited_)) return std::nullopt;
  return std::exchange(awaited_, std::nullopt);
}

std::vector<std::string> SessionRoster::held() const {
  std::vector<std::string> out;
  // Pane names first in name order, then rows without a pane, so a name with both appears once.
  for (const auto& [name, pane] : panes_) out.push_back(name);
  for (const SessionInfo& info : sessions_)
    if (!panes_.contains(info.name)) out.push_back(info.name);
  return out;
}

}  // namespace quorvel::tui::app
