// The four LLM providers and how to reach one of them.
//
// Provider names, key variables and default base addresses are fixed data;
// every function here is pure (apart from reading the environment for the
// base address settings) and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::ai {

enum class Provider { Groq, OpenRouter, SambaNova, DeepInfra };

inline constexpr std::array<Provider, 4> kAllProviders = {Provider::Groq, Provider::OpenRouter,
                                                          Provider::SambaNova, Provider::DeepInfra};

// "Groq", "OpenRouter", "SambaNova", "DeepInfra": the name every error text uses.
std::string_view provider_name(Provider p);
// GROQ_API_KEY, OPENROUTER_API_KEY, SAMBANOVA_API_KEY, DEEPINFRA_API_KEY.
std::string_view provider_key_variable(Provider p);
// GROQ_BASE_URL, ...: the setting that replaces the public API address.
std::string_view provider_base_url_variable(Provider p);
// The provider's public OpenAI-compatible API base, without a trailing "/".
std::string_view provider_public_base_url(Provider p);

// How to reach one provider. The key is kept exactly as read and is never
// written into any text other than the Authorization header.
struct ProviderConfig {
  std::string api_key;
  std::optional<std::string> base_url;  // absent: the provider's default base
  std::uint64_t timeout_secs = 120;     // bounds one whole request
  Provider provider = Provider::Groq;

  // The base address a request goes to: `base_url` with every trailing "/"
  // removed, else the provider's public address.
  std::string effective_base_url() const;
  // For debug output: everything but the key, which shows as "***".
  std::string describe() const;
};

}  // namespace orvo::ai
