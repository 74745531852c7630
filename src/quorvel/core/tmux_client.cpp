/*
 * Runs tmux commands for a server handle as child processes and turns their output into Session,
 * Window and Pane handles. Every command goes through run_raw, which bounds it by
 * COMMAND_TIMEOUT_S and turns a failed start or a timeout into TmuxError. Server::run and
 * run_if_server refuse any command word that changes sessions or clients; such a command must come
 * as a ChangeCommand through run_change, one change per tmux run. A nonzero exit becomes TmuxError
 * carrying tmux's trimmed stderr, except that the *_if_server forms return nullopt when stderr
 * says no server is there. Names and directories are format-escaped and ';'-escaped before tmux
 * sees them.
 */
#include "quorvel/core/tmux_client.hpp"

#include <cstdio>
#include <system_error>

#include "base/process.hpp"
#include "base/utf8.hpp"

namespace quorvel::core::tmux_client {

namespace {

// Returns an empty string when s is all whitespace; "  ab\n" gives "ab".
std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The exit status is not checked here: each caller decides what a nonzero status means. Only a
// failed start and a timeout throw.
base::RunResult run_raw(const std::vector<std::string>& argv) {
  base::RunOptions opts;
  opts.timeout_s = COMMAND_TIMEOUT_S;
  base::RunResult r;
  // The start failure's error code is kept in the TmuxError, so callers can still tell which
  // system error it was.
  try {
    r = base::run(argv, opts);
  } catch (const std::system_error& e) {
    throw TmuxError("tmux could not be started: " + std::string(e.what()), e.code());
  }
  if (r.timed_out) throw TmuxError(no_answer(COMMAND_TIMEOUT_S), std::make_error_code(std::errc::timed_out));
  return r;
}

void check_utf8(const std::string& out) {
  if (!base::utf8::is_valid(out)) throw TmuxError("tmux output is not valid UTF-8");
}

// Prefers tmux's own stderr text, sanitized if it is not UTF-8. When stderr is empty the message
// is built from the first argument, e.g. "tmux list-sessions exited with status 1".
std::string command_error(const std::vector<std::string>& args, const base::RunResult& r) {
  std::string msg = trim(r.stderr_text);
  if (!base::utf8::is_valid(msg)) msg = base::utf8::sanitize(msg);
  if (msg.empty()) {
    msg = "tmux " + (args.empty() ? std::string() : args.front()) + " exited with status " +
          std::to_string(r.returncode);
  }
  return msg;
}

// "$1\tname" lines -> sessions. Names never hold tabs or newlines: tmux
// escapes control characters in session names.
std::vector<Session> parse_sessions(const Server& server, const std::string& out) {
  // A trailing newline adds no empty entry, because the loop stops once rest is empty.
  std::vector<Session> sessions;
  std::string_view rest = out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto tab = line.find('\t');
    // A line without a tab, or with an empty id before the tab, is skipped rather than made into a
    // Session.
    if (tab == std::string_view::npos || tab == 0) continue;
    sessions.emplace_back(server, std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
  }
  return sessions;
}

constexpr const char* kSessionFormat = "#{session_id}\t#{session_name}";

}  // namespace

std::string no_answer(double seconds) {
  char buf[32];
  // %g drops a trailing zero fraction, so 5.0 reads "5" and 0.5 reads "0.5".
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return "tmux did not answer within " + std::string(buf) + " s";
}

bool changes_clients(std::string_view word) {
  // tmux takes a command's alias, or any prefix that names one command.
  for (std::string_view alias : {"new", "neww", "attach", "detach", "rename", "renamew", "killp", "killw",
                                 "resizep", "resizew", "splitw", "switchc", "respawnp", "respawnw", "breakp",
                                 "joinp", "movew", "swapw", "linkw", "unlinkw"}) {
    // Exact aliases are matched first, whatever their length.
    if (word == alias) return true;
  }
  // Only words of three or more characters are taken as prefixes of a CHANGE_VERBS entry. Shorter
  // words are too ambiguous to count and must match a listed alias.
  if (word.size() < 3) return false;
  for (std::string_view verb : CHANGE_VERBS)
    if (verb.starts_with(word)) return true;
  return false;
}

void refuse_change(const std::vector<std::string>& args) {
  // Only command words are checked: the first argument and any argument right after a ";"
  // separator. In {"display-message", "-p", "new"}, "new" is an argument, not a command.
  bool command_word = true;
  for (const std::string& a : args) {
    if (command_word && changes_clients(a))
      throw std::logic_error("tmux " + a + " changes sessions or clients: run it with Server::run_change");
    command_word = a == ";";
  }
}

bool is_no_server(std::string_view err) {
  const std::string msg = trim(err);
  return msg.starts_with("no server running on ") || msg.starts_with("error connecting to ") ||
         msg == "server exited unexpectedly" || msg == "server exited" || msg == "lost server";
}

// ("tmux", "q", {"ls"}) gives {"tmux", "-L", "q", "ls"}; without a socket the -L pair is left out.
std::vector<std::string> build_tmux_argv(const std::string& tmux_bin, const std::optional<std::string>& socket_name,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 3);
  argv.push_back(tmux_bin);
  if (socket_name) {
    argv.emplace_back("-L");
    argv.push_back(*socket_name);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string escape_arg(std::string_view arg) {
  std::string out(arg);
  // tmux reads a final ';' as a command separator, so "a;" becomes "a\;". A ';' anywhere else is
  // left as it is.
  if (!out.empty() && out.back() == ';') out.insert(out.size() - 1, 1, '\\');
  return out;
}

std::string escape_format(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    // Doubling '#' keeps tmux from expanding formats in a name: "a#b" is passed as "a##b".
    if (c == '#') out.push_back('#');
  }
  return out;
}

// --- Server ------------------------------------------------------------------

Server::Server(std::optional<std::string> socket_name, std::optional<std::string> tmux_bin)
    : socket_(std::move(socket_name)), tmux_bin_(tmux_bin ? std::move(*tmux_bin) : std::string("tmux")) {}

std::vector<std::string> Server::cmd(const std::vector<std::string>& args) const {
  return build_tmux_argv(tmux_bin_, socket_, args);
}

std::string Server::run(const std::vector<std::string>& args) const {
  // The change check runs before any process starts, so a refused command never reaches tmux.
  refuse_change(args);
  base::RunResult r = run_raw(cmd(args));
  if (r.returncode != 0) throw TmuxError(command_error(args, r));
  check_utf8(r.stdout_text);
  return std::move(r.stdout_text);
}

std::optional<std::string> Server::run_if_server(const std::vector<std::string>& args) const {
  refuse_change(args);
  base::RunResult r = run_raw(cmd(args));
  if (r.returncode != 0) {
    if (is_no_server(r.stderr_text)) return std::nullopt;
    throw TmuxError(command_error(args, r));
  }
  check_utf8(r.stdout_text);
  return std::move(r.stdout_text);
}

std::optional<std::string> Server::run_one_change(const ChangeCommand& change, bool if_server) const {
  std::vector<std::string> args{std::string(change.verb())};
  args.insert(args.end(), change.args().begin(), change.args().end());
  // Only the arguments after the verb are checked. A ';' followed by another change verb there
  // would chain a second change into the same run.
  refuse_change({args.begin() + 1, args.end()});  // one change per command
  base::RunResult r = run_raw(cmd(args));
  if (r.returncode != 0) {
    if (if_server && is_no_server(r.stderr_text)) return std::nullopt;
    throw TmuxError(command_error(args, r));
  }
  check_utf8(r.stdout_text);
  return std::move(r.stdout_text);
}

// With if_server false, run_one_change throws instead of returning nullopt, so the dereference
// always has a value.
std::string Server::run_change(const ChangeCommand& change) const { return *run_one_change(change, false); }

std::optional<std::string> Server::run_change_if_server(const ChangeCommand& change) const {
  return run_one_change(change, true);
}

std::vector<Session> Server::sessions() const {
  // No server, or one on its way out, simply has no sessions.
  auto out = run_if_server({"list-sessions", "-F", kSessionFormat});
  if (!out) return {};
  return parse_sessions(*this, *out);
}

std::vector<Session> Server::filter_sessions(const std::string& session_name) const {
  std::vector<Session> found;
  for (auto& s : sessions()) {
    // Names are compared exactly; the result is empty when no session matches.
    if (s.session_name() == session_name) found.push_back(std::move(s));
  }
  return found;
}

Session Server::new_session(const std::string& session_name, const std::optional<std::string>& start_directory,
                            bool attach, const std::vector<std::pair<std::string, std::string>>& environment, int x,
                            int y) const {
  if (attach) throw TmuxError("attaching a new session needs a terminal; only detached sessions are made");
  // -P with -F makes tmux print the new session in kSessionFormat, which parse_sessions reads back
  // into the Session returned.
  std::vector<std::string> args{"-d", "-P", "-F", kSessionFormat, "-s",
                                escape_arg(escape_format(session_name))};
  if (start_directory) {
    args.emplace_back("-c");
    args.push_back(escape_arg(escape_format(*start_directory)));
  }
  for (const auto& [k, v] : environment) {
    args.emplace_back("-e");
    args.push_back(escape_arg(k + "=" + v));
  }
  args.insert(args.end(), {"-x", std::to_string(x), "-y", std::to_string(y)});
  // A server that exits under us (its last session was just killed) ran
  // nothing; the second try starts a fresh one.
  auto out = run_change_if_server(ChangeCommand("new-session", args));
  // Only a no-server reply on the first try leads to this second run. Any other failure has
  // already thrown.
  if (!out) out = run_change(ChangeCommand("new-session", args));
  auto made = parse_sessions(*this, *out);
  if (made.empty()) throw TmuxError("tmux did not report the new session");
  return made.front();
}

// --- Session, Window, Pane -----------------------------------------------------

Window Session::active_window() const {
  // An empty reply is treated as a missing session and throws, unlike Window::active_pane, which
  // returns nullopt.
  std::string id = trim(server_.run({"display-message", "-p", "-t", session_id_, "#{window_id}"}));
  if (id.empty()) throw TmuxError("session not found: " + session_id_);
  return Window(server_, std::move(id));
}

// A server gone meanwhile took the session with it.
void Session::kill() const {
  server_.run_change_if_server(ChangeCommand("kill-session", {"-t", session_id_}));
}

void Session::rename_session(const std::string& new_name) {
  // session_name_ changes only after tmux has accepted the rename. When run_change throws, the
  // handle keeps its old name.
  server_.run_change(ChangeCommand("rename-session", {"-t", session_id_, escape_arg(escape_format(new_name))}));
  session_name_ = new_name;
}

std::optional<Pane> Window::active_pane() const {
  std::string id = trim(server_.run({"display-message", "-p", "-t", window_id_, "#{pane_id}"}));
  if (id.empty()) return std::nullopt;
  return Pane(server_, std::move(id));
}

void Pane::send_keys(const std::string& text, bool enter) const {
  // -l: every character typed as itself; "--": text starting with '-' is text.
  std::vector<std::string> args{"send-keys", "-t", pane_id_, "-l", "--", escape_arg(text)};
  // The ";" chains Enter into the same tmux run. Enter is sent without -l, so tmux reads it as the
  // key name, not as text.
  if (enter) args.insert(args.end(), {";", "send-keys", "-t", pane_id_, "Enter"});
  server_.run(args);
}

}  // namespace quorvel::core::tmux_client
