// AiError: every failure of the AI provider client, one kind per class of
// failure with its fixed display text. Callers act on the display text (the
// Q&A extraction looks for rate-limit words in it), so the texts are part of
// the interface. A plain value; no texts in it ever hold an API key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/provider.hpp"

namespace orvo::ai {

// One failed attempt of a provider fallback: the provider and the display
// text of its error.
struct ProviderFailure {
  Provider provider = Provider::Groq;
  std::string error_text;
};

struct AiError {
  enum class Kind {
    NoApiKey,
    ApiKeyNotFound,
    Http,
    Parse,
    Api,
    AllProvidersFailed,
    ModelNotAvailable,
    VerificationFailed,
    Timeout,
    RateLimited,
    EmptyResponse,
    InvalidRequest,
    ImageIo,
  };
  Kind kind = Kind::Http;
  Provider provider = Provider::Groq;  // ApiKeyNotFound, Api, RateLimited, EmptyResponse
  std::string text;                    // Http, Parse, Api (message), ModelNotAvailable, VerificationFailed, InvalidRequest, ImageIo
  std::optional<std::uint16_t> status; // Api
  std::uint64_t number = 0;            // Timeout (seconds), VerificationFailed (retries)
  std::vector<ProviderFailure> failures;  // AllProvidersFailed, in the order of the attempts

  static AiError no_api_key() { return of(Kind::NoApiKey); }
  static AiError api_key_not_found(Provider p) {
    AiError e = of(Kind::ApiKeyNotFound);
    e.provider = p;
    return e;
  }
  static AiError http(std::string t) { return with_text(Kind::Http, std::move(t)); }
  static AiError parse(std::string t) { return with_text(Kind::Parse, std::move(t)); }
  static AiError api(Provider p, std::optional<std::uint16_t> status, std::string message) {
    AiError e = with_text(Kind::Api, std::move(message));
    e.provider = p;
    e.status = status;
    return e;
  }
  static AiError all_providers_failed(std::vector<ProviderFailure> list) {
    AiError e = of(Kind::AllProvidersFailed);
    e.failures = std::move(list);
    return e;
  }
  static AiError model_not_available(std::string display_name) {
    return with_text(Kind::ModelNotAvailable, std::move(display_name));
  }
  static AiError verification_failed(std::uint64_t retries, std::string message) {
    AiError e = with_text(Kind::VerificationFailed, std::move(message));
    e.number = retries;
    return e;
  }
  static AiError timeout(std::uint64_t seconds) {
    AiError e = of(Kind::Timeout);
    e.number = seconds;
    return e;
  }
  static AiError rate_limited(Provider p) {
    AiError e = of(Kind::RateLimited);
    e.provider = p;
    return e;
  }
  static AiError empty_response(Provider p) {
    AiError e = of(Kind::EmptyResponse);
    e.provider = p;
    return e;
  }
  static AiError invalid_request(std::string t) { return with_text(Kind::InvalidRequest, std::move(t)); }
  static AiError image_io(std::string t) { return with_text(Kind::ImageIo, std::move(t)); }

  // "Rate limit exceeded for provider Groq", "All providers failed: [...]", ...
  std::string to_string() const;

 private:
  static AiError of(Kind k) {
    AiError e;
    e.kind = k;
    return e;
  }
  static AiError with_text(Kind k, std::string t) {
    AiError e = of(k);
    e.text = std::move(t);
    return e;
  }
};

// "[(Groq, \"…\"), (OpenRouter, \"…\")]": the failure list as the
// AllProvidersFailed text shows it, each text quoted and escaped.
std::string format_failure_list(const std::vector<ProviderFailure>& failures);

}  // namespace orvo::ai
