// Directory and session-name completion for the new-session dialog.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "quorvel/tui/widgets/dialogs/internal.hpp"
#include "termui/text/unicode.hpp"

namespace quorvel::tui::widgets::dialogs {
namespace fs = std::filesystem;

namespace {

bool has_controls(std::string_view text) { return detail::without_controls(text) != text; }

// A path as pathlib reads it: "" and "." components dropped, so "a/b/" and
// "a/./b" end in "b".
struct PathParts {
  bool absolute = false;
  std::vector<std::string> parts;

  explicit PathParts(std::string_view path) : absolute(path.starts_with('/')) {
    std::size_t pos = 0;
    while (pos <= path.size()) {
      std::size_t slash = path.find('/', pos);
      if (slash == std::string_view::npos) slash = path.size();
      const std::string_view part = path.substr(pos, slash - pos);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      pos = slash + 1;
    }
  }
  // Everything but the last component.
  fs::path parent() const {
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i > 0) out += '/';
      out += parts[i];
    }
    return out.empty() ? fs::path(".") : fs::path(out);
  }
};

enum class Kind { directory, other, missing, error };

// A path that leads nowhere: missing, through a file, or through a link
// that dangles or loops.
bool leads_nowhere(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// What path names, links followed: a path that leads nowhere is just not a
// directory; any other failure is an error.
Kind kind_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Kind::directory : Kind::other;
  return leads_nowhere(errno) ? Kind::missing : Kind::error;
}

std::string chars_prefix(const std::u32string& chars, std::size_t drop_last) {
  return base::utf8::encode(std::u32string_view(chars).substr(0, chars.size() - drop_last));
}

// The first candidate a field may take (a name with control characters on
// disk is passed over: it must never land in the field).
std::optional<std::string> first_clean(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (!has_controls(n)) return n;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> _match_case_insensitive_name(const fs::path& parent, std::string_view prefix) {
  const std::string lowered = termui::to_lower(prefix);
  std::vector<std::string> out;
  for (const fs::directory_entry& entry : fs::directory_iterator(parent)) {
    // Every entry is examined (links followed) before its name is looked at.
    std::error_code ec;
    const fs::file_status st = fs::status(entry.path(), ec);
    if (ec && !leads_nowhere(ec.value())) throw fs::filesystem_error("examine", entry.path(), ec);
    if (!fs::is_directory(st)) continue;
    std::string name = entry.path().filename().string();
    if (name.starts_with('.')) continue;
    if (!termui::to_lower(name).starts_with(lowered)) continue;
    out.push_back(std::move(name));
  }
  // Byte order of UTF-8 is code-point order.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> PathSuggester::get_suggestion(const std::string& value) {
  // No path holds a NUL byte: the system calls would read a shorter one.
  if (value.empty() || value.find('\0') != std::string::npos) return std::nullopt;
  try {
    const std::string expanded = base::expanduser(value);
    const PathParts path(expanded);
    const std::u32string typed = base::utf8::decode(value);

    const Kind kind = kind_of(expanded);
    if (kind == Kind::error) return std::nullopt;
    if (kind == Kind::directory) {
      const auto m = first_clean(_match_case_insensitive_name(expanded, ""));
      if (!m) return std::nullopt;
      std::string head = value;
      while (head.ends_with('/')) head.pop_back();
      return head + "/" + *m;
    }

    if (path.parts.empty()) return std::nullopt;
    // A bare "~" or "~user" whose home is no directory: its last component
    // comes from the expansion, and nothing typed can take a name in its
    // place ("~" + "x" would name another user).
    if (expanded != value && value.find('/') == std::string::npos) return std::nullopt;
    const std::string& last = path.parts.back();
    const fs::path parent = path.parent();
    if (kind_of(parent) != Kind::directory) return std::nullopt;
    // The typed text must end with the component it replaces; otherwise
    // ("~/proj/" naming no directory) nothing sensible can be put in its
    // place.
    const std::u32string last_chars = base::utf8::decode(last);
    if (!std::u32string_view(typed).ends_with(last_chars)) return std::nullopt;
    const auto m = first_clean(_match_case_insensitive_name(parent, last));
    if (!m) return std::nullopt;
    return chars_prefix(typed, last_chars.size()) + *m;
  } catch (const std::exception&) {
    // Permission denied and the like: no proposal.
    return std::nullopt;
  }
}

SessionNameSuggester::SessionNameSuggester(std::shared_ptr<const History> history, bool use_cache)
    : Suggester(use_cache), _history(history ? std::move(history) : std::make_shared<const History>()) {}

std::optional<std::string> SessionNameSuggester::get_suggestion(const std::string& value) {
  if (value.empty()) return std::nullopt;
  const std::string lowered = termui::to_lower(value);
  for (const SessionLaunchRecord& record : *_history) {
    if (termui::to_lower(record.name).starts_with(lowered)) {
      if (has_controls(record.name)) continue;
      return record.name;
    }
  }
  return std::nullopt;
}

PathInput::PathInput(termui::InputOptions input, termui::WidgetOptions options)
    : Input(std::move(input), std::move(options)) {
  set_css_type("PathInput");
  add_binding({"tab", "accept_completion", "Complete"});
  register_action("accept_completion", [this] { action_accept_completion(); });
  // Tab stays in the field: Down is the way on to the tool buttons.
  add_binding({"down", "next_field", "Next field"});
  register_action("next_field", [this] {
    if (termui::App* a = app()) a->focus_next();
  });
}

void PathInput::action_accept_completion() {
  if (_suggestion().empty()) return;
  std::string taken = _suggestion();
  // A directory taken whole ends in "/", so the next component can follow.
  if (!taken.ends_with('/') && kind_of(base::expanduser(taken)) == Kind::directory) taken += '/';
  set_value(taken);
  set_cursor_position(static_cast<int>(termui::char_count(value())));
}

}  // namespace quorvel::tui::widgets::dialogs
