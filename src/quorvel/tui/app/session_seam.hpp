#pragma once
// Stand-in for the session store, tools and pane query of
// quorvel/core/session/ until those land: the same declarations in a
// namespace of their own, so nothing clashes when the real ones arrive. The
// app reaches them through the alias `sess` in app.hpp only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/session.hpp"

namespace quorvel::tui::app::seam1 {

using core::session::SessionLaunchRecord;

struct SessionRecord {
  std::string name;
  std::string tool;
  std::string working_dir;
};

class SessionStore {
 public:
  explicit SessionStore(std::filesystem::path file);
  static std::filesystem::path default_path();
  void load();
  std::optional<std::string> take_warning();
  std::vector<std::string> ordered(const std::vector<std::string>& live) const;
  void set_order(std::vector<std::string> names);
  std::optional<SessionRecord> record(const std::string& name) const;
  void remember_launch(const SessionLaunchRecord& launch);
  void rename(const std::string& old_name, const std::string& new_name);
  void forget(const std::string& name);
  std::vector<SessionLaunchRecord> launch_history() const;

 private:
  void save() const;
  std::filesystem::path file_;
  std::vector<std::string> order_;
  std::vector<SessionRecord> records_;
  std::vector<SessionLaunchRecord> history_;
  std::optional<std::string> warning_;
};

struct ToolSpec {
  std::string id;
  std::string label;
  bool enabled;
};
const std::vector<ToolSpec>& tools();

class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
struct LaunchPlan {
  std::string name;
  std::string command;
  std::string working_dir;
  std::string tool;
};
LaunchPlan plan_launch(const std::string& name, const std::string& working_dir, const std::string& tool);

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
