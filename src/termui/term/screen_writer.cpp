#include "termui/term/screen_writer.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/utf8.hpp"
#include "termui/text/unicode.hpp"

namespace termui {
namespace {

void move_to(std::string& out, int x, int y) {
  out += "\x1b[";
  out += std::to_string(y + 1);
  out += ';';
  out += std::to_string(x + 1);
  out += 'H';
}

// Joiners, presentation selectors and skin-tone modifiers: terminals
// disagree on whether they fuse characters into one wider or narrower
// glyph. Left out, every character keeps the width we count for it.
bool width_changer(char32_t cp) {
  return cp == 0x200D || cp == 0xFE0E || cp == 0xFE0F || (cp >= 0x1F3FB && cp <= 0x1F3FF);
}

// Emoji and pictographs: terminals with older width tables draw some of
// them one cell wide, others two, whatever we count.
bool uncertain_width(char32_t cp) {
  return (cp >= 0x2600 && cp <= 0x27BF) || (cp >= 0x2B00 && cp <= 0x2BFF) || (cp >= 0x1F000 && cp <= 0x1FAFF);
}

// A cell drawn with more than one code point (combining marks) or with an
// emoji: the terminal's cursor may not end where we count.
bool uncertain_cell(std::string_view text) {
  if (text.size() <= 1) return false;
  std::size_t i = 0;
  char32_t first;
  i += base::utf8::decode_one(text, i, first);
  return i < text.size() || uncertain_width(first);
}

// One character (the common case) set without a call.
void set_char(std::string& text, char c) {
  if (text.size() == 1) text[0] = c;
  else text.assign(1, c);
}

constexpr std::uint32_t kShortMax = 3;

std::uint32_t pack_char(std::string_view t, std::uint32_t long_mark) {
  if (t.size() > kShortMax) return long_mark;
  auto v = static_cast<std::uint32_t>(t.size()) << 24;
  for (std::size_t k = 0; k < t.size(); ++k) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(t[k])) << (8 * k);
  return v;
}

// The bytes of a packed character.
std::string_view unpack_char(std::uint32_t ch, char (&buf)[kShortMax]) {
  const std::uint32_t n = ch >> 24;
  for (std::uint32_t k = 0; k < n; ++k) buf[k] = static_cast<char>(ch >> (8 * k));
  return {buf, n};
}

}  // namespace

ScreenWriter::ScreenWriter(Size size) { resize(size); }

void ScreenWriter::resize(Size size) {
  size_ = {std::max(size.width, 0), std::max(size.height, 0)};
  const auto n = static_cast<std::size_t>(size_.width) * static_cast<std::size_t>(size_.height);
  front_.assign(n, Cell{});
  front_keys_.assign(n, Key{});
  back_.assign(static_cast<std::size_t>(size_.width), Slot{});
  last_rows_.clear();
  full_redraw_ = true;
}

void ScreenWriter::force_full_repaint() {
  full_redraw_ = true;
  last_rows_.clear();
  cursor_state_known_ = false;
}

void ScreenWriter::set_color_system(ColorSystem system) {
  if (system == color_system_) return;
  color_system_ = system;
  full_redraw_ = true;
  last_rows_.clear();
}

void ScreenWriter::set_cursor(std::optional<Offset> position) { cursor_ = position; }

std::uint32_t ScreenWriter::style_index(const Style& segment_style) {
  const LookKey source = segment_style.look_key();
  Known& known = known_[((source.fg * 0x9E3779B97F4A7C15ull) ^ (source.bg * 0xC2B2AE3D27D4EB4Full)) >> 58];
  if (known.frame == frame_ && known.source == source) return known.index;
  const Style look = color_system_ == ColorSystem::truecolor ? segment_style.without_meta()
                                                            : segment_style.without_meta().downgraded(color_system_);
  known = {source, static_cast<std::uint32_t>(styles_.size()), frame_};
  style_keys_.push_back(look.look_key());
  styles_.push_back(look);
  return known.index;
}

void ScreenWriter::fill_row(const Strip& strip) {
  const int w = size_.width;
  Slot* row = back_.data();
  // Sets a slot's character from its bytes.
  auto set_text = [](Slot& c, std::string_view t) {
    c.key.ch = pack_char(t, kLong);
    if (c.key.ch == kLong) c.text.assign(t);
  };
  int x = 0;  // cells before x are written; the rest are blanked at the end
  const Strip fitted = strip.cell_length() == w ? strip : strip.crop_extend(0, w);
  for (const Segment& seg : fitted.segments()) {
    if (seg.control || seg.text.empty()) continue;
    const std::uint32_t style = style_index(seg.style);
    const LookKey look = style_keys_[style];
    const std::string_view text = seg.text;
    for (std::size_t i = 0; i < text.size();) {
      if (is_printable_ascii(text[i])) {
        // A run of printable ASCII: one byte, one cell each.
        const char* p = text.data() + i;
        const char* const text_end = text.data() + text.size();
        Slot* c = row + x;
        for (Slot* const row_end = row + w; p != text_end && c != row_end && is_printable_ascii(*p); ++p, ++c) {
          c->key.look = look;
          c->key.ch = static_cast<unsigned char>(*p) | 1u << 24;
          c->key.width = 1;
          c->style = style;
        }
        x = static_cast<int>(c - row);
        i = static_cast<std::size_t>(p - text.data());
        // The row is full (a mark after its last cell still joins it).
        if (x >= w && p != text_end && is_printable_ascii(*p)) break;
        continue;
      }
      char32_t cp;
      i += base::utf8::decode_one(text, i, cp);
      if (is_unsafe_char(cp) || width_changer(cp)) continue;  // whatever path it came by
      const int cw = char_width(cp);
      if (cw == 0) {
        // A combining mark joins the character before it; other zero-width
        // characters are not drawn.
        if (x > 0 && cp >= 0x300) {
          int at = x - 1;
          if (row[at].key.width == 0 && at > 0) --at;
          Slot& c = row[at];
          char buf[kShortMax];
          std::string joined(c.key.ch == kLong ? std::string_view(c.text) : unpack_char(c.key.ch, buf));
          base::utf8::append(joined, cp);
          set_text(c, joined);
        }
        continue;
      }
      if (x + cw > w) {
        // A wide character that does not fit becomes blanks.
        for (; x < w; ++x) {
          row[x].key = {look, kBlank, 1};
          row[x].style = style;
        }
        break;
      }
      Slot& c = row[x];
      std::string one;
      base::utf8::append(one, cp);
      set_text(c, one);
      c.key.look = look;
      c.key.width = static_cast<std::uint8_t>(cw);
      c.style = style;
      if (cw == 2) {
        row[x + 1].key = {look, 0, 0};
        row[x + 1].style = style;
      }
      x += cw;
    }
    if (x >= w) break;
  }
  for (; x < w; ++x) {
    row[x].key = Key{};
    row[x].style = 0;
  }
}

std::string ScreenWriter::render(std::span<const Strip> rows) {
  std::string out;
  const int w = size_.width;
  const int h = size_.height;
  static const Strip empty_row;
  LookKey pen;               // look the terminal has now
  bool pen_known = false;    // (unknown at frame start)
  int cx = -1, cy = -1;      // where the terminal's cursor is (unknown)
  const bool full = full_redraw_;
  if (full) {
    out += "\x1b[0m";
    pen_known = true;
  }
  start_frame();
  for (int y = 0; y < h; ++y) {
    const Strip& strip = y < static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(y)] : empty_row;
    auto& last = last_rows_[static_cast<std::size_t>(y)];
    if (!full && last.same_as(strip)) continue;  // same row handle: no damage
    last = strip;
    fill_row(strip);
    const std::size_t base = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    Cell* shown = front_.data() + base;
    Key* shown_keys = front_keys_.data() + base;
    auto same = [&](const Slot& s, int at) {
      return s.key == shown_keys[at] && (s.key.ch != kLong || s.text == shown[at].text);
    };
    auto take = [&](const Slot& s, int at) {
      Cell& c = shown[at];
      if (s.key.ch == kLong) {
        c.text = s.text;
      } else if (s.key.ch >> 24 == 1) {
        set_char(c.text, static_cast<char>(s.key.ch));
      } else {
        char buf[kShortMax];
        c.text.assign(unpack_char(s.key.ch, buf));
      }
      c.style = styles_[s.style];
      c.width = s.key.width;
      shown_keys[at] = s.key;
    };
    bool redraw_next = false;  // the cell after an uncertain one may have been overdrawn
    // Each shown cell takes the new one as soon as it is compared (only the
    // cells that differ are copied); a wide character's second half,
    // compared with its first, is taken with it.
    for (int x = 0; x < w; ++x) {
      if (!full && !redraw_next) {
        // One-cell characters shown already are passed over in a tight loop.
        for (; x < w; ++x) {
          const Key& k = back_[static_cast<std::size_t>(x)].key;
          if (k.width != 1 || k.ch == kLong || !(k == shown_keys[x])) break;
        }
        if (x == w) break;
      }
      const Slot& nc = back_[static_cast<std::size_t>(x)];
      if (nc.key.width == 0) {  // second half of a wide character
        if (!same(nc, x)) take(nc, x);
        continue;
      }
      const bool differs = !same(nc, x);
      bool changed = full || std::exchange(redraw_next, false) || differs;
      if (!changed && nc.key.width == 2 && x + 1 < w) changed = !same(back_[static_cast<std::size_t>(x) + 1], x + 1);
      if (differs) take(nc, x);
      if (!changed) continue;
      if (cx != x || cy != y) move_to(out, x, y);
      if (!pen_known || !(pen == nc.key.look)) {
        styles_[nc.style].append_escape(out);
        pen = nc.key.look;
        pen_known = true;
      }
      char buf[kShortMax];
      const std::string_view text = nc.key.ch == kLong ? std::string_view(nc.text) : unpack_char(nc.key.ch, buf);
      if (uncertain_cell(text)) {
        // Blank its cells first, so a terminal that draws it narrower
        // leaves nothing old behind; then go on from a known position.
        out.append(nc.key.width, ' ');
        move_to(out, x, y);
        out += text;
        cx = -1;
        redraw_next = true;
      } else {
        out += text;
        cx = x + nc.key.width;
      }
      cy = y;
    }
  }
  full_redraw_ = false;
  place_cursor(out);
  if (sync_ && !out.empty()) out = "\x1b[?2026h" + out + "\x1b[?2026l";
  return out;
}

void ScreenWriter::start_frame() {
  // This frame's looks: [0] is the default one.
  styles_.assign(1, Style{});
  style_keys_.assign(1, LookKey{});
  if (++frame_ == 0) {
    known_.fill(Known{});
    frame_ = 1;
  }
  last_rows_.resize(static_cast<std::size_t>(size_.height));
}

void ScreenWriter::place_cursor(std::string& out) {
  const bool want_visible =
      cursor_ && cursor_->x >= 0 && cursor_->y >= 0 && cursor_->x < size_.width && cursor_->y < size_.height;
  if (want_visible) {
    if (!out.empty() || !cursor_state_known_ || shown_cursor_ != cursor_) {
      move_to(out, cursor_->x, cursor_->y);
      if (!cursor_state_known_ || !shown_cursor_) out += "\x1b[?25h";
    }
    shown_cursor_ = cursor_;
  } else {
    if (!cursor_state_known_ || shown_cursor_) out += "\x1b[?25l";
    shown_cursor_.reset();
  }
  cursor_state_known_ = true;
}

std::string ScreenWriter::row_text(int y) const {
  std::string s;
  if (y < 0 || y >= size_.height) return s;
  const std::size_t base = static_cast<std::size_t>(y) * static_cast<std::size_t>(size_.width);
  for (int x = 0; x < size_.width; ++x) {
    const Cell& c = front_[base + static_cast<std::size_t>(x)];
    if (c.width > 0) s += c.text;
  }
  return s;
}

}  // namespace termui
