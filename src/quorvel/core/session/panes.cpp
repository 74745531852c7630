#include "quorvel/core/session/panes.hpp"

#include <algorithm>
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

}  // namespace

std::vector<PaneInfo> parse_panes(std::string_view out) {
  std::vector<Parsed> found;
  std::set<std::string> sessions, current_names;
  for_each_line(out, [&](std::string_view line) {
    auto p = parse_line(line);
    // One pane per session (the first tmux names).
    if (!p || !sessions.insert(p->pane.session_id).second) return;
    if (!p->legacy) current_names.insert(p->pane.name);
    found.push_back(std::move(*p));
  });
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

std::optional<std::vector<PaneInfo>> query_panes() {
  // The control connection, when it has to start, attaches to a session the
  // last listing found.
  static std::mutex hint_mu;
  static std::string hint;
  std::string attach;
  {
    std::lock_guard lk(hint_mu);
    attach = hint;
  }
  auto run = td::run_hot({"list-panes", "-a", "-F", detail::PANE_FORMAT}, QUERY_TIMEOUT_S, attach);
  if (!run) return std::nullopt;
  const base::RunResult& r = *run;
  if (r.returncode != 0) {
    // A server kept running without sessions has no target to list from.
    if (tmux_client::is_no_server(r.stderr_text) || r.stderr_text.starts_with("no current target"))
      return std::vector<PaneInfo>{};
    return std::nullopt;
  }
  auto panes = parse_panes(r.stdout_text);
  std::lock_guard lk(hint_mu);
  hint = panes.empty() ? std::string() : panes.front().pane_id;
  return panes;
}

}  // namespace quorvel::core::session
