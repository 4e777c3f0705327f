/*
 * Checks how keys and base addresses in the environment become a client's provider configurations,
 * and what the fixed names and public addresses of the providers are. Each environment test first
 * builds a KeyEnv, which settles all eight variables, and calls ai_client_from_env while that
 * object is alive. The provider test reads constants and needs no environment.
 */
#include "ai/ai_client.hpp"

#include <gtest/gtest.h>

#include "ai/test_support.hpp"

namespace orvo::ai {
namespace {

using testing::ScopedEnv;

struct KeyEnv {
  ScopedEnv groq, openrouter, sambanova, deepinfra, groq_url, openrouter_url, sambanova_url, deepinfra_url;
  // The four base address variables are given no value, so a setting in the shell that runs the
  // tests cannot change the results.
  KeyEnv(std::optional<std::string> g, std::optional<std::string> o, std::optional<std::string> s,
         std::optional<std::string> d)
      : groq("GROQ_API_KEY", g),
        openrouter("OPENROUTER_API_KEY", o),
        sambanova("SAMBANOVA_API_KEY", s),
        deepinfra("DEEPINFRA_API_KEY", d),
        groq_url("GROQ_BASE_URL", std::nullopt),
        openrouter_url("OPENROUTER_BASE_URL", std::nullopt),
        sambanova_url("SAMBANOVA_BASE_URL", std::nullopt),
        deepinfra_url("DEEPINFRA_BASE_URL", std::nullopt) {}
};

TEST(AiClientFromEnv, OneConfigurationPerUsableKey) {
  {
    // Each case has its own block, so its KeyEnv is destroyed before the next one is built.
    KeyEnv env("", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(ai_client_from_env().value().has_any_provider());
  }
  {
    KeyEnv env(std::nullopt, std::nullopt, std::nullopt, "di-key");
    AiClient c = ai_client_from_env().value();
    ASSERT_NE(c.config_for(Provider::DeepInfra), nullptr);
    EXPECT_EQ(c.config_for(Provider::Groq), nullptr);
    EXPECT_EQ(c.config_for(Provider::OpenRouter), nullptr);
    EXPECT_EQ(c.config_for(Provider::SambaNova), nullptr);
    EXPECT_EQ(c.config_for(Provider::DeepInfra)->api_key, "di-key");
  }
  {
    // The blanks around the first key must survive: keys are not trimmed.
    KeyEnv env("  g  ", "o", "s", "\xff\xfe");  // a key that is not UTF-8 is left out
    AiClient c = ai_client_from_env().value();
    EXPECT_EQ(c.config_for(Provider::Groq)->api_key, "  g  ");
    EXPECT_EQ(c.config_for(Provider::DeepInfra), nullptr);
    for (Provider p : {Provider::Groq, Provider::OpenRouter, Provider::SambaNova}) {
      const ProviderConfig* cfg = c.config_for(p);
      ASSERT_NE(cfg, nullptr);
      EXPECT_EQ(cfg->provider, p);
      EXPECT_EQ(cfg->timeout_secs, 120u);
      EXPECT_FALSE(cfg->base_url.has_value());
    }
    EXPECT_FALSE(c.context_name || c.context_path || c.chat_options.temperature || c.chat_options.max_tokens ||
                 c.usage_db);
  }
}

TEST(AiClientFromEnv, BaseAddressSettings) {
  KeyEnv env("g", "o", std::nullopt, std::nullopt);
  // Declared after env, so it replaces the missing value env gave the same variable, and is
  // destroyed first.
  ScopedEnv url("GROQ_BASE_URL", "http://127.0.0.1:9999/openai/v1/");
  AiClient c = ai_client_from_env().value();
  EXPECT_EQ(c.config_for(Provider::Groq)->effective_base_url(), "http://127.0.0.1:9999/openai/v1");
  EXPECT_EQ(c.config_for(Provider::OpenRouter)->effective_base_url(), "https://openrouter.ai/api/v1");
}

TEST(Provider, NamesAndDefaultBases) {
  EXPECT_EQ(provider_name(Provider::Groq), "Groq");
  EXPECT_EQ(provider_name(Provider::OpenRouter), "OpenRouter");
  EXPECT_EQ(provider_name(Provider::SambaNova), "SambaNova");
  EXPECT_EQ(provider_name(Provider::DeepInfra), "DeepInfra");
  const std::pair<Provider, std::string_view> paths[] = {{Provider::Groq, "/openai/v1"},
                                                         {Provider::OpenRouter, "/api/v1"},
                                                         {Provider::SambaNova, "/v1"},
                                                         {Provider::DeepInfra, "/v1/openai"}};
  for (const auto& [p, path] : paths) {
    const std::string_view base = provider_public_base_url(p);
    EXPECT_EQ(base.substr(0, 8), "https://");
    EXPECT_EQ(base.substr(base.size() - path.size()), path);
    EXPECT_NE(base.substr(8).find('/'), std::string_view::npos);
    // The first slash after the scheme must be where the path starts. For OpenRouter the base has
    // 28 characters and the path 7, so the slash is expected at 28 - 8 - 7 = 13, the length of the
    // host name.
    EXPECT_EQ(base.substr(8).find('/'), base.size() - 8 - path.size());
  }
}

}  // namespace
}  // namespace orvo::ai
