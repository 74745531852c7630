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

  explicit DialogHarness(std::unique_ptr<D> d, termui::Size size = {80, 40})
      : app([] { return termui::wtest::widgets(std::make_unique<termui::Button>("Main", termui::WidgetOptions{.id = "main"})); },
            DIALOG_CSS),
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

  termui::wtest::TestApp app;
  termui::Pilot pilot;
  D* dialog = nullptr;
  std::vector<Result> results;
};

}  // namespace quorvel::tui::widgets::dialogs::testing
