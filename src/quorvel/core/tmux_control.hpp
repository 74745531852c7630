#pragma once
// One persistent tmux control-mode client (`tmux -C attach-session -f
// ignore-size,no-output`, on pipes) that runs the frequent read-only tmux
// commands (the pane listing, the batched screen captures, the preview's row
// captures) without starting a tmux process for each. Callers get what the
// process would have given (stdout, stderr, exit status 0 or 1); when the
// connection is not there or fails (no session to attach to, the server
// restarted, its session ended, a reply that cannot be trusted), run() says
// so and the caller runs the process instead.
//
// A control-mode command is a line tmux parses (quotes, $VAR, ~, ';', '{}'),
// not an argv: only arguments made of SAFE characters are sent, each in
// single quotes (where tmux expands nothing); anything else is refused.
//
// Each command line is followed by a line `display-message -p <nonce>`, a
// fresh random word: the reply ends at the block that holds only the nonce,
// which no pane can have printed. Blocks before it are read as tmux frames
// them (%begin/%end/%error with the same time, number and flags), and a reply
// in which a frame line also appears as text, numbers do not rise, or a frame
// is left open is refused (the connection is reset): pane text cannot end or
// forge a reply. Notifications between blocks are skipped.
//
// Threads: any thread may call run(); commands are serialised by the
// connection's lock, and the calling thread writes the command and reads its
// reply itself (there is no reader thread), within its time limit. A reply not
// complete in time kills the client (the next call reconnects).
//
// The client is attached to the session of a pane the caller names when none
// runs (so `tmux ls` shows that session attached); it never changes a
// window's size and gets no pane output. When its session ends the client
// exits, and the next call with a pane of a live session starts another,
// once tmux is quiet (client_gate.hpp; a short wait, else the process path).
// A failed start is not retried for RETRY_S.
//
// Failures: never throws; run() returns NotThere or TimedOut.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"

namespace quorvel::core::tmux_control {

inline constexpr double RETRY_S = 1.0;

// 64 fresh random bits as 16 hex digits: a word no pane can have printed
// ahead, for separators and reply markers.
std::string random_hex();

// The command line for args as tmux reads them from argv ("; " separates
// commands), each argument single-quoted; nullopt when an argument holds a
// character outside the safe set (alphanumerics, " %@$#{}:_,.=|+-?<", tab and
// the unit separator 0x1f) or ends in ';'.
std::optional<std::string> command_line(const std::vector<std::string>& args);

enum class Scan { Incomplete, Done, Refused };

// Reads a reply from `text` (what the client wrote since the command was
// sent): Done with `out` filled (returncode 1 and stderr_text the error text
// when a command failed), Incomplete while the nonce block has not fully come,
// Refused when the framing cannot be trusted. `used` is set to the bytes up to
// the end of the nonce block.
Scan parse_reply(std::string_view text, std::string_view nonce, base::RunResult& out, std::size_t& used);

class Connection {
 public:
  enum class Status { Ok, NotThere, TimedOut };
  struct Result {
    Status status = Status::NotThere;
    base::RunResult reply;
  };

  // tmux_prefix: the executable and its socket options ({"tmux", "-L", "x"}).
  explicit Connection(std::vector<std::string> tmux_prefix);
  ~Connection();  // close()
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs args (as given to tmux on its command line) over the connection,
  // starting the client, attached to the session of attach_pane ("%N"), when
  // none runs. NotThere: not sent, or the connection failed before a reply
  // (run the process instead); TimedOut: no reply within timeout_s, the
  // client is killed.
  Result run(const std::vector<std::string>& args, double timeout_s, std::string_view attach_pane);
  // Ends the client (a later run starts another).
  void close();
  // False: run() returns NotThere without trying (the process path only).
  void set_enabled(bool enabled);
  // The running client's pid; nullopt when none runs.
  std::optional<int> client_pid() const;

 private:
  Status connect(std::string_view pane, double deadline);
  Result exchange(const std::string& line, double deadline);
  void reset(bool kill);

  std::vector<std::string> prefix_;
  mutable std::mutex mu_;
  bool enabled_ = true;
  std::optional<base::Child> child_;
  base::UniqueFd to_client_;
  base::UniqueFd from_client_;
  std::string pending_;  // read past the last reply (notifications)
  double retry_after_ = 0;
};

}  // namespace quorvel::core::tmux_control
