#pragma once
// Configuration variables under their current QUORVEL_* names, with fallback
// to the legacy WYK_* twins, and the one-time copy of the legacy storage dir.
// Failures: never throws; an unset variable is nullopt and the migration gives up silently.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::core::compat {

// The value under new_name (even when empty); else the value under old_name,
// writing a one-line deprecation warning to stderr the first time that legacy
// name is used in this process; else def.
std::optional<std::string> env_with_fallback(const std::string& new_name, const std::string& old_name,
                                             std::optional<std::string> def = std::nullopt);

// Copies ~/.wyk to ~/.quorvel once, while only the old one exists. Never fails
// start-up: every OS error ends it silently.
// The defaults are fixed from the home directory the first time they are
// needed. The copy follows links, keeps modes and times, skips what cannot be
// copied (never opening a FIFO or device); the one-line notice goes to stderr
// only when everything was copied. The old directory is never changed.
void migrate_legacy_storage_dir(std::optional<std::filesystem::path> old_dir = std::nullopt,
                                std::optional<std::filesystem::path> new_dir = std::nullopt);

namespace detail {
// The legacy names warned about so far in this process (for tests).
std::vector<std::string> warned_names();
}  // namespace detail

}  // namespace quorvel::core::compat
