#include "quorvel/core/session/detect.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace quorvel::core::session {

namespace {

// --- screen-pattern tables ----------------------------------------------------
//
// Each table names the real screens it was taken from: the agent suite
// (tests/agents) captures them from the CLIs into tests/fixtures/agents/real,
// and detect_real_screens_test reads every one with these tables.
//
// Claude Code 2.x (2.0.77, 2.1.328: real/claude-2.*). The input line sits
// between two rules; the busy line is a spinner glyph and a verb ending in
// "…", with "esc to interrupt" in it (2.0) or in the footer under the input
// line (2.1); a finished turn may leave "✻ Cogitated for 3s" above it:
//
//   ✢ Hullaballooing… (7s · ↓ 6 tokens)
//   ────────────────────────────────────
//   ❯
//   ────────────────────────────────────
//     ⏸ manual mode on · esc to interrupt
//
// A prompt replaces the input line, under a rule, with "Esc to cancel" under
// its choices (a plan approval has none; the rule opens it):
//
//   ────────────────────────────────────
//    Bash command
//    touch quorvel-ran
//    Do you want to proceed?
//    ❯ 1. Yes
//      2. Yes, and always allow access to /src from this project
//      3. Yes, and switch to auto mode · auto mode handles these prompts for you
//      4. No
//    Esc to cancel · Tab to amend
//
// A plan approval (plan mode, real/claude-2.*/plan.txt) asks like a
// permission (2.0: "Would you like to proceed?") but is not one:
//
//    Claude has written up a plan and is ready to execute. Would you like to proceed?
//    ❯ 1. Yes, and use auto mode
//      2. Yes, manually approve edits
//      3. Tell Claude what to change
//         shift+tab to approve with this feedback
//    ctrl+g to edit in Vim · ~/.claude/plans/step-plan-peaceful-umbrella.md
const ToolPatterns CLAUDE_2{
    .tool = "claude-code",
    .era = "2.x",
    .busy = {"esc to interrupt"},
    .spinner = {"✻", "✢", "✳", "✶", "✽", "·", "*"},
    .permission = {"Do you want to", "Would you like to"},
    .refuse = {"Type here to tell"},
    .plan_choices = {"manually approve edits"},
    .input_prompt = {"❯", ">"},
    .after_reply = {"✻", "✢", "✳", "✶", "✽", "·"},
    .menu_cursor = {"❯", ">"},
    .menu_footers = {"esc to cancel", "enter to select"},
};

// Claude Code 1.0 (1.0.128: real/claude-1.0.128). The input line "> " in a
// box; the busy line above it; a prompt in a box of its own, closed under
// its choices:
//
//   ✻ Tinkering… (esc to interrupt)
//   ╭──────────────────────────────────────────────╮
//   │ >                                            │
//   ╰──────────────────────────────────────────────╯
//
//   ╭──────────────────────────────────────────────╮
//   │ Bash command                                  │
//   │   rm -rf build                                │
//   │ Do you want to proceed?                       │
//   │ ❯ 1. Yes                                      │
//   │   2. Yes, and don't ask again for rm commands │
//   │   3. No, and tell Claude what to do differently (esc) │
//   ╰──────────────────────────────────────────────╯
//
// Its plan approval (real/claude-1.0.128/plan.txt), under the plan, in the same box:
//
//   │ Would you like to proceed?                    │
//   │ ❯ 1. Yes, and auto-accept edits               │
//   │   2. Yes, and manually approve edits          │
//   │   3. No, keep planning                        │
const ToolPatterns CLAUDE_1{
    .tool = "claude-code",
    .era = "1.0",
    .busy = {"esc to interrupt"},
    .spinner = {"✻", "✢", "✳", "✶", "✽", "·", "*"},
    .permission = {"Do you want to", "Would you like to"},
    .plan_choices = {"manually approve edits"},
    .input_prompt = {">"},
    .menu_cursor = {"❯", ">"},
    .menu_footers = {"esc to cancel", "enter to select"},
};

// Codex, the native CLI (0.169.0: real/codex-0.169.0). Busy shows
// "• Working (8s • esc to interrupt)" (the bullet blinking; later versions
// may drop the hint, leaving the timer), or nothing at all while a reply
// streams (only motion tells). Idle: the input line "› ..." alone, a finished
// turn leaving "Worked for 3s" above it. Approval prompt, detail lines
// between the question and the choices:
//
//   Would you like to run the following command?
//   Environment: local
//   Reason: Print a marker
//   $ touch quorvel-ran
//   › 1. Yes, proceed (y)
//     2. Yes, and don't ask again for commands that start with `touch` (p)
//     3. No, and tell Codex what to do differently (esc)
//   Press enter to confirm or esc to cancel
//
// Its plan approval (plan mode, real/codex-0.169.0/plan.txt) is a question:
//
//   Implement this plan?
//   › 1. Yes, implement this plan          Switch to Default and start coding
//     2. Yes, clear context and implement  Fresh thread with this plan
//     3. No, stay in Plan mode             Continue planning with the model
//   enter select · esc back
const ToolPatterns CODEX_NATIVE{
    .tool = "codex",
    .era = "native",
    .busy = {"esc to interrupt", "esc twice to interrupt", "ctrl+c to interrupt"},
    .spinner = {"•", "◦"},
    .permission = {"Would you like to", "Do you want to", "Allow "},
    .input_prompt = {"›", "▌"},
    .after_reply = {"Worked for", "Tip:"},
    .menu_cursor = {"›", "❯", ">"},
    .menu_footers = {"enter to confirm", "esc to cancel", "enter to submit", "esc back"},
};

// Codex, the node CLI (0.1.x: real/codex-0.1.2504172351, real/codex-0.1.2505172129).
// An input box (empty, or April's placeholder "send a message") with
// "enter to send" in the hint line under it, which may wrap in a narrow pane.
// Busy: a thinking indicator takes the box's place, a ball bouncing in
// parentheses, then a timer (May) and "Thinking" with up to three dots. May
// puts the interrupt hint beside it; April shows none until Esc was pressed
// once, then "Press Esc again ..." under it. Its replies start at the
// screen's edge, so only that box tells a busy line from a quoted one:
//
//   ╭──────────────────────────────────────────────────────────────────────╮
//   │(   ●  ) 12s  Thinking..                  press Esc twice to interrupt │
//   ╰──────────────────────────────────────────────────────────────────────╯
//     ctrl+c to exit | "/" to see commands | enter to send — 100% context left
//
//   thinking for 3s
//   ╭──────────────────────────────────────────────────────────────────────╮
//   │(    ● )  Thinking...                                                  │
//   │                                                                       │
//   │Press Esc again to interrupt and enter a new instruction               │
//   ╰──────────────────────────────────────────────────────────────────────╯
//     send q or ctrl+c to exit | send "/clear" to reset | send "/help" for commands | press enter to send
//
// Approvals in a box, picked by letter:
//
//   │Shell Command          │
//   │$ touch quorvel-ran    │
//   │Allow command?         │
//   │  ❯ Yes (y)            │
//   │    Yes, always approve this exact command for this session (a) │
//   │    No, and keep going (n)                                      │
//   │    No, and stop for now (esc)                                  │
//   ╰───────────────────────╯
const ToolPatterns CODEX_NODE{
    .tool = "codex",
    .era = "node",
    .busy = {"esc twice to interrupt", "esc again to interrupt", "esc to interrupt"},
    .permission = {"Allow ", "Would you like to", "Do you want to"},
    .input_hints = {"enter to send"},
    .menu_cursor = {"❯", "›", ">"},
    .letter_keys = true,
    .boxed_busy = true,
};

// A plain shell: SHELL while it runs, whatever it shows.
const ToolPatterns SHELL_TOOL{
    .tool = "shell",
    .agent = false,
};

const std::vector<const ToolPatterns*> CLAUDE_ERAS{&CLAUDE_2, &CLAUDE_1};
const std::vector<const ToolPatterns*> CODEX_ERAS{&CODEX_NATIVE, &CODEX_NODE};
const std::vector<const ToolPatterns*> SHELL_ERAS{&SHELL_TOOL};
// Any other agent (Open Claw, a tool this build does not know): every table.
const std::vector<const ToolPatterns*> ALL_ERAS{&CLAUDE_2, &CLAUDE_1, &CODEX_NATIVE, &CODEX_NODE};

// What a "Yes" says when it grants more than this one action. A mode named is
// one that answers for the user ("switch to auto mode"); a switch to the mode
// that asks each time ("Switch to Default and start coding") grants nothing.
constexpr std::string_view STANDING[] = {
    "don't ask again", "do not ask again", "always",           "auto-accept",         "auto-approve",
    "accept edits",    "auto mode",        "bypass permissions", "allow all",         "during this session",
    "for this session", "for the session",
};

// Bullets an agent puts before its own text; not part of a question, and
// a line starting with one is conversation.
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

std::size_t ifind(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i)
    if (iequal(s.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

bool icontains(std::string_view s, std::string_view needle) { return ifind(s, needle) != std::string_view::npos; }

bool icontains_any(std::string_view s, const std::vector<std::string_view>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return icontains(s, n); });
}

// A no-break space (U+00A0) counts as a blank: Claude Code 1.0 puts one after
// its input mark.
constexpr std::string_view NBSP = "\xC2\xA0";

bool blank_at_front(std::string_view s) { return !s.empty() && (s.front() == ' ' || s.front() == '\t' || s.starts_with(NBSP)); }

std::string_view strip_blanks(std::string_view s) {
  while (blank_at_front(s)) s.remove_prefix(s.starts_with(NBSP) ? NBSP.size() : 1);
  for (;;) {
    if (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
      s.remove_suffix(1);
    else if (s.ends_with(NBSP))
      s.remove_suffix(NBSP.size());
    else
      return s;
  }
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
    if (rest.empty() || blank_at_front(rest)) return m;
  }
  return {};
}

bool starts_with_bullet(std::string_view line) {
  return std::any_of(std::begin(BULLETS), std::end(BULLETS), [&](std::string_view b) {
    return !leading_mark(line, {b}).empty();
  });
}

// The agent's input line; a menu's selected choice may start with the same mark.
bool is_input_line(std::string_view line, const ToolPatterns& p) {
  if (icontains_any(line, p.input_hints)) return true;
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

// The last non-blank lines of a screen, trimmed, top to bottom; `border_above`
// tells for each whether a rule or a box's top or bottom edge stands right
// above it (a blank line inside a box, "│   │", is no border).
struct Tail {
  std::vector<std::string_view> lines;
  std::vector<bool> border_above;
  std::vector<bool> indented;  // the screen line starts with a blank (not a border, not text)
  std::vector<bool> boxed;     // the screen line is inside a box: a border before its text
  // The line is an input line in any era of the tool: one era's input line
  // closes the transcript for every era, so a line of another era's syntax
  // above it ("> jest" echoed by npm) cannot stand in for it.
  std::vector<bool> input;
};

// A line of box-drawing characters only, no blank between them: a rule or a
// box's edge.
bool rule_line(std::string_view raw) {
  while (!raw.empty()) {
    if (!box_at_front(raw)) return false;
    raw.remove_prefix(3);
  }
  return true;
}

Tail tail_of(std::string_view screen, std::size_t n) {
  Tail t;
  std::size_t end = screen.size();
  while (t.lines.size() < n) {
    const auto nl = end == 0 ? std::string_view::npos : screen.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const auto raw = strip_blanks(screen.substr(start, end - start));
    const auto line = detail::trim_line(raw);
    if (!line.empty()) {
      t.lines.push_back(line);
      t.border_above.push_back(false);
      t.indented.push_back(blank_at_front(screen.substr(start, end - start)));
      t.boxed.push_back(box_at_front(raw));
    } else if (!t.lines.empty() && !raw.empty() && rule_line(raw)) {
      t.border_above.back() = true;
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::reverse(t.lines.begin(), t.lines.end());
  std::reverse(t.border_above.begin(), t.border_above.end());
  std::reverse(t.indented.begin(), t.indented.end());
  std::reverse(t.boxed.begin(), t.boxed.end());
  return t;
}

struct Menu {
  std::vector<Choice> choices;
  std::size_t first = 0;  // index of the first choice in the tail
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

// The choices above and including lines[last]: numbered 1..N (a choice may
// carry up to two lines of explanation), or in a table of letter keys one
// choice per line.
bool collect_choices(const std::vector<std::string_view>& lines, std::size_t last, const ToolPatterns& p, Menu& menu) {
  Choice c;
  detail::parse_choice(lines[last], p, c);
  std::vector<Choice> found{c};
  std::size_t first = last;
  if (p.letter_keys) {
    for (std::size_t i = last; i-- > 0;) {
      Choice above;
      if (!detail::parse_choice(lines[i], p, above)) break;
      found.push_back(above);
      first = i;
    }
    if (found.size() > 9) return false;
    std::reverse(found.begin(), found.end());
    for (std::size_t k = 0; k < found.size(); ++k) found[k].number = static_cast<int>(k + 1);
  } else {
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
      } else if (++gap > 2) {
        return false;
      }
    }
    if (want != 0) return false;
    std::reverse(found.begin(), found.end());
  }
  if (found.size() < 2) return false;
  if (std::none_of(found.begin(), found.end(), [](const Choice& x) { return x.selected; })) return false;
  menu.choices = std::move(found);
  menu.first = first;
  menu.last = last;
  return true;
}

// The menu at the bottom of the screen: choices with the cursor on one of
// them, nothing under the last but a few hint lines (no input line). A
// numbered list in the conversation has an input line under it, or no cursor.
bool find_menu(const Tail& t, const ToolPatterns& p, Menu& menu) {
  const auto& lines = t.lines;
  Choice c;
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (detail::parse_choice(lines[i], p, c)) return collect_choices(lines, i, p, menu);
    if (t.input[i]) return false;
    if (lines.size() - 1 - i >= AFTER_MENU_LINES) return false;
  }
  return false;
}

// The menu is the CLI's live prompt, not a copy in the transcript: a hint
// under its choices that only a live menu shows, or a border opening the
// prompt region above it before any line of conversation.
bool live_menu(const Tail& t, const Menu& m, const ToolPatterns& p) {
  for (std::size_t i = m.last + 1; i < t.lines.size(); ++i)
    if (icontains_any(t.lines[i], p.menu_footers)) return true;
  for (std::size_t i = m.first + 1; i-- > 0;) {
    if (i < m.first && (starts_with_bullet(t.lines[i]) || t.input[i])) return false;
    if (t.border_above[i]) return true;
  }
  return false;
}

// Where the prompt region begins: under the border that opens it, else under
// the nearest line of conversation (a bullet, an input line) above the choices.
std::size_t region_top(const Tail& t, const Menu& m) {
  for (std::size_t i = m.first + 1; i-- > 0;) {
    if (i < m.first && (starts_with_bullet(t.lines[i]) || t.input[i])) return i + 1;
    if (t.border_above[i]) return i;
  }
  return 0;
}

// The question a line asks: the line when it ends in "?", else its text up to
// a "?" that ends a sentence with more text after it ("Trust this folder?
// Codex can read ..."); empty when it asks nothing.
std::string_view asked_in(std::string_view line) {
  if (line.ends_with("?")) return line;
  const auto at = line.find("? ");
  return at == std::string_view::npos ? std::string_view{} : line.substr(0, at + 1);
}

// The line that asks, above the first choice within the prompt region: the
// nearest ending in "?" (detail lines such as "Reason: ..." may come
// between), else the nearest whose question ends a sentence inside it,
// else the line right above the choices.
std::string_view question_of(const Tail& t, const Menu& m) {
  constexpr std::size_t REACH = 8;
  std::string_view inside;
  for (std::size_t k = 1; k <= REACH && k <= m.first; ++k) {
    const auto line = t.lines[m.first - k];
    if (line.ends_with("?")) return line;
    if (inside.empty()) inside = asked_in(line);
    if (t.border_above[m.first - k]) break;  // the region's top
  }
  if (!inside.empty()) return inside;
  return m.first > 0 ? t.lines[m.first - 1] : std::string_view{};
}

bool has_prefix_in(std::string_view line, const std::vector<std::string_view>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view x) { return istarts_with(line, x); });
}

// "(12s", "(1m 20s", "(0s": a timer opening a parenthesis.
bool timer_at(std::string_view s) {
  if (!s.starts_with('(')) return false;
  std::size_t i = 1;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > 1 && i < s.size() && (s[i] == 's' || s[i] == 'm');
}

// The CLI's spinner line: a spinner glyph, then a verb ending in "…"
// ("✻ Pondering… (12s)"), the task under way ending in "…" and a timer
// ("✽ Fixing the parser… (2m 3s · ↓ 4k tokens)"), or a verb and a timer
// ("• Working (8s)").
bool spinner_line(std::string_view line, const ToolPatterns& p) {
  const auto glyph = leading_mark(line, p.spinner);
  if (glyph.empty()) return false;
  const auto rest = strip_blanks(line.substr(glyph.size()));
  const auto word_end = rest.find(' ');
  if (rest.substr(0, word_end).ends_with("…")) return true;
  if (word_end == std::string_view::npos) return false;
  if (timer_at(strip_blanks(rest.substr(word_end)))) return true;
  constexpr std::string_view ELLIPSIS = "…";
  const auto dots = rest.find(ELLIPSIS);
  return dots != std::string_view::npos && rest.substr(0, dots).find('(') == std::string_view::npos &&
         timer_at(strip_blanks(rest.substr(dots + ELLIPSIS.size())));
}

// "12s", "1m 20s", "2m": a timer, and what follows it.
std::optional<std::string_view> after_timer(std::string_view s) {
  bool any = false;
  for (;;) {
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == 0 || i == s.size() || (s[i] != 's' && s[i] != 'm')) break;
    if (i + 1 < s.size() && s[i + 1] != ' ') break;  // "12seconds" is a word
    any = true;
    s = strip_blanks(s.substr(i + 1));
  }
  return any ? std::optional(s) : std::nullopt;
}

// The node Codex's thinking indicator: a ball bouncing in parentheses, then
// a timer, a verb or both ("( ●    ) 12s  Thinking..", "(●     )  Thinking.",
// "(  ●   ) 1m 3s  Thinking"), with or without its interrupt hint.
bool thinking_line(std::string_view line) {
  constexpr std::string_view BALL = "●";
  constexpr std::size_t INSIDE = 6;  // cells between the parentheses
  if (!line.starts_with('(')) return false;
  const auto close = line.find(')');
  if (close == std::string_view::npos) return false;
  const auto inside = line.substr(1, close - 1);
  const auto ball = inside.find(BALL);
  if (ball == std::string_view::npos || inside.size() != INSIDE - 1 + BALL.size()) return false;
  if (inside.find_first_not_of(' ') != ball || inside.find_last_not_of(' ') != ball + BALL.size() - 1) return false;
  auto rest = strip_blanks(line.substr(close + 1));
  if (const auto after = after_timer(rest)) return true;
  return istarts_with(rest, "thinking");
}

// The box drawn right above the input line's hint, which may wrap onto a
// second line (the node Codex's input box, which its thinking indicator
// takes over): [top, bottom) of its lines, empty when there is none. A box
// holds only lines inside its borders, under its top edge.
std::pair<std::size_t, std::size_t> box_above(const Tail& t, std::size_t input) {
  constexpr std::size_t HINT_LINES = 2;
  std::size_t bottom = input;  // the hint's first line
  while (bottom > 0 && !t.border_above[bottom] && input - bottom + 1 < HINT_LINES && !t.boxed[bottom - 1]) --bottom;
  if (!t.border_above[bottom]) return {0, 0};
  for (std::size_t top = bottom; top > 0 && t.boxed[top - 1];)
    if (t.border_above[--top]) return {top, bottom};
  return {0, 0};
}

// A line of conversation: the agent's text (after a bullet) or the user's
// (on an input line).
bool conversation(const Tail& t, std::size_t i) { return starts_with_bullet(t.lines[i]) || t.input[i]; }

// The CLI's live status region holds a busy line, as it holds a live menu.
// The region is reckoned from the input line (a screen without one shows no
// busy line of the CLI's own): the busy line on or under it (a footer), or
// above it, within BUSY_LINES of it, with no conversation between and
// starting at the screen's edge (text quoted in a reply is indented under
// its bullet, and a reply after the quote is conversation; a task list under
// the busy line is indented); in a table whose busy line is boxed, only in
// the box right above the input line. A busy line is a spinner line, or holds
// a busy marker in parentheses, after a spinner glyph, in that box, or under
// the input line; in that box the node Codex's thinking indicator is one.
bool busy(const Tail& t, const ToolPatterns& p) {
  const auto& lines = t.lines;
  std::size_t input = lines.size();  // the last input line
  for (std::size_t i = lines.size(); i-- > 0 && lines.size() - i <= BUSY_LINES;)
    if (t.input[i]) {
      input = i;
      break;
    }
  // Another era's input line is live: the screen is not this era's to judge.
  if (input == lines.size() || !is_input_line(lines[input], p)) return false;
  const std::size_t from = input > BUSY_LINES ? input - BUSY_LINES : 0;
  auto marked = [&](std::string_view line, bool anywhere) {
    for (auto marker : p.busy) {
      const auto at = ifind(line, marker);
      if (at == std::string_view::npos) continue;
      const bool in_parens = line.substr(0, at).find('(') != std::string_view::npos &&
                             line.find(')', at) != std::string_view::npos;
      if (anywhere || in_parens || !leading_mark(line, p.spinner).empty()) return true;
    }
    return false;
  };
  for (std::size_t i = lines.size(); i-- > input;)
    if (spinner_line(lines[i], p) || marked(lines[i], i > input)) return true;
  if (p.boxed_busy) {
    const auto [top, bottom] = box_above(t, input);
    for (std::size_t i = top; i < bottom; ++i)
      if (marked(lines[i], true) || thinking_line(lines[i])) return true;
    return false;
  }
  for (std::size_t i = input; i-- > from;) {
    if (!t.indented[i] && (spinner_line(lines[i], p) || marked(lines[i], false))) return true;
    if (conversation(t, i)) return false;
  }
  return false;
}

Observation make(SessionStatus status, TransitionReason reason) {
  Observation o;
  o.status = status;
  o.reason = reason;
  return o;
}

Observation observe_with(const ToolPatterns& p, const Tail& t) {
  const auto& lines = t.lines;
  if (Menu menu; find_menu(t, p, menu) && live_menu(t, menu, p)) {
    const std::string_view question = question_of(t, menu);
    const auto& cs = menu.choices;
    const bool yes_no = detail::starts_with_word(cs.front().label, "yes") &&
                        std::any_of(cs.begin(), cs.end(), [&](const Choice& x) {
                          return detail::starts_with_word(x.label, "no") || has_prefix_in(x.label, p.refuse);
                        });
    const bool plan = std::any_of(cs.begin(), cs.end(), [&](const Choice& x) { return icontains_any(x.label, p.plan_choices); });
    const bool permission = yes_no && !plan && question.ends_with("?") && has_prefix_in(question, p.permission);
    Observation o = make(SessionStatus::WAITING, permission ? TransitionReason::PERMISSION_DETECTED
                                                            : TransitionReason::USER_INPUT_DETECTED);
    o.prompt = permission ? PromptKind::PERMISSION : PromptKind::QUESTION;
    o.description = without_bullet(question);
    o.choices = cs;
    // The region only: the transcript above may animate (a blinking bullet).
    const std::size_t top = region_top(t, menu);
    o.context = joined({lines.begin() + static_cast<std::ptrdiff_t>(top), lines.end()}, menu.last + 1 - top);
    for (std::size_t i = 0; i < top; ++i) o.lead += without_bullet(lines[i]) + '\n';
    return o;
  }

  if (busy(t, p)) return make(SessionStatus::WORKING, TransitionReason::TOOL_STARTED);

  // A free-text question: the agent's last words above its input line end in
  // "?" (the CLI's own lines under a finished reply skipped, and the input
  // box above a hint line, which may hold a placeholder or typed text).
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (!t.input[i]) continue;
    if (!is_input_line(lines[i], p)) break;  // another era's screen
    std::size_t k = i;
    if (const auto [top, bottom] = box_above(t, i); p.boxed_busy && bottom > top) k = top;
    while (k > 0 && has_prefix_in(lines[k - 1], p.after_reply)) --k;
    if (k > 0 && lines[k - 1].ends_with("?") && !t.input[k - 1]) {
      Observation o = make(SessionStatus::WAITING, TransitionReason::USER_INPUT_DETECTED);
      o.prompt = PromptKind::QUESTION;
      o.description = without_bullet(lines[k - 1]);
      o.context = joined(lines, i);
      return o;
    }
    break;
  }

  return make(SessionStatus::IDLE, TransitionReason::TOOL_IDLE);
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

std::vector<std::string_view> tail_lines(std::string_view screen, std::size_t n) { return tail_of(screen, n).lines; }

bool starts_with_word(std::string_view label, std::string_view word) {
  if (!istarts_with(label, word)) return false;
  if (label.size() == word.size()) return true;
  const char next = lower(label[word.size()]);
  return !(next >= 'a' && next <= 'z');
}

bool grants_standing_permission(std::string_view label) {
  return starts_with_word(label, "yes") &&
         std::any_of(std::begin(STANDING), std::end(STANDING), [&](std::string_view s) { return icontains(label, s); });
}

bool parse_choice(std::string_view line, const ToolPatterns& p, Choice& out) {
  Choice c;
  if (auto mark = leading_mark(line, p.menu_cursor); !mark.empty()) {
    c.selected = true;
    line = strip_blanks(line.substr(mark.size()));
  }
  if (p.letter_keys) {
    // "Yes (y)", "No, and stop for now (esc)"
    if (!line.ends_with(")")) return false;
    const auto open = line.rfind(" (");
    if (open == std::string_view::npos || open == 0) return false;
    const auto key = line.substr(open + 2, line.size() - open - 3);
    if (key == "esc") {
      c.key = "Escape";
    } else if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') {
      c.key = std::string(key);
    } else {
      return false;
    }
    c.label = std::string(strip_blanks(line.substr(0, open)));
    out = std::move(c);
    return true;
  }
  if (line.size() < 4 || line[0] < '1' || line[0] > '9' || line[1] != '.' || line[2] != ' ') return false;
  c.number = line[0] - '0';
  c.key = std::string(1, line[0]);
  c.label = std::string(strip_blanks(line.substr(3)));
  if (c.label.empty()) return false;
  out = std::move(c);
  return true;
}

}  // namespace detail

const std::vector<const ToolPatterns*>& patterns_for(std::string_view tool) {
  if (tool == CLAUDE_2.tool) return CLAUDE_ERAS;
  if (tool == CODEX_NATIVE.tool) return CODEX_ERAS;
  if (tool == SHELL_TOOL.tool) return SHELL_ERAS;
  return ALL_ERAS;
}

bool known_agent(std::string_view tool) { return tool == CLAUDE_2.tool || tool == CODEX_NATIVE.tool; }

bool runs_plain_shell(std::string_view command) {
  if (command.starts_with('-')) command.remove_prefix(1);  // a login shell
  if (const auto slash = command.rfind('/'); slash != std::string_view::npos) command.remove_prefix(slash + 1);
  constexpr std::string_view SHELLS[] = {"sh", "bash", "zsh", "fish", "dash", "ksh", "mksh", "tcsh", "csh", "ash", "nu"};
  return std::find(std::begin(SHELLS), std::end(SHELLS), command) != std::end(SHELLS);
}

Observation unknown_observation() { return make(SessionStatus::UNKNOWN, TransitionReason::UNKNOWN); }

Observation observe(std::string_view tool, std::string_view plain_screen, bool output_moved, bool process_alive) {
  if (!process_alive) return make(SessionStatus::STOPPED, TransitionReason::PROCESS_EXITED);
  const auto& eras = patterns_for(tool);
  if (!eras.front()->agent) return make(SessionStatus::SHELL, TransitionReason::TOOL_STARTED);

  Tail tail = tail_of(plain_screen, TAIL_LINES);
  tail.input.reserve(tail.lines.size());
  for (const auto line : tail.lines)
    tail.input.push_back(std::any_of(eras.begin(), eras.end(), [&](const ToolPatterns* p) { return is_input_line(line, *p); }));
  std::optional<Observation> working;
  for (const ToolPatterns* p : eras) {
    Observation o = observe_with(*p, tail);
    if (o.status == SessionStatus::WAITING) return o;
    if (o.status == SessionStatus::WORKING && !working) working = std::move(o);
  }
  if (working) return *working;
  if (output_moved) return make(SessionStatus::WORKING, TransitionReason::TOOL_STARTED);
  return make(SessionStatus::IDLE, TransitionReason::TOOL_IDLE);
}

}  // namespace quorvel::core::session
