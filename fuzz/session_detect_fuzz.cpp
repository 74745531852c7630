// An agent's screen as status detection reads it. The first byte picks the
// tool and whether the output moved; the rest is the screen's plain text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorvel/core/session/answers.hpp"
#include "quorvel/core/session/detect.hpp"

namespace qs = quorvel::core::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::string_view TOOLS[] = {"claude-code", "codex", "open-claw", "shell"};
  const std::string_view tool = TOOLS[data[0] % 4];
  const bool moved = (data[0] & 4) != 0;
  const std::string_view screen(reinterpret_cast<const char*>(data) + 1, size - 1);
  const qs::Observation o = qs::observe(tool, screen, moved, true);
  if (o.status == qs::SessionStatus::AUTO || o.status == qs::SessionStatus::STOPPED) __builtin_trap();
  const bool waiting = o.status == qs::SessionStatus::WAITING;
  if (waiting != (o.prompt != qs::PromptKind::NONE)) __builtin_trap();
  if (!waiting && (!o.choices.empty() || !o.description.empty() || !o.context.empty())) __builtin_trap();
  if (o.choices.size() > 9) __builtin_trap();
  for (std::size_t i = 0; i < o.choices.size(); ++i)
    if (o.choices[i].number != static_cast<int>(i + 1) || o.choices[i].key.empty()) __builtin_trap();
  // Autopilot answers only a permission prompt of a known agent, with one of its choices.
  const auto keys = qs::autopilot_keys(tool, o);
  if (!keys.empty() && (o.prompt != qs::PromptKind::PERMISSION || !qs::known_agent(tool))) __builtin_trap();
  for (const auto& k : keys) {
    bool offered = false;
    for (const auto& c : o.choices) offered = offered || c.key == k;
    if (!offered) __builtin_trap();
  }
  if (qs::observe(tool, screen, moved, true) != o) __builtin_trap();  // one screen, one reading
  return 0;
}
