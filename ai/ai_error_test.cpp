/*
 * Pins the exact display text of every AiError kind. Twelve kinds are built through their factory
 * functions and compared in one table; the thirteenth, AllProvidersFailed, has its own test
 * because its text nests quoted error texts.
 */
#include "ai/ai_error.hpp"

#include <gtest/gtest.h>

namespace orvo::ai {
namespace {

TEST(AiError, DisplayTexts) {
  struct Case {
    AiError error;
    const char* text;
  };
  // Using the factories here also checks that each one fills the fields its text needs, such as
  // the seconds of a time-out.
  const Case cases[] = {
      {AiError::no_api_key(), "No API key configured for any available provider"},
      {AiError::api_key_not_found(Provider::SambaNova), "API key not found for provider SambaNova"},
      {AiError::http("connection refused"), "HTTP request failed: connection refused"},
      {AiError::parse("<html>"), "Failed to parse response: <html>"},
      {AiError::api(Provider::OpenRouter, 401, "bad key"), "API error from OpenRouter: bad key"},
      {AiError::model_not_available("Llama 3.3 70B"), "Model Llama 3.3 70B not available on any configured provider"},
      {AiError::verification_failed(3, "mismatch"), "Verification failed after 3 retries: mismatch"},
      {AiError::timeout(120), "Request timed out after 120 seconds"},
      {AiError::rate_limited(Provider::Groq), "Rate limit exceeded for provider Groq"},
      {AiError::empty_response(Provider::DeepInfra),
       "Empty response from DeepInfra - no content returned (check API key and model availability)"},
      {AiError::invalid_request("Failed to read audio file: x"), "Invalid request: Failed to read audio file: x"},
      {AiError::image_io("broken"), "image io error: broken"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(AiError, FailureListQuotesAndEscapes) {
  AiError e = AiError::all_providers_failed({
      {Provider::Groq, "Rate limit exceeded for provider Groq"},
      {Provider::SambaNova, "say \"no\" \\ now"},
      {Provider::OpenRouter, "line\nbreak\ttab\rcr\x01"},
  });
  EXPECT_EQ(e.to_string(),
            "All providers failed: [(Groq, \"Rate limit exceeded for provider Groq\"), "
            "(SambaNova, \"say \\\"no\\\" \\\\ now\"), "
            "(OpenRouter, \"line\\nbreak\\ttab\\rcr\\u{1}\")]");
}

}  // namespace
}  // namespace orvo::ai
