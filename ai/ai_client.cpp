/*
 * Turns the process environment into a client holding one configuration per provider with a usable
 * key, and converts chat roles to and from their wire names. A provider without a usable key stays
 * unset, which config_for later reports as null.
 */
#include "ai/ai_client.hpp"

#include <sqlite3.h>

#include "core/env/env.hpp"
#include "core/text/utf8.hpp"

namespace orvo::ai {

std::string_view role_name(Role r) {
  switch (r) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
  }
  return "user";
}

std::optional<Role> role_from_name(std::string_view name) {
  if (name == "system") return Role::System;
  if (name == "user") return Role::User;
  if (name == "assistant") return Role::Assistant;
  if (name == "tool") return Role::Tool;
  return std::nullopt;
}

UsageDb::~UsageDb() {
  // sqlite3_close_v2 accepts a connection with unfinished statements and releases it once the last
  // of them is finalized.
  if (owns_ && db_ != nullptr) sqlite3_close_v2(db_);
}

namespace {

// A variable's value when it is set, valid UTF-8 and not empty.
std::optional<std::string> usable_env(std::string_view name) {
  // Under the environment lock: the server copies keys in while it runs.
  auto value = core::env_get(name);
  if (!value || value->empty() || !core::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

core::Result<AiClient, AiError> ai_client_from_env() {
  AiClient client;
  for (Provider p : kAllProviders) {
    auto key = usable_env(provider_key_variable(p));
    if (!key) continue;
    ProviderConfig config;
    config.api_key = std::move(*key);
    // Left empty when the variable is unusable; the provider's public address then applies.
    config.base_url = usable_env(provider_base_url_variable(p));
    config.timeout_secs = 120;
    config.provider = p;
    client.set_config(std::move(config));
  }
  return client;
}

}  // namespace orvo::ai
