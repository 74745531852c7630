#pragma once
// Reads back what the process-wide recorder wrote. The recorder is shut down
// (which flushes it); the next get_recorder() starts a new run directory, so
// each call returns the events recorded since the previous one. Give next_dir
// to point QUORVEL_DEBUG_DIR somewhere new for that next run (runs started in
// the same second may otherwise be pruned before they are read).
//
//   ::setenv("QUORVEL_DEBUG", "1", 1); ::setenv("QUORVEL_DEBUG_DIR", dir, 1);
//   ... code under test emits ...
//   auto evs = testsupport::take_recorded_events("shutdown.");
#include <stdlib.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvel/observability/recorder.hpp"

namespace testsupport {

// Keys keep the order in which the log wrote them.
inline std::vector<nlohmann::ordered_json> take_recorded_events(std::string_view kind_prefix = "",
                                                               const std::string& next_dir = "") {
  auto dir = quorvel::observability::get_recorder()->run_dir();
  quorvel::observability::shutdown_recorder();
  if (!next_dir.empty()) ::setenv("QUORVEL_DEBUG_DIR", next_dir.c_str(), 1);
  std::vector<nlohmann::ordered_json> out;
  if (!dir) return out;
  std::ifstream in(*dir / "events.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("kind") || !j["kind"].is_string()) continue;
    if (j["kind"].get<std::string>().starts_with(kind_prefix)) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace testsupport
