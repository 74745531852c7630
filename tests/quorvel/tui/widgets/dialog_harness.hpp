#pragma once
// A headless app with one button on its main screen and a dialog pushed over
// it; every result the dialog hands back is kept.
#include <memory>
#include <string>
#include <vector>

#include "quorvel/tui/widgets/dialogs.hpp"
#include "termui/app/pilot.hpp"
#include "termui/widgets/widgets.hpp"
#include "termui/widgets/widget_test_app.hpp"

namespace quorvel::tui::widgets::dialogs::testing {

// What the host's stylesheet gives the dialogs, so every widget has a row.
inline constexpr const char* DIALOG_CSS = R"(
#tool-buttons, #dialog-buttons { height: 1; }
RadioSet { height: auto; }
)";

template <class D>
struct DialogHarness {
  using Result = typename D::Result;

  // css: the host's stylesheet (app::STYLESHEET) to see the dialog as it is
  // drawn, with its width and margins.
  explicit DialogHarness(std::unique_ptr<D> d, termui::Size size = {80, 40}, std::string css = DIALOG_CSS)
      : app([] { return termui::wtest::widgets(std::make_unique<termui::Button>("Main", termui::WidgetOptions{.id = "main"})); },
            std::move(css)),
        pilot(app, size) {
    dialog = d.get();
    app.template push_screen<Result>(std::move(d), [this](Result r) { results.push_back(std::move(r)); });
    pilot.pause();
  }

  template <class W = termui::Widget>
  W& get(const std::string& selector) {
    return dialog->template query_one<W>(selector);
  }
  bool open() const { return app.screen_stack().size() == 2; }
  std::string screen_text() const {
    std::string out;
    for (const auto& r : pilot.rows()) out += termui::wtest::rtrim(r) + "\n";
    return out;
  }

  // What the screen shows inside w's region, its rows trimmed and joined by
  // one space: a text cut at the region's edge shows as less than it is.
  std::string shown(const termui::Widget& w) const {
    const termui::Region r = w.region();
    std::string out;
    for (int y = r.y; y < r.y + r.height; ++y) {
      std::string line = termui::wtest::rtrim(pilot.strips()[static_cast<std::size_t>(y)].crop(r.x, r.x + r.width).text());
      line.erase(0, line.find_first_not_of(' '));
      if (line.empty()) continue;
      if (!out.empty()) out += ' ';
      out += line;
    }
    return out;
  }

  // The dialog's shown labels whose whole text the screen does not show,
  // each as "text -> what is shown".
  std::vector<std::string> cut_labels() const {
    std::vector<std::string> out;
    for (const termui::Label* label : dialog->template query<termui::Label>("Label")) {
      if (!label->display()) continue;
      const std::string text = label->text().plain(), seen = shown(*label);
      if (seen != text) out.push_back(text + " -> " + seen);
    }
    return out;
  }

  termui::wtest::TestApp app;
  termui::Pilot pilot;
  D* dialog = nullptr;
  std::vector<Result> results;
};

}  // namespace quorvel::tui::widgets::dialogs::testing
