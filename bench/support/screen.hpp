#pragma once
// What a terminal shows after a program's output: a grid of cells that the
// output (fed in pieces; a sequence or a character may be split across
// reads) writes into, as an xterm would. A bench reads what is on the screen
// now, so a program that redraws only the cells that changed is read right,
// and text that passed through once (a footer redrawn, a line scrolled away)
// is not taken for what shows.
//
// Handled: printable UTF-8 (wide characters take two cells), CR, LF, BS, TAB;
// cursor moves (CUP, HVP, CUU, CUD, CUF, CUB, CNL, CPL, CHA, HPA, VPA),
// erases (ED, EL, ECH), inserts and deletes (ICH, DCH, IL, DL), the scroll
// region (DECSTBM) with IND, RI, NEL, SU, SD, saved cursor (DECSC, DECRC,
// CSI s/u) and the alternate screen (1049, 47, 1047). Styles, other modes,
// and OSC, DCS, APC, PM and SOS strings are read and dropped.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "termui/text/unicode.hpp"

namespace benchsupport {

class Screen {
 public:
  Screen(int rows, int cols) : rows_(rows), cols_(cols), bottom_(rows - 1) { clear_all(); }

  void feed(std::string_view bytes) {
    for (const char ch : bytes) step(static_cast<unsigned char>(ch));
  }

  // Row y as text, trailing blanks dropped.
  std::string row(int y) const {
    std::string out;
    for (const std::string& cell : grid_[static_cast<std::size_t>(y)]) out += cell;
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (int y = 0; y < rows_; ++y) out.push_back(row(y));
    return out;
  }
  bool shows(std::string_view text) const {
    for (int y = 0; y < rows_; ++y)
      if (row(y).find(text) != std::string::npos) return true;
    return false;
  }
  int cursor_x() const { return x_; }
  int cursor_y() const { return y_; }

 private:
  using Row = std::vector<std::string>;  // one string per cell; "" for the right half of a wide one
  enum class State { Ground, Esc, EscIntermediate, Csi, String, StringEsc };

  Row blank_row() const { return Row(static_cast<std::size_t>(cols_), " "); }
  void clear_all() { grid_.assign(static_cast<std::size_t>(rows_), blank_row()); }
  std::string& cell(int x, int y) { return grid_[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]; }
  static int clamp(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

  void step(unsigned char c) {
    switch (state_) {
      case State::Ground:
        if (utf8_left_ > 0) {
          if ((c & 0xC0) == 0x80) {
            utf8_ += static_cast<char>(c);
            if (--utf8_left_ == 0) put_utf8();
            return;
          }
          utf8_left_ = 0;  // a broken sequence: dropped, this byte read afresh
          utf8_.clear();
        }
        if (c == 0x1b) {
          state_ = State::Esc;
        } else if (c < 0x20 || c == 0x7f) {
          control(c);
        } else if (c < 0x80) {
          put(std::string(1, static_cast<char>(c)), 1);
        } else {
          utf8_.assign(1, static_cast<char>(c));
          utf8_left_ = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
          if (utf8_left_ == 0) utf8_.clear();
        }
        return;
      case State::Esc:
        esc(c);
        return;
      case State::EscIntermediate:
        if (c >= 0x30) state_ = State::Ground;
        return;
      case State::Csi:
        if (c >= 0x40 && c <= 0x7e) {
          csi(static_cast<char>(c));
          params_.clear();
          state_ = State::Ground;
        } else if (c < 0x20) {
          control(c);
        } else {
          params_ += static_cast<char>(c);
        }
        return;
      case State::String:  // ends with BEL or ESC backslash
        if (c == 0x07) state_ = State::Ground;
        else if (c == 0x1b) state_ = State::StringEsc;
        return;
      case State::StringEsc:
        state_ = c == '\\' ? State::Ground : State::String;
        return;
    }
  }

  void put_utf8() {
    std::size_t i = 0;
    char32_t cp = 0;
    base::utf8::decode_one(utf8_, i, cp);
    const int w = termui::char_width(cp);
    if (w <= 0) {  // a combining mark joins the cell before it
      if (x_ > 0) cell(std::min(x_, cols_) - 1, y_) += utf8_;
    } else {
      put(utf8_, w);
    }
    utf8_.clear();
  }

  void put(const std::string& text, int width) {
    if (x_ + width > cols_) {  // wraps first
      x_ = 0;
      line_feed();
    }
    cell(x_, y_) = text;
    if (width == 2 && x_ + 1 < cols_) cell(x_ + 1, y_) = "";
    x_ += width;
    if (x_ >= cols_) x_ = cols_;  // the pending wrap: the next character goes to the next line
  }

  void control(unsigned char c) {
    if (c == '\r') x_ = 0;
    else if (c == '\n' || c == 0x0b || c == 0x0c) line_feed();
    else if (c == 0x08) x_ = std::max(0, std::min(x_, cols_ - 1) - 1);
    else if (c == '\t') x_ = std::min(cols_ - 1, (x_ / 8 + 1) * 8);
  }

  void esc(unsigned char c) {
    state_ = State::Ground;
    switch (c) {
      case '[': state_ = State::Csi; params_.clear(); return;
      case ']': case 'P': case '_': case '^': case 'X': state_ = State::String; return;
      case '7': saved_x_ = x_; saved_y_ = y_; return;
      case '8': x_ = saved_x_; y_ = saved_y_; return;
      case 'D': line_feed(); return;
      case 'E': x_ = 0; line_feed(); return;
      case 'M': reverse_index(); return;
      case 'c': clear_all(); x_ = y_ = 0; top_ = 0; bottom_ = rows_ - 1; return;
      default:
        if (c >= 0x20 && c <= 0x2f) state_ = State::EscIntermediate;
        return;
    }
  }

  std::vector<int> numbers() const {
    std::vector<int> out;
    int v = 0;
    bool any = false;
    for (const char ch : params_) {
      if (ch >= '0' && ch <= '9') {
        v = std::min(v * 10 + (ch - '0'), 100000);
        any = true;
      } else if (ch == ';' || ch == ':') {
        out.push_back(any ? v : 0);
        v = 0;
        any = false;
      }
    }
    out.push_back(any ? v : 0);
    return out;
  }

  void csi(char final) {
    const bool priv = !params_.empty() && (params_[0] == '?' || params_[0] == '>' || params_[0] == '<' || params_[0] == '=');
    const std::vector<int> p = numbers();
    auto arg = [&](std::size_t i, int fallback) { return i < p.size() && p[i] > 0 ? p[i] : fallback; };
    const int n = arg(0, 1);
    const int x = std::min(x_, cols_ - 1);
    if (priv) {
      if (params_[0] == '?' && (final == 'h' || final == 'l'))
        for (int mode : p)
          if (mode == 1049 || mode == 47 || mode == 1047) alternate(final == 'h');
      return;
    }
    switch (final) {
      case 'H': case 'f': y_ = clamp(arg(0, 1) - 1, 0, rows_ - 1); x_ = clamp(arg(1, 1) - 1, 0, cols_ - 1); break;
      case 'A': y_ = std::max(y_ < top_ ? 0 : top_, y_ - n); x_ = x; break;
      case 'B': y_ = std::min(y_ > bottom_ ? rows_ - 1 : bottom_, y_ + n); x_ = x; break;
      case 'C': x_ = std::min(cols_ - 1, x + n); break;
      case 'D': x_ = std::max(0, x - n); break;
      case 'E': y_ = std::min(rows_ - 1, y_ + n); x_ = 0; break;
      case 'F': y_ = std::max(0, y_ - n); x_ = 0; break;
      case 'G': case '`': x_ = clamp(n - 1, 0, cols_ - 1); break;
      case 'd': y_ = clamp(n - 1, 0, rows_ - 1); x_ = x; break;
      case 'J': erase_display(arg(0, 0)); break;
      case 'K': erase_line(arg(0, 0)); break;
      case 'X': for (int i = x; i < std::min(cols_, x + n); ++i) cell(i, y_) = " "; x_ = x; break;
      case '@': {
        Row& r = grid_[static_cast<std::size_t>(y_)];
        r.insert(r.begin() + x, static_cast<std::size_t>(std::min(n, cols_ - x)), " ");
        r.resize(static_cast<std::size_t>(cols_));
        x_ = x;
        break;
      }
      case 'P': {
        Row& r = grid_[static_cast<std::size_t>(y_)];
        r.erase(r.begin() + x, r.begin() + std::min(cols_, x + n));
        r.resize(static_cast<std::size_t>(cols_), " ");
        x_ = x;
        break;
      }
      case 'L': if (y_ >= top_ && y_ <= bottom_) scroll_down(y_, n); x_ = 0; break;
      case 'M': if (y_ >= top_ && y_ <= bottom_) scroll_up(y_, n); x_ = 0; break;
      case 'S': scroll_up(top_, n); break;
      case 'T': scroll_down(top_, n); break;
      case 'r': {
        const int t = arg(0, 1) - 1, b = arg(1, rows_) - 1;
        if (t < b && b < rows_) {
          top_ = t;
          bottom_ = b;
        }
        x_ = y_ = 0;
        break;
      }
      case 's': saved_x_ = x_; saved_y_ = y_; break;
      case 'u': x_ = saved_x_; y_ = saved_y_; break;
      default: break;  // styles (m) and the rest: nothing drawn
    }
  }

  void erase_display(int how) {
    if (how == 0) {
      erase_line(0);
      for (int y = y_ + 1; y < rows_; ++y) grid_[static_cast<std::size_t>(y)] = blank_row();
    } else if (how == 1) {
      erase_line(1);
      for (int y = 0; y < y_; ++y) grid_[static_cast<std::size_t>(y)] = blank_row();
    } else {
      clear_all();
    }
  }
  void erase_line(int how) {
    const int x = std::min(x_, cols_ - 1);
    const int from = how == 0 ? x : 0, to = how == 1 ? x + 1 : cols_;
    for (int i = from; i < to; ++i) cell(i, y_) = " ";
  }

  void line_feed() {
    if (y_ == bottom_) scroll_up(top_, 1);
    else if (y_ < rows_ - 1) ++y_;
  }
  void reverse_index() {
    if (y_ == top_) scroll_down(top_, 1);
    else if (y_ > 0) --y_;
  }
  // Lines from `from` to the region's bottom move up n; blank ones come in below.
  void scroll_up(int from, int n) {
    n = std::min(n, bottom_ - from + 1);
    auto first = grid_.begin() + from, last = grid_.begin() + bottom_ + 1;
    std::rotate(first, first + n, last);
    for (auto it = last - n; it != last; ++it) *it = blank_row();
  }
  void scroll_down(int from, int n) {
    n = std::min(n, bottom_ - from + 1);
    auto first = grid_.begin() + from, last = grid_.begin() + bottom_ + 1;
    std::rotate(first, last - n, last);
    for (auto it = first; it != first + n; ++it) *it = blank_row();
  }

  void alternate(bool on) {
    if (on == in_alternate_) return;
    in_alternate_ = on;
    std::swap(grid_, other_);
    if (grid_.empty()) clear_all();
    if (on) clear_all();
  }

  int rows_, cols_;
  int top_ = 0, bottom_;
  int x_ = 0, y_ = 0, saved_x_ = 0, saved_y_ = 0;
  std::vector<Row> grid_, other_;
  bool in_alternate_ = false;
  State state_ = State::Ground;
  std::string params_;
  std::string utf8_;
  int utf8_left_ = 0;
};

}  // namespace benchsupport
