#pragma once
// The keys that answer a waiting agent's prompt, as tmux key names for the
// tmux module's send_keys (one call per key).
//
// Both agents take a choice's digit as the whole answer: the digit selects
// and confirms. Allow picks the first choice (a plain "Yes"); deny picks the
// first choice starting with "No", or Escape (which both agents take as
// "no") when the menu has none.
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

// The keys for `answer` to the prompt seen in `prompt`, in order; empty when
// the prompt cannot be answered that way (nothing waiting, no numbered
// choices, no such choice, a shell).
std::vector<std::string> answer_keys(std::string_view tool, const Observation& prompt, Answer answer);

// The keys autopilot sends: allow, for a recognised permission prompt of a
// known agent (claude-code, codex) only; empty for anything else (a question,
// a session whose tool is not known: never answered for the user).
std::vector<std::string> autopilot_keys(std::string_view tool, const Observation& prompt);

}  // namespace quorvel::core::session
