#include "quorvel/core/session/answers.hpp"

#include <algorithm>

namespace quorvel::core::session {

namespace {

std::string digit(int n) { return std::string(1, static_cast<char>('0' + n)); }

}  // namespace

std::vector<std::string> answer_keys(std::string_view tool, const Observation& prompt, Answer answer) {
  if (!patterns_for(tool).agent || prompt.status != SessionStatus::WAITING || !prompt.actionable()) return {};
  const auto& cs = prompt.choices;
  switch (answer.kind) {
    case AnswerKind::ALLOW:
      if (!detail::starts_with_word(cs.front().label, "yes")) return {};
      return {digit(cs.front().number)};
    case AnswerKind::DENY: {
      auto no = std::find_if(cs.begin(), cs.end(), [](const Choice& c) { return detail::starts_with_word(c.label, "no"); });
      if (no != cs.end()) return {digit(no->number)};
      return {"Escape"};
    }
    case AnswerKind::CHOOSE: {
      auto it = std::find_if(cs.begin(), cs.end(), [&](const Choice& c) { return c.number == answer.option; });
      if (it == cs.end()) return {};
      return {digit(it->number)};
    }
  }
  return {};
}

std::vector<std::string> autopilot_keys(std::string_view tool, const Observation& prompt) {
  // Only an agent with a table of its own: the generic one is a guess, and a
  // session of unknown tool may be anything, a shell running a script included.
  const ToolPatterns& p = patterns_for(tool);
  if (!p.agent || p.tool.empty() || prompt.prompt != PromptKind::PERMISSION) return {};
  return answer_keys(tool, prompt, Answer::allow());
}

}  // namespace quorvel::core::session
