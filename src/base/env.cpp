#include "base/env.hpp"

#include <cstdlib>

namespace base {

std::optional<std::string> getenv_opt(const char* name) {
  // The program never changes its own environment, so getenv is safe from any thread.
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace base
