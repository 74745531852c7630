#pragma once
// Configuration variables under their current QUORVEL_* names, with fallback
// to the legacy WYK_* twins, and the one-time copy of the legacy storage dir.
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::core::compat {

// The value under new_name (even when empty); else the value under old_name,
// writing a one-line deprecation warning to stderr the first time that legacy
// name is used in this process; else def.
std::optional<std::string> env_with_fallback(const std::string& new_name, const std::string& old_name,
                                             std::optional<std::string> def = std::nullopt);

// Copies ~/.wyk to ~/.quorvel once, while only the old one exists. Never fails
// start-up: every OS error ends it silently.
void migrate_legacy_storage_dir(std::optional<std::filesystem::path> old_dir = std::nullopt,
                                std::optional<std::filesystem::path> new_dir = std::nullopt);

}  // namespace quorvel::core::compat
