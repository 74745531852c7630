/*
 * Tracks each watched tmux session's status from snapshots of its pane. A round runs plan_round,
 * capture_planned, observe_round and approve in that order. Planning matches the session list to
 * listed panes and follows renames, capture fetches only panes whose signature or activity
 * changed, and observing reads each screen and feeds the session's tracker. Autopilot keys are
 * sent last. Every Entry in entries_ is guarded by mu_, which is released around tmux capture and
 * key sending, so each locked step looks its entry up again. answer, the autopilot switches,
 * update_status and rename work on the same entries from outside a round.
 */
#include "quorvel/core/session/monitor.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "quorvel/core/session/capture_batch.hpp"

namespace quorvel::core::session {

namespace {

// Every field that changes when the pane redraws, resizes, scrolls or shows activity is compared;
// any difference forces a recapture in needs_capture.
bool same_signature(const PaneInfo& a, const PaneInfo& b) {
  return a.pane_id == b.pane_id && a.dead == b.dead && a.history_size == b.history_size && a.width == b.width &&
         a.height == b.height && a.cursor_x == b.cursor_x && a.cursor_y == b.cursor_y &&
         a.cursor_visible == b.cursor_visible && a.activity == b.activity;
}

// Why leaving `before` for `seen` happened, when the observation alone cannot say.
TransitionReason reason_for(SessionStatus before, const Observation& seen, PromptKind waited_for) {
  // STOPPED and UNKNOWN (tmux could not answer) are looks that saw no running agent.
  const bool alive = seen.status != SessionStatus::STOPPED && seen.status != SessionStatus::UNKNOWN;
  // The reason comes from the kind of prompt stored while waiting: a permission prompt followed by
  // WORKING gives PERMISSION_RESOLVED. WAITING followed by STOPPED falls through to the
  // observation's own reason.
  if (before == SessionStatus::WAITING && seen.status != SessionStatus::WAITING && alive)
    return waited_for == PromptKind::PERMISSION ? TransitionReason::PERMISSION_RESOLVED
                                                : TransitionReason::USER_INPUT_RESOLVED;
  if (before == SessionStatus::STOPPED && alive) return TransitionReason::PROCESS_REVIVED;
  return seen.reason;
}

}  // namespace

// A new pid in the same pane is a different agent, so plan_session turns off autopilot consent
// given to the old one.
AgentId agent_of(const PaneInfo& pane) { return {pane.session_key(), pane.pane_id, pane.pid}; }

// The lead is part of the appearance, so the same prompt drawn again under more conversation
// counts as a new prompt for autopilot's once-per-prompt rule.
std::string SessionMonitor::appearance_of(const Observation& prompt) {
  return prompt.lead + '\x1f' + prompt.context;
}

SessionMonitor::SessionMonitor() : SessionMonitor(Options{}) {}

// Any hook left unset falls back to the tmux-backed default; now counts whole seconds.
SessionMonitor::SessionMonitor(Options options) : opt_(std::move(options)) {
  if (!opt_.capture) opt_.capture = capture_panes_plain;
  if (!opt_.send) opt_.send = [](const std::string& name, const std::string& key) { return tmux::send_keys(name, key); };
  if (!opt_.now) opt_.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  if (!opt_.pane_of) opt_.pane_of = tmux::active_pane_id;
}

// Keys are sent by session name and land in its active pane. They reach the captured prompt only
// while that pane is still the captured one, and not when tmux gives no pane.
bool SessionMonitor::keys_reach(const std::string& name, const std::string& pane_id) const {
  const auto current = opt_.pane_of(name);
  return current && *current == pane_id;
}

// The >= recaptures when activity falls in the capture's own second. With captured_at 100 and
// activity 100, the pane is captured again next round, which moves captured_at past it. Activity
// 99 with an unchanged signature reuses the cached screen.
bool SessionMonitor::needs_capture(const Entry& e, const PaneInfo& pane) {
  return !e.screen || !e.signature || e.pane_id != pane.pane_id || !same_signature(*e.signature, pane) ||
         pane.activity >= e.captured_at;
}

// The stored prompt is shown only while the tracker's detected status is WAITING.
SessionView SessionMonitor::view_of(const Entry& e) const {
  SessionView v;
  v.name = e.tracker.session();
  v.status = e.tracker.status();
  v.detected = e.tracker.detected();
  v.autopilot = e.tracker.autopilot();
  v.running = e.agent.has_value();
  v.settled = e.tracker.settled();
  v.decided = e.tracker.decided();
  if (v.detected == SessionStatus::WAITING) v.prompt = e.prompt;
  return v;
}

// A listed session's part in this round: its pane, and whether it is captured.
struct SessionMonitor::Plan {
  std::string name;
  // Empty when panes were not listed or the session has no pane.
  std::optional<PaneInfo> pane;
  // True only for a live pane that needs_capture says has changed.
  bool capture = false;
};

// Keys autopilot sends for a prompt seen this round.
struct SessionMonitor::Approval {
  std::string name;
  std::vector<std::string> keys;
  // Recorded as answered even when sending fails, so it is tried once.
  std::string prompt;  // its appearance
  // The pane the prompt was captured from, checked again by keys_reach before any key is sent.
  std::string pane_id;
};

// panes absent means tmux could not list them, and every planned session gets an UNKNOWN look.
// names_at is the names_version the session list was taken at.
Round SessionMonitor::poll(const std::optional<std::vector<PaneInfo>>& panes,
                           const std::vector<WatchedSession>& sessions, std::optional<std::uint64_t> names_at) {
  Round round;
  const std::int64_t now = opt_.now();
  const std::vector<Plan> plans = plan_round(panes, sessions, names_at, round);
  const Screens screens = capture_planned(plans, round);
  // Keys go out one approval at a time, outside the lock, since sending calls tmux.
  for (const Approval& a : observe_round(panes.has_value(), plans, screens, now, round)) approve(a, round);
  std::lock_guard lock(mu_);
  for (const auto& p : plans) {
    auto it = entries_.find(p.name);
    // Only sessions planned this round get a view. A round whose list is too stale to follow
    // returns none.
    if (it != entries_.end()) round.sessions.push_back(view_of(it->second));
  }
  return round;
}

std::vector<SessionMonitor::Plan> SessionMonitor::plan_round(const std::optional<std::vector<PaneInfo>>& panes,
                                                             const std::vector<WatchedSession>& sessions,
                                                             std::optional<std::uint64_t> names_at, Round& round) {
  std::vector<Plan> plans;
  // By name, the first pane of each (a round has a hundred sessions or more).
  std::unordered_map<std::string_view, const PaneInfo*> by_name;
  if (panes)
    for (const PaneInfo& p : *panes) by_name.emplace(p.name, &p);
  std::lock_guard lock(mu_);
  // Only a list at least as new as the latest rename may prune. A stale list still carries old
  // names and would erase entries renamed since.
  const bool current = !names_at || *names_at >= names_version_;
  if (current) {
    std::unordered_set<std::string_view> watched;
    for (const auto& s : sessions) watched.insert(s.name);
    std::erase_if(entries_, [&](const auto& kv) { return !watched.contains(kv.first); });
  } else if (renames_.empty() || renames_.front().at > *names_at + 1) {
    return plans;  // renamed more often since than is kept: nothing to follow them by
  }
  std::unordered_set<std::string> planned;
  for (const auto& s : sessions) {
    // Its pane is listed under the name the round was given; its entry is
    // under the name the renames since have given it.
    WatchedSession now = s;
    // Renames apply in order, so a->b at 6 then b->c at 7 take a listed "a" to the entry "c".
    if (!current)
      for (const Renamed& r : renames_)
        if (r.at > *names_at && now.name == r.from) now.name = r.to;
    // Two listed names that now lead to the same entry are planned once, the first one winning.
    if (!planned.insert(now.name).second) continue;
    auto it = by_name.find(s.name);
    plans.push_back(plan_session(now, panes.has_value(), it == by_name.end() ? nullptr : it->second, round));
  }
  return plans;
}

// A session list stamped with this version is stale once a rename raises it.
std::uint64_t SessionMonitor::names_version() const {
  std::lock_guard lock(mu_);
  return names_version_;
}

SessionMonitor::Plan SessionMonitor::plan_session(const WatchedSession& s, bool listed, const PaneInfo* pane,
                                                  Round& round) {
  // A newly watched session gets an entry keyed by its name; an existing entry keeps its state,
  // and only its tool is refreshed.
  Entry& e = entries_.try_emplace(s.name, s.name).first->second;
  e.tool = s.tool;
  Plan p{s.name, std::nullopt, false};
  // An unlisted round leaves agent as it was, so a tmux failure is not taken for the agent
  // exiting.
  if (listed) {
    if (pane) p.pane = *pane;
    e.agent = p.pane && !p.pane->dead ? std::optional(agent_of(*p.pane)) : std::nullopt;
    // The consent was for an agent that is gone: never passed to another.
    if (e.tracker.autopilot() && e.agent != e.pilot_agent) {
      if (auto change = switch_autopilot(e, false, TransitionReason::PROCESS_EXITED)) round.changes.push_back(*change);
    }
  }
  p.capture = p.pane && !p.pane->dead && needs_capture(e, *p.pane);
  return p;
}

// Needed panes are captured in one batched call. With none needed, round.captured stays 0 and
// capture_failed false.
SessionMonitor::Screens SessionMonitor::capture_planned(const std::vector<Plan>& plans, Round& round) const {
  std::vector<std::string> to_capture;
  for (const auto& p : plans) {
    if (p.capture) to_capture.push_back(p.pane->pane_id);
  }
  if (to_capture.empty()) return std::nullopt;
  Screens screens = opt_.capture(to_capture);
  round.captured = to_capture.size();
  round.capture_failed = !screens;
  return screens;
}

std::vector<SessionMonitor::Approval> SessionMonitor::observe_round(bool panes_known, const std::vector<Plan>& plans,
                                                                    const Screens& screens, std::int64_t now,
                                                                    Round& round) {
  std::vector<Approval> approvals;
  std::lock_guard lock(mu_);
  for (const auto& p : plans) {
    auto it = entries_.find(p.name);
    if (it == entries_.end()) continue;  // forgotten meanwhile
    const std::optional<Observation> seen = look(it->second, p, panes_known, screens, now);
    if (!seen) continue;
    if (auto approval = judge(it->second, p.name, *seen, round)) approvals.push_back(std::move(*approval));
  }
  return approvals;
}

// Returns whether the text differs from the last capture of this same pane. A first capture, or
// one from a new pane, is not movement. A pane missing from the batch leaves the entry untouched.
bool SessionMonitor::take_capture(Entry& e, const PaneInfo& pane, const Screens& screens, std::int64_t now) {
  if (!screens) return false;
  auto found = screens->find(pane.pane_id);
  if (found == screens->end()) return false;
  const std::string& text = found->second;
  const bool moved = e.screen && e.pane_id == pane.pane_id && *e.screen != text;
  e.screen = text;
  e.pane_id = pane.pane_id;
  e.signature = pane;
  e.captured_at = now;
  return moved;
}

// A dead or missing pane is observed with no process, which gives STOPPED. A pane not captured
// this round is read from its cached screen with moved false.
std::optional<Observation> SessionMonitor::look(Entry& e, const Plan& p, bool panes_known, const Screens& screens,
                                                std::int64_t now) {
  if (!panes_known) return unknown_observation();
  if (!p.pane || p.pane->dead) return observe(e.tool, "", false, false);
  const bool moved = p.capture && take_capture(e, *p.pane, screens, now);
  // Not captured when it had to be (gone meanwhile, tmux failed): no
  // observation this round.
  if (!e.screen || e.pane_id != p.pane->pane_id) return std::nullopt;
  // A session made outside the dashboard, its pane a plain shell: a shell.
  const bool shell = e.tool.empty() && runs_plain_shell(p.pane->current_command);
  return observe(shell ? "shell" : e.tool, *e.screen, moved, true);
}

std::optional<SessionMonitor::Approval> SessionMonitor::judge(Entry& e, const std::string& name,
                                                              const Observation& seen, Round& round) {
  // Any look that is not WAITING clears the answered mark, so the same prompt shown again later is
  // answered again.
  if (seen.status != SessionStatus::WAITING) e.answered_prompt.reset();
  // Read before the tracker sees this look; reason_for uses it with the prompt kind stored from
  // the previous WAITING.
  const SessionStatus before = e.tracker.detected();
  if (auto change = e.tracker.observe(seen.status, reason_for(before, seen, e.prompt.prompt)))
    round.changes.push_back(*change);
  const SessionStatus after = e.tracker.detected();
  // FINISHED is raised only when the tracker's detected status goes from WORKING to IDLE.
  if (before == SessionStatus::WORKING && after == SessionStatus::IDLE)
    round.alerts.push_back(Alert{name, AlertKind::FINISHED, ""});
  if (after != SessionStatus::WAITING) {
    e.prompt = Observation{};
    return std::nullopt;
  }
  // When the tracker still reports WAITING on a look that is not, the prompt last seen is kept.
  if (seen.status == SessionStatus::WAITING) e.prompt = seen;
  // The WAITING alert is raised once, on entering WAITING.
  if (before != SessionStatus::WAITING) round.alerts.push_back(Alert{name, AlertKind::WAITING, e.prompt.description});
  // Only a prompt on screen now, and each one once.
  const std::string shown = appearance_of(e.prompt);
  // Autopilot answers only a prompt on screen in this look, never one the tracker only holds, and
  // each appearance once.
  if (!e.tracker.autopilot() || seen.status != SessionStatus::WAITING || e.answered_prompt == shown)
    return std::nullopt;
  auto keys = autopilot_keys(e.tool, e.prompt);
  // An empty key list sends nothing and leaves the prompt to the user.
  if (keys.empty()) return std::nullopt;
  return Approval{name, std::move(keys), shown, e.pane_id};
}

void SessionMonitor::approve(const Approval& a, Round& round) {
  // The session replaced since its capture: its keys are not for this one.
  bool ok = keys_reach(a.name, a.pane_id);
  for (const auto& key : a.keys) {
    if (!ok) break;
    ok = opt_.send(a.name, key).ok;
  }
  std::lock_guard lock(mu_);
  auto it = entries_.find(a.name);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  // Once per prompt: one that stays after the keys, or a failed send, is left to the user.
  e.answered_prompt = a.prompt;
  // Only on success is the session moved to WORKING, its prompt dropped, and this round's WAITING
  // alert for it withdrawn.
  if (!ok) return;
  if (auto change = e.tracker.update_status(SessionStatus::WORKING, TransitionReason::AUTO_APPROVE_SUCCEEDED))
    round.changes.push_back(*change);
  e.prompt = Observation{};
  std::erase_if(round.alerts, [&](const Alert& al) { return al.session == a.name && al.kind == AlertKind::WAITING; });
}

std::optional<SessionView> SessionMonitor::view(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return view_of(it->second);
}

// Keys are chosen under the lock, the screen is captured and checked outside it, keys are sent,
// and the result is recorded under the lock again.
AnswerResult SessionMonitor::answer(const std::string& name, Answer answer) {
  AnswerResult res;
  std::vector<std::string> keys;
  std::string prompt, shown_as, tool, pane_id;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end() || it->second.tracker.detected() != SessionStatus::WAITING) {
      res.error = "Session '" + name + "' is not waiting for an answer";
      return res;
    }
    const Entry& e = it->second;
    // No choices means a free-text question, which cannot be answered with keys here.
    if (!e.prompt.actionable()) {
      res.error = "Session '" + name + "' is waiting for text: answer it in Interactive Mode";
      return res;
    }
    keys = answer_keys(e.tool, e.prompt, answer);
    if (keys.empty()) {
      // ALLOW produced no keys. If allow_choice still finds a choice, the error names it so the
      // user can press its number.
      const Choice* yes = answer.kind == AnswerKind::ALLOW ? allow_choice(e.prompt) : nullptr;
      if (yes)  // only a "Yes" that grants more than this action: the user's own pick
        res.error = "'" + name + "' offers only approvals beyond this action; a would take " +
                    std::to_string(yes->number) + ". " + yes->label + ": press " + std::to_string(yes->number) +
                    " to take it";
      else
        res.error = answer.kind == AnswerKind::CHOOSE
                        ? "Session '" + name + "' offers no choice " + std::to_string(answer.option)
                        : "Session '" + name + "' offers no such answer";
      return res;
    }
    prompt = e.prompt.context;
    shown_as = appearance_of(e.prompt);
    tool = e.tool;
    pane_id = e.pane_id;
  }
  // The screen may have moved on since the last round (answered in Interactive
  // Mode, another prompt, the session replaced): look again before typing.
  bool shown = false;
  if (keys_reach(name, pane_id)) {
    const auto screens = opt_.capture({pane_id});
    if (screens && screens->contains(pane_id)) {
      const Observation now = observe(tool, screens->at(pane_id), false, true);
      // Only the prompt region is compared, not the lead. Transcript that moved above the same
      // menu still counts as showing it.
      shown = now.status == SessionStatus::WAITING && now.context == prompt;
    }
  }
  if (!shown) {
    res.error = "Session '" + name + "' no longer shows that prompt; nothing sent";
    return res;
  }
  for (const auto& key : keys) {
    auto r = opt_.send(name, key);
    if (!r.ok) {
      res.error = r.stderr_text.empty() ? "Could not send the answer to '" + name + "'" : r.stderr_text;
      return res;
    }
  }
  res.sent = true;
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  // The keys went out even if the entry was forgotten meanwhile; only the record is skipped.
  if (it == entries_.end()) return res;
  // Marked answered so autopilot does not send keys for the same appearance again.
  it->second.answered_prompt = shown_as;
  it->second.prompt = Observation{};
  res.change = it->second.tracker.update_status(SessionStatus::WORKING, TransitionReason::PERMISSION_RESOLVED);
  return res;
}

std::optional<StatusChange> SessionMonitor::switch_autopilot(Entry& e, bool on, TransitionReason reason) {
  // Turning autopilot on needs a running agent. Turning it off clears the bound agent.
  if (on && !e.agent) return std::nullopt;  // no agent to consent for
  e.pilot_agent = on ? e.agent : std::nullopt;
  // Switched on again: the consent is new, and so is the prompt on screen to it.
  if (on && !e.tracker.autopilot()) e.answered_prompt.reset();
  return e.tracker.set_autopilot(on, reason);
}

std::optional<StatusChange> SessionMonitor::set_autopilot(const std::string& name, bool on) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return switch_autopilot(it->second, on, TransitionReason::AUTO_PILOT_TOGGLED);
}

std::optional<StatusChange> SessionMonitor::toggle_autopilot(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return switch_autopilot(it->second, !it->second.tracker.autopilot(), TransitionReason::AUTO_PILOT_TOGGLED);
}

bool SessionMonitor::autopilot(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  return it != entries_.end() && it->second.tracker.autopilot();
}

std::optional<StatusChange> SessionMonitor::update_status(const std::string& name, SessionStatus status,
                                                          TransitionReason reason) {
  std::lock_guard lock(mu_);
  // A name with no entry gets one, so a status can be set before the first round.
  Entry& e = entries_.try_emplace(name, name).first->second;
  // AUTO is not a status here: it turns on autopilot for the current agent.
  if (status == SessionStatus::AUTO) return switch_autopilot(e, true, reason);
  if (status != SessionStatus::WAITING) e.prompt = Observation{};
  // A revived process drops the cached screen, signature, answered mark and agent, so the next
  // round recaptures. Autopilot is switched off, since its consent was for the old process.
  if (reason == TransitionReason::PROCESS_REVIVED) {
    e.screen.reset();
    e.signature.reset();
    e.answered_prompt.reset();
    e.agent.reset();
    switch_autopilot(e, false, reason);
  }
  return e.tracker.update_status(status, reason);
}

void SessionMonitor::rename(const std::string& old_name, const std::string& new_name) {
  std::lock_guard lock(mu_);
  if (old_name != new_name) {
    // Only real renames bump the version. The oldest record is dropped beyond RENAMES_KEPT, which
    // makes lists taken before it unfollowable.
    renames_.push_back({++names_version_, old_name, new_name});
    if (renames_.size() > RENAMES_KEPT) renames_.pop_front();
  }
  // Extracting moves the entry with its tracker and state intact. With no entry, or the same name,
  // whatever was extracted goes back unchanged.
  auto node = entries_.extract(old_name);
  if (node.empty() || old_name == new_name) {
    if (!node.empty()) entries_.insert(std::move(node));
    return;
  }
  node.key() = new_name;
  node.mapped().tracker.rename(new_name);
  // An entry already under the new name is replaced by the renamed one.
  entries_.erase(new_name);
  entries_.insert(std::move(node));
}

void SessionMonitor::forget(const std::string& name) {
  std::lock_guard lock(mu_);
  // A session still in a current list gets a fresh entry at the next round.
  entries_.erase(name);
}

std::vector<std::string> SessionMonitor::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, e] : entries_) out.push_back(name);
  return out;
}

}  // namespace quorvel::core::session
