/*
 * Supplies two repaint paths for damage tests: LogView paints row by row through render_line and
 * counts each call, while GridCell and Plain render one whole Text. DamageRigApp docks the header
 * and footer and lays the body out horizontally, with a 150-wide grid of kGridRows rows by
 * kGridCols cells and the log taking the remaining width. Its CSS gives cells a hover background
 * and classes that recolor or resize them, so pointer moves and class changes produce damage.
 * cell() and log() look widgets up on the first screen of the stack, so they work once that screen
 * is composed.
 */
#pragma once
// A dashboard-like app for the damage-tracking tests and benchmark: a grid
// of hoverable cells (rows of six), a row-rendered log view beside it, a
// header and a footer. At 250x60 it has about 150 widgets.
#include <memory>
#include <string>
#include <vector>

#include "termui/app/app.hpp"
#include "termui/app/screen.hpp"

namespace termui::testing {

// A row-rendered view over lines of text; changing one line repaints one row.
class LogView : public Widget {
 public:
  explicit LogView(int lines, WidgetOptions o = {}) : Widget(std::move(o)) {
    set_css_type("LogView");
    for (int i = 0; i < lines; ++i) lines_.push_back("line " + std::to_string(i));
  }
  // 40 columns wide with one virtual row per line, so 200 lines give a scrollable view.
  void on_mount() override { set_virtual_size({40, static_cast<int>(lines_.size())}); }
  bool renders_lines() const override { return true; }
  Strip render_line(int y) override {
    ++renders;
    const int row = y + scroll_offset().y;
    const Style base = rich_style();
    if (row < 0 || row >= static_cast<int>(lines_.size())) return Strip::blank(size().width, base);
    Style odd = base;
    if (row % 2) odd.set(Attr::bold, true);
    return Strip({Segment(lines_[static_cast<std::size_t>(row)], odd)}).crop_extend(0, size().width, base);
  }
  void set_line(int row, std::string text) {
    lines_[static_cast<std::size_t>(row)] = std::move(text);
    refresh_lines(row - scroll_offset().y);
  }
  int line_count() const { return static_cast<int>(lines_.size()); }
  // Tests read this counter to see how many rows a change repainted.
  int renders = 0;  // render_line calls

 private:
  std::vector<std::string> lines_;
};

class GridCell : public Widget {
 public:
  explicit GridCell(std::string text, WidgetOptions o = {}) : Widget(std::move(o)), text_(std::move(text)) {
    set_css_type("GridCell");
  }
  Text render() override { return Text(text_); }
  // Unlike LogView::set_line, this refreshes the whole widget.
  void set_text(std::string text) {
    text_ = std::move(text);
    refresh();
  }

 private:
  std::string text_;
};

class Plain : public Widget {
 public:
  // Serves both as a text bar and, with empty text, as the container for the grid, its rows and
  // the body.
  explicit Plain(WidgetOptions o = {}, std::string text = "") : Widget(std::move(o)), text_(std::move(text)) {}
  Text render() override { return Text(text_); }

 private:
  std::string text_;
};

// 20 rows of 6 give 120 cells, most of the app's widgets.
inline constexpr int kGridRows = 20;
inline constexpr int kGridCols = 6;

class DamageRigApp : public App {
 public:
  DamageRigApp() {
    set_css(
        "#header { dock: top; height: 1; background: #203040; }"
        "#footer { dock: bottom; height: 1; background: #203040; }"
        "#grid { width: 150; }"
        ".grid-row { layout: horizontal; height: 2; }"
        "GridCell { width: 1fr; background: #101010; color: #c0c0c0; }"
        "GridCell:hover { background: #335577; }"
        "GridCell.marked { color: #ff8000; }"
        "GridCell.tall { height: 2; border: round; }"
        "#log { width: 1fr; background: #000020; }"
        "#body { layout: horizontal; }");
  }
  std::vector<std::unique_ptr<Widget>> compose() override {
    auto grid = std::make_unique<Plain>(WidgetOptions{.id = "grid"});
    for (int r = 0; r < kGridRows; ++r) {
      auto row = std::make_unique<Plain>(WidgetOptions{.classes = "grid-row"});
      // Ids have the form c<row>_<col>, which cell() rebuilds to find a cell.
      for (int c = 0; c < kGridCols; ++c)
        row->mount(std::make_unique<GridCell>("cell " + std::to_string(r) + "," + std::to_string(c),
                                              WidgetOptions{.id = "c" + std::to_string(r) + "_" + std::to_string(c)}));
      grid->mount(std::move(row));
    }
    auto body = std::make_unique<Plain>(WidgetOptions{.id = "body"});
    body->mount(std::move(grid));
    body->mount(std::make_unique<LogView>(200, WidgetOptions{.id = "log"}));
    std::vector<std::unique_ptr<Widget>> out;
    out.push_back(std::make_unique<Plain>(WidgetOptions{.id = "header"}, "Quorvel - sessions"));
    out.push_back(std::make_unique<Plain>(WidgetOptions{.id = "footer"}, "q quit  ? help"));
    out.push_back(std::move(body));
    return out;
  }
  GridCell& cell(int r, int c) {
    return screen_stack().front()->query_one<GridCell>("#c" + std::to_string(r) + "_" + std::to_string(c));
  }
  LogView& log() { return screen_stack().front()->query_one<LogView>("#log"); }
  // The screen cell in the middle of grid cell (r, c).
  Offset cell_center(int r, int c) {
    // Integer halving rounds down: a region {25, 1, 25, 2} gives {37, 2}.
    const Region reg = cell(r, c).region();
    return {reg.x + reg.width / 2, reg.y + reg.height / 2};
  }
};

}  // namespace termui::testing
