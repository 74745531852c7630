// Stand-in for the session store, tools and pane query (see the header).
#include "quorvel/tui/app/session_seam.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "quorvel/core/tmux.hpp"

namespace quorvel::tui::app::seam1 {

namespace fs = std::filesystem;
using nlohmann::json;

SessionStore::SessionStore(fs::path file) : file_(std::move(file)) {}

fs::path SessionStore::default_path() { return base::home_dir() / ".quorvel" / "sessions.json"; }

void SessionStore::load() {
  order_.clear();
  records_.clear();
  history_.clear();
  auto text = base::read_file(file_);
  if (!text) return;
  try {
    json doc = json::parse(*text);
    for (const auto& n : doc.at("order")) order_.push_back(n.get<std::string>());
    for (const auto& r : doc.at("sessions"))
      records_.push_back({r.at("name").get<std::string>(), r.at("tool").get<std::string>(),
                          r.at("working_dir").get<std::string>()});
    for (const auto& r : doc.at("history"))
      history_.push_back({r.at("name").get<std::string>(), r.at("working_dir").get<std::string>(),
                          r.at("tool").get<std::string>()});
  } catch (const std::exception& e) {
    order_.clear();
    records_.clear();
    history_.clear();
    warning_ = std::string("session store damaged: ") + e.what();
  }
}

std::optional<std::string> SessionStore::take_warning() { return std::exchange(warning_, std::nullopt); }

std::vector<std::string> SessionStore::ordered(const std::vector<std::string>& live) const {
  std::vector<std::string> out;
  for (const auto& n : order_)
    if (std::find(live.begin(), live.end(), n) != live.end() && std::find(out.begin(), out.end(), n) == out.end())
      out.push_back(n);
  for (const auto& n : live)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  return out;
}

void SessionStore::save() const {
  json doc;
  doc["order"] = order_;
  doc["sessions"] = json::array();
  for (const auto& r : records_)
    doc["sessions"].push_back({{"name", r.name}, {"tool", r.tool}, {"working_dir", r.working_dir}});
  doc["history"] = json::array();
  for (const auto& r : history_)
    doc["history"].push_back({{"name", r.name}, {"working_dir", r.working_dir}, {"tool", r.tool}});
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  base::write_file_atomic(file_, doc.dump(2), 0600);
}

void SessionStore::set_order(std::vector<std::string> names) {
  order_ = std::move(names);
  save();
}

std::optional<SessionRecord> SessionStore::record(const std::string& name) const {
  for (const auto& r : records_)
    if (r.name == name) return r;
  return std::nullopt;
}

void SessionStore::remember_launch(const SessionLaunchRecord& launch) {
  std::erase_if(records_, [&](const SessionRecord& r) { return r.name == launch.name; });
  records_.push_back({launch.name, launch.tool, launch.working_dir});
  std::erase_if(history_, [&](const SessionLaunchRecord& r) { return r == launch; });
  history_.insert(history_.begin(), launch);
  if (history_.size() > 20) history_.resize(20);
  save();
}

void SessionStore::rename(const std::string& old_name, const std::string& new_name) {
  for (auto& r : records_)
    if (r.name == old_name) r.name = new_name;
  for (auto& n : order_)
    if (n == old_name) n = new_name;
  save();
}

void SessionStore::forget(const std::string& name) {
  std::erase_if(records_, [&](const SessionRecord& r) { return r.name == name; });
  std::erase(order_, name);
  save();
}

std::vector<SessionLaunchRecord> SessionStore::launch_history() const { return history_; }

const std::vector<ToolSpec>& tools() {
  static const std::vector<ToolSpec> all = {
      {"claude-code", "Claude Code", true}, {"codex", "Codex", true}, {"shell", "Shell", true},
      {"open-claw", "Open Claw", false}};
  return all;
}

LaunchPlan plan_launch(const std::string& name, const std::string& working_dir, const std::string& tool) {
  if (name.empty()) throw LaunchError("Session name is empty");
  try {
    core::tmux::detail::check_user_name(name);
  } catch (const std::exception& e) {
    throw LaunchError(e.what());
  }
  std::string program;
  if (tool == "claude-code") {
    program = "claude";
  } else if (tool == "codex") {
    program = "codex";
  } else if (tool == "shell") {
    auto shell = base::getenv_opt("SHELL");
    program = shell && !shell->empty() ? *shell : "/bin/sh";
  } else {
    throw LaunchError("Unknown or unavailable tool: " + tool);
  }
  if (!base::which(program)) throw LaunchError("Program not found on PATH: " + program);
  const std::string dir = base::expanduser(working_dir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw LaunchError("Not a directory: " + working_dir);
  return {name, core::tmux::detail::shell_quote(program), dir, tool};
}

namespace {
constexpr const char* FORMAT =
    "#{window_active}\t#{pane_active}\t#{session_id}\t#{pane_id}\t#{pane_dead}\t#{pane_pid}\t#{history_size}\t"
    "#{pane_width}\t#{pane_height}\t#{cursor_x}\t#{cursor_y}\t#{cursor_flag}\t#{window_activity}\t"
    "#{pane_current_command}\t#{session_name}";

std::int64_t num(std::string_view s) { return core::tmux::detail::parse_int(s).value_or(0); }
}  // namespace

std::vector<PaneInfo> parse_panes(std::string_view out) {
  std::vector<PaneInfo> panes;
  while (!out.empty()) {
    const std::size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    std::vector<std::string_view> f;
    for (int i = 0; i < 14; ++i) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      f.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    if (f.size() != 14 || f[0] != "1" || f[1] != "1") continue;
    const std::string managed(line);
    if (!managed.starts_with(core::tmux::detail::PREFIX) && !managed.starts_with(core::tmux::detail::LEGACY_PREFIX))
      continue;
    PaneInfo p;
    p.managed_name = managed;
    p.name = core::tmux::strip_managed_prefix(managed);
    p.session_id = f[2];
    p.pane_id = f[3];
    p.dead = f[4] == "1";
    p.pid = num(f[5]);
    p.history_size = num(f[6]);
    p.width = num(f[7]);
    p.height = num(f[8]);
    p.cursor_x = num(f[9]);
    p.cursor_y = num(f[10]);
    p.cursor_visible = f[11] != "0";
    p.activity = num(f[12]);
    p.current_command = f[13];
    panes.push_back(std::move(p));
  }
  return panes;
}

std::optional<std::vector<PaneInfo>> query_panes() {
  base::RunResult r;
  try {
    r = base::run(core::tmux::_tmux_cmd({"list-panes", "-a", "-F", FORMAT}));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (r.returncode != 0) {
    const std::string& err = r.stderr_text;
    if (err.find("no server running") != std::string::npos || err.find("error connecting") != std::string::npos ||
        err.find("No such file") != std::string::npos || err.find("no current target") != std::string::npos ||
        err.find("no sessions") != std::string::npos)
      return std::vector<PaneInfo>{};
    return std::nullopt;
  }
  return parse_panes(r.stdout_text);
}

}  // namespace quorvel::tui::app::seam1
