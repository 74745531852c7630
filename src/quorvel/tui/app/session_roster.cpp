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
    : store_(store), lifecycle_(lifecycle), hooks_(std::move(hooks)) {
  lifecycle_.subscribe(SessionLifecycle::Stage::state, [this](const SessionEvent& event) { on_lifecycle(event); });
}

void SessionRoster::on_lifecycle(const SessionEvent& event) {
  std::visit(OnSession{
                 [this](const SessionCreated& e) {
                   if (e.select) awaited_ = e.launch.name;
                 },
                 [this](const SessionRenamed& e) { rename(e.from, e.to); },
                 [this](const SessionForgotten& e) { remove(e.name); },
             },
             event);
}

// ---- listing -----------------------------------------------------------------------------------

void SessionRoster::refresh() {
  if (in_flight_) {
    again_ = true;
    return;
  }
  in_flight_ = true;
  hooks_.background([this, seen = store_.seen(), list = hooks_.list, deliver = hooks_.deliver] {
    // Another dashboard's saves (its new sessions' records) are read here,
    // off the interface thread, and only when the file changed.
    auto reading = sess::SessionStore::read_if_changed(seen);
    auto panes = list();
    deliver([this, reading = std::move(reading), panes = std::move(panes)]() mutable {
      store_.take(std::move(reading));
      delivered(panes);
    });
  });
}

void SessionRoster::delivered(const std::optional<Panes>& panes) {
  in_flight_ = false;
  hooks_.listed(panes);
  if (std::exchange(again_, false)) refresh();
}

void SessionRoster::refresh_now() {
  store_.follow_file();
  hooks_.listed(hooks_.list());
}

void SessionRoster::apply(const Panes& panes) {
  std::map<std::string, sess::PaneInfo> by_name;
  std::vector<std::string> live;
  for (const auto& p : panes)
    if (by_name.emplace(p.name, p).second) live.push_back(p.name);
  follow_outside_renames(by_name);
  // What was live or listed, under the names the renames gave.
  std::vector<std::string> was_live;
  for (const auto& [name, pane] : panes_) was_live.push_back(name);
  std::vector<std::string> was_listed;
  for (const SessionInfo& info : sessions_) was_listed.push_back(info.name);
  panes_ = std::move(by_name);
  bind_records();
  const std::vector<std::string> shown = listed_names(live);
  const std::unordered_set<std::string_view> shown_set(shown.begin(), shown.end());
  std::erase_if(statuses_, [&](const auto& kv) { return !shown_set.contains(kv.first); });
  std::vector<SessionInfo> infos;
  for (const std::string& name : store_.ordered(shown)) infos.push_back({name, status_of(name)});
  // An unchanged list costs no redraw.
  if (infos != sessions_) {
    sessions_ = std::move(infos);
    hooks_.show(sessions_);
  }
  announce_ended(was_live, was_listed, shown_set);
}

void SessionRoster::announce_ended(const std::vector<std::string>& was_live, const std::vector<std::string>& was_listed,
                                   const std::unordered_set<std::string_view>& listed_now) {
  std::vector<std::string> ended;
  for (const std::string& name : was_live)
    if (!panes_.contains(name)) ended.push_back(name);
  for (const std::string& name : was_listed)
    if (!listed_now.contains(name) && std::find(ended.begin(), ended.end(), name) == ended.end())
      ended.push_back(name);
  for (const std::string& name : ended) lifecycle_.announce(SessionEnded{name});
}

void SessionRoster::follow_outside_renames(const std::map<std::string, sess::PaneInfo>& now) {
  for (const auto& [name, pane] : now) {
    const sess::SessionKey key = pane.session_key();
    if (auto it = panes_.find(name); it != panes_.end() && it->second.session_key() == key) continue;
    // The name this tmux session had: in the last query, else in its record
    // (renamed while no dashboard ran).
    std::optional<std::string> before;
    for (const auto& [old_name, old_pane] : panes_)
      if (old_pane.session_key() == key) before = old_name;
    if (!before) before = store_.bound_name(key);
    if (!before || *before == name || now.contains(*before)) continue;
    lifecycle_.announce(SessionRenamed{*before, name, key, true});
  }
}

void SessionRoster::bind_records() {
  for (const auto& [name, pane] : panes_) {
    try {
      store_.bind(name, pane.session_key());
    } catch (const std::exception&) {
      // Not saved: tried again with the next query.
    }
  }
}

std::vector<std::string> SessionRoster::listed_names(const std::vector<std::string>& live) const {
  std::vector<std::string> out = live;
  for (const std::string& name : store_.recorded_names())
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  return out;
}

// ---- what is known of a session ---------------------------------------------------------------

bool SessionRoster::listed(const std::string& name) const {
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
  if (auto it = panes_.find(name); it != panes_.end()) return it->second.session_key();
  if (auto record = store_.record(name)) return record->tmux_session;
  return std::nullopt;
}

SessionStatus SessionRoster::status_of(const std::string& name) const {
  if (auto it = statuses_.find(name); it != statuses_.end()) return it->second;
  auto record = store_.record(name);
  if (!record) return SessionStatus::UNKNOWN;
  if (!panes_.contains(name)) return SessionStatus::STOPPED;
  return record->tool == "shell" ? SessionStatus::SHELL : SessionStatus::IDLE;
}

void SessionRoster::set_status(const std::string& name, SessionStatus status) { set_statuses({{name, status}}); }

void SessionRoster::set_statuses(const std::vector<std::pair<std::string, SessionStatus>>& changes) {
  for (const auto& [name, status] : changes) statuses_[name] = status;
  bool changed = false;
  for (SessionInfo& info : sessions_) {
    auto it = statuses_.find(info.name);
    if (it != statuses_.end() && info.status != it->second) {
      info.status = it->second;
      changed = true;
    }
  }
  if (changed) hooks_.show(sessions_);
}

// ---- changes made here ------------------------------------------------------------------------

void SessionRoster::rename(const std::string& old_name, const std::string& new_name) {
  // Whatever bore new_name before has gone (tmux names are unique).
  std::erase_if(sessions_, [&](const SessionInfo& info) { return info.name == new_name; });
  if (auto it = statuses_.find(old_name); it != statuses_.end()) {
    statuses_[new_name] = it->second;
    statuses_.erase(it);
  }
  if (auto it = panes_.find(old_name); it != panes_.end()) {
    sess::PaneInfo p = it->second;
    panes_.erase(it);
    p.name = new_name;
    p.managed_name = std::string(core::tmux::detail::PREFIX) + new_name;
    panes_[new_name] = p;
  }
  for (SessionInfo& info : sessions_)
    if (info.name == old_name) info.name = new_name;
  if (awaited_ == old_name) awaited_ = new_name;
  hooks_.show(sessions_);
}

void SessionRoster::remove(const std::string& name) {
  panes_.erase(name);
  statuses_.erase(name);
  std::erase_if(sessions_, [&](const SessionInfo& info) { return info.name == name; });
  hooks_.show(sessions_);
}

void SessionRoster::reorder(const std::vector<std::string>& order) {
  std::vector<SessionInfo> reordered;
  for (const std::string& name : order)
    for (const SessionInfo& info : sessions_)
      if (info.name == name) reordered.push_back(info);
  for (const SessionInfo& info : sessions_)
    if (std::find(order.begin(), order.end(), info.name) == order.end()) reordered.push_back(info);
  sessions_ = std::move(reordered);
}

std::optional<std::string> SessionRoster::take_arrived() {
  if (!awaited_ || !panes_.contains(*awaited_)) return std::nullopt;
  return std::exchange(awaited_, std::nullopt);
}

std::vector<std::string> SessionRoster::held() const {
  std::vector<std::string> out;
  for (const auto& [name, pane] : panes_) out.push_back(name);
  for (const auto& [name, status] : statuses_)
    if (!panes_.contains(name)) out.push_back(name);
  return out;
}

}  // namespace quorvel::tui::app
