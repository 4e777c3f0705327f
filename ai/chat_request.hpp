// One chat completion call to one provider: the request record, its JSON
// text, and the mapping of every outcome to an AiError. No retry and no
// fallback here (the callers run those). Calls share nothing and may run on
// any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_client.hpp"
#include "ai/ai_error.hpp"
#include "ai/chat_response.hpp"
#include "ai/https_client.hpp"
#include "ai/provider.hpp"
#include "core/base/result.hpp"

namespace orvo::ai {

struct ImageConfig {
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> image_size;
};

struct ResponseFormat {
  std::string type;
};

struct ChatRequest {
  std::string model;  // the provider's own model id
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  std::optional<std::vector<std::string>> stop;
  std::optional<bool> stream;
  std::optional<std::vector<std::string>> modalities;
  std::optional<ImageConfig> image_config;
  std::optional<ResponseFormat> response_format;
};

// The request body: keys in the fixed order, absent options left out,
// two-space indented. Fails only when a text is not valid UTF-8.
core::Result<std::string, std::string> chat_request_body(const ChatRequest& request);

// `cancel`, when raised, ends the exchange early as an Http failure.
core::Result<ChatCompletionResponse, AiError> send_chat_request(const ProviderConfig& config,
                                                                ChatRequest request,
                                                                const std::atomic<bool>* cancel = nullptr);

// The AiError of a failed exchange: a status (429 or other), a time-out with
// the configured seconds, a reply body that could not be read as Parse,
// anything else as Http.
AiError ai_error_from_http(Provider provider, const HttpsFailure& failure);

}  // namespace orvo::ai
