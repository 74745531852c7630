#pragma once
// A headless host for the preview: an app that carries the mode the view
// reads, with one PreviewPanel laid out as the dashboard's stylesheet does.
#include <memory>
#include <string>
#include <vector>

#include "quorvel/tui/mode.hpp"
#include "quorvel/tui/widgets/preview.hpp"
#include "termui/app/app.hpp"
#include "termui/app/pilot.hpp"

namespace previewtest {

using quorvel::tui::app::Mode;
using quorvel::tui::widgets::preview::PreviewCursor;
using quorvel::tui::widgets::preview::PreviewPanel;
using quorvel::tui::widgets::preview::TerminalView;

inline constexpr const char* kCss =
    "PreviewPanel { height: 1fr; }\n"
    "#preview-header { height: 1; }\n"
    "#preview-log { height: 1fr; }\n"
    "#preview-truncation { height: 1; }\n"
    "#permission-bar { display: none; height: 2; }\n"
    "#permission-bar.visible { display: block; }\n";

class Host : public termui::App, public quorvel::tui::app::ModeHost {
 public:
  explicit Host(std::string extra_css = "") {
    set_css(kCss + extra_css);
    set_clock([this] { return clock; });
    _mode = Mode::INTERACTIVE;
  }
  std::vector<std::unique_ptr<termui::Widget>> compose() override {
    std::vector<std::unique_ptr<termui::Widget>> out;
    out.push_back(std::make_unique<PreviewPanel>(termui::WidgetOptions{.id = "preview"}));
    return out;
  }
  PreviewPanel& panel() { return screen().query_one<PreviewPanel>("#preview"); }
  TerminalView& view() { return screen().query_one<TerminalView>("#preview-log"); }
  double clock = 100.0;
};

// A host at a size with a session shown: the header takes row 0, the view
// the rows below it (screen row r shows content row r - 1 at the top).
struct Fixture {
  explicit Fixture(termui::Size size = {80, 12}, std::string extra_css = "")
      : app(std::move(extra_css)), pilot(app, size) {
    app.panel().update_header("demo", "claude-code", "idle");
    pilot.pause();
  }
  // A click chain at a screen cell; then time moves on so the next chain
  // starts afresh.
  void clicks(termui::Offset at, int times) {
    pilot.click_at(at, times);
    app.clock += 1.0;
  }
  Host app;
  termui::Pilot pilot;
};

inline std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// n lines "line 0" .. joined with line feeds.
inline std::string numbered(int n, const std::string& prefix = "line ") {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "\n" : "") + prefix + std::to_string(i);
  return s;
}

}  // namespace previewtest
