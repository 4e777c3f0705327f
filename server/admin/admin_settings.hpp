// The status of the AI settings as the admin API shows it: which provider key
// is available, from where, and only in masked form.
//
// Pure functions apart from reading the environment (under core/env's lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "server/ai_settings.hpp"

namespace orvo::server::admin {

// Asterisks only for a key under 20 characters; longer keys show their first
// 4 and last 4 characters around "...". Counted in characters.
std::string mask_api_key(std::string_view key);

// `configured`, `masked_key`, `source` ("settings", "env" or null).
core::json::Value api_key_status(const std::optional<std::string>& from_settings, std::string_view env_name);

core::json::Value ai_settings_status(const AiSettings& settings);

}  // namespace orvo::server::admin
