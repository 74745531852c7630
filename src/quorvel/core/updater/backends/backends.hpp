#pragma once
// The quorvel.core.updater.backends package entry: the installer contract and
// the backend the system uses, reachable as backends::default_backend().
// Failures: as the installer contract of base.hpp (BackendError).
#include "quorvel/core/updater/backends/base.hpp"
#include "quorvel/core/updater/backends/wheelhand.hpp"

namespace quorvel::core::updater::backends {
using wheelhand::default_backend;
}  // namespace quorvel::core::updater::backends
