#pragma once
// Byte recognisers of the Interactive Mode input path. InputPipeline
// (keyfunnel_pipeline.cpp) routes a chunk key by key with the anchored
// match_* recognisers, unfinished_*, _decode_mouse_events and redact_keys.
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
// A lone ESC held from an earlier read is joined by a later read only where
// that read continues a key: a CSI ("[" and more of it) or an SS3 key ("O"
// and its letter). Anything else (a lone "[", "O", "P", "]", a letter) is a
// key of its own typed after the Esc key, never Alt+key. A terminal reply
// arrives whole, so no reply is joined to an ESC a read earlier.
bool continues_escape(std::string_view read);
inline constexpr double SEQUENCE_HOLD = 0.5;
inline constexpr double hold_for(std::string_view tail) { return tail.size() <= 1 ? ESC_HOLD : SEQUENCE_HOLD; }
// Seconds a bracketed paste may go without new bytes before it is closed
// towards the session.
inline constexpr double PASTE_TIMEOUT = 1.0;

// Anchored recognisers: each returns the end offset of the match that starts
// at `pos` (the one a backtracking engine would report), or NO_MATCH.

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
// \x1b\[(9[7-9]|1[01]\d|12[0-2]);5u   (group 1 is the key code)
std::size_t match_csi_u_ctrl_letter(std::string_view s, std::size_t pos);
// \x1b\[\d+;(9|1[0-6]|2[5-9]|3[0-2])u
std::size_t match_csi_u_super(std::string_view s, std::size_t pos);

// \x1bP[^\x1b\x9c]*$
std::size_t match_dcs_incomplete(std::string_view s, std::size_t pos);
// \x1b\[\<[\d;\-]*$|\x1b\[M.{0,2}$|\x1b\[?\<?|\x1b$
std::size_t match_mouse_prefix(std::string_view s, std::size_t pos);

using Matcher = std::size_t (*)(std::string_view, std::size_t);

// The patterns by their module names.
inline constexpr Matcher SGR_MOUSE_RE = match_sgr_mouse;
inline constexpr Matcher X10_MOUSE_RE = match_x10_mouse;
inline constexpr Matcher CSI_U_RE = match_csi_u;
inline constexpr Matcher XTWINOPS_RE = match_xtwinops;
inline constexpr Matcher TERM_RESPONSE_RE = match_term_response;
inline constexpr Matcher IN_BAND_RESIZE_RE = match_in_band_resize;
inline constexpr Matcher DCS_INCOMPLETE_RE = match_dcs_incomplete;
inline constexpr Matcher CSI_U_CTRL_LETTER_RE = match_csi_u_ctrl_letter;
inline constexpr Matcher CSI_U_SUPER_RE = match_csi_u_super;
inline constexpr Matcher MOUSE_PREFIX_RE = match_mouse_prefix;

// s without every match of m (the non-overlapping ones a scan from the left finds).
std::string remove_all(Matcher m, std::string_view s);

// Leftmost match at or after `from`: (start, end), start NO_MATCH when none.
std::pair<std::size_t, std::size_t> search(Matcher m, std::string_view s, std::size_t from = 0);

// Whether s (from an ESC to the end of the buffer) is a sequence that more
// bytes could still complete: ESC alone, a CSI before its final byte, an X10
// mouse report cut short, or an open DCS string (unfinished_dcs).
bool unfinished_sequence(std::string_view s);
// ESC P with no terminator yet, shaped as the start of a reply a terminal
// sends as a DCS string (XTVERSION ">|", DECRPTUI "!|", XTGETTCAP "1+r"
// "0+r", DECRQSS "1$r" "0$r"); a last ESC may be the terminator's start.
// Anything else after ESC P is typing (Alt+Shift+P, then more keys).
bool unfinished_dcs(std::string_view s);

}  // namespace detail

// --- key operations ----------------------------------------------------------
// Stateless; each takes one byte string and returns new values. InputPipeline
// applies them to the key (or stretch of bytes) at hand, so keys keep the
// order they were typed in.

// (before, after, found): the first occurrence of the key in either form
// cut out; not found: (data, "", false/""/0). The earliest occurrence wins.
struct Extracted {
  std::string before;
  std::string after;
  bool found = false;
  bool operator==(const Extracted&) const = default;
};
struct ExtractedKey {
  std::string before;
  std::string after;
  std::string matched_sequence;
  bool operator==(const ExtractedKey&) const = default;
};
struct ExtractedArrow {
  std::string before;
  std::string after;
  int direction = 0;  // -1 Alt+Up, +1 Alt+Down
  bool operator==(const ExtractedArrow&) const = default;
};
Extracted _extract_ctrl_bracket(std::string_view data);    // ESC[93;5u, 0x1D
Extracted _extract_ctrl_backslash(std::string_view data);  // ESC[92;5u, 0x1C
Extracted _extract_ctrl_p(std::string_view data);          // ESC[112;5u, 0x10
ExtractedKey _extract_copy_keys(std::string_view data);    // COPY_CSI_U_SEQUENCES
ExtractedArrow _extract_alt_arrow(std::string_view data);  // ESC[1;3A, ESC[1;3B

// Every ESC CR (legacy Alt+Enter) replaced by ESC[13;2u (Shift+Enter).
struct AltEnterMapped {
  std::string transformed_data;
  std::int64_t replacement_count = 0;
  bool operator==(const AltEnterMapped&) const = default;
};
AltEnterMapped _map_alt_enter(std::string_view data);
// Every kitty Ctrl+letter report (ESC[97;5u .. ESC[122;5u) as its control byte.
std::string _decode_ctrl_csi_u_to_legacy(std::string_view data);
// The kitty key reports taken out, in order, and the bytes left.
struct CsiUSplit {
  std::string remaining_bytes;
  std::vector<std::string> csi_u_sequences;
  bool operator==(const CsiUSplit&) const = default;
};
CsiUSplit _split_csi_u(std::string_view data);

// dcs_pending + data without terminal replies and Super keys; an
// unterminated DCS string at its end is handed back as the new held tail.
struct RepliesStripped {
  std::string clean_data;
  std::string new_dcs_pending;
  bool operator==(const RepliesStripped&) const = default;
};
RepliesStripped _strip_term_replies(std::string_view data, std::string_view dcs_pending = {});
// pending + data split into the session's bytes, the complete mouse reports
// and the mouse report cut at its end (held for the next call).
struct MouseSplit {
  std::string pty_bytes;
  std::string mouse_bytes;
  std::string new_pending;
  bool operator==(const MouseSplit&) const = default;
};
MouseSplit _split_mouse_bytes(std::string_view data, std::string_view pending = {});

// Keys as the event log may show them: escape sequences and control bytes
// as they are (printed as \x1b[1;3A, \r), every run of other bytes (typed
// or pasted text) only by its length, "<5>".
std::string redact_keys(std::string_view bytes);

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

}  // namespace quorvel::tui::keyfunnel
