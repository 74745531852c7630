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

}  // namespace

ScreenWriter::ScreenWriter(Size size) { resize(size); }

void ScreenWriter::resize(Size size) {
  size_ = {std::max(size.width, 0), std::max(size.height, 0)};
  const auto n = static_cast<std::size_t>(size_.width) * static_cast<std::size_t>(size_.height);
  front_.assign(n, Cell{});
  front_looks_.assign(n, LookKey{});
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
  // Neighbouring segments often share a look: the last one is kept.
  const LookKey source = segment_style.look_key();
  if (last_known_ && source == last_source_) return last_index_;
  const Style look = color_system_ == ColorSystem::truecolor ? segment_style.without_meta()
                                                            : segment_style.without_meta().downgraded(color_system_);
  const LookKey key = look.look_key();
  std::uint32_t k = 0;
  while (k < row_keys_.size() && !(row_keys_[k] == key)) ++k;
  if (k == row_keys_.size()) {
    row_keys_.push_back(key);
    row_styles_.push_back(look);
  }
  last_source_ = source;
  last_index_ = k;
  last_known_ = true;
  return k;
}

void ScreenWriter::fill_row(const Strip& strip) {
  const int w = size_.width;
  Slot* row = back_.data();
  // The row's looks start afresh: [0] is the default one.
  row_styles_.assign(1, Style{});
  row_keys_.assign(1, LookKey{});
  last_known_ = false;
  int x = 0;  // cells before x are written; the rest are blanked at the end
  const Strip fitted = strip.cell_length() == w ? strip : strip.crop_extend(0, w);
  for (const Segment& seg : fitted.segments()) {
    if (seg.control || seg.text.empty()) continue;
    const std::uint32_t style = style_index(seg.style);
    const LookKey look = row_keys_[style];
    const std::string_view text = seg.text;
    for (std::size_t i = 0; i < text.size();) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x20 && byte < 0x7F) {  // printable ASCII: one byte, one cell
        if (x >= w) break;
        Slot& c = row[x++];
        set_char(c.text, static_cast<char>(byte));
        c.look = look;
        c.style = style;
        c.width = 1;
        ++i;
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
          if (row[at].width == 0 && at > 0) --at;
          base::utf8::append(row[at].text, cp);
        }
        continue;
      }
      if (x + cw > w) {
        // A wide character that does not fit becomes blanks.
        for (; x < w; ++x) row[x] = Slot{" ", look, style, 1};
        break;
      }
      Slot& c = row[x];
      c.text.clear();
      base::utf8::append(c.text, cp);
      c.look = look;
      c.style = style;
      c.width = static_cast<std::uint8_t>(cw);
      if (cw == 2) row[x + 1] = Slot{"", look, style, 0};
      x += cw;
    }
    if (x >= w) break;
  }
  for (; x < w; ++x) {
    Slot& c = row[x];
    set_char(c.text, ' ');
    c.look = LookKey{};
    c.style = 0;
    c.width = 1;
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
  last_rows_.resize(static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    const Strip& strip = y < static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(y)] : empty_row;
    auto& last = last_rows_[static_cast<std::size_t>(y)];
    if (!full && last.same_as(strip)) continue;  // same row handle: no damage
    last = strip;
    fill_row(strip);
    const std::size_t base = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    Cell* shown = front_.data() + base;
    LookKey* shown_looks = front_looks_.data() + base;
    auto same = [&](const Slot& s, int at) {
      const Cell& c = shown[at];
      if (s.width != c.width || s.text.size() != c.text.size()) return false;
      // One byte (nearly every cell) compared without a call.
      if (s.text.size() == 1 ? s.text[0] != c.text[0] : s.text != c.text) return false;
      return s.look == shown_looks[at];
    };
    auto take = [&](const Slot& s, int at) {
      Cell& c = shown[at];
      if (s.text.size() == 1) set_char(c.text, s.text[0]);
      else c.text = s.text;
      c.style = row_styles_[s.style];
      c.width = s.width;
      shown_looks[at] = s.look;
    };
    bool redraw_next = false;  // the cell after an uncertain one may have been overdrawn
    // Each shown cell takes the new one as soon as it is compared (only the
    // cells that differ are copied); a wide character's second half,
    // compared with its first, is taken with it.
    for (int x = 0; x < w; ++x) {
      const Slot& nc = back_[static_cast<std::size_t>(x)];
      if (nc.width == 0) {  // second half of a wide character
        if (!same(nc, x)) take(nc, x);
        continue;
      }
      const bool differs = !same(nc, x);
      bool changed = full || std::exchange(redraw_next, false) || differs;
      if (!changed && nc.width == 2 && x + 1 < w) changed = !same(back_[static_cast<std::size_t>(x) + 1], x + 1);
      if (differs) take(nc, x);
      if (!changed) continue;
      if (cx != x || cy != y) move_to(out, x, y);
      if (!pen_known || !(pen == nc.look)) {
        row_styles_[nc.style].append_escape(out);
        pen = nc.look;
        pen_known = true;
      }
      if (uncertain_cell(nc.text)) {
        // Blank its cells first, so a terminal that draws it narrower
        // leaves nothing old behind; then go on from a known position.
        out.append(nc.width, ' ');
        move_to(out, x, y);
        out += nc.text;
        cx = -1;
        redraw_next = true;
      } else {
        out += nc.text;
        cx = x + nc.width;
      }
      cy = y;
    }
  }
  full_redraw_ = false;

  // Cursor after the frame.
  const bool want_visible = cursor_ && cursor_->x >= 0 && cursor_->y >= 0 && cursor_->x < w && cursor_->y < h;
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

  if (sync_ && !out.empty()) out = "\x1b[?2026h" + out + "\x1b[?2026l";
  return out;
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
