#include "termui/term/xterm_parser.hpp"

#include <array>
#include <cctype>
#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.hpp"

namespace termui {
namespace {

using events::EventList;
using events::Key;

constexpr char ESC = '\x1b';
constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";

struct Mods {
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
  bool super = false;
  bool any() const { return shift || alt || ctrl || super; }
};

// Kitty/xterm modifier parameter: 1 + bits (shift 1, alt 2, ctrl 4, super 8,
// hyper 16, meta 32; caps and num lock ignored).
Mods mods_from_param(int m) {
  Mods mods;
  if (m < 1) return mods;
  const int bits = m - 1;
  mods.shift = bits & 1;
  mods.alt = (bits & 2) || (bits & 32);
  mods.ctrl = bits & 4;
  mods.super = (bits & 8) || (bits & 16);
  return mods;
}

std::string prefix(const Mods& m) {
  std::string p;
  if (m.ctrl) p += "ctrl+";
  if (m.alt) p += "alt+";
  if (m.shift) p += "shift+";
  if (m.super) p += "super+";
  return p;
}

void push_key(EventList& out, std::string key, std::optional<std::string> character, const Mods& m) {
  out.push_back(std::make_shared<Key>(std::move(key), std::move(character), m.ctrl, m.alt, m.shift, m.super));
}

// A named key ("up", "enter"); the plain key types `plain_char` when given.
void named_key(EventList& out, std::string_view name, const Mods& m,
               std::optional<std::string> plain_char = std::nullopt) {
  push_key(out, prefix(m) + std::string(name), m.any() ? std::nullopt : std::move(plain_char), m);
}

// A key for a character, with modifiers. Upper-case ASCII letters count as
// shift + letter; shift alone on a letter gives the upper-case letter.
void char_key(EventList& out, char32_t cp, Mods m) {
  if (cp >= 'A' && cp <= 'Z') {
    m.shift = true;
    cp = cp - 'A' + 'a';
  }
  const bool letter = cp >= 'a' && cp <= 'z';
  std::string ch;
  base::utf8::append(ch, cp);
  if (!m.any()) {
    push_key(out, cp == ' ' ? std::string("space") : ch, ch, m);
    return;
  }
  if (letter && m.shift && !m.ctrl && !m.alt && !m.super) {
    std::string up(1, static_cast<char>(cp - 'a' + 'A'));
    push_key(out, up, up, m);
    return;
  }
  // Ctrl with these keys has a control byte of its own; name them as the
  // legacy byte is named, so both forms give the same key.
  std::string_view ctrl_name;
  if (m.ctrl) {
    switch (cp) {
      case '@': ctrl_name = "@"; break;
      case '\\': ctrl_name = "backslash"; break;
      case ']': ctrl_name = "right_square_bracket"; break;
      case '^': ctrl_name = "circumflex_accent"; break;
      case '_': ctrl_name = "underscore"; break;
      default: break;
    }
  }
  std::optional<std::string> character;
  if (m.ctrl && !m.alt && !m.shift && !m.super && (letter || !ctrl_name.empty())) {
    character = std::string(1, static_cast<char>(cp & 0x1F));
  }
  const std::string name = !ctrl_name.empty() ? std::string(ctrl_name) : cp == ' ' ? std::string("space") : ch;
  push_key(out, prefix(m) + name, std::move(character), m);
}

// A C0 control byte or DEL as a key.
void control_key(EventList& out, unsigned char c, Mods m) {
  const std::string ch(1, static_cast<char>(c));
  switch (c) {
    case 0x09: named_key(out, "tab", m, ch); return;
    case 0x0D: named_key(out, "enter", m, ch); return;
    case 0x7F: named_key(out, "backspace", m, ch); return;
    case 0x1B: named_key(out, "escape", m, ch); return;
    default: break;
  }
  Mods cm = m;
  cm.ctrl = true;
  std::string name;
  if (c == 0x00) {
    name = "@";
  } else if (c <= 0x1A) {
    name = std::string(1, static_cast<char>('a' + c - 1));
  } else if (c == 0x1C) {
    name = "backslash";
  } else if (c == 0x1D) {
    name = "right_square_bracket";
  } else if (c == 0x1E) {
    name = "circumflex_accent";
  } else {
    name = "underscore";
  }
  push_key(out, prefix(cm) + name, m.any() ? std::nullopt : std::optional<std::string>(ch), cm);
}

// Not base::utf8::decode_one: sizing by the lead byte is what lets a split character wait for the next feed.
// Length of the UTF-8 character starting with lead byte c (1 for a stray
// continuation or invalid byte, which is then taken alone).
std::size_t utf8_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

char32_t utf8_decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (s.size()) {
    case 1: return b(0) < 0x80 ? b(0) : 0xFFFD;
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return 0xFFFD;
  }
}

// Decimal parameter; nullopt when empty, not a number or absurdly long.
std::optional<int> to_int(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto i = s.find(sep, start);
    if (i == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// "num" or "num:sub..." -> first number (default `def` when empty).
std::optional<int> first_sub(std::string_view field, int def) {
  const auto colon = field.find(':');
  const auto head = field.substr(0, colon);
  if (head.empty()) return def;
  return to_int(head);
}

// Kitty event type (press 1, repeat 2, release 3) of a modifier field.
int event_type(std::string_view field) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return 1;
  return to_int(field.substr(colon + 1)).value_or(1);
}

// A key's modifier field (mods[:event]) -> parameter; nullopt when it is
// malformed or a key release.
std::optional<int> key_mods(std::string_view field) {
  const auto m = first_sub(field, 1);
  if (!m || event_type(field) == 3) return std::nullopt;
  return m;
}

std::optional<std::string_view> tilde_key(int n) {
  switch (n) {
    case 1: case 7: return "home";
    case 2: return "insert";
    case 3: return "delete";
    case 4: case 8: return "end";
    case 5: return "pageup";
    case 6: return "pagedown";
    case 11: return "f1";
    case 12: return "f2";
    case 13: return "f3";
    case 14: return "f4";
    case 15: return "f5";
    case 17: return "f6";
    case 18: return "f7";
    case 19: return "f8";
    case 20: return "f9";
    case 21: return "f10";
    case 23: return "f11";
    case 24: return "f12";
    case 25: return "f13";
    case 26: return "f14";
    case 28: return "f15";
    case 29: return "f16";
    case 31: return "f17";
    case 32: return "f18";
    case 33: return "f19";
    case 34: return "f20";
    default: return std::nullopt;
  }
}

std::optional<std::string_view> letter_key(char f) {
  switch (f) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return std::nullopt;
  }
}

// Kitty CSI u key: code[:shifted[:base]] ; mods[:event] ; text
void kitty_key(EventList& out, std::string_view params) {
  const auto fields = split(params, ';');
  if (fields.size() > 3) return;
  const auto codes = split(fields[0], ':');
  const auto code = to_int(codes[0]);
  if (!code || *code < 0) return;
  int mod_param = 1;
  if (fields.size() >= 2) {
    const auto m = key_mods(fields[1]);
    if (!m) return;  // malformed, or a key release
    mod_param = *m;
  }
  Mods m = mods_from_param(mod_param);
  const int c = *code;
  switch (c) {
    case 27: named_key(out, "escape", m, "\x1b"); return;
    case 13: case 57414: named_key(out, "enter", m, "\r"); return;
    case 9: named_key(out, "tab", m, "\t"); return;
    case 127: case 8: named_key(out, "backspace", m, "\x7f"); return;
    default: break;
  }
  if (c >= 57399 && c <= 57415) {  // keypad keys that type
    static constexpr std::string_view kp = "0123456789./*-+\r=";
    const char ch = kp[static_cast<std::size_t>(c - 57399)];
    char_key(out, static_cast<unsigned char>(ch), m);
    return;
  }
  if (c >= 57376 && c <= 57398) {  // F13..F35
    std::string name = "f";
    name += std::to_string(c - 57376 + 13);
    named_key(out, name, m);
    return;
  }
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ||
      (c >= 0xE000 && c <= 0xF8FF)) {
    return;  // modifier-only keys, media keys and other non-text codes
  }
  char32_t cp = static_cast<char32_t>(c);
  // With shift the terminal may tell the shifted character.
  if (m.shift && codes.size() >= 2) {
    if (const auto shifted = to_int(codes[1]); shifted && *shifted >= 0x20 && *shifted <= 0x10FFFF &&
                                              !(*shifted >= 0xD800 && *shifted <= 0xDFFF)) {
      if (!m.ctrl && !m.alt && !m.super) {
        m.shift = (*shifted >= 'A' && *shifted <= 'Z');
        char_key(out, static_cast<char32_t>(*shifted), m);
        return;
      }
    }
  }
  char_key(out, cp, m);
}

// --- CSI sequences -----------------------------------------------------------

// A mouse report's button byte (`cb`, without its offset) as an event.
// `release` is an SGR release ('m') or the X10 "no button" code.
void mouse_event(EventList& out, int cb, int x, int y, bool release) {
  const bool shift = cb & 4, meta = cb & 8, ctrl = cb & 16;
  const int low = cb & 3;
  if (cb & 64) {
    if (!release && low == 0) out.push_back(std::make_shared<events::MouseScrollUp>(x, y, 0, shift, meta, ctrl));
    if (!release && low == 1) out.push_back(std::make_shared<events::MouseScrollDown>(x, y, 0, shift, meta, ctrl));
  } else if (cb & 32) {
    out.push_back(std::make_shared<events::MouseMove>(x, y, low == 3 ? 0 : low + 1, shift, meta, ctrl));
  } else if (!release) {
    if (low != 3) out.push_back(std::make_shared<events::MouseDown>(x, y, low + 1, shift, meta, ctrl));
  } else {
    out.push_back(std::make_shared<events::MouseUp>(x, y, low == 3 ? 0 : low + 1, shift, meta, ctrl));
  }
}

// X10 mouse: ESC [ M then three characters (button, column, row; each + 32).
std::size_t x10_mouse(EventList& out, std::string_view s, bool expired) {
  std::size_t i = 3;
  std::array<char32_t, 3> v{};
  for (auto& cp : v) {
    if (i >= s.size()) return expired ? s.size() : 0;
    const std::size_t n = utf8_len(static_cast<unsigned char>(s[i]));
    if (i + n > s.size()) return expired ? s.size() : 0;
    cp = utf8_decode(s.substr(i, n));
    i += n;
  }
  const auto in_range = [](char32_t cp) { return cp >= 32 && cp < 0x800 + 32; };
  if (!in_range(v[0]) || !in_range(v[1]) || !in_range(v[2]) || v[1] < 33 || v[2] < 33) return i;
  const int cb = static_cast<int>(v[0]) - 32;
  mouse_event(out, cb, static_cast<int>(v[1]) - 33, static_cast<int>(v[2]) - 33, (cb & 3) == 3);
  return i;
}

// How the bytes after ESC [ end: at a final byte (0x40-0x7E) after
// parameters and intermediates (0x20-0x3F), at a byte that belongs to
// neither, past the size limit, or not yet.
enum class CsiEnd { final, malformed, overlong, incomplete };
struct CsiScan {
  CsiEnd end;
  std::size_t at;  // the final or malformed byte; the bytes used when overlong
};

CsiScan scan_csi(std::string_view s) {
  std::size_t i = 2;
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x40 && b <= 0x7E) return {CsiEnd::final, i};
    if (b < 0x20 || b > 0x3F) return {CsiEnd::malformed, i};
    if (i + 1 > XTermParser::MAX_SEQUENCE) return {CsiEnd::overlong, i + 1};
  }
  return {CsiEnd::incomplete, i};
}

// A complete CSI: parameters, the intermediates that end them ("$" of
// DECRPM), the final byte.
struct Csi {
  std::string_view params;
  std::string_view inter;
  char final;
};

Csi split_csi(std::string_view s, std::size_t final_at) {
  std::string_view p = s.substr(2, final_at - 2);
  std::size_t pend = p.size();
  while (pend > 0 && static_cast<unsigned char>(p[pend - 1]) <= 0x2F && p[pend - 1] != '-') --pend;
  return {p.substr(0, pend), p.substr(pend), s[final_at]};
}

bool starts_paste(const Csi& c) { return c.final == '~' && c.params == "200" && c.inter.empty(); }

// SGR mouse: ESC [ < button ; column ; row (M press, m release).
void sgr_mouse(EventList& out, const Csi& c) {
  const auto f = split(c.params.substr(1), ';');
  if (f.size() != 3) return;
  const auto b = to_int(f[0]), x = to_int(f[1]), y = to_int(f[2]);
  if (!b || !x || !y || *b < 0 || *x < 1 || *y < 1) return;
  if (*b & 128) return;  // extra buttons
  mouse_event(out, *b, *x - 1, *y - 1, c.final == 'm');
}

// Private replies: DECRPM is kept; kitty flags, device attributes, ... are
// not input.
void private_reply(EventList& out, const Csi& c) {
  if (c.final != 'y' || c.inter != "$") return;
  const auto f = split(c.params.substr(1), ';');
  if (f.size() != 2) return;
  const auto mode = to_int(f[0]), value = to_int(f[1]);
  if (mode && value && *mode >= 0 && *value >= 0) out.push_back(std::make_shared<events::ModeReport>(*mode, *value));
}

void ignore_csi(EventList&, const Csi&) {}

void focus_in(EventList& out, const Csi& c) {
  if (c.params.empty()) out.push_back(std::make_shared<events::FocusIn>());
}

void focus_out(EventList& out, const Csi& c) {
  if (c.params.empty()) out.push_back(std::make_shared<events::FocusOut>());
}

void back_tab(EventList& out, const Csi& c) {
  if (c.params.empty()) named_key(out, "tab", mods_from_param(2));
}

void kitty_csi_u(EventList& out, const Csi& c) { kitty_key(out, c.params); }

// In-band resize: 48 ; rows ; columns ; height px ; width px
void resize_report(EventList& out, const Csi& c) {
  const auto f = split(c.params, ';');
  if (f.size() != 5 || f[0] != "48") return;
  const auto h = to_int(f[1]), w = to_int(f[2]), ph = to_int(f[3]), pw = to_int(f[4]);
  if (h && w && ph && pw && *h > 0 && *w > 0 && *ph >= 0 && *pw >= 0) {
    out.push_back(std::make_shared<events::Resize>(Size{*w, *h}, Size{*pw, *ph}));
  }
}

// Legacy keys: number ; mods ~
void tilde_csi(EventList& out, const Csi& c) {
  const auto f = split(c.params, ';');
  if (f.size() > 2) return;
  const auto n = to_int(f[0]);
  if (!n) return;
  int mod = 1;
  if (f.size() == 2) {
    const auto m = key_mods(f[1]);
    if (!m) return;
    mod = *m;
  }
  if (const auto name = tilde_key(*n)) named_key(out, *name, mods_from_param(mod));
}

// Cursor keys and F1-F4: [1 ; mods] letter
void letter_csi(EventList& out, const Csi& c) {
  const auto name = letter_key(c.final);
  if (!name) return;  // unknown sequence
  int mod = 1;
  if (!c.params.empty()) {
    const auto f = split(c.params, ';');
    if (f.size() != 2 || (f[0] != "1" && !f[0].empty())) return;
    const auto m = key_mods(f[1]);
    if (!m) return;
    mod = *m;
  }
  named_key(out, *name, mods_from_param(mod));
}

// Cursor position report (row ; column); with another shape, F3.
void cursor_report(EventList& out, const Csi& c) {
  const auto f = split(c.params, ';');
  if (f.size() != 2) return letter_csi(out, c);
  const auto row = to_int(f[0]), col = to_int(f[1]);
  if (row && col && *row >= 1 && *col >= 1) out.push_back(std::make_shared<events::CursorPosition>(*col - 1, *row - 1));
}

using CsiHandler = void (*)(EventList&, const Csi&);

// Plain sequences (no private marker, no intermediates) by final byte; any
// other final byte is a cursor or function key.
struct FinalRow {
  char final;
  CsiHandler handle;
};
constexpr FinalRow CSI_BY_FINAL[] = {
    {'I', focus_in},      {'O', focus_out},  {'Z', back_tab},      {'u', kitty_csi_u},
    {'t', resize_report}, {'~', tilde_csi},  {'R', cursor_report},
};

void plain_csi(EventList& out, const Csi& c) {
  for (const auto& row : CSI_BY_FINAL) {
    if (row.final == c.final) return row.handle(out, c);
  }
  letter_csi(out, c);
}

bool leads_with(const Csi& c, char lead) { return !c.params.empty() && c.params[0] == lead; }

// Sequences by parameter shape, first match wins.
struct ShapeRow {
  bool (*matches)(const Csi&);
  CsiHandler handle;
};
constexpr ShapeRow CSI_BY_SHAPE[] = {
    {[](const Csi& c) { return leads_with(c, '<') && (c.final == 'M' || c.final == 'm') && c.inter.empty(); },
     sgr_mouse},
    {[](const Csi& c) { return leads_with(c, '?'); }, private_reply},
    {[](const Csi& c) { return !c.inter.empty() || leads_with(c, '>') || leads_with(c, '=') || leads_with(c, '<'); },
     ignore_csi},
    {[](const Csi&) { return true; }, plain_csi},
};

void dispatch_csi(EventList& out, const Csi& c) {
  for (const auto& row : CSI_BY_SHAPE) {
    if (row.matches(c)) return row.handle(out, c);
  }
}

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

XTermParser::XTermParser(bool debug, Clock clock) : debug_(debug), clock_(std::move(clock)) {}

double XTermParser::now() const { return clock_ ? clock_() : steady_now(); }

double XTermParser::hold() const { return buf_.size() <= 1 ? ESCAPE_DELAY : SEQUENCE_HOLD; }

namespace {

bool csi_param(char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x3F; }
bool csi_final(char c) { return static_cast<unsigned char>(c) >= 0x40 && static_cast<unsigned char>(c) <= 0x7E; }
// Final bytes the keys and replies a terminal sends end with: one of them
// alone after a CSI was cut is its rest; any other byte alone is typing.
constexpr std::string_view KEY_FINALS = "ABCDEFHPQRSZ~uMmtcyIO";
// How the strings terminals reply with begin after their introducer (DCS:
// XTVERSION, DECRPTUI, XTGETTCAP, DECRQSS).
constexpr std::string_view DCS_REPLY_STARTS[] = {">|", "!|", "1+r", "0+r", "1$r", "0$r"};

// Whether body (what follows ESC P) is, or begins with, a reply's start.
bool dcs_reply_body(std::string_view body) {
  return std::any_of(std::begin(DCS_REPLY_STARTS), std::end(DCS_REPLY_STARTS), [&](std::string_view r) {
    return body.starts_with(r) || (body.size() < r.size() && r.starts_with(body));
  });
}

// Whether body (what follows ESC ]) begins as an OSC reply does: its
// number, then ";" (the number may be all a cut left).
bool osc_reply_body(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
  return i > 0 && (i == body.size() || body[i] == ';');
}

bool string_introducer(char c) { return c == 'P' || c == ']' || c == '_' || c == '^' || c == 'X'; }

}  // namespace

std::string_view XTermParser::drop_cut_tail(std::string_view text) {
  const Cut cut = std::exchange(cut_, Cut::none);
  if (cut == Cut::none || text.empty() || !buf_.empty() || in_paste_ || skip_ != Skip::none) return text;
  if (now() - cut_at_ > CUT_WINDOW) return text;
  if (!released_.empty()) {
    // The rest of a paste's start marker opens the paste (rejoin_marker).
    const std::string_view rest = PASTE_START.substr(released_.size());
    const std::size_t n = std::min(rest.size(), text.size());
    if (text.substr(0, n) == rest.substr(0, n)) return text;
  }
  const std::size_t n = cut_rest(cut, text);
  dropped_.append(text.substr(0, n));
  return text.substr(n);
}

void XTermParser::cut_again(Cut cut) {
  cut_ = cut;
  cut_at_ = now();
}

std::size_t XTermParser::cut_rest(Cut cut, std::string_view text) {
  switch (cut) {
    case Cut::after_esc: return rest_after_esc(text);
    case Cut::in_csi: return rest_of_csi(text, 0);
    case Cut::in_x10: return rest_of_x10(text, 0, x10_left_);
    case Cut::in_string: return rest_of_string(text, 0);
    case Cut::in_st: return text[0] == '\\' ? 1 : 0;
    case Cut::none: break;
  }
  return 0;
}

std::size_t XTermParser::rest_after_esc(std::string_view text) {
  switch (text[0]) {
    case '[':
      if (text.size() >= 2 && text[1] == 'M') return rest_of_x10(text, 2, 3);
      return rest_of_csi(text, 1);
    case 'O':  // SS3: one letter ends it
      return text.size() >= 2 && csi_final(text[1]) ? 2 : 0;
    case 'P':
      return dcs_reply_body(text.substr(1)) ? rest_of_string(text, 1) : 0;
    case ']':
      return osc_reply_body(text.substr(1)) ? rest_of_string(text, 1) : 0;
    default:
      return 0;
  }
}

// from: 1 after the "[" that followed the ESC, 0 in a CSI's parameters.
std::size_t XTermParser::rest_of_csi(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && csi_param(text[i])) ++i;
  const bool introduced = from > 0;
  if (i < text.size() && csi_final(text[i])) {
    // A final byte alone: the rest only where a key or reply ends so.
    if (!introduced && i == 0 && text.size() == 1 && KEY_FINALS.find(text[0]) == std::string_view::npos) return 0;
    return i + 1;
  }
  // One parameter byte alone (a digit) is typing; more, or "[" and more,
  // is a CSI cut once more.
  if (!introduced && i < 2) return 0;
  if (i == text.size()) cut_again(Cut::in_csi);
  return i;
}

// from: 1 after the introducer that followed the ESC, 0 inside the string.
std::size_t XTermParser::rest_of_string(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x07) return i + 1;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x9C) return i + 2;
    if (b != ESC) continue;
    if (i + 1 == text.size()) {
      cut_again(Cut::in_st);
      return i + 1;
    }
    return text[i + 1] == '\\' ? i + 2 : i;  // ST, or a new sequence cuts it short
  }
  // No terminator yet: one byte alone is typing, unless the introducer
  // came with it.
  if (from == 0 && text.size() < 2) return 0;
  cut_again(Cut::in_string);
  return text.size();
}

// The characters of an X10 mouse report still to come (UTF-8 encoded).
std::size_t XTermParser::rest_of_x10(std::string_view text, std::size_t from, std::size_t chars) {
  std::size_t i = from;
  while (chars > 0 && i < text.size()) {
    i += std::min(utf8_len(static_cast<unsigned char>(text[i])), text.size() - i);
    --chars;
  }
  if (chars > 0) {
    x10_left_ = chars;
    cut_again(Cut::in_x10);
  }
  return i;
}

events::EventList XTermParser::feed(std::string_view text) {
  events::EventList out;
  if (!text.empty()) {
    text = drop_cut_tail(text);
    if (text.empty()) return out;  // all of it was a cut sequence's rest
  }
  rejoin_marker(text);
  const bool was_held = !buf_.empty();
  buf_.append(text);
  if (lead_ > 0 && !PASTE_START.starts_with(buf_) && !buf_.starts_with(PASTE_START)) {
    // Not the marker after all: what went out stays out, and the rest of
    // the sequence it began types nothing.
    const std::string rest = buf_.substr(lead_);
    cut_ = lead_ == 1 ? Cut::after_esc : Cut::in_csi;
    cut_at_ = now();
    buf_.clear();
    lead_ = 0;
    buf_ = drop_cut_tail(rest);
  }
  const std::size_t before = buf_.size();
  parse(out, text.empty());
  if (buf_.size() != before) lead_ = 0;  // the rejoined piece was used
  if (text.empty()) skip_ = Skip::none;  // input ended
  // A held sequence starts its delay when it first became held; one that
  // only grew keeps its start.
  if ((!buf_.empty() && (!was_held || buf_.size() != before)) || (buf_.empty() && skip_ != Skip::none)) {
    held_since_ = now();
  }
  if (in_paste_) paste_since_ = now();
  return out;
}

// A read right after a piece of the paste start marker was released that
// goes on with the marker's rest: the two are joined, so the paste opens
// however long the cut lasted.
void XTermParser::rejoin_marker(std::string_view text) {
  const std::string released = std::exchange(released_, {});
  if (released.empty() || text.empty() || !buf_.empty() || in_paste_ || skip_ != Skip::none) return;
  const std::string_view rest = PASTE_START.substr(released.size());
  const std::size_t n = std::min(rest.size(), text.size());
  if (text.substr(0, n) != rest.substr(0, n)) return;
  buf_ = released;
  lead_ = released.size();
}

// A rejoined marker that is still unfinished when its hold runs out. Its
// first piece already went out; the rest is more of a sequence and types
// nothing, nor does what may still come of it.
void XTermParser::release_rejoined(events::EventList& /*out*/) {
  dropped_.append(buf_, lead_);
  buf_.clear();
  lead_ = 0;
  cut_ = Cut::in_csi;
  cut_at_ = now();
}

void XTermParser::note_cut(std::string_view held) {
  if (held == "\x1b") {
    cut_ = Cut::after_esc;
  } else if (!buf_.empty()) {
    return;
  } else if (held.starts_with("\x1b[M")) {
    std::size_t chars = 0;
    for (std::size_t i = 3; i < held.size(); i += utf8_len(static_cast<unsigned char>(held[i]))) ++chars;
    x10_left_ = chars < 3 ? 3 - chars : 0;
    cut_ = x10_left_ > 0 ? Cut::in_x10 : Cut::none;
  } else if (held.starts_with("\x1b[")) {
    cut_ = Cut::in_csi;
  } else if (held.size() >= 2 && string_introducer(held[1])) {
    cut_ = held.size() > 2 && held.back() == ESC ? Cut::in_st : Cut::in_string;
  }
}

events::EventList XTermParser::tick() { return tick(now()); }

events::EventList XTermParser::tick(double at) {
  events::EventList out;
  if (in_paste_) {
    // Its end marker is not coming: what came is the paste, and what
    // follows is typing again.
    if (at - paste_since_ >= PASTE_TIMEOUT) parse_paste(out, true);
    return out;
  }
  if (buf_.empty()) {
    // A skipped sequence that stops arriving is over.
    if (skip_ != Skip::none && at - held_since_ >= SEQUENCE_HOLD) skip_ = Skip::none;
    return out;
  }
  if (at - held_since_ >= hold()) {
    const std::string held = buf_;
    if (lead_ > 0) {
      release_rejoined(out);
    } else {
      parse(out, true);
      // What may come of it still is not typing.
      note_cut(held);
      if (cut_ != Cut::none) cut_at_ = at;
    }
    if (PASTE_START.starts_with(held) && buf_.empty() && !in_paste_) released_ = held;
    if (!buf_.empty() && buf_.size() != held.size()) held_since_ = now();
  }
  return out;
}

double XTermParser::next_release() const {
  constexpr double never = std::numeric_limits<double>::infinity();
  if (in_paste_) return std::max(0.0, paste_since_ + PASTE_TIMEOUT - now());
  if (!buf_.empty()) return std::max(0.0, held_since_ + hold() - now());
  if (skip_ != Skip::none) return std::max(0.0, held_since_ + SEQUENCE_HOLD - now());
  return never;
}

void XTermParser::parse(events::EventList& out, bool expired) {
  std::size_t pos = 0;
  while (pos < buf_.size()) {
    if (in_paste_) {
      buf_.erase(0, pos);
      pos = 0;
      parse_paste(out, expired);
      if (in_paste_) return;  // waiting for the end marker
      continue;
    }
    const auto c = static_cast<unsigned char>(buf_[pos]);
    if (skip_ == Skip::csi) {
      if (c >= 0x20 && c <= 0x3F) {
        ++pos;
        continue;
      }
      skip_ = Skip::none;
      if (c >= 0x40 && c <= 0x7E) ++pos;  // its final byte
      continue;
    }
    if (skip_ == Skip::string) {
      if (c == 0x07) {
        skip_ = Skip::none;
        ++pos;
      } else if (c == ESC) {
        if (pos + 1 >= buf_.size() && !expired) break;  // ST may be split
        skip_ = Skip::none;
        if (pos + 1 < buf_.size() && buf_[pos + 1] == '\\') pos += 2;
      } else {
        ++pos;
      }
      continue;
    }
    if (c == ESC) {
      buf_.erase(0, pos);
      pos = 0;
      const std::size_t used = parse_escape(out, expired);
      if (used == 0) return;  // held for more input
      pos = used;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      control_key(out, c, {});
      ++pos;
      continue;
    }
    const std::size_t n = utf8_len(c);
    if (pos + n > buf_.size()) {
      if (!expired) break;  // the rest of the character comes later
      pos = buf_.size();    // input ended inside a character
      break;
    }
    const char32_t cp = utf8_decode(std::string_view(buf_).substr(pos, n));
    pos += n;
    if (cp >= 0x80 && cp < 0xA0) continue;  // C1 controls type nothing
    char_key(out, cp, {});
  }
  buf_.erase(0, pos);
  if (expired && in_paste_ && buf_.empty()) {
    // input ended inside a paste: hand on what arrived
    if (!paste_.empty()) out.push_back(std::make_shared<events::Paste>(std::move(paste_)));
    paste_.clear();
    in_paste_ = false;
  }
}

void XTermParser::parse_paste(events::EventList& out, bool flush) {
  const auto end = buf_.find(PASTE_END);
  if (end != std::string::npos) {
    paste_.append(buf_, 0, end);
    buf_.erase(0, end + PASTE_END.size());
    out.push_back(std::make_shared<events::Paste>(std::move(paste_)));
    paste_.clear();
    in_paste_ = false;
    return;
  }
  // Keep a tail that may be the start of the end marker.
  std::size_t keep = 0;
  for (std::size_t k = std::min(buf_.size(), PASTE_END.size() - 1); k > 0; --k) {
    if (PASTE_END.starts_with(std::string_view(buf_).substr(buf_.size() - k))) {
      keep = k;
      break;
    }
  }
  if (flush) keep = 0;
  paste_.append(buf_, 0, buf_.size() - keep);
  buf_.erase(0, buf_.size() - keep);
  while (paste_.size() > MAX_PASTE) {
    // Hand on a full part, cut on a character boundary.
    std::size_t cut = MAX_PASTE;
    while (cut > 0 && (static_cast<unsigned char>(paste_[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = MAX_PASTE;
    out.push_back(std::make_shared<events::Paste>(paste_.substr(0, cut)));
    paste_.erase(0, cut);
  }
  if (flush) {
    if (!paste_.empty()) out.push_back(std::make_shared<events::Paste>(std::move(paste_)));
    paste_.clear();
    in_paste_ = false;
  }
}

std::size_t XTermParser::parse_escape(events::EventList& out, bool expired) {
  const std::string_view s = buf_;
  if (s.size() == 1) {
    if (!expired) return 0;
    named_key(out, "escape", {}, "\x1b");
    return 1;
  }
  const auto c = static_cast<unsigned char>(s[1]);
  Mods alt;
  alt.alt = true;
  switch (c) {
    case '[':
      return parse_csi(out, s, expired);
    case 'O': {  // SS3
      if (s.size() < 3) {
        if (!expired) return 0;
        char_key(out, 'O', alt);
        return 2;
      }
      const auto name = letter_key(s[2]);
      if (name) {
        named_key(out, *name, {});
        return 3;
      }
      char_key(out, 'O', alt);
      return 2;
    }
    case 'P': case ']': case '_': case '^': case 'X': {  // DCS, OSC, APC, PM, SOS: dropped
      for (std::size_t i = 2; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == 0x07) return i + 1;
        if (b == ESC) {
          if (i + 1 >= s.size()) {
            if (!expired && i < MAX_SEQUENCE) return 0;
            // Held until its hold ran out: the start of its terminator.
            return expired && i < MAX_SEQUENCE ? s.size() : i;
          }
          return s[i + 1] == '\\' ? i + 2 : i;  // ST, or a new sequence cuts it short
        }
        if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9C) return i + 2;
      }
      if (s.size() > MAX_SEQUENCE) {  // endless string: drop it to its end
        skip_ = Skip::string;
        return s.size();
      }
      if (!expired) return 0;
      if (s.size() == 2) {
        char_key(out, c, alt);
        return 2;
      }
      return s.size();
    }
    case ESC:
      named_key(out, "escape", {}, "\x1b");
      return 1;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    control_key(out, c, alt);
    return 2;
  }
  const std::size_t n = utf8_len(c);
  if (1 + n > s.size()) {
    if (!expired) return 0;
    named_key(out, "escape", {}, "\x1b");
    return s.size();
  }
  const char32_t cp = utf8_decode(s.substr(1, n));
  if (cp >= 0x80 && cp < 0xA0) {
    named_key(out, "escape", {}, "\x1b");
    return 1 + n;
  }
  char_key(out, cp, alt);
  return 1 + n;
}

std::size_t XTermParser::parse_csi(events::EventList& out, std::string_view s, bool expired) {
  // s starts with ESC [
  if (s.size() < 3) {
    if (!expired) return 0;
    Mods alt;
    alt.alt = true;
    char_key(out, '[', alt);
    return 2;
  }
  if (s[2] == 'M') return x10_mouse(out, s, expired);
  const CsiScan scan = scan_csi(s);
  switch (scan.end) {
    case CsiEnd::overlong: skip_ = Skip::csi; return scan.at;  // dropped to its end
    case CsiEnd::malformed: return scan.at;  // drop what came, go on with this byte
    case CsiEnd::incomplete: return expired ? s.size() : 0;  // never completed: dropped
    case CsiEnd::final: break;
  }
  const Csi csi = split_csi(s, scan.at);
  if (starts_paste(csi)) {
    in_paste_ = true;
    paste_.clear();
  } else {
    dispatch_csi(out, csi);
  }
  return scan.at + 1;
}

}  // namespace termui
