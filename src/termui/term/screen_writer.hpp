#pragma once
// ScreenWriter: keeps what the terminal shows as a cell buffer and turns the
// next frame (rows of strips) into the bytes that change the screen from the
// last frame to this one: only rows that changed are looked at, and only the
// cells that differ are written. The result is meant for one write() per
// frame; with synchronized output on it is wrapped in ESC[?2026h .. l.
//
// Usage on the UI thread:
//   std::string bytes = writer.render(rows);
//   if (!bytes.empty()) driver.write(bytes);
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "termui/event/geometry.hpp"
#include "termui/text/strip.hpp"
#include "termui/text/style.hpp"

namespace termui {

// One terminal cell. A two-cell character sits in its first cell (width 2);
// the cell after it is a continuation (width 0, empty text).
struct Cell {
  std::string text = " ";  // one character (plus combining marks), UTF-8
  Style style;             // look only (no meta)
  std::uint8_t width = 1;
  friend bool operator==(const Cell& a, const Cell& b) {
    if (a.width != b.width || a.text.size() != b.text.size()) return false;
    // One byte (nearly every cell) compared without a call.
    if (a.text.size() == 1 ? a.text[0] != b.text[0] : a.text != b.text) return false;
    return a.style.same_look(b.style);
  }
};

class ScreenWriter {
 public:
  explicit ScreenWriter(Size size = {});

  Size size() const { return size_; }
  // New size: both buffers cleared; the next frame redraws everything.
  void resize(Size size);
  // The next frame redraws every cell and re-sends the cursor state (after
  // the screen was cleared, or another program used the terminal, e.g.
  // across a suspend and resume).
  void force_full_repaint();
  // Wrap each frame in synchronized-output brackets (mode 2026).
  void set_synchronized_output(bool on) { sync_ = on; }
  bool synchronized_output() const { return sync_; }
  // The colours the terminal has; every style is drawn downgraded to them.
  // A change redraws the whole screen.
  void set_color_system(ColorSystem system);
  ColorSystem color_system() const { return color_system_; }
  // Cursor shown at position after the frame, or hidden (nullopt).
  void set_cursor(std::optional<Offset> position);

  // Row i of rows is screen row i; rows past the end are blank, each row is
  // cut or padded (default style) to the width. Returns the bytes to write;
  // empty when the frame changes nothing.
  std::string render(std::span<const Strip> rows);

  // What the screen shows after the last render (for tests and selection).
  const std::vector<Cell>& cells() const { return front_; }
  const Cell& cell(int x, int y) const { return front_[static_cast<std::size_t>(y * size_.width + x)]; }
  // Text of one row as shown (continuation cells skipped).
  std::string row_text(int y) const;

 private:
  // What tells two cells apart: the look, the character (up to three bytes
  // packed with their count in the top byte; kLong for a longer one, whose
  // bytes are compared as well) and the width.
  static constexpr std::uint32_t kLong = 0xffffffffu;
  static constexpr std::uint32_t kBlank = ' ' | 1u << 24;
  struct Key {
    LookKey look;
    std::uint32_t ch = kBlank;
    std::uint8_t width = 1;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // A cell of the row being built.
  struct Slot {
    Key key;
    std::uint32_t style = 0;  // index of its look in styles_
    std::string text;         // the character, when key.ch is kLong
  };
  void fill_row(const Strip& strip);
  // A frame's first step: its looks emptied, a row handle per row.
  void start_frame();
  // Its last: the cursor moved, shown or hidden as asked.
  void place_cursor(std::string& out);
  // The index in styles_ of a segment's look as drawn.
  std::uint32_t style_index(const Style& segment_style);

  Size size_;
  std::vector<Cell> front_;      // what the terminal shows
  std::vector<Key> front_keys_;  // and its keys
  std::vector<Slot> back_;       // the row being built
  std::vector<Style> styles_;    // looks of this frame's rows; [0] is the default
  std::vector<LookKey> style_keys_;
  // Segment looks already looked up this frame, by a hash of the look.
  struct Known {
    LookKey source;
    std::uint32_t index = 0;
    std::uint32_t frame = 0;
  };
  std::array<Known, 64> known_{};
  std::uint32_t frame_ = 0;
  std::vector<Strip> last_rows_;  // rows of the last frame (same handle = unchanged row)
  bool full_redraw_ = true;
  bool sync_ = false;
  ColorSystem color_system_ = ColorSystem::truecolor;
  std::optional<Offset> cursor_;
  std::optional<Offset> shown_cursor_;
  bool cursor_state_known_ = false;
};

}  // namespace termui
