// tmux's list-panes output as the session pane query reads it, and the
// list-sessions output of a session looked up by its key.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "base/utf8.hpp"
#include "quorvel/core/session/panes.hpp"

namespace qs = quorvel::core::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::set<std::string> sessions, names;
  for (const auto& p : qs::parse_panes(in)) {
    const bool managed = p.managed_name == "quorvel-" + p.name || p.managed_name == "wyk-" + p.name;
    if (p.name.empty() || !managed || !base::utf8::is_valid(p.name) || !base::utf8::is_valid(p.current_command) ||
        p.session_id.size() < 2 || p.session_id[0] != '$' || p.pane_id.size() < 2 || p.pane_id[0] != '%' ||
        p.width < 1 || p.height < 1 || p.history_size < 0 || !sessions.insert(p.session_id).second ||
        !names.insert(p.name).second)
      __builtin_trap();
  }
  // The session list read when a session is looked up by its key.
  for (const auto& [key, name] : qs::detail::parse_sessions(in)) {
    if (key.id.size() < 2 || key.id[0] != '$' || !base::utf8::is_valid(name)) __builtin_trap();
  }
  return 0;
}
