#pragma once
// The visible screens of many panes in few tmux processes: for each pane a
// sentinel line (display-message) and its plain capture (capture-pane -pJ),
// chained with ";" in one command line built by the tmux module's _tmux_cmd.
// tmux refuses a command line past about 16 KiB ("command too long"), so the
// panes are split into batches of at most CAPTURE_BATCH_BYTES of arguments,
// one tmux command each (one for up to about 17 panes), over the tmux
// module's control connection (tmux::detail::run_over_connection: there each
// capture goes through a named buffer, see tmux_control::capture_buffer_name),
// else one process each.
//
// The sentinel carries a random token drawn for each call, and the sections
// must come back in the order asked for, so text a program prints into its
// pane can never pass for another pane's screen.
//
// tmux stops a chain at the first command that fails (a pane closed since it
// was listed): the panes before it are returned, the rest are missing.
// Failures: never throws for tmux failures; capture_panes_plain returns nullopt, the parsers skip
// what they cannot read.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::session {

// Pane id ("%N") -> its visible screen as plain text (trailing newlines
// removed). Ids that are not of the form %N are skipped. nullopt when tmux
// cannot be started, takes longer than 10 s or refuses a batch; an empty map
// for an empty list (tmux not run).
std::optional<std::map<std::string, std::string>> capture_panes_plain(const std::vector<std::string>& pane_ids);

namespace detail {
inline constexpr std::string_view CAPTURE_SENTINEL = "__QUORVEL_CAPTURE__";
inline constexpr double CAPTURE_TIMEOUT_S = 10.0;
inline constexpr std::size_t CAPTURE_BATCH_BYTES = 8192;
// The panes in batches whose command lines stay within about `max_bytes`
// (one pane per batch at least), in order.
std::vector<std::vector<std::string>> split_batches(const std::vector<std::string>& pane_ids, std::size_t max_bytes);
// "%" followed by one or more digits.
bool is_pane_id(std::string_view id);
// The arguments given to _tmux_cmd for `pane_ids` (all valid) and `token`.
// With `buffer` (from tmux_control::capture_buffer_name), each pane is captured
// into the buffer `buffer` + "_" + its index and shown, for a control client.
std::vector<std::string> capture_batch_args(const std::vector<std::string>& pane_ids, std::string_view token,
                                            std::string_view buffer = {});
// Splits the chain's output. Sections are taken in order while each one's
// sentinel line is exactly CAPTURE_SENTINEL + token + "\t" + the next pane id
// expected; parsing stops at the first that is not. A sentinel line of the
// right token inside a section ends it, so a section never holds one.
// `buffered`: the sections are what show-buffer printed (decoded here; parsing
// stops at one that is not such output).
std::map<std::string, std::string> parse_capture_batch(std::string_view out, std::string_view token,
                                                       const std::vector<std::string>& pane_ids,
                                                       bool buffered = false);
}  // namespace detail

}  // namespace quorvel::core::session
