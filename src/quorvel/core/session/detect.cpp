#include "quorvel/core/session/detect.hpp"

#include <algorithm>

namespace quorvel::core::session {

namespace {

// --- screen-pattern tables ----------------------------------------------------
//
// Claude Code. Working (the busy line above the input box):
//
//   ✻ Reticulating… (12s · ↑ 1.2k tokens · esc to interrupt)
//   ╭──────────────────────────────────────────────╮
//   │ >                                            │
//   ╰──────────────────────────────────────────────╯
//
// Idle: the same box without the busy line. A permission prompt replaces the
// input box with a menu whose cursor ❯ marks the selected choice:
//
//   │ Bash command                                  │
//   │   rm -rf build                                │
//   │ Do you want to proceed?                       │
//   │ ❯ 1. Yes                                      │
//   │   2. Yes, and don't ask again for rm commands │
//   │   3. No, and tell Claude what to do differently (esc) │
//
// A question of its own is a menu of other choices, or a reply ending in "?"
// right above the input box.
const ToolPatterns CLAUDE_CODE{
    .tool = "claude-code",
    .agent = true,
    .busy = {"esc to interrupt"},
    .permission = {"Do you want to", "Would you like to"},
    .input_prompt = {">"},
    .menu_cursor = {"❯", ">"},
};

// Codex. Working:
//
//   • Working (8s • esc to interrupt)
//   › Ask Codex to do anything
//
// Idle: the input line "› ..." alone. Approval prompt:
//
//   Would you like to run the following command?
//     $ touch notes.txt
//   › 1. Yes, proceed
//     2. Yes, and don't ask again for this command
//     3. No, and tell Codex what to do differently  esc
//   Press enter to confirm or esc to cancel
const ToolPatterns CODEX{
    .tool = "codex",
    .agent = true,
    .busy = {"esc to interrupt", "esc twice to interrupt", "ctrl+c to interrupt"},
    .permission = {"Would you like to", "Do you want to", "Allow "},
    .input_prompt = {"›", "▌"},
    .menu_cursor = {"›", "❯", ">"},
};

// A plain shell: SHELL while it runs, whatever it shows.
const ToolPatterns SHELL_TOOL{
    .tool = "shell",
    .agent = false,
};

// Any other agent (Open Claw, a tool this build does not know): the union of
// the agents' patterns.
const ToolPatterns GENERIC{
    .tool = "",
    .agent = true,
    .busy = {"esc to interrupt", "esc twice to interrupt", "ctrl+c to interrupt"},
    .permission = {"Do you want to", "Would you like to", "Allow "},
    .input_prompt = {">", "›", "▌"},
    .menu_cursor = {"❯", "›", ">"},
};

// Bullets an agent puts before its own text; not part of a question.
constexpr std::string_view BULLETS[] = {"⏺", "•", "●", "◦", "*"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequal(s.substr(0, prefix.size()), prefix);
}

bool icontains(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i)
    if (iequal(s.substr(i, needle.size()), needle)) return true;
  return false;
}

std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// U+2500..U+257F (box drawing) is E2 94 80 .. E2 95 BF in UTF-8.
bool box_at_front(std::string_view s) {
  return s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xE2 &&
         (static_cast<unsigned char>(s[1]) == 0x94 || static_cast<unsigned char>(s[1]) == 0x95);
}
bool box_at_back(std::string_view s) {
  const auto n = s.size();
  return n >= 3 && static_cast<unsigned char>(s[n - 3]) == 0xE2 &&
         (static_cast<unsigned char>(s[n - 2]) == 0x94 || static_cast<unsigned char>(s[n - 2]) == 0x95);
}

// The mark at the front of `line` among `marks` (followed by a blank or the
// end), or an empty view.
std::string_view leading_mark(std::string_view line, const std::vector<std::string_view>& marks) {
  for (auto m : marks) {
    if (!line.starts_with(m)) continue;
    auto rest = line.substr(m.size());
    if (rest.empty() || rest.front() == ' ' || rest.front() == '\t') return m;
  }
  return {};
}

// The agent's input line; a menu's selected choice may start with the same mark.
bool is_input_line(std::string_view line, const ToolPatterns& p) {
  Choice c;
  return !leading_mark(line, p.input_prompt).empty() && !detail::parse_choice(line, p, c);
}

std::string without_bullet(std::string_view line) {
  for (auto b : BULLETS) {
    if (line.starts_with(b)) {
      line = strip_blanks(line.substr(b.size()));
      break;
    }
  }
  return std::string(line);
}

struct Menu {
  std::vector<Choice> choices;
  std::size_t first = 0;  // index of choice 1 in the tail
  std::size_t last = 0;   // index of the last choice
};

std::string joined(const std::vector<std::string_view>& lines, std::size_t end) {
  std::string out;
  for (std::size_t i = 0; i < end && i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return out;
}

// The menu at the bottom of the screen: numbered choices 1..N, the cursor on
// one of them, nothing under the last but a few hint lines (no input line).
// A numbered list in the conversation has an input line under it, or no cursor.
bool find_menu(const std::vector<std::string_view>& lines, const ToolPatterns& p, Menu& menu) {
  std::size_t last = lines.size();
  Choice c;
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (detail::parse_choice(lines[i], p, c)) {
      last = i;
      break;
    }
    if (is_input_line(lines[i], p)) return false;
    if (lines.size() - 1 - i >= AFTER_MENU_LINES) return false;
  }
  if (last == lines.size()) return false;
  std::vector<Choice> found;
  detail::parse_choice(lines[last], p, c);
  found.push_back(c);
  std::size_t first = last;
  int want = c.number - 1;
  std::size_t gap = 0;
  for (std::size_t i = last; want >= 1 && i-- > 0;) {
    Choice above;
    if (detail::parse_choice(lines[i], p, above)) {
      if (above.number != want) return false;
      found.push_back(above);
      first = i;
      --want;
      gap = 0;
    } else if (++gap > 2) {  // a choice may carry up to two lines of explanation
      return false;
    }
  }
  if (want != 0 || found.size() < 2) return false;
  std::reverse(found.begin(), found.end());
  if (std::none_of(found.begin(), found.end(), [](const Choice& x) { return x.selected; })) return false;
  menu.choices = std::move(found);
  menu.first = first;
  menu.last = last;
  return true;
}

bool has_prefix_in(std::string_view line, const std::vector<std::string_view>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view x) { return istarts_with(line, x); });
}

Observation make(SessionStatus status, TransitionReason reason) {
  Observation o;
  o.status = status;
  o.reason = reason;
  return o;
}

}  // namespace

namespace detail {

std::string_view trim_line(std::string_view line) {
  for (;;) {
    line = strip_blanks(line);
    if (box_at_front(line)) {
      line.remove_prefix(3);
    } else if (box_at_back(line)) {
      line.remove_suffix(3);
    } else {
      return line;
    }
  }
}

std::vector<std::string_view> tail_lines(std::string_view screen, std::size_t n) {
  std::vector<std::string_view> out;
  std::size_t end = screen.size();
  while (out.size() < n) {
    const auto nl = end == 0 ? std::string_view::npos : screen.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    auto line = trim_line(screen.substr(start, end - start));
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

bool starts_with_word(std::string_view label, std::string_view word) {
  if (!istarts_with(label, word)) return false;
  if (label.size() == word.size()) return true;
  const char next = lower(label[word.size()]);
  return !(next >= 'a' && next <= 'z');
}

bool parse_choice(std::string_view line, const ToolPatterns& p, Choice& out) {
  Choice c;
  if (auto mark = leading_mark(line, p.menu_cursor); !mark.empty()) {
    c.selected = true;
    line = strip_blanks(line.substr(mark.size()));
  }
  if (line.size() < 4 || line[0] < '1' || line[0] > '9' || line[1] != '.' || line[2] != ' ') return false;
  c.number = line[0] - '0';
  c.label = std::string(strip_blanks(line.substr(3)));
  if (c.label.empty()) return false;
  out = std::move(c);
  return true;
}

}  // namespace detail

const ToolPatterns& patterns_for(std::string_view tool) {
  if (tool == CLAUDE_CODE.tool) return CLAUDE_CODE;
  if (tool == CODEX.tool) return CODEX;
  if (tool == SHELL_TOOL.tool) return SHELL_TOOL;
  return GENERIC;
}

Observation unknown_observation() { return make(SessionStatus::UNKNOWN, TransitionReason::UNKNOWN); }

Observation observe(std::string_view tool, std::string_view plain_screen, bool output_moved, bool process_alive) {
  if (!process_alive) return make(SessionStatus::STOPPED, TransitionReason::PROCESS_EXITED);
  const ToolPatterns& p = patterns_for(tool);
  if (!p.agent) return make(SessionStatus::SHELL, TransitionReason::TOOL_STARTED);

  const auto lines = detail::tail_lines(plain_screen, TAIL_LINES);

  if (Menu menu; find_menu(lines, p, menu)) {
    // The question stands right above the first choice (a line or two of
    // detail may come between); the nearest line ending in "?" wins.
    std::string_view question;
    for (std::size_t k = 1; k <= 3 && k <= menu.first; ++k) {
      auto line = lines[menu.first - k];
      if (line.ends_with("?")) {
        question = line;
        break;
      }
      if (question.empty()) question = line;
    }
    const auto& cs = menu.choices;
    const bool yes_no =
        detail::starts_with_word(cs.front().label, "yes") &&
        std::any_of(cs.begin(), cs.end(), [](const Choice& x) { return detail::starts_with_word(x.label, "no"); });
    const bool permission = yes_no && question.ends_with("?") && has_prefix_in(question, p.permission);
    Observation o = make(SessionStatus::WAITING, permission ? TransitionReason::PERMISSION_DETECTED
                                                            : TransitionReason::USER_INPUT_DETECTED);
    o.prompt = permission ? PromptKind::PERMISSION : PromptKind::QUESTION;
    o.description = without_bullet(question);
    o.choices = cs;
    o.context = joined(lines, menu.last + 1);
    return o;
  }

  const std::size_t busy_from = lines.size() > BUSY_LINES ? lines.size() - BUSY_LINES : 0;
  for (std::size_t i = busy_from; i < lines.size(); ++i) {
    for (auto marker : p.busy)
      if (icontains(lines[i], marker)) return make(SessionStatus::WORKING, TransitionReason::TOOL_STARTED);
  }

  // A free-text question: the agent's last words above its input line end in "?".
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (!is_input_line(lines[i], p)) continue;
    if (i > 0 && lines[i - 1].ends_with("?") && !is_input_line(lines[i - 1], p)) {
      Observation o = make(SessionStatus::WAITING, TransitionReason::USER_INPUT_DETECTED);
      o.prompt = PromptKind::QUESTION;
      o.description = without_bullet(lines[i - 1]);
      o.context = joined(lines, i);
      return o;
    }
    break;
  }

  if (output_moved) return make(SessionStatus::WORKING, TransitionReason::TOOL_STARTED);
  return make(SessionStatus::IDLE, TransitionReason::TOOL_IDLE);
}

}  // namespace quorvel::core::session
