#pragma once
// The update badge (title bar) and the update panel (modal screen).
//
// The badge shows one line per phase with news and turns a click into a
// request to the host: DirectUpgrade when a version is staged, otherwise
// OpenUpdatePanel. The panel shows the versions, channel, whether automatic
// checks are on, a running pip and the last error, and offers the buttons of
// the phase and the switch for automatic checks; it hands the choice back as
// an UpdatePanelAction (nullopt when closed). Neither changes the update
// state. Text from the feeds (versions, error messages) is shown literally,
// with control characters replaced, and cut to the room it has.
//
//   badge->apply_state(state);                       // after every change
//   app.push_screen(std::make_unique<UpdatePanel>(state),
//                   [](std::optional<UpdatePanelAction> a) { ... });
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/core/updater/state.hpp"
#include "termui/event/events.hpp"
#include "termui/app/screen.hpp"
#include "termui/widgets/button.hpp"
#include "termui/widgets/static.hpp"

namespace quorvel::tui::widgets::versionbay {

using core::updater::state::Phase;
using core::updater::state::UpdateState;

class UpdateBadge : public termui::Static {
 public:
  static constexpr const char* DEFAULT_CSS =
      "UpdateBadge { dock: right; width: auto; height: 1; padding: 0 1; background: #161616; "
      "color: #b08800; text-style: bold; }\n"
      "UpdateBadge.-staged { color: #3a7d44; }\n"
      "UpdateBadge.-failed { color: #c0392b; }\n"
      "UpdateBadge:hover { background: #2a2a2a; }\n";

  // Hidden, empty, nothing remembered.
  explicit UpdateBadge(termui::WidgetOptions options = {});

  // Re-renders from state.phase and state.latest_version; a call with the
  // phase and version text last applied changes nothing.
  void apply_state(const UpdateState& state);
  // Shown: posts DirectUpgrade (phase last applied STAGED_READY) or
  // OpenUpdatePanel, and stops the click. Hidden: does nothing.
  void on_click(termui::events::Click& event);

  std::optional<Phase> _last_phase;
  std::optional<std::string> _last_version;
};

// The badge's template per phase ("{version}" marks the version); phases
// without one hide the badge.
const std::optional<std::string>& badge_text(Phase phase);

// The panel's result.
struct UpdatePanelAction {
  std::string action;  // "update_now", "snooze", "skip", "disable", "enable", "restart_now",
                       // "next_launch", "undo", "retry", "view_log", "check_now"
  bool operator==(const UpdatePanelAction&) const = default;
};

class UpdatePanel : public termui::ModalScreen<std::optional<UpdatePanelAction>> {
 public:
  // The line of a pip run under way ("" when none is), asked every second.
  using Progress = std::function<std::string()>;

  // The panel shows the state as it is now; while DOWNLOADING, a progress
  // line from `progress`.
  explicit UpdatePanel(const UpdateState& state, Progress progress = {});

  std::vector<std::unique_ptr<termui::Widget>> compose() override;
  void on_mount() override;
  // (label, button id) pairs of the phase, in order.
  std::vector<std::pair<std::string, std::string>> _buttons_for_phase() const;
  // The switch for automatic checks: off while on, on while off.
  std::pair<std::string, std::string> _auto_check_button() const;
  void on_button_pressed(termui::Button::Pressed& event);
  void action_cancel();

  UpdateState _state;

 private:
  void show_progress();
  Progress progress_;
};

// Feed text made fit to show: invalid UTF-8, control characters and
// direction overrides each become U+FFFD.
std::string shown_text(std::string_view text);
// shown_text cut to at most max_cells columns, the cut marked with "…".
std::string fitted_text(std::string_view text, int max_cells);

// The most a version takes in the badge and in the panel's lines, and the
// most of an error message the panel shows.
inline constexpr int BADGE_VERSION_CELLS = 24;
inline constexpr int PANEL_LINE_CELLS = 56;
inline constexpr int PANEL_ERROR_CELLS = 4 * PANEL_LINE_CELLS;

}  // namespace quorvel::tui::widgets::versionbay
