#pragma once
// Environment access. The program never changes its own environment.
// Failures: never throws; an unset variable is nullopt.
#include <optional>
#include <string>

namespace base {

// The variable's value (possibly empty), or nullopt when it is not set.
std::optional<std::string> getenv_opt(const char* name);

}  // namespace base
