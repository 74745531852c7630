#pragma once
// The session store and tools of quorvel/core/session/, and a stand-in for
// its pane query until that lands: the same declarations in a namespace of
// their own, so nothing clashes when the real one arrives. The app reaches
// them through the alias `sess` in app.hpp only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/session.hpp"
#include "quorvel/core/session/store.hpp"
#include "quorvel/core/session/tools.hpp"

namespace quorvel::tui::app::seam1 {

using core::session::LaunchError;
using core::session::LaunchPlan;
using core::session::plan_launch;
using core::session::SessionRecord;
using core::session::SessionStore;
using core::session::ToolSpec;
using core::session::tools;

struct PaneInfo {
  std::string name;
  std::string managed_name;
  std::string session_id;
  std::string pane_id;
  bool dead = false;
  std::int64_t pid = 0;
  std::string current_command;
  std::int64_t history_size = 0, width = 0, height = 0, cursor_x = 0, cursor_y = 0;
  bool cursor_visible = true;
  std::int64_t activity = 0;
  friend bool operator==(const PaneInfo&, const PaneInfo&) = default;
};
std::optional<std::vector<PaneInfo>> query_panes();
std::vector<PaneInfo> parse_panes(std::string_view out);

}  // namespace quorvel::tui::app::seam1
