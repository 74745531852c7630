#pragma once
// What an agent's screen says about it: busy, quiet at its prompt, or asking
// something. Pure functions over the plain text of a pane's visible screen;
// the tables of screen patterns, one per tool, live in detect.cpp with an
// example screen each.
//
// Only the last lines of the screen count (the prompt and the busy line are
// always at the bottom; older text above them is conversation), and borders
// drawn with box-drawing characters are taken off each line before matching.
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

// One numbered choice of a prompt, as shown ("2. Yes, and don't ask again ...").
struct Choice {
  int number = 0;         // 1-9
  std::string label;      // the text after "N. ", trimmed
  bool selected = false;  // the menu's cursor (❯, ›, >) is on it

  friend bool operator==(const Choice&, const Choice&) = default;
};

// What one look at a session gives.
struct Observation {
  SessionStatus status = SessionStatus::UNKNOWN;  // never AUTO
  TransitionReason reason = TransitionReason::UNKNOWN;  // why, should this become the session's status
  PromptKind prompt = PromptKind::NONE;
  std::string description;      // the prompt's question line (WAITING only)
  std::vector<Choice> choices;  // numbered choices, 1..N in order (WAITING only)
  // The prompt as shown (WAITING only): the looked-at lines down to its last
  // choice or its question. Tells one prompt from the next; text typed under
  // the prompt does not change it.
  std::string context;

  // The prompt can be answered with a/d/digits.
  bool actionable() const { return !choices.empty(); }
  friend bool operator==(const Observation&, const Observation&) = default;
};

// Screen patterns of one tool. Matching is on trimmed lines, ASCII case
// ignored; see detect.cpp for the tables and their example screens.
struct ToolPatterns {
  std::string_view tool;
  bool agent = true;  // false: a plain shell, never busy or waiting
  // A line holding one of these (within the last BUSY_LINES lines): the agent is working.
  std::vector<std::string_view> busy;
  // A question line starting with one of these, above choices whose first is
  // "Yes...": a permission prompt.
  std::vector<std::string_view> permission;
  // First characters of the agent's input line (its idle prompt).
  std::vector<std::string_view> input_prompt;
  // Cursor marks a menu puts before its selected choice.
  std::vector<std::string_view> menu_cursor;
};

inline constexpr std::size_t TAIL_LINES = 24;  // non-blank lines looked at, from the bottom
inline constexpr std::size_t BUSY_LINES = 12;  // of those, where a busy line may stand
inline constexpr std::size_t AFTER_MENU_LINES = 4;  // hint lines a menu may have under its last choice

// The table for a tool id ("claude-code", "codex", "shell"); any other id
// (open-claw, a tool this build does not know) gets the generic table.
const ToolPatterns& patterns_for(std::string_view tool);

// Sees one session. `process_alive` false: STOPPED. Shell sessions: SHELL.
// Then a prompt on screen: WAITING; a busy line or `output_moved`: WORKING;
// otherwise IDLE.
Observation observe(std::string_view tool, std::string_view plain_screen, bool output_moved, bool process_alive);

// Tmux could not answer for the session.
Observation unknown_observation();

namespace detail {
// A screen line without its box-drawing borders and surrounding blanks.
std::string_view trim_line(std::string_view line);
// The last `n` non-blank trimmed lines of a screen, top to bottom.
std::vector<std::string_view> tail_lines(std::string_view screen, std::size_t n);
// "❯ 2. Yes, and ..." -> {2, "Yes, and ...", true}; false for any other line.
bool parse_choice(std::string_view line, const ToolPatterns& p, Choice& out);
// The label begins with `word` (lower case, ASCII case ignored) as a whole
// word: "No, and ..." begins with "no", "Nothing" does not.
bool starts_with_word(std::string_view label, std::string_view word);
}  // namespace detail

}  // namespace quorvel::core::session
