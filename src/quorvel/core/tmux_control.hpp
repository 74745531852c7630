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
// forge a reply. Notifications between blocks are skipped, except pane output
// (%output lines, tmux-escaped: one line each, never a frame line), which
// goes to the watch.
//
// The watch: while one is on, the client reports the output of the watched
// session. tmux queues a command's reply behind the pane output already
// pending for the client, so a flooding pane holds back every reply of a
// client that watches it: the output watch has a connection of its own and
// the module's connection (tmux::detail::connection()) runs commands only.
// The client then follows that session (`switch-client -c <its name>`) and
// takes pane output (its no-output flag is dropped, and set again when the
// watch ends); after a report the reporting pane is paused for this client
// (the pane keeps running; only the reports stop) until resume(), so a
// streaming pane costs nothing between captures. Which pane is on, paused or
// not held, and the commands that move it, are PaneOutputs'
// (pane_output.hpp): no pane outside the client's session stays on, since
// tmux then keeps all it prints (and a respawn of it crashes the server).
// The session's panes are listed before any is turned on, after a switch,
// when the watch ends and when tmux tells of panes moved (layout, windows).
// A watch asked before any client runs starts one, attached to the watched
// session.
// A server that does not answer is waited for, never swarmed: a command (or
// the attach) not answered in time leaves its reply owed and the client
// kept; until the reply comes, run() sends nothing and starts no process
// (TimedOut at once), no second client starts, and the reader waits for the
// reply. Such a client is never killed: dropped (close(), disabled) it is
// left to end by itself, and this connection starts no other client until it
// has. These rules are the client's states and their moves (client_life.hpp).
// When the client that follows the watched session ends (its session or
// server went, a time-out, a reply refused, close()) the watch ends with it:
// watching() turns false and a new watch() starts over. A watch not yet
// followed by the client that ended starts a new one.
//
// Threads: any thread may call run(); commands are serialised by the
// connection's lock, and the calling thread writes the command and reads its
// reply itself, within its time limit; output reports read with it are handed
// to the watch's listener on that thread, after the lock is released. A reply
// not complete in time is owed (see above). The
// first watch() starts a reader thread. It never holds the lock while it
// waits: it waits (epoll) for a wake-up or, while a watch is on and no
// command runs, for the client to write (a command takes the client out of
// its set while it runs, so a reply wakes no one else). Woken, it takes the
// lock to read the notifications, start the client for the watch, or run the
// watch's own commands (switch, flags, pause, continue; each bounded at
// WATCH_COMMAND_S), waiting for their reply before it lets the lock go, so no
// reply block of theirs can mix with a caller's. watch(), resume(),
// unwatch() and watching() never wait on tmux nor on the lock (watch() and
// unwatch() only for a listener call under way): they leave what they ask
// to the reader (the UI thread calls them).
//
// The client is attached to the session of a pane the caller names when none
// runs (so `tmux ls` shows that session attached); it never changes a
// window's size and gets no pane output unless watching. When its session
// ends the client exits, and the next call with a pane of a live session
// starts another. A failed start is not retried for RETRY_S, doubled after
// each failure up to MAX_RETRY_S.
//
// Failures: never throws; run() returns NotThere or TimedOut; watch()
// returns 0 when it cannot start.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "quorvel/core/client_life.hpp"
#include "quorvel/core/pane_output.hpp"

namespace quorvel::core::tmux_control {

inline constexpr double RETRY_S = 1.0;
inline constexpr double MAX_RETRY_S = 30.0;
// The bound of the question that finds the server's socket, when tmux is asked.
inline constexpr double PROBE_S = 2.0;
// How long ending a client waits for it to exit before it is killed.
inline constexpr double RESET_WAIT_S = 2.0;
// The bound of the client's attach for a watch and of the watch's own commands.
inline constexpr double WATCH_COMMAND_S = 10.0;
// How long no client of ours starts after a server refused one (another
// protocol) or the tmux found is not one it was checked with.
inline constexpr double REFUSED_RETRY_S = 240.0;

// The reason in what a client of ours wrote when the server refused it for
// another protocol ("protocol version mismatch (client 8, server 9)"), else
// nullopt.
std::optional<std::string> refusal(std::string_view said);
// How many refusals were told (each reason once per process), for tests.
int refusal_notices();

// 64 fresh random bits as 16 hex digits: a word no pane can have printed
// ahead, for separators and reply markers.
std::string random_hex();

// Captures over a control client. tmux keeps the text of every
// `capture-pane -p` a control client runs, so these clients capture into a
// named buffer instead, print it with show-buffer and delete it. A named
// buffer is never the one a user's paste takes nor one buffer-limit drops.
//
// A buffer name no other capture (of this process or another) uses.
std::string capture_buffer_name();
// The commands after `capture-pane ... -b name`: they print the buffer and
// delete it. A set-buffer -a first appends a mark, so the buffer exists even
// for an empty capture (show-buffer would fail and end the command list), and
// the print shows whether tmux escaped it.
std::vector<std::string> show_capture_buffer_args(const std::string& name);
// The text `capture-pane -p` would have given (with its final newline) from
// what show-buffer printed to a control client: as it is (tmux 3.4 and
// later), or escaped (3.3a: `\\`, `\$`, C escapes, `\ooo` octal; newlines and
// valid UTF-8 as they are), as the mark's tab shows; nullopt when the text is
// not such output. Pure: it decodes only what it is given.
std::optional<std::string> shown_capture_text(std::string_view shown);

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
// the end of the nonce block. When Done and `outputs` is given, the panes of
// the %output notifications between the blocks are appended to it; when
// `block_ends` is given, it gets where each block's text ends in stdout_text,
// block by block (a failed block's text is not there: it ends where the
// block before it did).
Scan parse_reply(std::string_view text, std::string_view nonce, base::RunResult& out, std::size_t& used,
                 std::vector<std::string>* outputs = nullptr, std::vector<std::size_t>* block_ends = nullptr);

class Connection {
 public:
  enum class Status { Ok, NotThere, TimedOut };
  struct Result {
    Status status = Status::NotThere;
    base::RunResult reply;
    // Ok: where each command's block of text ends in reply.stdout_text
    // (parse_reply): tmux frames the blocks, so no pane text can move them.
    std::vector<std::size_t> block_ends;
  };
  // Told that a watched pane printed; runs on the reader thread or on a
  // command's calling thread, never under the connection's lock. Must only
  // hand over (it must not call the connection); its exceptions are dropped.
  using OutputListener = std::function<void()>;

  // tmux_prefix: the executable and its socket options ({"tmux", "-L", "x"}).
  explicit Connection(std::vector<std::string> tmux_prefix);
  ~Connection();  // ends the reader thread, then close()
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs args (as given to tmux on its command line) over the connection,
  // starting the client, attached to the session of attach_pane ("%N"), when
  // none runs. NotThere: not sent, or the connection failed before a reply
  // (run the process instead); TimedOut: no reply within timeout_s, or the
  // client's last reply is still owed (the server is silent: the client is
  // kept, nothing is sent).
  Result run(const std::vector<std::string>& args, double timeout_s, std::string_view attach_pane);
  // Ends the client (a later run starts another; the watch ends).
  void close();
  // False: run() returns NotThere without trying (the process path only),
  // and no watch runs.
  void set_enabled(bool enabled);
  // The running client's pid; nullopt when none runs.
  std::optional<int> client_pid() const;

  // Reports the output of the session that holds pane_id ("%N") to
  // listener from now on, in place of any other watch. Returns the watch's
  // ticket; 0 when it cannot (not a pane id, disabled).
  std::uint64_t watch(std::string_view pane_id, OutputListener listener);
  // The panes paused after a report are reported again.
  void resume(std::uint64_t ticket);
  // Ends the watch: nothing is reported once it returns (a listener call
  // under way is waited for). The client stays, without pane output.
  void unwatch(std::uint64_t ticket) noexcept;
  // True from watch() until the watch ends, its client ends or cannot start.
  bool watching(std::uint64_t ticket) const;

 private:
  // Reply: the command's reply (parse_reply); Skip: everything up to the
  // nonce block is dropped but pane output; Attach: Skip, and the client has
  // attached to its session (told by %session-changed).
  enum class Mode { Reply, Skip, Attach };
  // A reply the client has not given in time.
  struct Owed {
    std::string nonce;
    Mode mode = Mode::Skip;
    bool output = false;         // an attach: with pane output
    std::uint64_t follows = 0;   // an attach: for this watch
    double sent = 0;             // when it was sent
    std::string unsent;          // the rest of the command the server did not read in time
  };

  Status connect(std::string_view pane, bool output, double deadline, std::vector<std::string>& outputs);
  Result exchange(const std::string& line, double deadline, Mode mode, std::vector<std::string>& outputs);
  // Not answered in time: the reply is owed.
  void owe(Owed owed);
  Result read_reply(const std::string& nonce, double deadline, Mode mode, std::vector<std::string>& outputs);
  void refused(const std::string& why);
  Status settle(double deadline, std::vector<std::string>& outputs);
  void keep_listening();
  static void reap_later(base::Child child, base::UniqueFd from_client, std::shared_ptr<std::atomic<int>> unended);
  static void end_later(base::Child child, base::UniqueFd to_client, base::UniqueFd from_client, bool kill);
  // Moves the client's life by `event` (ClientLife::table()) and does what the move asks.
  void step(ClientLife::Event event);
  // Ends the client (`why`: failed or dropped) and forgets what it held.
  void reset(ClientLife::Event why);
  // reset(); the watch ends when ends_watch or when this client served it.
  void end_client(ClientLife::Event why, bool ends_watch = false);
  void read_loop() noexcept;
  bool start_for_watch(std::vector<std::string>& outputs);
  void apply_watch(std::vector<std::string>& outputs);
  void attached(bool output);
  void read_notifications(std::vector<std::string>& outputs);
  void take_lines(std::vector<std::string>& outputs);
  bool note_output(const std::vector<std::string>& panes);
  void tell_listener();
  void end_watch(std::uint64_t ticket);
  void listen(bool on);
  void wake() const noexcept;

  std::vector<std::string> prefix_;
  // The client and its pipes; held for a whole exchange.
  mutable std::mutex mu_;
  std::atomic<bool> enabled_{true};
  std::atomic<bool> quit_{false};
  // The client's life (under mu_): its state (client_life.hpp) and the data
  // each state has; a member not of the current state is empty.
  struct Life {
    ClientLife::State state = ClientLife::State::none;
    // starting .. owed: the client, its pipes, what was read past the last reply
    base::Child child;
    base::UniqueFd to_client;
    base::UniqueFd from_client;
    std::string pending;
    std::uint64_t following = 0;             // the watch whose session the client is on
    std::optional<std::string> client_name;  // empty: it cannot be written in a command
    Owed owed;                               // owed
    Retry retry{RETRY_S, MAX_RETRY_S};       // when a start may be tried (kept across clients)
  };
  Life life_;
  // Clients of this connection dropped while owed a reply and not ended yet
  // (their reapers hold it): no start until none is left.
  std::shared_ptr<std::atomic<int>> unended_ = std::make_shared<std::atomic<int>>(0);
  // The client's side of the watch (under mu_).
  PaneOutputs outputs_;     // what the client holds of each pane's output
  bool audit_ = false;      // panes may have moved: listed before the next change
  bool listen_ = false;      // attached: the reader reads its notifications (the watch is on)
  bool registered_ = false;  // the client's output is in the reader's set
  std::atomic<bool> reader_started_{false};
  base::UniqueFd wake_fd_;   // wakes the reader (an eventfd)
  base::UniqueFd epoll_fd_;  // the reader waits on it: wake_fd_, and the client between commands

  // The watch as asked (under watch_mu_, which is taken after mu_, never before).
  mutable std::mutex watch_mu_;
  std::uint64_t ticket_ = 0;
  std::uint64_t last_ticket_ = 0;
  bool alive_ = false;
  std::string pane_;
  std::vector<std::string> to_pause_;  // reported since the last resume, not yet paused
  bool resume_ = false;
  std::atomic<bool> any_paused_{false};  // outputs_ holds a pane paused (written under mu_)
  std::thread reader_;

  // Held while the listener runs (taken before watch_mu_).
  std::mutex listener_mu_;
  OutputListener listener_;
};

}  // namespace quorvel::core::tmux_control
