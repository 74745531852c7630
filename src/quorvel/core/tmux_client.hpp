#pragma once
// A small tmux client: a server handle and session, window and pane objects,
// each operation one tmux command run from an argument vector (never a shell).
//
// Objects carry tmux's own ids ($N, @N, %N) and address tmux with those ids
// only, so a name that is a prefix or pattern of another name can never pick
// the wrong session. Every failure, including a tmux that cannot be started,
// is a TmuxError, and so is a command tmux does not answer in time.
// Failures: every operation throws TmuxError (tmux failed, timed out or could not be started).
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvel::core::tmux_client {

// The one error kind of the client layer. Carries the cause when there is one:
// tmux's trimmed stderr, or the OS error of a tmux that could not be started.
class TmuxError : public std::runtime_error {
 public:
  explicit TmuxError(const std::string& message, std::error_code cause = {})
      : std::runtime_error(message), cause_(cause) {}
  const std::error_code& cause() const noexcept { return cause_; }

 private:
  std::error_code cause_;
};

// How long one tmux command may take: a stalled server (stopped, swapped
// out) must not hold its caller for good. A command past it is killed and
// fails with a TmuxError.
inline constexpr double COMMAND_TIMEOUT_S = 10.0;

// tmux argv: executable, then "-L socket" when given, then args unchanged.
std::vector<std::string> build_tmux_argv(const std::string& tmux_bin, const std::optional<std::string>& socket_name,
                                         const std::vector<std::string>& args);

// True when tmux's stderr says no server was there to ask: none was started,
// or the one there exits (exit-empty: its last session just ended) while the
// command arrives. The command has not run.
bool is_no_server(std::string_view stderr_text);

// The tmux commands that make, end, rename or resize a session or window, or
// attach, detach or move a client: each runs as a tmux process of its own,
// never over a control connection of ours (whose client would be moved or
// ended by it mid-exchange). Server::run_change is the one way to run them: ChangeCommand
// takes only these verbs (checked when compiled), and the plain runners
// (Server::run, run_if_server, and those of tmux.hpp and tmux_control.hpp)
// refuse them with std::logic_error, aliases and prefixes included.
inline constexpr std::string_view CHANGE_VERBS[] = {
    "new-session",   "kill-session",  "rename-session", "resize-window", "resize-pane",  "attach-session",
    "detach-client", "switch-client", "kill-server",    "new-window",    "kill-window",  "rename-window",
    "kill-pane",     "split-window",  "respawn-pane",   "respawn-window", "break-pane",  "join-pane",
    "move-window",   "swap-window",   "link-window",    "unlink-window", "move-pane",    "swap-pane",
    "select-layout", "rotate-window", "suspend-client", "lock-client",   "lock-session", "lock-server"};

// A session-changing verb as a compile-time constant: any other word does
// not compile.
class ChangeVerb {
 public:
  consteval ChangeVerb(const char* verb) : verb_(verb) {  // NOLINT: a literal on purpose
    bool known = false;
    for (std::string_view v : CHANGE_VERBS) known = known || v == verb_;
    if (!known) throw "not a session-changing tmux command: run it with Server::run";
  }
  constexpr std::string_view str() const { return verb_; }

 private:
  std::string_view verb_;
};

// One session-changing tmux command: its verb and the arguments after it.
class ChangeCommand {
 public:
  ChangeCommand(ChangeVerb verb, std::vector<std::string> args) : verb_(verb), args_(std::move(args)) {}
  std::string_view verb() const { return verb_.str(); }
  const std::vector<std::string>& args() const { return args_; }

 private:
  ChangeVerb verb_;
  std::vector<std::string> args_;
};

// True when `word`, as a tmux command word, names a session-changing command.
bool changes_clients(std::string_view word);
// std::logic_error when a command of args (split at ";") changes sessions or clients.
void refuse_change(const std::vector<std::string>& args);
// "tmux did not answer within N s": every time-out of ours says so.
std::string no_answer(double seconds);

// Makes an outside text safe as ONE argument of a tmux command line: tmux
// splits commands at any argument ending in ';', so a trailing ';' gets the
// backslash tmux expects to keep it literal.
std::string escape_arg(std::string_view arg);
// '#' -> "##" where tmux expands formats (new-session -s/-c, rename-session).
std::string escape_format(std::string_view text);

class Session;

class Server {
 public:
  // tmux_bin nullopt: "tmux" looked up on PATH; socket_name nullopt: tmux's default socket.
  explicit Server(std::optional<std::string> socket_name = std::nullopt,
                  std::optional<std::string> tmux_bin = std::nullopt);

  const std::optional<std::string>& socket_name() const { return socket_; }
  const std::string& tmux_bin() const { return tmux_bin_; }
  // argv for one tmux invocation on this server.
  std::vector<std::string> cmd(const std::vector<std::string>& args) const;
  // Runs one tmux command; TmuxError on a start failure, a non-zero exit or
  // output that is not UTF-8. Returns stdout.
  std::string run(const std::vector<std::string>& args) const;
  // Like run(), but nullopt when no server answers: none runs, or it is
  // exiting as the command arrives (the command then did not run).
  std::optional<std::string> run_if_server(const std::vector<std::string>& args) const;
  // The one way to run a session-changing command (one per command).
  // TmuxError as run(), "tmux did not answer within N s" when tmux did not
  // answer.
  std::string run_change(const ChangeCommand& change) const;
  // Like run_change, but nullopt when no server answers (as run_if_server).
  std::optional<std::string> run_change_if_server(const ChangeCommand& change) const;

  // The server's sessions in its own order; empty when no server runs or the
  // server is exiting.
  std::vector<Session> sessions() const;
  // Sessions whose name equals session_name exactly.
  std::vector<Session> filter_sessions(const std::string& session_name) const;
  // A new detached session; start_directory nullopt leaves it to tmux. Tried
  // twice when the first try meets a server that is exiting.
  Session new_session(const std::string& session_name, const std::optional<std::string>& start_directory,
                      bool attach, const std::vector<std::pair<std::string, std::string>>& environment, int x,
                      int y) const;

 private:
  std::optional<std::string> run_one_change(const ChangeCommand& change, bool if_server) const;

  std::optional<std::string> socket_;
  std::string tmux_bin_;
};

class Pane {
 public:
  Pane(Server server, std::string pane_id) : server_(std::move(server)), pane_id_(std::move(pane_id)) {}
  const std::string& pane_id() const { return pane_id_; }
  // Types text into the pane character by character (no key-name lookup);
  // enter presses Enter after it.
  void send_keys(const std::string& text, bool enter = true) const;

 private:
  Server server_;
  std::string pane_id_;
};

class Window {
 public:
  Window(Server server, std::string window_id) : server_(std::move(server)), window_id_(std::move(window_id)) {}
  const std::string& window_id() const { return window_id_; }
  // The window's current pane, read afresh; nullopt when tmux names none.
  std::optional<Pane> active_pane() const;

 private:
  Server server_;
  std::string window_id_;
};

class Session {
 public:
  Session(Server server, std::string session_id, std::string session_name)
      : server_(std::move(server)), session_id_(std::move(session_id)), session_name_(std::move(session_name)) {}
  const std::string& session_id() const { return session_id_; }      // "$N"
  const std::string& session_name() const { return session_name_; }  // as listed, or as renamed by this object
  const Server& server() const { return server_; }
  // The session's current window, read afresh.
  Window active_window() const;
  // Done too when the server has gone (the session went with it).
  void kill() const;
  // The session afterwards bears exactly new_name.
  void rename_session(const std::string& new_name);

 private:
  Server server_;
  std::string session_id_;
  std::string session_name_;
};

}  // namespace quorvel::core::tmux_client
