#pragma once
// Renders styled text into rows of a given width.
#include <string_view>
#include <vector>

#include "termui/text/strip.hpp"
#include "termui/text/text.hpp"

namespace termui {

enum class Overflow { fold, crop };

struct ConsoleOptions {
  int width = 80;  // at least 1 is used
  // Text wider than a row: fold (continue on the next row) or crop.
  Overflow overflow = Overflow::fold;
  // false: break rows at word boundaries (white space), folding or cropping
  // words longer than a row; true: break only where overflow folds.
  bool no_wrap = false;
  int tab_size = 8;
};

class Console {
 public:
  explicit Console(int width = 80, int height = 25) : width_(width), height_(height) {}

  int width() const { return width_; }
  int height() const { return height_; }
  void set_size(int width, int height) { width_ = width; height_ = height; }
  // Current options (width = console width), to copy and adjust.
  ConsoleOptions options() const;

  // One Strip per row, top to bottom; every line feed starts a new row and
  // each row is at most options.width cells (a two-cell character that does
  // not fit moves to the next row). Tabs expand to tab_size column stops;
  // control characters are dropped. Empty text gives one empty row.
  std::vector<Strip> render_lines(const Text& text, const ConsoleOptions& options) const;
  std::vector<Strip> render_lines(const Text& text, int width, bool fold = true) const;
  // render_lines(Text::from_ansi(bytes), options), the characters decoded
  // into the layout and measured in one pass where they allow it.
  std::vector<Strip> render_ansi(std::string_view bytes, const ConsoleOptions& options) const;
  // The rows render_lines gives a text of these characters (whatever its
  // styles), counted without building them, and the widest one's cells.
  struct Extent {
    int rows = 0;
    int widest = 0;
  };
  Extent measure_lines(std::string_view plain, const ConsoleOptions& options) const;
  // measure_lines of Text::from_ansi(bytes).plain(), the characters decoded
  // and measured in one pass.
  Extent measure_ansi(std::string_view bytes, const ConsoleOptions& options) const;

 private:
  int width_;
  int height_;
};

}  // namespace termui
