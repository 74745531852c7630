/*
 * Byte-level scanners and rewrites for the input path. Each hand-written matcher takes a buffer
 * and a start position and returns the end offset of its pattern anchored there, or NO_MATCH.
 * search() finds the first match by trying only ESC positions, and remove_all() drops every match.
 * On top of these sit splitters and rewrites: mouse reports against session bytes, terminal
 * replies (carrying an open DCS string between reads), hotkeys, copy keys, Alt-arrows, Alt-Enter
 * and Ctrl-letter CSI u keys. Splitters that take a pending buffer prefix it to the new data, so a
 * sequence cut across two reads is matched whole.
 */
#include "quorvel/tui/keyfunnel_bytes.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>

namespace quorvel::tui::keyfunnel {

namespace detail {
namespace {

constexpr char ESC = '\x1b';
constexpr char ST8 = '\x9c';  // 8-bit string terminator

// Bounds-checked byte test: a position past the end never matches, so the matchers below need no
// separate length checks.
inline bool at(std::string_view s, std::size_t p, char c) { return p < s.size() && s[p] == c; }
inline bool is_digit_at(std::string_view s, std::size_t p) {
  return p < s.size() && s[p] >= '0' && s[p] <= '9';
}
// End of the run of ASCII digits starting at p (p itself when there is none).
inline std::size_t digit_run(std::string_view s, std::size_t p) {
  while (is_digit_at(s, p)) ++p;
  return p;
}
// \d+(?:;\d+)* starting at p; NO_MATCH when no digit stands at p. The greedy
// loops never gain from backtracking here: giving back digits or groups
// leaves a digit or ';' where the caller's final byte must stand.
inline std::size_t param_list(std::string_view s, std::size_t p) {
  std::size_t q = digit_run(s, p);
  if (q == p) return NO_MATCH;
  while (at(s, q, ';') && is_digit_at(s, q + 1)) q = digit_run(s, q + 1);
  return q;
}
inline bool csi_start(std::string_view s, std::size_t pos) { return at(s, pos, ESC) && at(s, pos + 1, '['); }
// -?\d+
inline std::size_t signed_number(std::string_view s, std::size_t p) {
  if (at(s, p, '-')) ++p;
  std::size_t q = digit_run(s, p);
  return q == p ? NO_MATCH : q;
}

}  // namespace

// ESC [ < followed by three signed numbers joined by ';' and a final 'M' or 'm'; e.g.
// "\x1b[<0;10;5M" at 0 returns 10, one past the final byte.
std::size_t match_sgr_mouse(std::string_view s, std::size_t pos) {
  if (!csi_start(s, pos) || !at(s, pos + 2, '<')) return NO_MATCH;
  std::size_t p = pos + 3;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (!at(s, p, ';')) return NO_MATCH;
      ++p;
    }
    p = signed_number(s, p);
    if (p == NO_MATCH) return NO_MATCH;
  }
  if (at(s, p, 'M') || at(s, p, 'm')) return p + 1;
  return NO_MATCH;
}

// ESC [ M followed by exactly three raw bytes, none of them LF. With fewer than three bytes
// present there is no match here; match_mouse_prefix treats that case as a report still arriving.
std::size_t match_x10_mouse(std::string_view s, std::size_t pos) {
  if (!csi_start(s, pos) || !at(s, pos + 2, 'M')) return NO_MATCH;
  if (pos + 6 > s.size()) return NO_MATCH;
  for (std::size_t p = pos + 3; p < pos + 6; ++p)
    if (s[p] == '\n') return NO_MATCH;
  return pos + 6;
}

// ESC [ params u; e.g. "\x1b[97;5u" at 0 returns 7.
std::size_t match_csi_u(std::string_view s, std::size_t pos) {
  if (!csi_start(s, pos)) return NO_MATCH;
  std::size_t p = param_list(s, pos + 2);
  if (p == NO_MATCH || !at(s, p, 'u')) return NO_MATCH;
  return p + 1;
}

std::size_t match_xtwinops(std::string_view s, std::size_t pos) {
  if (!csi_start(s, pos)) return NO_MATCH;
  // CSI 48; and CSI 48t are refused, so this matcher never claims what match_in_band_resize
  // matches; "480t" is not refused and still matches here.
  if (at(s, pos + 2, '4') && at(s, pos + 3, '8') && (at(s, pos + 4, ';') || at(s, pos + 4, 't'))) return NO_MATCH;
  std::size_t p = param_list(s, pos + 2);
  if (p == NO_MATCH || !at(s, p, 't')) return NO_MATCH;
  return p + 1;
}

// Anchored alternatives for replies a terminal sends unasked, numbered in the comments below; the
// first alternative that fits decides the result.
std::size_t match_term_response(std::string_view s, std::size_t pos) {
  if (!at(s, pos, ESC)) return NO_MATCH;
  // 1. complete DCS string
  if (at(s, pos + 1, 'P')) {
    std::size_t p = pos + 2;
    while (p < s.size() && s[p] != ESC && s[p] != ST8) ++p;
    if (p < s.size()) {
      if (s[p] == ST8) return p + 1;
      if (at(s, p + 1, '\\')) return p + 2;
    }
    return NO_MATCH;  // every other alternative needs '['
  }
  if (!at(s, pos + 1, '[')) return NO_MATCH;
  const std::size_t b = pos + 2;
  // 2. focus report
  if (at(s, b, 'I') || at(s, b, 'O')) return b + 1;
  if (at(s, b, '?')) {
    const std::size_t p = param_list(s, b + 1);
    if (p != NO_MATCH) {
      if (at(s, p, 'c')) return p + 1;                        // 3. primary DA
      if (at(s, p, '$') && at(s, p + 1, 'y')) return p + 2;  // 5. DECRQM
      // Reached only after param_list succeeded. The digit run covers one number only, so "?1u"
      // matches but "?1;2u" does not, because q stops on ';'.
      const std::size_t q = digit_run(s, b + 1);             // 7. kitty flags
      if (at(s, q, 'u')) return q + 1;
    }
    return NO_MATCH;
  }
  if (at(s, b, '>')) {  // 4. secondary DA
    const std::size_t p = param_list(s, b + 1);
    if (p != NO_MATCH && at(s, p, 'c')) return p + 1;
    return NO_MATCH;
  }
  // 6. cursor position report: exactly two numbers
  std::size_t p = digit_run(s, b);
  if (p == b || !at(s, p, ';')) return NO_MATCH;
  const std::size_t q = digit_run(s, p + 1);
  if (q == p + 1 || !at(s, q, 'R')) return NO_MATCH;
  return q + 1;
}

// ESC [ 48 followed by ';'-separated groups of digits and colons, ending in 't', e.g.
// "\x1b[48;24;80;600;1200t". A ';' not followed by a parameter byte ends the loop, and the 't'
// check then fails.
std::size_t match_in_band_resize(std::string_view s, std::size_t pos) {
  if (!csi_start(s, pos) || !at(s, pos + 2, '4') || !at(s, pos + 3, '8')) return NO_MATCH;
  auto param_byte = [&](std::size_t p) { return is_digit_at(s, p) || at(s, p, ':'); };
  std::size_t p = pos + 4;
  while (at(s, p, ';') && param_byte(p + 1)) {
    p += 1;
    while (param_byte(p)) ++p;
  }
  if (!at(s, p, 't')) return NO_MATCH;
  return p + 1;
}

// Key codes 97..122 with modifier exactly 5. The three branches cover 97–99, 100–119 and 120–122.
// Anything else, such as 96 or 123, returns NO_MATCH.
std::size_t match_csi_u_ctrl_letter(std::string_view s, std::size_t pos) {
  if (!csi_start(s, pos)) return NO_MATCH;
  std::size_t p = pos + 2;
  if (at(s, p, '9') && p + 1 < s.size() && s[p + 1] >= '7' && s[p + 1] <= '9') {
    p += 2;
  } else if (at(s, p, '1') && (at(s, p + 1, '0') || at(s, p + 1, '1')) && is_digit_at(s, p + 2)) {
    p += 3;
  } else if (at(s, p, '1') && at(s, p + 1, '2') && p + 2 < s.size() && s[p + 2] >= '0' && s[p + 2] <= '2') {
    p += 3;
  } else {
    return NO_MATCH;
  }
  if (at(s, p, ';') && at(s, p + 1, '5') && at(s, p + 2, 'u')) return p + 3;
  return NO_MATCH;
}

// Any key code with a modifier in 9–16 or 25–32: a single '9', or the two-digit ranges 10–16,
// 25–29 and 30–32.
std::size_t match_csi_u_super(std::string_view s, std::size_t pos) {
  if (!csi_start(s, pos)) return NO_MATCH;
  std::size_t p = digit_run(s, pos + 2);
  if (p == pos + 2 || !at(s, p, ';')) return NO_MATCH;
  ++p;
  auto in = [&](std::size_t i, char lo, char hi) { return i < s.size() && s[i] >= lo && s[i] <= hi; };
  if (at(s, p, '9')) {
    p += 1;
  } else if ((at(s, p, '1') && in(p + 1, '0', '6')) || (at(s, p, '2') && in(p + 1, '5', '9')) ||
             (at(s, p, '3') && in(p + 1, '0', '2'))) {
    p += 2;
  } else {
    return NO_MATCH;
  }
  return at(s, p, 'u') ? p + 1 : NO_MATCH;
}

// `read` is what followed an ESC. It counts as the rest of a sequence when it is '[' and a byte in
// 0x20–0x7E, or 'O' and a byte in 0x40–0x7E. Fewer than two bytes is always false.
bool continues_escape(std::string_view read) {
  if (read.size() < 2) return false;
  const auto next = static_cast<unsigned char>(read[1]);
  if (read[0] == '[') return next >= 0x20 && next <= 0x7E;
  if (read[0] == 'O') return next >= 0x40 && next <= 0x7E;
  return false;
}

namespace {
// The introducers of the DCS strings terminals reply with.
constexpr std::string_view DCS_REPLY_STARTS[] = {">|", "!|", "1+r", "0+r", "1$r", "0$r"};
}  // namespace

bool unfinished_dcs(std::string_view s) {
  if (s.size() < 2 || s[0] != ESC || s[1] != 'P') return false;
  const std::string_view body = s.substr(2);
  const bool reply = std::any_of(std::begin(DCS_REPLY_STARTS), std::end(DCS_REPLY_STARTS), [&](std::string_view r) {
    // Checked in both directions: a body that starts with an introducer, or a short body that is
    // still a prefix of one. So "\x1bP>" counts while the rest is on its way.
    return body.starts_with(r) || r.starts_with(body.substr(0, r.size()));
  });
  if (!reply) return false;
  // Open to the end, or cut between its terminator's ESC and backslash.
  if (match_dcs_incomplete(s, 0) == s.size()) return true;
  // E.g. "\x1bP>|xterm\x1b": without the final ESC the string holds no ESC or ST, so the prefix
  // matches to its own end.
  return s.size() > 2 && s.back() == ESC && match_dcs_incomplete(s.substr(0, s.size() - 1), 0) == s.size() - 1;
}

// True for a lone ESC, an X10 report with fewer than six bytes and no LF, a reply DCS per
// unfinished_dcs, or a CSI with no final byte yet. Other ESC introducers give false.
bool unfinished_sequence(std::string_view s) {
  if (s.empty() || s[0] != ESC) return false;
  if (s.size() == 1) return true;
  if (s[1] == 'P') return unfinished_dcs(s);
  if (s[1] != '[') return false;
  // An X10 report carries raw bytes that may fall outside the parameter range, so it is judged by
  // length instead of by the byte-class loop.
  if (s.size() > 2 && s[2] == 'M') return s.size() < 6 && s.find('\n', 3) == std::string_view::npos;
  for (std::size_t i = 2; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x3F) return false;  // parameter and intermediate bytes only
  }
  return true;
}

// Matches only when no ESC or ST follows ESC P, and then always returns s.size().
std::size_t match_dcs_incomplete(std::string_view s, std::size_t pos) {
  if (!at(s, pos, ESC) || !at(s, pos + 1, 'P')) return NO_MATCH;
  // The class takes LF too, so only the buffer's end can follow the run.
  for (std::size_t p = pos + 2; p < s.size(); ++p)
    if (s[p] == ESC || s[p] == ST8) return NO_MATCH;
  return s.size();
}

// Returns the end of a mouse report that may be cut off. Callers compare the result with s.size(),
// because the fallback always matches at least the ESC.
std::size_t match_mouse_prefix(std::string_view s, std::size_t pos) {
  if (!at(s, pos, ESC)) return NO_MATCH;
  // $: the end, or just before an LF that ends the buffer.
  auto dollar = [&](std::size_t q) { return q == s.size() || (q + 1 == s.size() && s[q] == '\n'); };
  if (at(s, pos + 1, '[') && at(s, pos + 2, '<')) {  // \x1b\[\<[\d;\-]*$
    std::size_t q = pos + 3;
    while (is_digit_at(s, q) || at(s, q, ';') || at(s, q, '-')) ++q;
    // Steps back from the greedy end, as a regex engine would backtrack, to the longest end where
    // `dollar` holds.
    for (std::size_t r = q;; --r) {
      if (dollar(r)) return r;
      if (r == pos + 3) break;
    }
  }
  if (at(s, pos + 1, '[') && at(s, pos + 2, 'M')) {  // \x1b\[M.{0,2}$
    std::size_t k = 0;
    while (k < 2 && pos + 3 + k < s.size() && s[pos + 3 + k] != '\n') ++k;
    // Same backtracking for the zero to two raw bytes of an X10 report.
    for (;; --k) {
      if (dollar(pos + 3 + k)) return pos + 3 + k;
      if (k == 0) break;
    }
  }
  std::size_t q = pos + 1;  // \x1b\[?\<? always matches
  if (at(s, q, '[')) ++q;
  if (at(s, q, '<')) ++q;
  return q;
}

// Copies the text between matches and skips each matched span; input with no match comes back as a
// full copy.
std::string remove_all(Matcher m, std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto [start, end] = search(m, s, i);
    if (start == NO_MATCH) break;
    out.append(s.substr(i, start - i));
    i = end;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

// Returns (start, end) of the first match at or after `from`, or a pair of NO_MATCH.
std::pair<std::size_t, std::size_t> search(Matcher m, std::string_view s, std::size_t from) {
  // Every pattern starts with ESC, so only ESC positions can start a match.
  while (from < s.size()) {
    const void* hit = std::memchr(s.data() + from, ESC, s.size() - from);
    if (!hit) break;
    const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    const std::size_t e = m(s, p);
    if (e != NO_MATCH) return {p, e};
    from = p + 1;
  }
  return {NO_MATCH, NO_MATCH};
}

}  // namespace detail

using namespace detail;

namespace {

// Parses an optionally signed decimal that must fit 64 bits.
bool parse_i64(std::string_view digits, std::int64_t& out) {
  const char* b = digits.data();
  const char* e = b + digits.size();
  auto [ptr, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && ptr == e;
}

}  // namespace

// Two passes: every SGR report in buffer order, then every X10 report. The output is grouped by
// kind, not sorted by position.
std::vector<MouseRecord> _decode_mouse_events(std::string_view buf) {
  std::vector<MouseRecord> out;
  std::size_t from = 0;
  for (;;) {
    auto [start, end] = search(match_sgr_mouse, buf, from);
    if (start == NO_MATCH) break;
    from = end;
    // ESC [ < Cb ; Cx ; Cy final
    std::string_view body = buf.substr(start + 3, end - start - 4);
    const std::size_t s1 = body.find(';');
    const std::size_t s2 = body.find(';', s1 + 1);
    std::int64_t cb = 0, x = 0, y = 0;
    // A number that does not fit 64 bits drops that report only, and the scan goes on.
    if (!parse_i64(body.substr(0, s1), cb)) continue;
    if (!parse_i64(body.substr(s1 + 1, s2 - s1 - 1), x) || !parse_i64(body.substr(s2 + 1), y)) continue;
    // Bit 64 marks a wheel event, bit 32 motion, and the low two bits the button. Bits 4, 8 and 16
    // are shift, meta and ctrl.
    const bool wheel = (cb & 64) != 0;
    const bool motion = (cb & 32) != 0;
    const std::int64_t low = cb & 3;
    MouseRecord m;
    m.sgr = true;
    if (wheel) {
      m.button = low == 0 ? "wheel_up" : "wheel_down";
    } else {
      static constexpr const char* names[] = {"left", "middle", "right", "none"};
      m.button = names[low];
    }
    // 'M' is press, drag or wheel; 'm' is release or move. E.g. cb=32 with 'M' gives a left drag,
    // and cb=35 with 'm' gives "none" and move.
    if (buf[end - 1] == 'M') {
      m.action = motion ? "drag" : wheel ? "wheel" : "press";
    } else {
      m.action = motion ? "move" : "release";
    }
    m.x = x;
    m.y = y;
    m.cb = cb;
    m.shift = (cb & 4) != 0;
    m.meta = (cb & 8) != 0;
    m.ctrl = (cb & 16) != 0;
    out.push_back(std::move(m));
  }
  constexpr std::string_view X10 = "\x1b[M";
  // The search resumes six bytes on, past each decoded report. Each coordinate byte and the button
  // byte have 32 taken off.
  for (std::size_t p = buf.find(X10); p != std::string_view::npos; p = buf.find(X10, p + 6)) {
    // A prefix with fewer than three bytes after it ends the pass.
    if (buf.size() - (p + 3) < 3) break;
    MouseRecord m;
    m.sgr = false;
    m.action = "x10";
    m.cb = static_cast<unsigned char>(buf[p + 3]) - 32;
    m.x = static_cast<unsigned char>(buf[p + 4]) - 32;
    m.y = static_cast<unsigned char>(buf[p + 5]) - 32;
    out.push_back(std::move(m));
  }
  return out;
}

// --- key operations ----------------------------------------------------------

namespace {

// The earliest occurrence of any candidate (plain substring search): its
// offset and index; at an equal offset the earlier candidate wins.
std::pair<std::size_t, std::size_t> earliest(std::string_view data, std::initializer_list<std::string_view> cands) {
  // `best` stays npos when no candidate occurs; `which` is then 0 and carries no meaning.
  std::size_t best = std::string_view::npos, which = 0, k = 0;
  for (const std::string_view c : cands) {
    const std::size_t at = data.find(c);
    if (at != std::string_view::npos && (best == std::string_view::npos || at < best)) {
      best = at;
      which = k;
    }
    ++k;
  }
  return {best, which};
}

// (before, after) around the candidate found at `at`; (data, "") when none.
std::pair<std::string, std::string> cut_out(std::string_view data, std::size_t at, std::size_t len) {
  if (at == std::string_view::npos) return {std::string(data), {}};
  return {std::string(data.substr(0, at)), std::string(data.substr(at + len))};
}

Extracted extract_hotkey(std::string_view data, std::string_view csi_u, std::string_view legacy) {
  const auto [at, which] = earliest(data, {csi_u, legacy});
  // When nothing is found, cut_out returns the whole data, so the length chosen here does not
  // matter.
  auto [before, after] = cut_out(data, at, which == 0 ? csi_u.size() : legacy.size());
  return {std::move(before), std::move(after), at != std::string_view::npos};
}

}  // namespace

Extracted _extract_ctrl_bracket(std::string_view data) { return extract_hotkey(data, CTRL_BRACKET_CSI_U, "\x1d"); }
Extracted _extract_ctrl_backslash(std::string_view data) {
  return extract_hotkey(data, CTRL_BACKSLASH_CSI_U, "\x1c");
}
Extracted _extract_ctrl_p(std::string_view data) { return extract_hotkey(data, CTRL_P_CSI_U, "\x10"); }

ExtractedKey _extract_copy_keys(std::string_view data) {
  const auto [at, which] =
      earliest(data, {COPY_CSI_U_SEQUENCES[0], COPY_CSI_U_SEQUENCES[1], COPY_CSI_U_SEQUENCES[2]});
  // `key` is empty when no copy key is present, which also tells the caller nothing was cut.
  const std::string_view key = at == std::string_view::npos ? std::string_view{} : COPY_CSI_U_SEQUENCES[which];
  auto [before, after] = cut_out(data, at, key.size());
  return {std::move(before), std::move(after), std::string(key)};
}

ExtractedArrow _extract_alt_arrow(std::string_view data) {
  const auto [at, which] = earliest(data, {ALT_UP, ALT_DOWN});
  auto [before, after] = cut_out(data, at, ALT_UP.size());
  // Direction is -1 for Alt-Up, 1 for Alt-Down and 0 when neither occurs.
  return {std::move(before), std::move(after), at == std::string_view::npos ? 0 : which == 0 ? -1 : 1};
}

// Every ALT_ENTER becomes SHIFT_ENTER_CSI_U, each one counted; the bytes between them are copied
// unchanged.
AltEnterMapped _map_alt_enter(std::string_view data) {
  AltEnterMapped out;
  std::size_t i = 0;
  for (std::size_t at = data.find(ALT_ENTER); at != std::string_view::npos; at = data.find(ALT_ENTER, i)) {
    out.transformed_data.append(data.substr(i, at - i));
    out.transformed_data.append(SHIFT_ENTER_CSI_U);
    ++out.replacement_count;
    i = at + ALT_ENTER.size();
  }
  out.transformed_data.append(data.substr(i));
  return out;
}

std::string _decode_ctrl_csi_u_to_legacy(std::string_view data) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const auto [start, end] = search(match_csi_u_ctrl_letter, data, i);
    if (start == NO_MATCH) break;
    out.append(data.substr(i, start - i));
    // Group 1, the key code (97..122), less 96: a is 0x01, z 0x1A.
    int code = 0;
    // The matcher guarantees that only digits stand before the ';'. E.g. "\x1b[99;5u" gives 99 -
    // 96 = 3, which is 0x03.
    for (std::size_t p = start + 2; data[p] != ';'; ++p) code = code * 10 + (data[p] - '0');
    out.push_back(static_cast<char>(code - 96));
    i = end;
  }
  out.append(data.substr(i));
  return out;
}

// The CSI u sequences are kept whole and in order; every other byte goes to remaining_bytes in
// order.
CsiUSplit _split_csi_u(std::string_view data) {
  CsiUSplit out;
  std::size_t i = 0;
  for (;;) {
    const auto [start, end] = search(match_csi_u, data, i);
    if (start == NO_MATCH) break;
    out.remaining_bytes.append(data.substr(i, start - i));
    out.csi_u_sequences.emplace_back(data.substr(start, end - start));
    i = end;
  }
  out.remaining_bytes.append(data.substr(i));
  return out;
}

// Terminal replies are removed first, then super-modified keys. From the first DCS_INCOMPLETE_RE
// match onward, the rest is returned as the second field for the caller to pass back as
// dcs_pending.
RepliesStripped _strip_term_replies(std::string_view data, std::string_view dcs_pending) {
  std::string buf(dcs_pending);
  buf.append(data);
  const std::string left = remove_all(CSI_U_SUPER_RE, remove_all(TERM_RESPONSE_RE, buf));
  const std::size_t open = search(DCS_INCOMPLETE_RE, left).first;
  if (open == NO_MATCH) return {left, {}};
  return {left.substr(0, open), left.substr(open)};
}

MouseSplit _split_mouse_bytes(std::string_view data, std::string_view pending) {
  std::string buf(pending);
  buf.append(data);
  MouseSplit out;
  std::size_t pos = 0;
  while (pos < buf.size()) {
    std::size_t end = match_sgr_mouse(buf, pos);
    if (end == NO_MATCH) end = match_x10_mouse(buf, pos);
    if (end != NO_MATCH) {
      out.mouse_bytes.append(buf, pos, end - pos);
      pos = end;
      continue;
    }
    // At an ESC that starts no whole report, the rest is held as new_pending if it is the last
    // byte or a mouse prefix running to the end, e.g. "\x1b[<0;1".
    if (buf[pos] == ESC && (pos + 1 == buf.size() || match_mouse_prefix(buf, pos) == buf.size())) {
      out.new_pending = buf.substr(pos);
      return out;
    }
    // Bytes up to the next ESC are the session's.
    const std::size_t next = buf.find(ESC, pos + 1);
    const std::size_t stop = next == std::string::npos ? buf.size() : next;
    out.pty_bytes.append(buf, pos, stop - pos);
    pos = stop;
  }
  return out;
}

namespace {

// Length of the escape sequence at s[i] (an ESC) as the log shows it: a CSI
// to its final byte (an X10 mouse report with its three bytes), an SS3 key,
// else the ESC alone.
std::size_t shown_sequence(std::string_view s, std::size_t i) {
  // E.g. "\x1bOA" gives 3, "\x1b[1;5A" gives 6, and an ESC with nothing after it gives 1.
  if (i + 1 >= s.size()) return 1;
  if (s[i + 1] == 'O') return i + 2 < s.size() ? 3 : 2;
  if (s[i + 1] != '[') return 1;
  // An X10 report takes six bytes, or fewer if the buffer ends first.
  if (i + 2 < s.size() && s[i + 2] == 'M') return std::min<std::size_t>(6, s.size() - i);
  std::size_t p = i + 2;
  while (p < s.size() && static_cast<unsigned char>(s[p]) >= 0x20 && static_cast<unsigned char>(s[p]) <= 0x3F) ++p;
  if (p < s.size() && static_cast<unsigned char>(s[p]) >= 0x40 && static_cast<unsigned char>(s[p]) <= 0x7E) ++p;
  return p - i;
}

// Common control characters and the backslash get C-style escapes, printable ASCII stays as is,
// and every other byte is written as \xNN.
void show_byte(std::string& out, unsigned char c) {
  static constexpr char HEX[] = "0123456789abcdef";
  if (c == '\r') {
    out += "\\r";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\\') {
    out += "\\\\";
  } else if (c >= 0x20 && c < 0x7F) {
    out.push_back(static_cast<char>(c));
  } else {
    out += "\\x";
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 0xF]);
  }
}

}  // namespace

// Runs of text become "<n>" counts, while control bytes and escape sequences are shown escaped.
// Bytes 0x80 and up count as text, so "ab\x1b[A" gives "<2>\x1b[A" with the ESC written as \x1b.
std::string redact_keys(std::string_view s) {
  std::string out;
  std::size_t text = 0;
  auto end_text = [&] {
    if (text == 0) return;
    out += "<" + std::to_string(text) + ">";
    text = 0;
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1B) {
      end_text();
      const std::size_t n = shown_sequence(s, i);
      for (std::size_t k = 0; k < n; ++k) show_byte(out, static_cast<unsigned char>(s[i + k]));
      i += n;
    } else if (c < 0x20 || c == 0x7F) {
      end_text();
      show_byte(out, c);
      ++i;
    } else {
      ++text;
      ++i;
    }
  }
  end_text();
  return out;
}

}  // namespace quorvel::tui::keyfunnel
