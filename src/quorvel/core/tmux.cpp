#include "quorvel/core/tmux.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "base/process.hpp"
#include "base/py_round.hpp"
#include "base/utf8.hpp"
#include "quorvel/core/compat.hpp"
#include "quorvel/observability/recorder.hpp"

namespace quorvel::core::tmux {

namespace rec = quorvel::observability::recorder;

namespace {

struct Settings {
  std::string bin;
  std::optional<std::string> socket;
};

// Settled once: the executable first, then the socket, so legacy warnings
// come in that order.
const Settings& settings() {
  static const Settings s = [] {
    Settings out;
    out.bin = _resolve_tmux_bin();
    out.socket = _resolve_socket_name();
    return out;
  }();
  return s;
}

bool is_py_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_py_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_py_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view rstrip_newlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_tabs(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    auto tab = s.find('\t', start);
    fields.push_back(s.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

// Runs one tmux command of our own, killed past its time limit (the result
// then failed); the OS error of a tmux that cannot be started reaches the
// caller as std::system_error.
base::RunResult run_tmux(const std::vector<std::string>& argv,
                         double timeout_s = tmux_client::COMMAND_TIMEOUT_S) {
  // argv is _tmux_cmd(args): the command words come after its prefix.
  const auto prefix = static_cast<std::ptrdiff_t>(std::min(_tmux_cmd().size(), argv.size()));
  tmux_client::refuse_change({argv.begin() + prefix, argv.end()});
  base::RunOptions opts;
  opts.timeout_s = timeout_s;
  return base::run(argv, opts);
}

const std::string& decoded(const std::string& out) {
  if (!base::utf8::is_valid(out)) throw TextDecodeError("tmux output is not valid UTF-8");
  return out;
}

std::string one_line(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

std::string printable(const TmuxError& e) { return "TmuxError(" + one_line(e.what()) + ")"; }

std::string printable(const std::system_error& e) {
  return "OSError([Errno " + std::to_string(e.code().value()) + "] " + one_line(e.code().message()) + ")";
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
  return base::py_round(d.count(), 2);
}

rec::List to_list(const std::vector<std::string>& v) {
  rec::List out;
  out.reserve(v.size());
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

// C0, DEL and the C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F): tmux
// stores all of them escaped, so a session named with one is never found.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

// Why tmux could not keep a user-facing name as given, or nullptr. tmux
// stores control characters and backslashes escaped, and turns ':' and '.'
// (which would also change what a target "=name:" means) into '_'.
const char* name_fault(std::string_view name) {
  if (has_control(name)) return "session name must not contain control characters";
  if (name.find('\\') != std::string_view::npos) return "session name must not contain '\\'";
  if (name.find(':') != std::string_view::npos) return "session name must not contain ':'";
  if (name.find('.') != std::string_view::npos) return "session name must not contain '.'";
  if (!base::utf8::is_valid(name)) return "session name is not valid UTF-8";
  return nullptr;
}

std::optional<Pane> active_pane_of(const std::string& name) {
  auto session = get_session(name);
  if (!session) return std::nullopt;
  return session->active_window().active_pane();
}

std::string managed(std::string_view prefix, const std::string& name) {
  std::string out(prefix);
  out += name;
  return out;
}

}  // namespace

namespace detail {

const std::string& tmux_bin() { return settings().bin; }
const std::optional<std::string>& tmux_socket() { return settings().socket; }

std::optional<std::int64_t> parse_int(std::string_view s) {
  // One sign at most: "+-5" is no integer.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  bool neg = !s.empty() && s.front() == '-';
  std::string_view digits = neg ? s.substr(1) : s;
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<CursorState> parse_cursor_state(std::string_view out) {
  auto f = split_tabs(strip(out));
  if (f.size() != 4) return std::nullopt;
  auto x = parse_int(f[1]), y = parse_int(f[2]), h = parse_int(f[3]);
  if (!x || !y || !h) return std::nullopt;
  return CursorState{f[0] == "1", *x, *y, std::max<std::int64_t>(*h, 1)};
}

std::optional<PaneMetrics> parse_pane_metrics(std::string_view out) {
  auto f = split_tabs(strip(out));
  if (f.size() != 2) return std::nullopt;
  auto hist = parse_int(f[0]), h = parse_int(f[1]);
  if (!hist || !h) return std::nullopt;
  return PaneMetrics{std::max<std::int64_t>(*hist, 0), std::max<std::int64_t>(*h, 1)};
}

namespace {

// The metadata line (no trailing line feed) as a frame without text.
std::optional<Frame> parse_frame_meta(std::string_view line) {
  auto f = split_tabs(rstrip_newlines(line));
  if (f.size() != 7 || f[0] != FRAME_META_SENTINEL) return std::nullopt;
  std::int64_t n[5];
  for (int k = 0; k < 5; ++k) {
    auto v = parse_int(f[static_cast<std::size_t>(k) + 1]);
    if (!v) return std::nullopt;
    n[k] = *v;
  }
  std::int64_t height = std::max<std::int64_t>(n[2], 1);
  CursorState cursor{f[6] == "1", n[3], n[4], height};
  return Frame{"", std::max<std::int64_t>(n[0], 0), std::max<std::int64_t>(n[1], 1), height, cursor};
}

}  // namespace

std::optional<Frame> parse_frame_output(std::string_view out) {
  if (out.empty()) return std::nullopt;
  std::string marker = "\n";
  marker += FRAME_META_SENTINEL;
  marker += '\t';
  // tmux prints the metadata line last: searching from the end keeps pane
  // text that happens to hold the sentinel out of it.
  std::string_view content;
  std::size_t meta_start;
  auto i = out.rfind(marker);
  if (i != std::string_view::npos) {
    content = out.substr(0, i);
    meta_start = i + 1;
  } else if (out.substr(0, marker.size() - 1) == std::string_view(marker).substr(1)) {
    content = {};
    meta_start = 0;
  } else {
    return std::nullopt;
  }
  auto frame = parse_frame_meta(out.substr(meta_start));
  if (frame) frame->ansi_content = std::string(rstrip_newlines(content));
  return frame;
}

std::optional<PaneRows> parse_rows_output(std::string_view out, std::string_view separator, std::size_t count) {
  if (separator.empty()) return std::nullopt;
  PaneRows rows;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < count; ++k) {
    // A range whose last row is wrapped ends without a line feed: its
    // separator line follows directly.
    const std::string sep = std::string(separator) + std::to_string(k) + "\n";
    const auto at = out.find(sep, pos);
    if (at == std::string_view::npos) return std::nullopt;
    rows.ranges.emplace_back(out.substr(pos, at - pos));
    pos = at + sep.size();
  }
  auto frame = parse_frame_meta(out.substr(pos));
  if (!frame) return std::nullopt;
  rows.frame = std::move(*frame);
  return rows;
}

bool is_pane_id(std::string_view id) {
  return id.size() > 1 && id.front() == '%' &&
         std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string shell_quote(std::string_view s) {
  if (s.empty()) return "''";
  bool safe = true;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_' || c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' ||
          c == '.' || c == '/' || c == '-')) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out.push_back(c);
  }
  out += "'";
  return out;
}

void check_user_name(std::string_view name) {
  if (const char* fault = name_fault(name)) throw TmuxError(fault);
}

std::optional<base::RunResult> run_bounded(const std::vector<std::string>& args, double timeout_s) {
  tmux_client::refuse_change(args);
  base::RunOptions opts;
  opts.timeout_s = timeout_s;
  opts.stdin_mode = base::StdinMode::DevNull;
  base::RunResult r;
  try {
    r = base::run(_tmux_cmd(args), opts);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (r.timed_out) return std::nullopt;
  return r;
}

tmux_control::Connection& connection() {
  static tmux_control::Connection conn(_tmux_cmd({}));
  return conn;
}

HotReply run_over_connection(const std::vector<std::string>& args, double timeout_s, std::string_view attach_pane) {
  auto sent = connection().run(args, timeout_s, attach_pane);
  HotReply out;
  switch (sent.status) {
    case tmux_control::Connection::Status::Ok:
      out.via = HotReply::Via::Sent;
      out.reply = std::move(sent.reply);
      out.block_ends = std::move(sent.block_ends);
      break;
    case tmux_control::Connection::Status::TimedOut:
      out.via = HotReply::Via::Stalled;
      break;
    case tmux_control::Connection::Status::NotThere:
      break;
  }
  return out;
}

bool captures_over_connection() {
  const std::vector<std::string> prefix = _tmux_cmd({});
  if (prefix.empty()) return false;
  static std::mutex mu;
  static std::map<std::string, bool> known;  // by executable
  std::lock_guard lk(mu);
  if (auto it = known.find(prefix[0]); it != known.end()) return it->second;
  bool escaped = false;  // 3.3 prints a shown buffer escaped, from a copy
  try {
    base::RunOptions opts;
    opts.timeout_s = tmux_client::COMMAND_TIMEOUT_S;
    opts.stdin_mode = base::StdinMode::DevNull;
    const base::RunResult r = base::run({prefix[0], "-V"}, opts);
    escaped = !r.timed_out && r.returncode == 0 && r.stdout_text.starts_with("tmux 3.3");
  } catch (const std::system_error&) {
    escaped = false;
  }
  known.emplace(prefix[0], escaped);
  return escaped;
}

std::optional<base::RunResult> run_hot(const std::vector<std::string>& args, double timeout_s,
                                       std::string_view attach_pane) {
  auto hot = run_over_connection(args, timeout_s, attach_pane);
  switch (hot.via) {
    case HotReply::Via::Sent:
      return std::move(hot.reply);
    case HotReply::Via::Stalled:
      return std::nullopt;
    case HotReply::Via::NotThere:
      break;
  }
  return run_bounded(args, timeout_s);
}

std::optional<PaneRows> parse_rows_blocks(std::string_view out, const std::vector<std::size_t>& block_ends,
                                          std::string_view marker, std::size_t count, bool buffered) {
  auto block = [&](std::size_t k) {
    const std::size_t from = k == 0 ? 0 : block_ends[k - 1];
    const std::size_t to = block_ends[k];
    return from <= to && to <= out.size() ? out.substr(from, to - from) : std::string_view();
  };
  std::size_t at = 0;
  while (at < block_ends.size() && (block(at).size() != marker.size() + 1 || !block(at).starts_with(marker) ||
                                    block(at).back() != '\n'))
    ++at;
  const std::size_t per_range = buffered ? 4 : 1;
  if (at + per_range * count + 2 != block_ends.size()) return std::nullopt;
  PaneRows rows;
  for (std::size_t k = 0; k < count; ++k) {
    if (!buffered) {
      rows.ranges.emplace_back(block(at + 1 + k));
      continue;
    }
    for (std::size_t quiet : {1, 2, 4})
      if (!block(at + per_range * k + quiet).empty()) return std::nullopt;
    auto text = tmux_control::shown_capture_text(block(at + per_range * k + 3));
    if (!text) return std::nullopt;
    rows.ranges.push_back(std::move(*text));
  }
  auto frame = parse_frame_meta(block(at + per_range * count + 1));
  if (!frame) return std::nullopt;
  rows.frame = std::move(*frame);
  return rows;
}

}  // namespace detail

// --- executable, socket, command line, server handle -------------------------

void settle_settings() { (void)settings(); }

std::string _resolve_tmux_bin() {
  auto configured = compat::env_with_fallback("QUORVEL_TMUX_BIN", "WYK_TMUX_BIN");
  if (configured && !configured->empty()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*configured, ec)) return *configured;
  }
  if (auto found = base::which("tmux")) return *found;
  return "tmux";
}

std::optional<std::string> _resolve_socket_name() {
  auto socket = compat::env_with_fallback("QUORVEL_TMUX_SOCKET", "WYK_TMUX_SOCKET");
  if (socket && !socket->empty()) return socket;
  return std::nullopt;
}

std::vector<std::string> _tmux_cmd(const std::vector<std::string>& args) {
  const auto& s = settings();
  return tmux_client::build_tmux_argv(s.bin, s.socket, args);
}

Server get_server() {
  const auto& s = settings();
  return Server(s.socket, s.bin == "tmux" ? std::nullopt : std::optional<std::string>(s.bin));
}

// --- managed sessions --------------------------------------------------------

std::string strip_managed_prefix(std::string_view session_name) {
  if (session_name.starts_with(detail::PREFIX)) return std::string(session_name.substr(detail::PREFIX.size()));
  if (session_name.starts_with(detail::LEGACY_PREFIX))
    return std::string(session_name.substr(detail::LEGACY_PREFIX.size()));
  return std::string(session_name);
}

std::vector<Session> list_sessions() {
  std::vector<Session> out;
  for (auto& s : get_server().sessions()) {
    const auto& n = s.session_name();
    if (n.starts_with(detail::PREFIX) || n.starts_with(detail::LEGACY_PREFIX)) out.push_back(std::move(s));
  }
  return out;
}

std::optional<Session> get_session(const std::string& name) {
  Server server = get_server();
  auto found = server.filter_sessions(managed(detail::PREFIX, name));
  if (!found.empty()) return found.front();
  found = server.filter_sessions(managed(detail::LEGACY_PREFIX, name));
  if (!found.empty()) return found.front();
  return std::nullopt;
}

bool session_exists(const std::string& name) { return get_session(name).has_value(); }

bool kill_session(const std::string& name) {
  auto session = get_session(name);
  if (!session) return false;
  session->kill();
  return true;
}

bool rename_session(const std::string& old_name, const std::string& new_name) {
  detail::check_user_name(new_name);
  const std::string wanted = managed(detail::PREFIX, new_name);
  std::string stored;
  try {
    auto session = get_session(old_name);
    if (!session) return false;
    const std::string before = session->session_name();
    session->rename_session(wanted);
    // tmux escapes what its C library cannot print (unassigned code points,
    // U+2028...): read the name back, and put the old one back when it differs.
    stored = session->server().run({"display-message", "-p", "-t", session->session_id(), "#{session_name}"});
    if (!stored.empty() && stored.back() == '\n') stored.pop_back();
    if (stored == wanted) return true;
    session->rename_session(before);
  } catch (const TmuxError& e) {
    if (e.cause() == std::errc::timed_out) throw;  // not "no such session": tmux did not answer
    return false;
  }
  throw TmuxError("tmux cannot keep the session name " + wanted + " (it would be " + stored + ")");
}

Session create_session(const std::string& name, const std::string& command,
                       const std::optional<std::string>& working_dir) {
  detail::check_user_name(name);
  Server server = get_server();
  const std::string managed_name = managed(detail::PREFIX, name);
  for (const auto& old : server.filter_sessions(managed_name)) old.kill();

  Session session = server.new_session(managed_name, working_dir, false, {{"TERM", "xterm-256color"}}, 250, 50);
  if (session.session_name() != managed_name) {
    // tmux escapes what its C library cannot print (unassigned code points,
    // U+2028...): a session under another name would never be found again.
    try {
      session.kill();
    } catch (const TmuxError&) {
    }
    throw TmuxError("tmux cannot keep the session name " + managed_name + " (it would be " + session.session_name() +
                    ")");
  }
  run_tmux(_tmux_cmd({"set-option", "-w", "-t", session.session_id(), "extended-keys", "on"}));

  auto pane = session.active_window().active_pane();
  if (!pane) throw TmuxError("no active pane in the new session " + managed_name);

  // Ends exactly this session (by id, so a rename or a newcomer under the old
  // name changes nothing) once the agent command exits, whatever its status.
  std::string end_cmd;
  for (const auto& word : _tmux_cmd({"kill-session", "-t", session.session_id()})) {
    if (!end_cmd.empty()) end_cmd += ' ';
    end_cmd += detail::shell_quote(word);
  }
  pane->send_keys(command + "; " + end_cmd + " 2>/dev/null", true);
  return session;
}

// --- pane queries ------------------------------------------------------------

std::optional<std::string> active_pane_id(const std::string& name) {
  try {
    auto pane = active_pane_of(name);
    if (!pane) return std::nullopt;
    return pane->pane_id();
  } catch (const TmuxError&) {
    return std::nullopt;
  }
}

namespace {

std::string capture(const std::string& name, std::int64_t history, bool colour) {
  auto pane_id = active_pane_id(name);
  if (!pane_id) return "";
  std::vector<std::string> args{"capture-pane", "-t", *pane_id, "-p"};
  if (colour) args.emplace_back("-e");
  args.push_back("-S-" + std::to_string(history));
  auto r = run_tmux(_tmux_cmd(args));
  return std::string(rstrip_newlines(decoded(r.stdout_text)));
}

std::optional<std::string> display(const std::string& name, const char* format) {
  auto pane_id = active_pane_id(name);
  if (!pane_id) return std::nullopt;
  auto r = run_tmux(_tmux_cmd({"display-message", "-p", "-t", *pane_id, format}));
  if (!base::utf8::is_valid(r.stdout_text)) return std::nullopt;
  return std::move(r.stdout_text);
}

}  // namespace

std::string capture_pane(const std::string& name, std::int64_t history) { return capture(name, history, true); }

std::string capture_pane_plain(const std::string& name, std::int64_t history) {
  return capture(name, history, false);
}

std::optional<CursorState> get_cursor_state(const std::string& name) {
  auto out = display(name, "#{cursor_flag}\t#{cursor_x}\t#{cursor_y}\t#{pane_height}");
  if (!out) return std::nullopt;
  return detail::parse_cursor_state(*out);
}

std::optional<PaneMetrics> get_pane_metrics(const std::string& name) {
  auto out = display(name, "#{history_size}\t#{pane_height}");
  if (!out) return std::nullopt;
  return detail::parse_pane_metrics(*out);
}

std::optional<std::string> get_pane_id(const std::string& name) {
  // No session can bear such a name, and it would change what the target means.
  if (name_fault(name)) return std::nullopt;
  base::RunResult r;
  try {
    r = run_tmux(_tmux_cmd({"display-message", "-p", "-t", "=" + managed(detail::PREFIX, name) + ":", "#{pane_id}"}));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  auto id = strip(decoded(r.stdout_text));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

bool resize_window(const std::string& name, std::int64_t width, std::int64_t height) {
  std::string window_id;
  try {
    auto session = get_session(name);
    if (!session) return false;
    window_id = session->active_window().window_id();
  } catch (const TmuxError& e) {
    if (e.cause() == std::errc::timed_out) throw;
    return false;
  }
  try {
    get_server().run_change(tmux_client::ChangeCommand(
        "resize-window", {"-t", window_id, "-x", std::to_string(width), "-y", std::to_string(height)}));
  } catch (const TmuxError& e) {
    if (e.cause() == std::errc::timed_out) throw;  // a size tmux refuses leaves the window as it was
  }
  return true;
}

// --- frame capture -----------------------------------------------------------

namespace {

std::string frame_meta_format() {
  std::string meta(detail::FRAME_META_SENTINEL);
  meta += "\t#{history_size}\t#{pane_width}\t#{pane_height}\t#{cursor_x}\t#{cursor_y}\t#{cursor_flag}";
  return meta;
}

// A bound as capture-pane's -S/-E take it, rows counted from the oldest
// history row resolved against `history`. The oldest row itself needs no
// history size: tmux takes any row above it as that row.
std::string row_arg(const RowBound& b, std::int64_t history) {
  if (!b.from_top) return std::to_string(b.row);
  if (b.row == 0) return "-1000000000";
  return std::to_string(b.row - history);
}

bool depends_on_history(const std::vector<RowRange>& ranges) {
  auto depends = [](const RowBound& b) { return b.from_top && b.row != 0; };
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const RowRange& r) { return depends(r.first) || (r.last && depends(*r.last)); });
}

// The pane's history and size now, asked over the control connection only
// (a process would cost more than the capture run it spares); none when the
// connection does not answer.
std::optional<Frame> look_at(const std::string& pane_id) {
  auto hot = detail::run_over_connection({"display-message", "-p", "-t", pane_id, frame_meta_format()},
                                         tmux_client::COMMAND_TIMEOUT_S, pane_id);
  if (hot.via != detail::HotReply::Via::Sent || hot.reply.returncode != 0) return std::nullopt;
  return detail::parse_frame_output(hot.reply.stdout_text);
}

bool holds(const RowsOtherwise& o, const Frame& f) {
  return o.min_history <= f.history_size && f.history_size <= o.max_history && f.pane_width == o.width &&
         f.pane_height == o.height;
}

}  // namespace

std::optional<Frame> capture_frame(const std::string& pane_id, std::int64_t history) {
  if (pane_id.empty()) return std::nullopt;
  const std::string meta = frame_meta_format();
  const std::string target = tmux_client::escape_arg(pane_id);
  base::RunResult r;
  try {
    r = run_tmux(_tmux_cmd({"capture-pane", "-peJ", "-S-" + std::to_string(history), "-t", target, ";",
                            "display-message", "-p", "-t", target, meta}));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (r.returncode != 0 || r.stdout_text.empty()) return std::nullopt;
  return detail::parse_frame_output(decoded(r.stdout_text));
}

std::optional<PaneRows> capture_rows(const std::string& pane_id, const std::vector<RowRange>& ranges,
                                     const RowsOtherwise* otherwise) {
  if (ranges.empty() || !detail::is_pane_id(pane_id)) return std::nullopt;
  if (otherwise && otherwise->ranges.empty()) return std::nullopt;
  // Pane text cannot foresee a separator that holds a fresh random number.
  const std::string separator = "__QUORVEL_ROWS_" + tmux_control::random_hex() + "_";
  const std::string& target = pane_id;
  // One command line runs whole before tmux reads the pane again, so the
  // frame metadata printed last tells the history size and pane size the
  // captures saw. Over the control connection each command's output comes in
  // a block of its own: one marker block, then the ranges' blocks, so the
  // per-range separators (a command each) are left to the process path.
  auto args_for = [&](const std::vector<RowRange>& asked, std::int64_t history, bool blocks) {
    std::vector<std::string> args;
    auto add = [&](std::initializer_list<std::string> words) { args.insert(args.end(), words); };
    if (blocks) add({"display-message", "-p", "-t", target, separator, ";"});
    for (std::size_t k = 0; k < asked.size(); ++k) {
      const RowRange& r = asked[k];
      // Over the connection the text goes through a buffer (see
      // capture_buffer_name).
      const std::string buffer = blocks ? tmux_control::capture_buffer_name() : std::string();
      if (blocks)
        add({"capture-pane", "-eJ", "-b", buffer});
      else
        add({"capture-pane", "-peJ"});
      add({"-t", target, "-S", row_arg(r.first, history)});
      if (r.last) add({"-E", row_arg(*r.last, history)});
      if (blocks) {
        const auto shown = tmux_control::show_capture_buffer_args(buffer);
        args.insert(args.end(), shown.begin(), shown.end());
      } else {
        add({";", "display-message", "-p", "-t", target, separator + std::to_string(k)});
      }
      args.emplace_back(";");
    }
    add({"display-message", "-p", "-t", target, frame_meta_format()});
    return args;
  };
  auto run = [&](const std::vector<RowRange>& asked, std::int64_t history) -> std::optional<PaneRows> {
    detail::HotReply hot;
    if (detail::captures_over_connection())
      hot = detail::run_over_connection(args_for(asked, history, true), tmux_client::COMMAND_TIMEOUT_S, pane_id);
    if (hot.via == detail::HotReply::Via::Stalled) return std::nullopt;
    if (hot.via == detail::HotReply::Via::Sent) {
      if (hot.reply.returncode != 0) return std::nullopt;
      // The text tmux escaped is checked once decoded: the ranges are the
      // reply's only text that is not ours.
      auto rows = detail::parse_rows_blocks(hot.reply.stdout_text, hot.block_ends, separator, asked.size(), true);
      if (rows)
        for (const auto& text : rows->ranges) (void)decoded(text);
      return rows;
    }
    auto r = detail::run_bounded(args_for(asked, history, false), tmux_client::COMMAND_TIMEOUT_S);
    if (!r || r->returncode != 0 || r->stdout_text.empty()) return std::nullopt;
    return detail::parse_rows_output(decoded(r->stdout_text), separator, asked.size());
  };
  // tmux 3.3a keeps every command list that run-shell -C or if-shell -F
  // parses, so neither the bounds nor the choice of ranges is left to tmux:
  // both are made here from the last look at the pane, and a capture that
  // saw the pane otherwise is taken again. A pane that keeps changing under
  // every try gives none.
  constexpr int TRIES = 3;
  std::int64_t history = otherwise ? otherwise->min_history : 0;
  bool other = false;
  if (otherwise && otherwise->look_first && depends_on_history(ranges)) {
    if (auto seen = look_at(pane_id)) {
      other = !holds(*otherwise, *seen);
      history = seen->history_size;
    }
  }
  for (int attempt = 0; attempt < TRIES; ++attempt) {
    const std::vector<RowRange>& asked = other ? otherwise->ranges : ranges;
    auto rows = run(asked, history);
    if (!rows) return std::nullopt;
    const bool other_now = otherwise && !holds(*otherwise, rows->frame);
    if (other_now == other && (!depends_on_history(asked) || rows->frame.history_size == history)) {
      rows->otherwise = other;
      rows->runs = attempt + 1;
      return rows;
    }
    other = other_now;
    history = rows->frame.history_size;
  }
  return std::nullopt;
}

// --- key sending -------------------------------------------------------------

KeySendResult send_keys(const std::string& name, const std::string& keys, bool literal) {
  const auto start = std::chrono::steady_clock::now();
  KeySendResult res{false, "", 0.0, literal ? "libtmux_pane.send_keys" : "tmux send-keys", {}};
  try {
    auto session = get_session(name);
    if (!session) {
      res.stderr_text = "session not found: " + name;
    } else if (auto pane = session->active_window().active_pane(); !pane) {
      res.stderr_text = "no active pane";
    } else if (literal) {
      pane->send_keys(keys, false);
      res.ok = true;
    } else {
      // A key argument ending in ';' would otherwise end tmux's command.
      res.argv = _tmux_cmd({"send-keys", "-t", pane->pane_id(), tmux_client::escape_arg(keys)});
      auto r = run_tmux(res.argv);
      res.ok = r.returncode == 0;
      if (!res.ok) res.stderr_text = std::string(strip(decoded(r.stderr_text)));
    }
  } catch (const TmuxError& e) {
    res.ok = false;
    res.stderr_text = printable(e);
    res.argv.clear();
  }
  res.duration_ms = elapsed_ms(start);
  rec::get_recorder()->emit("key_send_to_tmux",
                            {{"ok", res.ok},
                             {"stderr", res.stderr_text},
                             {"duration_ms", res.duration_ms},
                             {"method", res.method},
                             {"argv", to_list(res.argv)}},
                            name);
  return res;
}

KeySendResult send_keys_hex(const std::string& pane_id, std::string_view raw_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> args{"send-keys", "-H", "-t", tmux_client::escape_arg(pane_id)};
  args.reserve(args.size() + raw_bytes.size());
  for (unsigned char b : raw_bytes) args.push_back(std::string{kHex[b >> 4], kHex[b & 0xf]});

  KeySendResult res{false, "", 0.0, "tmux send-keys -H", _tmux_cmd(args)};
  try {
    // Runs on the input thread: a stuck tmux must not freeze all input.
    auto r = run_tmux(res.argv, detail::HEX_SEND_TIMEOUT_S);
    if (r.timed_out) {
      res.stderr_text = "TimeoutError(tmux did not finish within 5 s and was killed)";
    } else {
      res.ok = r.returncode == 0;
      if (!res.ok) res.stderr_text = std::string(strip(base::utf8::sanitize(r.stderr_text)));
    }
  } catch (const std::system_error& e) {
    res.stderr_text = printable(e);
  }
  res.duration_ms = elapsed_ms(start);
  rec::get_recorder()->emit("key_send_to_tmux",
                            {{"pane_id", pane_id},
                             {"ok", res.ok},
                             {"stderr", res.stderr_text},
                             {"duration_ms", res.duration_ms},
                             {"method", res.method},
                             {"argv", to_list(res.argv)}},
                            std::nullopt);
  return res;
}

}  // namespace quorvel::core::tmux
