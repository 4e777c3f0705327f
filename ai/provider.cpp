/*
 * Maps each provider to its fixed texts through switches, and builds the address and the debug
 * text of a configured provider from them.
 */
#include "ai/provider.hpp"

#include <fmt/format.h>

namespace orvo::ai {

std::string_view provider_name(Provider p) {
  switch (p) {
    case Provider::Groq: return "Groq";
    case Provider::OpenRouter: return "OpenRouter";
    case Provider::SambaNova: return "SambaNova";
    case Provider::DeepInfra: return "DeepInfra";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets
  // compilers warn when a new provider lacks a case.
  return "Groq";
}

std::string_view provider_key_variable(Provider p) {
  switch (p) {
    case Provider::Groq: return "GROQ_API_KEY";
    case Provider::OpenRouter: return "OPENROUTER_API_KEY";
    case Provider::SambaNova: return "SAMBANOVA_API_KEY";
    case Provider::DeepInfra: return "DEEPINFRA_API_KEY";
  }
  return "GROQ_API_KEY";
}

std::string_view provider_base_url_variable(Provider p) {
  switch (p) {
    case Provider::Groq: return "GROQ_BASE_URL";
    case Provider::OpenRouter: return "OPENROUTER_BASE_URL";
    case Provider::SambaNova: return "SAMBANOVA_BASE_URL";
    case Provider::DeepInfra: return "DEEPINFRA_BASE_URL";
  }
  return "GROQ_BASE_URL";
}

std::string_view provider_public_base_url(Provider p) {
  switch (p) {
    case Provider::Groq: return "https://api.groq.com/openai/v1";
    case Provider::OpenRouter: return "https://openrouter.ai/api/v1";
    case Provider::SambaNova: return "https://api.sambanova.ai/v1";
    case Provider::DeepInfra: return "https://api.deepinfra.com/v1/openai";
  }
  return "https://api.groq.com/openai/v1";
}

std::string ProviderConfig::effective_base_url() const {
  if (!base_url) return std::string(provider_public_base_url(provider));
  std::string_view b = *base_url;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

std::string ProviderConfig::describe() const {
  // Doubled braces print as single ones. The key is never passed to the formatter, and base_url
  // appears as set, untrimmed.
  return fmt::format("ProviderConfig {{ provider: {}, api_key: ***, base_url: {}, timeout_secs: {} }}",
                     provider_name(provider), base_url ? *base_url : std::string("(default)"),
                     timeout_secs);
}

}  // namespace orvo::ai
