#pragma once
// What an agent's screen says about it: busy, quiet at its prompt, or asking
// something. Pure functions over the plain text of a pane's visible screen;
// the tables of screen patterns, one per tool, live in detect.cpp with an
// example screen each.
//
// Only the last lines of the screen count (the prompt and the busy line are
// always at the bottom; older text above them is conversation), and borders
// drawn with box-drawing characters are taken off each line before matching.
// Within them only the CLI's live region tells waiting and working: a menu
// or a busy line quoted in the transcript is conversation.
//
// A tool has one table per era of its screens (the CLIs redraw their prompts
// between major versions); a screen is read with each of the tool's tables and
// the first that sees a prompt, else one that sees work, decides. The tables
// of a tool agree on what closes a transcript: a line that is an input line
// in any of them is one in all (so one era's syntax in a transcript cannot
// reopen it for another), and work and free-text questions are read only by
// the era whose input line is the live one.
// Failures: none; pure functions over text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/session.hpp"
#include "quorvel/observability/recorder.hpp"

namespace quorvel::core::session {

using observability::recorder::TransitionReason;

// What the agent is asking, when it asks.
enum class PromptKind : std::uint8_t {
  NONE,
  PERMISSION,  // a recognised permission prompt ("Do you want to ...?" with Yes/No choices)
  QUESTION,    // anything else waiting for the user: a menu of choices or a free-text question
};

// One choice of a prompt, as shown ("2. Yes, and don't ask again ..." or,
// in menus picked by letter, "Yes (y)").
struct Choice {
  int number = 0;         // 1-9: its digit, or its place in a menu picked by letter
  std::string label;      // the text after "N. " (or before " (y)"), trimmed
  bool selected = false;  // the menu's cursor (❯, ›, >) is on it
  std::string key;        // the key that picks it: its digit, letter, or "Escape"

  friend bool operator==(const Choice&, const Choice&) = default;
};

// What one look at a session gives.
struct Observation {
  SessionStatus status = SessionStatus::UNKNOWN;  // never AUTO
  TransitionReason reason = TransitionReason::UNKNOWN;  // why, should this become the session's status
  PromptKind prompt = PromptKind::NONE;
  std::string description;      // the prompt's question line (WAITING only)
  std::vector<Choice> choices;  // numbered choices, 1..N in order (WAITING only)
  // The prompt as shown (WAITING only): a menu's prompt region down to its
  // last choice, or a free-text question's lines down to the question. Tells
  // one prompt from the next; text typed under the prompt, or the transcript
  // animating above a menu, does not change it.
  std::string context;
  // The transcript above a menu's prompt region (WAITING on a menu only), its
  // bullets taken off so that a blinking one does not count: the same prompt
  // drawn again under more conversation is a new appearance of it.
  std::string lead;

  // The prompt can be answered with a/d/digits.
  bool actionable() const { return !choices.empty(); }
  friend bool operator==(const Observation&, const Observation&) = default;
};

// Screen patterns of one tool in one era of its screens. Matching is on
// trimmed lines, ASCII case ignored; see detect.cpp for the tables and the
// real screens they were taken from.
struct ToolPatterns {
  std::string_view tool;
  std::string_view era;  // which versions' screens this table reads
  bool agent = true;     // false: a plain shell, never busy or waiting
  // Busy markers (within the last BUSY_LINES lines). One counts in the CLI's
  // live status region only: on or under the input line, or above it with
  // no conversation between, on a line at the screen's edge and in
  // parentheses or after a spinner glyph. Quoted in a reply (indented under
  // its bullet, or with more conversation under it) it is conversation.
  std::vector<std::string_view> busy;
  // Glyphs that start the CLI's spinner line: "✻ Pondering… (12s)" (a verb
  // ending in "…" after the glyph) or "• Working (8s)" (a verb, then a timer)
  // is busy without a marker, in the same live region.
  std::vector<std::string_view> spinner;
  // A question line starting with one of these, above choices whose first is
  // "Yes..." and another "No..." (or one of `refuse`): a permission prompt.
  std::vector<std::string_view> permission;
  // Choices that refuse without saying "No" (2.0's "Type here to tell Claude
  // what to do differently").
  std::vector<std::string_view> refuse;
  // Choices only a plan approval offers: a menu with one is a question, never
  // a permission, however it asks (approving a plan is the user's call).
  std::vector<std::string_view> plan_choices;
  // First characters of the agent's input line (its idle prompt).
  std::vector<std::string_view> input_prompt;
  // A line holding one of these stands for the input area (an empty box).
  std::vector<std::string_view> input_hints;
  // Lines the CLI prints under a finished reply ("Worked for 3s"): not the
  // agent's last words.
  std::vector<std::string_view> after_reply;
  // Cursor marks a menu puts before its selected choice.
  std::vector<std::string_view> menu_cursor;
  // The live prompt region: a menu is the agent's live prompt only when a line
  // under its choices holds one of these hints, or a border opens the region
  // above its question with no conversation in between. Anything else is a
  // copy quoted in the transcript.
  std::vector<std::string_view> menu_footers;
  // Menus of this era are picked by letter: "Yes (y)", no numbers.
  bool letter_keys = false;
  // The busy line is drawn only in the box that takes the input area's place,
  // right above the input hint line; a busy line anywhere else is quoted.
  bool boxed_busy = false;
};

inline constexpr std::size_t TAIL_LINES = 24;  // non-blank lines looked at, from the bottom
inline constexpr std::size_t BUSY_LINES = 12;  // of those, where a busy line may stand
inline constexpr std::size_t AFTER_MENU_LINES = 4;  // hint lines a menu may have under its last choice

// The tables for a tool id ("claude-code", "codex", "shell"), newest era
// first; any other id (open-claw, a tool this build does not know) gets every
// agent table. Never empty.
const std::vector<const ToolPatterns*>& patterns_for(std::string_view tool);
// The tool has tables of its own (not the catch-all) and is an agent.
bool known_agent(std::string_view tool);

// Sees one session. `process_alive` false: STOPPED. Shell sessions: SHELL.
// Then a prompt on screen: WAITING; a busy line or `output_moved`: WORKING;
// otherwise IDLE.
Observation observe(std::string_view tool, std::string_view plain_screen, bool output_moved, bool process_alive);

// A pane's current command (tmux's pane_current_command) is a plain shell
// ("bash", "-zsh", "/bin/sh"): a session of unknown tool running it is a shell.
bool runs_plain_shell(std::string_view current_command);

// Tmux could not answer for the session.
Observation unknown_observation();

namespace detail {
// A screen line without its box-drawing borders and surrounding blanks.
std::string_view trim_line(std::string_view line);
// The last `n` non-blank trimmed lines of a screen, top to bottom.
std::vector<std::string_view> tail_lines(std::string_view screen, std::size_t n);
// "❯ 2. Yes, and ..." -> {2, "Yes, and ...", true, "2"}; in a table of
// letter keys "❯ Yes (y)" -> {0, "Yes", true, "y"}; false for any other line.
bool parse_choice(std::string_view line, const ToolPatterns& p, Choice& out);
// The label begins with `word` (lower case, ASCII case ignored) as a whole
// word: "No, and ..." begins with "no", "Nothing" does not.
bool starts_with_word(std::string_view label, std::string_view word);
// A "Yes" that grants more than the one action asked about: "Yes, and don't
// ask again for ...", "Yes, allow all edits during this session", ...
bool grants_standing_permission(std::string_view label);
}  // namespace detail

}  // namespace quorvel::core::session
