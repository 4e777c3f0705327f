// Environment variables that the process changes while other threads run.
//
// setenv and getenv race in the C library: a write can move the table that a
// read on another thread is walking. The provider keys and the embedder URL
// are copied in from settings.toml at start and again after an admin change,
// so every read and write of such a variable goes through these functions,
// which share one process-wide lock. The home directory of the current user
// from the password database is here too: it is the fallback where HOME is
// unset.
//
// Thread safety: any thread may call these at any time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::core {

// The variable's value when it is set (possibly empty).
std::optional<std::string> env_get(std::string_view name);

// Sets the variable, replacing its value. False when the name or the value
// cannot be placed in the environment (a NUL byte, or '=' in the name).
bool env_set(std::string_view name, std::string_view value);

// The current user's home directory from the password database, when it has
// a non-empty one.
std::optional<std::filesystem::path> password_db_home();

}  // namespace orvo::core
