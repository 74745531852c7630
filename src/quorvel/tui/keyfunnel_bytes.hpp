#pragma once
// Byte recognisers of the Interactive Mode input path, and the whole-chunk
// filters that came before it. InputPipeline (keyfunnel_pipeline.cpp) routes
// a chunk key by key with the anchored match_* recognisers, unfinished_*,
// _decode_mouse_events and redact_keys. The whole-chunk filters (hotkey
// extraction, key rewriting, terminal-reply stripping, mouse-report
// splitting: _extract_*, _map_alt_enter, _decode_ctrl_csi_u_to_legacy,
// _split_*, _strip_term_replies, remove_*) are no longer on that route; they
// stay with their tests and fuzz targets.
//
// Everything here is stateless and works on raw bytes (never decoded text).
// The recognisers are hand-written scanners; each one accepts exactly what the
// regular expression quoted above it matches (leftmost match, alternatives in
// order, backtracking included), which the tests check against PCRE2.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::tui::keyfunnel {

namespace detail {

inline constexpr std::size_t NO_MATCH = static_cast<std::size_t>(-1);

// Key sequences.
inline constexpr std::string_view CTRL_BRACKET_CSI_U = "\x1b[93;5u";
inline constexpr std::string_view CTRL_BACKSLASH_CSI_U = "\x1b[92;5u";
inline constexpr std::string_view CTRL_P_CSI_U = "\x1b[112;5u";
inline constexpr std::string_view ALT_ENTER = "\x1b\r";
inline constexpr std::string_view SHIFT_ENTER_CSI_U = "\x1b[13;2u";
inline constexpr std::string_view ALT_UP = "\x1b[1;3A";
inline constexpr std::string_view ALT_DOWN = "\x1b[1;3B";
inline constexpr std::string_view COPY_CSI_U_SEQUENCES[3] = {"\x1b[99;9u", "\x1b[99;10u", "\x1b[99;6u"};
inline constexpr std::string_view PASTE_START = "\x1b[200~";
inline constexpr std::string_view PASTE_END = "\x1b[201~";

// How long an unfinished sequence that ends a read waits for the rest of
// its bytes (a slow link, ssh or a loaded machine, splits a key's bytes).
// A lone ESC waits ESC_HOLD: an Alt+Up cut after its ESC still switches,
// while Esc, the key agents are most often sent, reaches them no later than
// that. An ESC with more of a sequence behind it is a key on its way and
// waits SEQUENCE_HOLD. A paste's start marker cut for longer still opens
// the paste (InputPipeline keeps what of it went out).
inline constexpr double ESC_HOLD = 0.25;
// What may follow a lone ESC as the rest of its sequence (CSI, SS3, and the
// strings terminals reply with); anything else in a later read is a key of
// its own after the Esc key.
inline constexpr std::string_view SEQUENCE_AFTER_ESC = "[OP]_^X";
inline constexpr double SEQUENCE_HOLD = 0.5;
inline constexpr double hold_for(std::string_view tail) { return tail.size() <= 1 ? ESC_HOLD : SEQUENCE_HOLD; }
// Seconds a bracketed paste may go without new bytes before it is closed
// towards the session.
inline constexpr double PASTE_TIMEOUT = 1.0;

// Anchored recognisers: each returns the end offset of the match that starts
// at `pos` (the one a backtracking engine would report), or NO_MATCH.
// `$` means the end of `s`, or just before an LF that ends `s`.

// \x1b\[\<-?\d+;-?\d+;-?\d+[Mm]
std::size_t match_sgr_mouse(std::string_view s, std::size_t pos);
// \x1b\[M...
std::size_t match_x10_mouse(std::string_view s, std::size_t pos);
// \x1b\[\d+(?:;\d+)*u
std::size_t match_csi_u(std::string_view s, std::size_t pos);
// \x1b\[(?!48[;t])\d+(?:;\d+)*t
std::size_t match_xtwinops(std::string_view s, std::size_t pos);
// \x1bP[^\x1b\x9c]*(?:\x1b\\|\x9c)|\x1b\[[IO]|\x1b\[\?\d+(?:;\d+)*c|\x1b\[>\d+(?:;\d+)*c
//   |\x1b\[\?\d+(?:;\d+)*\$y|\x1b\[\d+;\d+R|\x1b\[\?\d+u
std::size_t match_term_response(std::string_view s, std::size_t pos);
// \x1b\[48(?:;[\d:]+)*t
std::size_t match_in_band_resize(std::string_view s, std::size_t pos);
// \x1bP[^\x1b\x9c]*$
std::size_t match_dcs_incomplete(std::string_view s, std::size_t pos);
// \x1b\[(9[7-9]|1[01]\d|12[0-2]);5u   (group 1 is the key code)
std::size_t match_csi_u_ctrl_letter(std::string_view s, std::size_t pos);
// \x1b\[\d+;(9|1[0-6]|2[5-9]|3[0-2])u
std::size_t match_csi_u_super(std::string_view s, std::size_t pos);
// \x1b\[\<[\d;\-]*$|\x1b\[M.{0,2}$|\x1b\[?\<?|\x1b$
std::size_t match_mouse_prefix(std::string_view s, std::size_t pos);

using Matcher = std::size_t (*)(std::string_view, std::size_t);

// Leftmost match at or after `from`: (start, end), start NO_MATCH when none.
std::pair<std::size_t, std::size_t> search(Matcher m, std::string_view s, std::size_t from = 0);
// Deletes the non-overlapping matches that a scan from the left finds.
std::string remove_all(Matcher m, std::string_view s);
// Same, also handing back every removed match in order.
std::string remove_all(Matcher m, std::string_view s, std::vector<std::string>& removed);

// Whether s (from an ESC to the end of the buffer) is a sequence that more
// bytes could still complete: ESC alone, a CSI before its final byte, an X10
// mouse report cut short, or an open DCS string (unfinished_dcs).
bool unfinished_sequence(std::string_view s);
// ESC P with no terminator yet; a last ESC may be the terminator's start.
bool unfinished_dcs(std::string_view s);

}  // namespace detail

// Keys as the event log may show them: escape sequences and control bytes
// as they are (printed as \x1b[1;3A, \r), every run of other bytes (typed
// or pasted text) only by its length, "<5>".
std::string redact_keys(std::string_view bytes);

// --- hotkey extraction ------------------------------------------------------
// Nothing found: before == data, after empty.

struct Extracted {
  std::string before;
  std::string after;
  bool found = false;
  bool operator==(const Extracted&) const = default;
};

struct ExtractedSequence {
  std::string before;
  std::string after;
  std::string matched_sequence;  // empty when nothing was found
  bool operator==(const ExtractedSequence&) const = default;
};

struct ExtractedDirection {
  std::string before;
  std::string after;
  int direction = 0;  // -1 Alt+Up, +1 Alt+Down, 0 none
  bool operator==(const ExtractedDirection&) const = default;
};

Extracted _extract_ctrl_bracket(std::string_view data);
Extracted _extract_ctrl_backslash(std::string_view data);
Extracted _extract_ctrl_p(std::string_view data);
ExtractedSequence _extract_copy_keys(std::string_view data);
ExtractedDirection _extract_alt_arrow(std::string_view data);

// --- key rewriting ------------------------------------------------------------

struct AltEnterMapped {
  std::string transformed_data;
  int replacement_count = 0;
  bool operator==(const AltEnterMapped&) const = default;
};

struct CsiUSplit {
  std::string remaining_bytes;
  std::vector<std::string> csi_u_sequences;
  bool operator==(const CsiUSplit&) const = default;
};

// Legacy Alt+Enter (ESC CR) -> kitty Shift+Enter, every occurrence.
AltEnterMapped _map_alt_enter(std::string_view data);
// Kitty Ctrl+letter reports -> their control bytes (ESC[99;5u -> 0x03).
std::string _decode_ctrl_csi_u_to_legacy(std::string_view data);
// Takes every kitty key report out of data.
CsiUSplit _split_csi_u(std::string_view data);

// --- terminal replies and mouse reports ---------------------------------------

struct StrippedReplies {
  std::string clean_data;
  std::string new_dcs_pending;
  bool operator==(const StrippedReplies&) const = default;
};

struct MouseSplit {
  std::string pty_bytes;
  std::string mouse_bytes;
  std::string new_pending;
  bool operator==(const MouseSplit&) const = default;
};

// Removes terminal replies and Super-modified keys from dcs_pending + data;
// an unterminated DCS string at the end is handed back as the new tail.
StrippedReplies _strip_term_replies(std::string_view data, std::string_view dcs_pending = {});
// Separates complete mouse reports from session bytes in pending + data; a
// cut-off mouse-report prefix at the end is handed back as the new tail.
MouseSplit _split_mouse_bytes(std::string_view data, std::string_view pending = {});

// One decoded mouse report, for the event log.
struct MouseRecord {
  bool sgr = true;         // fmt "sgr", else "x10"
  std::string action;      // "drag" "wheel" "press" "move" "release" | "x10"
  std::string button;      // SGR only
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t cb = 0;
  bool shift = false;      // SGR only
  bool meta = false;       // SGR only
  bool ctrl = false;       // SGR only
  bool operator==(const MouseRecord&) const = default;
};

// All SGR reports in buf (in order), then all X10 reports. A report whose
// numbers do not fit 64 bits is skipped.
std::vector<MouseRecord> _decode_mouse_events(std::string_view buf);

// In-band resize reports (ESC[48;...t) taken out of data, in order.
std::string remove_in_band_resize(std::string_view data, std::vector<std::string>& reports);
// Window-operation replies removed.
std::string remove_xtwinops(std::string_view data);

}  // namespace quorvel::tui::keyfunnel
