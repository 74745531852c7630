// Stand-in for the pane query (see the header).
#include "quorvel/tui/app/session_seam.hpp"

#include <algorithm>
#include <system_error>

#include "base/process.hpp"
#include "quorvel/core/tmux.hpp"

namespace quorvel::tui::app::seam1 {

namespace {
// One line per pane, tab-separated; session_name comes last, so a tab inside it stays in the
// remainder taken as the managed name.
constexpr const char* FORMAT =
    "#{window_active}\t#{pane_active}\t#{session_id}\t#{pane_id}\t#{pane_dead}\t#{pane_pid}\t#{history_size}\t"
    "#{pane_width}\t#{pane_height}\t#{cursor_x}\t#{cursor_y}\t#{cursor_flag}\t#{window_activity}\t"
    "#{pane_current_command}\t#{session_name}";

// A field that does not parse gives 0.
std::int64_t num(std::string_view s) { return core::tmux::detail::parse_int(s).value_or(0); }
}  // namespace

std::vector<PaneInfo> parse_panes(std::string_view out) {
  std::vector<PaneInfo> panes;
  while (!out.empty()) {
    const std::size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // A last line without a newline is still parsed; an empty rest ends the loop.
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    std::vector<std::string_view> f;
    for (int i = 0; i < 14; ++i) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      f.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    // Fewer than 14 fields, or not the active pane of the active window, skips the line, so each
    // session gives its active pane only.
    if (f.size() != 14 || f[0] != "1" || f[1] != "1") continue;
    const std::string managed(line);
    // Sessions under neither prefix are not ours and are skipped.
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
    // Any value but "0" counts as visible.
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
    // run throwing means tmux gave no answer: nullopt.
    return std::nullopt;
  }
  if (r.returncode != 0) {
    const std::string& err = r.stderr_text;
    // These errors mean no server or no sessions, which is an empty listing rather than no answer.
    if (err.find("no server running") != std::string::npos || err.find("error connecting") != std::string::npos ||
        err.find("No such file") != std::string::npos || err.find("no current target") != std::string::npos ||
        err.find("no sessions") != std::string::npos)
      return std::vector<PaneInfo>{};
    // Any other failure is treated as no answer.
    return std::nullopt;
  }
  return parse_panes(r.stdout_text);
}

}  // namespace quorvel::tui::app::seam1
