#pragma once
// tmux control: the one tmux executable and socket of this process, the one
// builder of tmux command lines, managed sessions ("quorvel-" + user-facing
// name, legacy "wyk-"), pane queries, one-process frame capture and key
// sending. capture_rows (and the session module's pane query and batched
// capture) go over one control-mode connection when it can take them
// (tmux_control.hpp), with the same results as a tmux process.
//
// The executable and socket are read from QUORVEL_TMUX_BIN / QUORVEL_TMUX_SOCKET
// (legacy WYK_*) once, by settle_settings() or the first call that needs them;
// later changes of the environment have no effect.
//
// Every tmux target is exact: sessions by id ($N) or "=" + managed name, panes
// and windows by id (%N, @N). A user-facing name holding control characters,
// a backslash, ':' or '.' is refused with TmuxError by create_session and
// rename_session before tmux runs; lookups simply find no session for it.
//
// A server that is not running, or is exiting because its last session just
// ended (tmux's exit-empty), has no sessions: lookups find none, and
// create_session after killing the only session starts a new server.
//
// Failure is reported per group, as its callers need it:
// - Managed sessions throw TmuxError when tmux fails: an action the user asked
//   for must not pass for "no such session". kill_session, rename_session and
//   resize_window return false for a session that is not there (rename also
//   when tmux refuses the rename); rename_session and create_session throw
//   TmuxError for a name tmux would not keep as given.
// - Pane queries run on the polling paths, where "cannot tell now" is normal:
//   get_cursor_state, get_pane_metrics, get_pane_id and active_pane_id return
//   nullopt, capture_pane and capture_pane_plain "" for a session without a
//   pane. A tmux that cannot be started still throws std::system_error from
//   capture_pane*, get_cursor_state, get_pane_metrics and resize_window.
// - Frame capture (capture_frame, capture_rows) returns nullopt for any tmux
//   failure: the preview keeps its last frame.
// - Key sending returns a KeySendResult (ok false, stderr_text the cause) and
//   records it, since the key event log needs the failure's text; send_keys
//   still lets std::system_error through when tmux cannot be started.
// - tmux output that is not UTF-8 throws TextDecodeError from capture_pane*,
//   get_pane_id, capture_frame, capture_rows and send_keys (its stderr);
//   get_cursor_state and get_pane_metrics return nullopt for it.
// - The parsers in detail return nullopt for text they cannot read.
// These are kept apart on purpose: each caller handles its group's way, and
// folding them together would change what a caller does on failure.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"
#include "quorvel/core/tmux_client.hpp"
#include "quorvel/core/tmux_control.hpp"

namespace quorvel::core::tmux {

using tmux_client::Pane;
using tmux_client::Server;
using tmux_client::Session;
using tmux_client::TmuxError;
using tmux_client::Window;

namespace detail {
inline constexpr std::string_view PREFIX = "quorvel-";
inline constexpr std::string_view LEGACY_PREFIX = "wyk-";
inline constexpr std::int64_t PREVIEW_HISTORY = 2000;
inline constexpr std::int64_t STATE_HISTORY = 120;
inline constexpr std::string_view FRAME_META_SENTINEL = "__QUORVEL_FRAME_META__";
inline constexpr double HEX_SEND_TIMEOUT_S = 5.0;

// The settled executable and socket (resolved on first use).
const std::string& tmux_bin();
const std::optional<std::string>& tmux_socket();
}  // namespace detail

// Output of a tmux command we run ourselves that is not UTF-8.
class TextDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CursorState {
  bool visible;
  std::int64_t x;
  std::int64_t y;
  std::int64_t pane_height;
  bool operator==(const CursorState&) const = default;
};

struct PaneMetrics {
  std::int64_t history_size;
  std::int64_t pane_height;
  bool operator==(const PaneMetrics&) const = default;
};

struct Frame {
  std::string ansi_content;
  std::int64_t history_size;
  std::int64_t pane_width;
  std::int64_t pane_height;
  CursorState cursor;
  bool operator==(const Frame&) const = default;
};

struct KeySendResult {
  bool ok;
  std::string stderr_text;  // event key "stderr"
  double duration_ms;
  std::string method;
  std::vector<std::string> argv;
  bool operator==(const KeySendResult&) const = default;
};

// --- executable, socket, command line, server handle -------------------------
// Reads the executable and socket now if they were not read yet (a legacy
// name's warning is written then); start-up calls it before the interface
// takes the terminal, so that warning is seen.
void settle_settings();
std::string _resolve_tmux_bin();
std::optional<std::string> _resolve_socket_name();
// executable, "-L socket" when set, then args unchanged.
std::vector<std::string> _tmux_cmd(const std::vector<std::string>& args = {});
// A new client handle on the configured server.
Server get_server();

// --- managed sessions --------------------------------------------------------
std::string strip_managed_prefix(std::string_view session_name);
std::vector<Session> list_sessions();
std::optional<Session> get_session(const std::string& name);
bool session_exists(const std::string& name);
bool kill_session(const std::string& name);
// TmuxError, the old name kept, when tmux would store the new name otherwise.
bool rename_session(const std::string& old_name, const std::string& new_name);
// Runs `command` in a new session that ends when the command exits. TmuxError,
// leaving no new session, when tmux would store the name otherwise than given.
Session create_session(const std::string& name, const std::string& command,
                       const std::optional<std::string>& working_dir = std::nullopt);

// --- pane queries ------------------------------------------------------------
std::string capture_pane(const std::string& name, std::int64_t history = detail::PREVIEW_HISTORY);
std::string capture_pane_plain(const std::string& name, std::int64_t history = detail::STATE_HISTORY);
std::optional<CursorState> get_cursor_state(const std::string& name);
std::optional<PaneMetrics> get_pane_metrics(const std::string& name);
std::optional<std::string> get_pane_id(const std::string& name);
// The id of the pane keys for the session reach (its active window's active
// pane, found as send_keys finds it); nothing when there is none or tmux fails.
std::optional<std::string> active_pane_id(const std::string& name);
bool resize_window(const std::string& name, std::int64_t width, std::int64_t height);

// --- frame capture -----------------------------------------------------------
std::optional<Frame> capture_frame(const std::string& pane_id, std::int64_t history = detail::PREVIEW_HISTORY);

// Several row ranges of one pane and its frame metadata, all as the pane was
// at one moment (one tmux run). Rows are numbered as tmux does in
// capture-pane -S/-E: from the first visible row (0; history rows negative),
// or, with from_top, from the oldest history row (0; the first visible row
// is then history_size). Each range is captured as capture_frame captures
// (colour escapes, wrapped lines joined) and kept exactly as tmux printed it,
// trailing line feeds included.
struct RowBound {
  std::int64_t row = 0;
  bool from_top = false;
  bool operator==(const RowBound&) const = default;
};
struct RowRange {
  RowBound first;
  std::optional<RowBound> last;  // none: down to the last visible row
  bool operator==(const RowRange&) const = default;
};
struct PaneRows {
  std::vector<std::string> ranges;  // one text per asked range, in order
  Frame frame;                      // the metadata; its ansi_content is empty
  bool otherwise = false;           // the ranges are RowsOtherwise's
  int runs = 1;                     // capture runs it took (not part of what was captured)
  bool operator==(const PaneRows& o) const {
    return ranges == o.ranges && frame == o.frame && otherwise == o.otherwise;
  }
};
// Ranges taken instead when at capture time the pane's history is not
// min_history..max_history rows or its size not width x height. The ranges
// asked are first taken as if it were (with min_history rows): a pane that
// is not so costs a second run. With look_first (for a pane that was
// seen changing), the pane's history and size are asked first over the
// control connection, a question far cheaper than a capture run, and the
// capture is taken as they say.
struct RowsOtherwise {
  std::int64_t min_history = 0, max_history = 0, width = 0, height = 0;
  std::vector<RowRange> ranges;
  bool look_first = false;
};
// none for a pane id other than % and digits, for no range, when tmux cannot run or fails,
// when its output cannot be read back, or when the pane changed under every one of a few runs.
std::optional<PaneRows> capture_rows(const std::string& pane_id, const std::vector<RowRange>& ranges,
                                     const RowsOtherwise* otherwise = nullptr);

// --- key sending -------------------------------------------------------------
KeySendResult send_keys(const std::string& name, const std::string& keys, bool literal = false);
// Bounded: a tmux still running after 5 s is killed and the result is ok=false.
KeySendResult send_keys_hex(const std::string& pane_id, std::string_view raw_bytes);

// --- parsers of tmux output (pure; exposed for tests and fuzzing) ------------
namespace detail {
std::optional<CursorState> parse_cursor_state(std::string_view out);
std::optional<PaneMetrics> parse_pane_metrics(std::string_view out);
std::optional<Frame> parse_frame_output(std::string_view out);
// capture_rows' output: each range's text ended by its separator (the
// separator of range k is `separator` followed by k in decimal), then the
// frame metadata line.
std::optional<PaneRows> parse_rows_output(std::string_view out, std::string_view separator, std::size_t count);
// Python int() of a field as the queries use it: optional sign, decimal digits.
std::optional<std::int64_t> parse_int(std::string_view s);
// "%" and decimal digits: a pane id as tmux gives it.
bool is_pane_id(std::string_view id);
// Quotes one word for a POSIX shell.
std::string shell_quote(std::string_view s);
// Refuses (TmuxError) a user-facing name tmux could not keep as given.
void check_user_name(std::string_view name);
// Runs _tmux_cmd(args) with stdin on /dev/null, killed after timeout_s (a
// stuck server must not hold the caller): nullopt when tmux cannot be started
// or was killed.
std::optional<base::RunResult> run_bounded(const std::vector<std::string>& args, double timeout_s);
// The process's control-mode connection on the configured server.
tmux_control::Connection& connection();
// run_bounded for the frequent read-only commands: over connection() when it
// takes them (started, attached to the session of attach_pane, when none
// runs), by a process otherwise. nullopt also when the connection got no
// reply in time (the server is stalled: a process would wait as long).
std::optional<base::RunResult> run_hot(const std::vector<std::string>& args, double timeout_s,
                                       std::string_view attach_pane);
// run_hot's first half: args over connection() only. Sent: the reply and
// where each command's block ends in its stdout_text; Stalled: no reply in
// time (run no process either); NotThere: run the process instead.
struct HotReply {
  enum class Via { Sent, Stalled, NotThere } via = Via::NotThere;
  base::RunResult reply;
  std::vector<std::size_t> block_ends;
};
HotReply run_over_connection(const std::vector<std::string>& args, double timeout_s, std::string_view attach_pane);
// Whether a capture may go over the connection through a buffer: only where
// tmux prints a buffer to a control client safely. 3.4 to 3.8 print it from
// memory they may have just freed (show-buffer), and keep the text of every
// capture-pane -p a control client runs, so there a capture is a process.
bool captures_over_connection();
// The rows of capture_rows from a reply over the connection: the block that
// holds only `marker`, then `count` blocks (one range each), then the frame
// metadata as the last block. With `buffered`, a range is the four blocks of a
// capture into a buffer (capture, mark, show, delete), its text what the show
// printed, decoded. nullopt when the blocks are not so.
std::optional<PaneRows> parse_rows_blocks(std::string_view out, const std::vector<std::size_t>& block_ends,
                                          std::string_view marker, std::size_t count, bool buffered = false);
}  // namespace detail

}  // namespace quorvel::core::tmux

template <>
struct std::hash<quorvel::core::tmux::CursorState> {
  std::size_t operator()(const quorvel::core::tmux::CursorState& c) const noexcept {
    std::size_t h = std::hash<bool>{}(c.visible);
    for (auto v : {c.x, c.y, c.pane_height}) h = h * 1000003u ^ std::hash<std::int64_t>{}(v);
    return h;
  }
};
template <>
struct std::hash<quorvel::core::tmux::PaneMetrics> {
  std::size_t operator()(const quorvel::core::tmux::PaneMetrics& m) const noexcept {
    return std::hash<std::int64_t>{}(m.history_size) * 1000003u ^ std::hash<std::int64_t>{}(m.pane_height);
  }
};
