/*
 * Renders an AiError as its display text, choosing by kind which fields take part. When all
 * providers failed, the text embeds format_failure_list, which shows each provider with its own
 * error text.
 */
#include "ai/ai_error.hpp"

#include <fmt/format.h>

#include "core/text/utf8.hpp"

namespace orvo::ai {

std::string format_failure_list(const std::vector<ProviderFailure>& failures) {
  std::string out = "[";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) out += ", ";
    out += '(';
    out += provider_name(failures[i].provider);
    out += ", ";
    // Quoting and escaping keep a comma, bracket or quote inside an error text from looking like
    // part of the list.
    out += core::quote_debug(failures[i].error_text);
    out += ')';
  }
  out += ']';
  return out;
}

std::string AiError::to_string() const {
  switch (kind) {
    case Kind::NoApiKey: return "No API key configured for any available provider";
    case Kind::ApiKeyNotFound: return fmt::format("API key not found for provider {}", provider_name(provider));
    case Kind::Http: return "HTTP request failed: " + text;
    case Kind::Parse: return "Failed to parse response: " + text;
    // The status is left out of the text: 401 with "bad key" from OpenRouter reads "API error from
    // OpenRouter: bad key".
    case Kind::Api: return fmt::format("API error from {}: {}", provider_name(provider), text);
    case Kind::AllProvidersFailed: return "All providers failed: " + format_failure_list(failures);
    case Kind::ModelNotAvailable: return fmt::format("Model {} not available on any configured provider", text);
    case Kind::VerificationFailed: return fmt::format("Verification failed after {} retries: {}", number, text);
    case Kind::Timeout: return fmt::format("Request timed out after {} seconds", number);
    case Kind::RateLimited: return fmt::format("Rate limit exceeded for provider {}", provider_name(provider));
    case Kind::EmptyResponse:
      return fmt::format(
          "Empty response from {} - no content returned (check API key and model availability)",
          provider_name(provider));
    case Kind::InvalidRequest: return "Invalid request: " + text;
    case Kind::ImageIo: return "image io error: " + text;
  }
  // Reached only when kind holds a value outside the enum, as each listed kind returns above.
  return text;
}

}  // namespace orvo::ai
