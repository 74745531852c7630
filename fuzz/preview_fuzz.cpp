// Pane text is outside input and the preview redraws it on every update:
// whatever the bytes, the width, the pane width, the cursor or a selection,
// set_content and rendering every row must not crash, every row must be
// exactly the view's width in cells, and no segment may carry a control
// byte to the terminal.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "support/check.hpp"
#include "quorvel/tui/mode.hpp"
#include "quorvel/tui/widgets/preview.hpp"
#include "termui/app/app.hpp"
#include "termui/app/pilot.hpp"
#include "termui/text/unicode.hpp"

namespace {

using fuzzsupport::check;
using quorvel::tui::widgets::preview::PreviewCursor;
using quorvel::tui::widgets::preview::PreviewPanel;
using quorvel::tui::widgets::preview::TerminalView;

class Host : public termui::App, public quorvel::tui::app::ModeHost {
 public:
  Host() { set_css("PreviewPanel { height: 1fr; } #preview-log { height: 1fr; } #permission-bar { display: none; }"); }
  std::vector<std::unique_ptr<termui::Widget>> compose() override {
    std::vector<std::unique_ptr<termui::Widget>> out;
    out.push_back(std::make_unique<PreviewPanel>(termui::WidgetOptions{.id = "preview"}));
    return out;
  }
};

struct Rig {
  Rig() : pilot(app, {40, 8}) {
    app.screen().query_one<PreviewPanel>("#preview").update_header("fuzz", "", "");
    pilot.pause();
  }
  // A resize is a whole layout and frame: only when the width changes.
  void set_width(int width) {
    if (width == this->width) return;
    pilot.resize({width, 8});
    this->width = width;
  }
  Host app;
  termui::Pilot pilot;
  int width = 40;
};

void check_row(const termui::Strip& row, int width) {
  int cells = 0;
  for (const termui::Segment& seg : row.segments()) {
    check(!seg.control);
    const std::string_view s = seg.text;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      check(c >= 0x20 && c != 0x7F);
      if (c == 0xC2 && i + 1 < s.size()) check(static_cast<unsigned char>(s[i + 1]) >= 0xA0);
    }
    cells += seg.cell_length();
  }
  check(row.cell_length() == width);
  check(cells == width);
  check(termui::cell_len(row.text()) == width);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  static Rig* rig = new Rig();
  const int width = 1 + data[0] % 160;
  const int pane = data[1] % 170;
  const PreviewCursor cursor{(data[4] & 1) != 0, static_cast<std::int8_t>(data[2]) * 3,
                             static_cast<std::int8_t>(data[3]), data[4] >> 4};
  const bool select = (data[4] & 2) != 0;
  const int max_lines = (data[5] & 0x80) ? data[5] & 0x7F : 1000;
  const std::string_view text(reinterpret_cast<const char*>(data) + 6, size - 6);

  rig->set_width(width);
  auto& panel = rig->app.screen().query_one<PreviewPanel>("#preview");
  TerminalView& view = rig->app.screen().query_one<TerminalView>("#preview-log");
  // Two frames: the text, then the text with its first line dropped and its
  // last byte changed, as a scrolling pane gives them (both through the cache).
  std::string second(text.substr(std::min(text.size(), text.find('\n') + 1)));
  if (!second.empty()) second.back() = static_cast<char>(second.back() ^ 1);
  for (const std::string& frame : {std::string(text), second}) {
    panel.update_content(frame, cursor, max_lines, std::nullopt, pane);
    const int w = view.size().width;
    if (select)
      rig->app.screen().set_selections(
          {{&view, termui::Selection::from_offsets({data[2] % 50, 0}, {data[3] % 50, view.row_count()})}});
    else
      rig->app.screen().clear_selections();
    const int height = std::max(view.size().height, 1);
    for (int top = 0; top <= view.row_count(); top += height) {
      view.set_scroll_offset({0, top});
      for (int y = 0; y <= height; ++y) {
        const termui::Strip row = view.render_line(y);
        if (w > 0) check_row(row, w);
        else check(row.cell_length() == 0);
      }
    }
    (void)view.get_selection(termui::Selection{termui::Offset{0, 0}, std::nullopt});
  }
  // The second frame through the compositor too (the first one's rows were
  // all rendered above; a frame each doubled the cost of an input).
  rig->pilot.pause();
  // Each input starts from an empty view that shows a session (the welcome
  // banner is never laid out), and keeps nothing: a run that ends with more
  // allocations than frees makes libFuzzer run it again for leaks.
  // The next input is laid out as after a clear: again only when the
  // footer took a row from the view.
  const bool footer_shown = panel.query_one<termui::Widget>("#preview-truncation").display();
  panel.clear();
  panel.update_header("fuzz", "", "");
  if (footer_shown) rig->pilot.pause();
  rig->pilot.clear_messages();
  return 0;
}
