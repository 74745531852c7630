/*
 * Answers whether the process runs inside the application bundle, judged by its TERM_PROGRAM
 * variable.
 */
#include "quorvel/core/updater/backends/base.hpp"

#include "base/env.hpp"

namespace quorvel::core::updater::backends::base {

bool is_app_bundle() { return ::base::getenv_opt("TERM_PROGRAM") == std::optional<std::string>("Quorvel.app"); }

}  // namespace quorvel::core::updater::backends::base
