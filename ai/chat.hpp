// Chat on a catalogue model with provider fallback: the model's providers
// are tried in catalogue order, unconfigured ones skipped, until one
// answers; the answered call goes to the usage log. No retry and no pause.
// Only reads the client, so calls on several threads run independently.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ai/ai_client.hpp"
#include "ai/ai_error.hpp"
#include "ai/chat_response.hpp"
#include "ai/model_catalogue.hpp"
#include "core/base/result.hpp"

namespace orvo::ai {

// The sampling options sent with each attempt (absent ones are not sent).
struct ChatSettings {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
};

struct ModelReply {
  ChatCompletionResponse reply;
  Provider provider = Provider::Groq;  // the provider that answered
};

// A provider that timed out or could not be reached is passed over
// afterwards (ProviderSkips: the client's run list, else the process-wide
// one), its attempt reported as kSkippedText; the first such failure is one
// warning line.
inline constexpr std::string_view kSkippedText = "skipped: timed out or unreachable earlier";

// ModelNotAvailable (display name) when no provider of the model is
// configured; AllProvidersFailed with every attempt's text when all fail.
core::Result<ModelReply, AiError> chat_with_model(const AiClient& client, Model model,
                                                  const std::vector<ChatMessage>& messages,
                                                  const ChatSettings& settings);

// The default model (the catalogue's first, "llama3.3-70b") with the
// client's own chat options.
core::Result<ChatCompletionResponse, AiError> chat_default_model(const AiClient& client,
                                                                  std::vector<ChatMessage> messages);

}  // namespace orvo::ai
