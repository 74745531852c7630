#include "quorvel/core/session/panes.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <set>
#include <utility>

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "quorvel/core/tmux.hpp"

namespace quorvel::core::session {

namespace td = tmux::detail;

namespace {
std::string format_of(std::initializer_list<const char*> fields) {
  std::string out;
  for (const char* f : fields) {
    if (!out.empty()) out += detail::PANE_FIELD_SEP;
    out += "#{";
    out += f;
    out += "}";
  }
  return out;
}
}  // namespace

namespace detail {
const std::string PANE_FORMAT =
    format_of({"session_name", "session_id", "window_active", "pane_active", "pane_id", "pane_dead", "pane_pid",
               "history_size", "pane_width", "pane_height", "cursor_x", "cursor_y", "cursor_flag",
               "window_activity", "session_created", "pane_current_command"});
const std::string SESSION_FORMAT = format_of({"session_id", "session_created", "session_name"});
const std::string CHANGE_FORMAT = format_of({"session_name", "session_id", "pane_id", "pane_dead", "pane_pid",
                                             "history_size", "pane_width", "pane_height", "window_activity"});
}  // namespace detail

namespace {

constexpr std::size_t FIELD_COUNT = 16;
// A stuck server must not hold the poll for ever.
constexpr double QUERY_TIMEOUT_S = 10.0;

// The first N - 1 fields up to each separator, the last one the rest.
template <std::size_t N>
bool split_fields(std::string_view line, std::string_view (&f)[N]) {
  for (std::size_t i = 0; i + 1 < N; ++i) {
    auto sep = line.find(detail::PANE_FIELD_SEP);
    if (sep == std::string_view::npos) return false;
    f[i] = line.substr(0, sep);
    line.remove_prefix(sep + 1);
  }
  f[N - 1] = line;
  return true;
}

// The lines of tmux's output, a trailing CR of each taken off.
template <typename Fn>
void for_each_line(std::string_view out, Fn&& fn) {
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
}

// tmux's flags are "1" or "0"; some print nothing for "no".
std::optional<bool> flag(std::string_view s) {
  if (s == "1") return true;
  if (s == "0" || s.empty()) return false;
  return std::nullopt;
}

bool is_id(std::string_view s, char sigil) {
  if (s.size() < 2 || s.front() != sigil) return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The user-facing name of a managed session, or nothing.
std::optional<std::string> user_name(std::string_view managed, bool& legacy) {
  legacy = false;
  if (managed.starts_with(td::PREFIX)) {
    managed.remove_prefix(td::PREFIX.size());
  } else if (managed.starts_with(td::LEGACY_PREFIX)) {
    managed.remove_prefix(td::LEGACY_PREFIX.size());
    legacy = true;
  } else {
    return std::nullopt;
  }
  if (managed.empty() || !base::utf8::is_valid(managed)) return std::nullopt;
  return std::string(managed);
}

struct Parsed {
  PaneInfo pane;
  bool legacy;
};

std::optional<Parsed> parse_line(std::string_view line) {
  std::string_view f[FIELD_COUNT];
  if (!split_fields(line, f)) return std::nullopt;
  auto window_active = flag(f[2]), pane_active = flag(f[3]);
  if (!window_active || !pane_active || !*window_active || !*pane_active) return std::nullopt;
  Parsed p{};
  auto name = user_name(f[0], p.legacy);
  if (!name || !is_id(f[1], '$') || !is_id(f[4], '%')) return std::nullopt;
  auto dead = flag(f[5]), cursor = flag(f[12]);
  std::optional<std::int64_t> n[8];
  const std::size_t at[8] = {6, 7, 8, 9, 10, 11, 13, 14};
  for (std::size_t k = 0; k < 8; ++k) {
    n[k] = td::parse_int(f[at[k]]);
    if (!n[k]) return std::nullopt;
  }
  if (!dead || !cursor) return std::nullopt;

  PaneInfo& pane = p.pane;
  pane.name = std::move(*name);
  pane.managed_name = std::string(f[0]);
  pane.session_id = std::string(f[1]);
  pane.session_created = *n[7];
  pane.pane_id = std::string(f[4]);
  pane.dead = *dead;
  pane.pid = *n[0];
  pane.history_size = std::max<std::int64_t>(*n[1], 0);
  pane.width = std::max<std::int64_t>(*n[2], 1);
  pane.height = std::max<std::int64_t>(*n[3], 1);
  pane.cursor_x = *n[4];
  pane.cursor_y = *n[5];
  pane.cursor_visible = *cursor;
  pane.activity = *n[6];
  pane.current_command = base::utf8::sanitize(f[15]);
  return p;
}


// The panes as the query gives them, from each session's pane in tmux's order.
std::vector<PaneInfo> finish(std::vector<Parsed> parsed) {
  std::vector<Parsed> found;
  std::set<std::string> sessions, current_names;
  for (auto& p : parsed) {
    // One pane per session (the first tmux names).
    if (!sessions.insert(p.pane.session_id).second) continue;
    if (!p.legacy) current_names.insert(p.pane.name);
    found.push_back(std::move(p));
  }
  // The user-facing name is the session's identity: a legacy session whose
  // name a current one bears is found by no lookup, and tmux's names are
  // unique, so a repeat is not tmux talking.
  std::set<std::string> names;
  std::vector<PaneInfo> panes;
  panes.reserve(found.size());
  for (auto& p : found) {
    if (p.legacy && current_names.contains(p.pane.name)) continue;
    if (!names.insert(p.pane.name).second) continue;
    panes.push_back(std::move(p.pane));
  }
  return panes;
}

// A line of CHANGE_FORMAT: the fields that show a change of the pane.
struct Change {
  std::string managed_name, user_name, session_id, pane_id;
  bool legacy = false, dead = false;
  std::int64_t pid = 0, history_size = 0, width = 0, height = 0, activity = 0;
};

std::optional<Change> parse_change(std::string_view line) {
  std::string_view f[9];
  if (!split_fields(line, f)) return std::nullopt;
  Change c;
  auto name = user_name(f[0], c.legacy);
  auto dead = flag(f[3]);
  if (!name || !dead || !is_id(f[1], '$') || !is_id(f[2], '%')) return std::nullopt;
  std::optional<std::int64_t> n[5];
  for (std::size_t k = 0; k < 5; ++k) {
    n[k] = td::parse_int(f[4 + k]);
    if (!n[k]) return std::nullopt;
  }
  c.managed_name = std::string(f[0]);
  c.user_name = std::move(*name);
  c.session_id = std::string(f[1]);
  c.pane_id = std::string(f[2]);
  c.dead = *dead;
  c.pid = *n[0];
  // As parse_line clamps them.
  c.history_size = std::max<std::int64_t>(*n[1], 0);
  c.width = std::max<std::int64_t>(*n[2], 1);
  c.height = std::max<std::int64_t>(*n[3], 1);
  c.activity = *n[4];
  return c;
}

}  // namespace

std::vector<PaneInfo> parse_panes(std::string_view out) {
  std::vector<Parsed> parsed;
  for_each_line(out, [&](std::string_view line) {
    if (auto p = parse_line(line)) parsed.push_back(std::move(*p));
  });
  return finish(std::move(parsed));
}

namespace detail {
std::vector<std::pair<SessionKey, std::string>> parse_sessions(std::string_view out) {
  std::vector<std::pair<SessionKey, std::string>> found;
  for_each_line(out, [&](std::string_view line) {
    std::string_view f[3];
    if (!split_fields(line, f) || !is_id(f[0], '$')) return;
    auto created = td::parse_int(f[1]);
    if (!created) return;
    found.emplace_back(SessionKey{std::string(f[0]), *created}, base::utf8::sanitize(f[2]));
  });
  return found;
}
}  // namespace detail

SessionLookup find_session(const SessionKey& key) {
  SessionLookup out;
  auto run = td::run_bounded({"list-sessions", "-F", detail::SESSION_FORMAT}, QUERY_TIMEOUT_S);
  if (!run) return out;
  if (run->returncode != 0) {
    out.answered = tmux_client::is_no_server(run->stderr_text);
    return out;
  }
  out.answered = true;
  for (auto& [k, name] : detail::parse_sessions(run->stdout_text))
    if (k == key) out.name = std::move(name);
  return out;
}

namespace {

// The control connection, when it has to start, attaches to a session the
// last listing found.
std::mutex hint_mu;
std::string hint;

std::string attach_hint() {
  std::lock_guard lk(hint_mu);
  return hint;
}

void keep_hint(const std::vector<PaneInfo>& panes) {
  std::lock_guard lk(hint_mu);
  hint = panes.empty() ? std::string() : panes.front().pane_id;
}

// A listing's command that failed: no sessions (empty), or no answer.
std::optional<std::vector<PaneInfo>> failed_listing(const base::RunResult& r) {
  // A server kept running without sessions has no target to list from.
  if (tmux_client::is_no_server(r.stderr_text) || r.stderr_text.starts_with("no current target"))
    return std::vector<PaneInfo>{};
  return std::nullopt;
}

double system_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Lines of the whole pane format asked of single panes, told from the
// change lines around them by this first field.
constexpr std::string_view WHOLE_MARK = "+";
// Seconds between two whole listings: whatever changed unseen (a program
// started without a word) shows by then.
constexpr double WHOLE_EVERY_S = 10.0;

}  // namespace

std::optional<std::vector<PaneInfo>> query_panes() {
  auto run = td::run_hot({"list-panes", "-a", "-F", detail::PANE_FORMAT}, QUERY_TIMEOUT_S, attach_hint());
  if (!run) return std::nullopt;
  if (run->returncode != 0) return failed_listing(*run);
  auto panes = parse_panes(run->stdout_text);
  keep_hint(panes);
  return panes;
}

// ---- PaneQuery ----------------------------------------------------------------------------

PaneQuery::PaneQuery(Clock wall_clock) : clock_(wall_clock ? std::move(wall_clock) : Clock(system_now)) {}

PaneQuery::Cost PaneQuery::last_cost() const {
  std::lock_guard lk(mu_);
  return cost_;
}

std::optional<std::vector<PaneInfo>> PaneQuery::operator()() {
  std::lock_guard lk(mu_);
  cost_ = {};
  ++queries_;
  return query_locked();
}

std::optional<std::vector<PaneInfo>> PaneQuery::whole() {
  unchanged_.reset();
  ++cost_.runs;
  const double asked_at = clock_();
  whole_at_ = asked_at;
  auto run = td::run_hot({"list-panes", "-a", "-F", detail::PANE_FORMAT}, QUERY_TIMEOUT_S, attach_hint());
  known_.clear();
  if (!run) return std::nullopt;
  if (run->returncode != 0) return failed_listing(*run);
  std::vector<Parsed> parsed;
  for_each_line(run->stdout_text, [&](std::string_view line) {
    auto p = parse_line(line);
    if (!p) return;
    known_[p->pane.pane_id] = Known{p->pane, p->legacy, asked_at, queries_};
    parsed.push_back(std::move(*p));
    ++cost_.panes_asked;
  });
  auto panes = finish(std::move(parsed));
  keep_hint(panes);
  return panes;
}

namespace {

// A pane asked at or after the end of its activity's second shows every
// later output as another activity.
bool settled(const PaneInfo& p, double asked_at, const Change& c) {
  return p.session_id == c.session_id && p.dead == c.dead && p.pid == c.pid && p.history_size == c.history_size &&
         p.width == c.width && p.height == c.height && p.activity == c.activity &&
         asked_at >= static_cast<double>(c.activity) + 1.0;
}

}  // namespace

void PaneQuery::ask_whole(std::vector<std::string>& args, const std::string& pane_id) {
  static const std::string whole_format = std::string(WHOLE_MARK) + detail::PANE_FIELD_SEP + detail::PANE_FORMAT;
  if (!args.empty()) args.emplace_back(";");
  for (const char* a : {"display-message", "-p", "-t"}) args.emplace_back(a);
  args.push_back(pane_id);
  args.push_back(whole_format);
  ++cost_.panes_asked;
}

bool PaneQuery::take_whole(std::string_view out, double asked_at, std::vector<std::string_view>* changes) {
  bool ok = true;
  for_each_line(out, [&](std::string_view line) {
    if (!line.starts_with(WHOLE_MARK)) {
      if (changes) changes->push_back(line);
      return;
    }
    line.remove_prefix(WHOLE_MARK.size() + 1);
    auto p = parse_line(line);
    if (!p) {
      ok = false;
      return;
    }
    const std::string id = p->pane.pane_id;
    known_[id] = Known{std::move(p->pane), p->legacy, asked_at, queries_};
  });
  return ok;
}

std::optional<std::vector<PaneInfo>> PaneQuery::query_locked() {
  if (!whole_at_ || clock_() - *whole_at_ >= WHOLE_EVERY_S || clock_() < *whole_at_) return whole();
  // Panes whose other fields may still change are asked for them in the same
  // run; a pane seen changed by it, in a second one.
  std::vector<std::string> args{"list-sessions", "-F", detail::CHANGE_FORMAT};
  bool asked_panes = false;
  for (const auto& [pane_id, k] : known_) {
    if (k.asked_at >= static_cast<double>(k.pane.activity) + 1.0) continue;
    ask_whole(args, pane_id);
    asked_panes = true;
  }
  ++cost_.runs;
  double asked_at = clock_();
  auto run = td::run_hot(args, QUERY_TIMEOUT_S, attach_hint());
  // Every pane settled and every line as the last time: nothing to parse.
  std::optional<Unchanged> last = std::exchange(unchanged_, std::nullopt);
  if (run && run->returncode == 0 && !asked_panes && last && run->stdout_text == last->reply) {
    keep_hint(last->panes);
    unchanged_ = std::move(last);
    return unchanged_->panes;
  }
  if (!run) return std::nullopt;
  if (run->returncode != 0) {
    auto none = failed_listing(*run);
    // A pane asked for may have gone meanwhile.
    if (!none && asked_panes) return whole();
    known_.clear();
    return none;
  }
  std::vector<std::string_view> lines;
  if (!take_whole(run->stdout_text, asked_at, &lines)) return whole();
  std::vector<Change> changes;
  for (std::string_view line : lines)
    if (auto c = parse_change(line)) changes.push_back(std::move(*c));

  // Panes answered in this run are as new as their change lines.
  std::vector<const Change*> unsure;
  for (const Change& c : changes) {
    auto it = known_.find(c.pane_id);
    if (it == known_.end() || (it->second.query != queries_ && !settled(it->second.pane, it->second.asked_at, c)))
      unsure.push_back(&c);
  }
  // Most of them: one listing costs less than a command each.
  if (unsure.size() > 4 && unsure.size() * 2 > changes.size()) return whole();
  std::vector<std::string> more;
  for (const Change* c : unsure) ask_whole(more, c->pane_id);
  if (!more.empty()) {
    ++cost_.runs;
    asked_at = clock_();
    auto again = td::run_hot(more, QUERY_TIMEOUT_S, attach_hint());
    if (!again) return std::nullopt;
    if (again->returncode != 0 || !take_whole(again->stdout_text, asked_at, nullptr)) return whole();
  }

  std::vector<Parsed> parsed;
  std::map<std::string, Known> kept;
  for (const Change& c : changes) {
    auto it = known_.find(c.pane_id);
    if (it == known_.end()) return whole();  // asked for, yet not answered
    Known& k = it->second;
    // Fields asked in this query are at least as new as the change line; a
    // rename since an older answer shows in the change line alone.
    if (k.query != queries_ && k.pane.session_id == c.session_id) {
      k.pane.name = c.user_name;
      k.pane.managed_name = c.managed_name;
      k.legacy = c.legacy;
    }
    parsed.push_back(Parsed{k.pane, k.legacy});
    kept.insert(*it);
  }
  known_ = std::move(kept);
  auto panes = finish(std::move(parsed));
  keep_hint(panes);
  if (!asked_panes && more.empty()) unchanged_ = Unchanged{std::move(run->stdout_text), panes};
  return panes;
}

}  // namespace quorvel::core::session
