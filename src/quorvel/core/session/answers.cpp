/*
 * Turns an observed prompt into the keys that answer it. answer_keys maps an allow, deny or choose
 * answer onto the prompt's choices. autopilot_keys allows permission prompts, but only for known
 * agents. An empty result means there is nothing to send. Keys are only given when the tool's
 * first pattern table marks an agent and the prompt is WAITING and actionable.
 */
#include "quorvel/core/session/answers.hpp"

#include <algorithm>

namespace quorvel::core::session {

namespace {

bool answerable(std::string_view tool, const Observation& prompt) {
  return patterns_for(tool).front()->agent && prompt.status == SessionStatus::WAITING && prompt.actionable();
}

}  // namespace

const Choice* allow_choice(const Observation& prompt) {
  const auto& cs = prompt.choices;
  // First preference: a "yes" that grants permission only this once.
  auto once = std::find_if(cs.begin(), cs.end(), [](const Choice& c) {
    return detail::starts_with_word(c.label, "yes") && !detail::grants_standing_permission(c.label);
  });
  if (once != cs.end()) return &*once;
  // Otherwise any "yes", even a standing one; answer_keys then refuses it.
  auto any = std::find_if(cs.begin(), cs.end(), [](const Choice& c) { return detail::starts_with_word(c.label, "yes"); });
  return any != cs.end() ? &*any : nullptr;
}

std::vector<std::string> answer_keys(std::string_view tool, const Observation& prompt, Answer answer) {
  if (!answerable(tool, prompt)) return {};
  const auto& cs = prompt.choices;
  switch (answer.kind) {
    case AnswerKind::ALLOW: {
      const Choice* yes = allow_choice(prompt);
      // A standing permission is never granted on the user's or autopilot's behalf.
      if (!yes || detail::grants_standing_permission(yes->label)) return {};
      return {yes->key};
    }
    case AnswerKind::DENY: {
      auto no = std::find_if(cs.begin(), cs.end(), [](const Choice& c) { return detail::starts_with_word(c.label, "no"); });
      if (no != cs.end()) return {no->key};
      // With no "no" choice, Escape dismisses the prompt.
      return {"Escape"};
    }
    case AnswerKind::CHOOSE: {
      // Matched by the option's number, not its position; an unknown number sends nothing.
      auto it = std::find_if(cs.begin(), cs.end(), [&](const Choice& c) { return c.number == answer.option; });
      if (it == cs.end()) return {};
      return {it->key};
    }
  }
  return {};
}

std::vector<std::string> autopilot_keys(std::string_view tool, const Observation& prompt) {
  // Only an agent with tables of its own: the catch-all is a guess, and a
  // session of unknown tool may be anything, a shell running a script included.
  if (!known_agent(tool) || prompt.prompt != PromptKind::PERMISSION) return {};
  return answer_keys(tool, prompt, Answer::allow());
}

}  // namespace quorvel::core::session
