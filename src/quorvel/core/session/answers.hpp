#pragma once
// The keys that answer a waiting agent's prompt, as tmux key names for the
// tmux module's send_keys (one call per key).
//
// Both agents take a choice's key (its digit, or its letter in menus picked by
// letter) as the whole answer: the key selects and confirms. Allow picks the
// first "Yes" that approves only the action asked about, never one that grants
// standing permission ("Yes, and don't ask again ..."); deny picks the first
// choice starting with "No", or Escape (which both agents take as "no") when
// the menu has none.
// Failures: none; pure functions (a menu with no matching choice gives its fallback key).
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/session/detect.hpp"

namespace quorvel::core::session {

enum class AnswerKind : std::uint8_t { ALLOW, DENY, CHOOSE };

struct Answer {
  AnswerKind kind = AnswerKind::ALLOW;
  int option = 0;  // CHOOSE: the choice's number, 1-9

  static Answer allow() { return {AnswerKind::ALLOW, 0}; }
  static Answer deny() { return {AnswerKind::DENY, 0}; }
  static Answer choose(int n) { return {AnswerKind::CHOOSE, n}; }
  friend bool operator==(const Answer&, const Answer&) = default;
};

// The "Yes" allow would take: the first approving only this action, else the
// first of those granting more (which allow then does not send: the user
// picks it by its digit); nullptr when the menu has no "Yes".
const Choice* allow_choice(const Observation& prompt);

// The keys for `answer` to the prompt seen in `prompt`, in order; empty when
// the prompt cannot be answered that way (nothing waiting, no choices, no
// such choice, only a "Yes" that grants more than this action, a shell).
std::vector<std::string> answer_keys(std::string_view tool, const Observation& prompt, Answer answer);

// The keys autopilot sends: allow, for a recognised permission prompt of a
// known agent (claude-code, codex) only; empty for anything else (a question,
// a session whose tool is not known: never answered for the user).
std::vector<std::string> autopilot_keys(std::string_view tool, const Observation& prompt);

}  // namespace quorvel::core::session
