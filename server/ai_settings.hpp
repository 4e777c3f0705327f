// settings.toml: the provider keys and the embedder URL kept across restarts
// (<home>/orvo/var/orvo_books/settings.toml).
//
// The file reaches the rest of the system only through the environment:
// apply_ai_settings_to_env copies its non-empty values into the variables the
// AI client reads, under the environment lock of core/env (other threads read
// those variables through the same lock). The file holds secrets, so it is
// always written whole to a temporary file of mode 0600 beside it, synced and
// renamed, in a directory created 0700.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/result.hpp"
#include "core/fs/atomic_write.hpp"

namespace orvo::server {

struct AiSettings {
  std::optional<std::string> groq_api_key;
  std::optional<std::string> openrouter_api_key;
  std::optional<std::string> sambanova_api_key;
  std::optional<std::string> orvo_embedder_url;

  bool operator==(const AiSettings&) const = default;
};

// The file's path, with HOME (when set and valid UTF-8) or else the password
// database's home as the home directory; none when neither is known. Never
// the shared temporary directory: the file holds keys.
std::optional<std::filesystem::path> settings_path();

// Reads the file at each call. Missing, unreadable or invalid (not UTF-8, not
// TOML, one of the four keys not a string): all four absent. Silent.
AiSettings load_ai_settings();
AiSettings load_ai_settings_from(const std::filesystem::path& path);

// The file text: one `key = "value"` line per present key, in field order.
std::string ai_settings_text(const AiSettings& settings);

// Writes the whole file (mode 0600, directory created 0700).
core::Result<void, core::IoError> write_ai_settings(const AiSettings& settings);
core::Result<void, core::IoError> write_ai_settings_to(const std::filesystem::path& path,
                                                       const AiSettings& settings);

// Sets the variable of every present, non-empty field; absent or empty ones
// leave their variable as it is. A value with a NUL byte is skipped.
void apply_ai_settings_to_env(const AiSettings& settings);

}  // namespace orvo::server
