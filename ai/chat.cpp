#include "ai/chat.hpp"

#include <chrono>
#include <string>

#include "ai/chat_request.hpp"
#include "ai/usage_log.hpp"

namespace orvo::ai {

core::Result<ModelReply, AiError> chat_with_model(const AiClient& client, Model model,
                                                  const std::vector<ChatMessage>& messages,
                                                  const ChatSettings& settings) {
  const ModelInfo info = model_info(model);
  std::vector<ProviderFailure> failures;
  for (const ProviderModel& entry : info.providers) {
    const ProviderConfig* config = client.config_for(entry.provider);
    if (config == nullptr) continue;

    ChatRequest request;
    request.model = std::string(entry.model_id);
    request.messages = messages;
    request.temperature = settings.temperature;
    request.max_tokens = settings.max_tokens;
    request.stream = false;

    const auto start = std::chrono::steady_clock::now();
    auto reply = send_chat_request(*config, std::move(request));
    if (!reply.ok()) {
      failures.push_back({entry.provider, reply.error().to_string()});
      continue;
    }
    const auto duration = elapsed_ms(start, std::chrono::steady_clock::now());
    log_ai_call(client, model.id(), entry.provider, "chat", reply.value().usage, duration, std::nullopt);
    return ModelReply{std::move(reply).value(), entry.provider};
  }
  if (failures.empty()) return core::Err{AiError::model_not_available(std::string(model.display_name()))};
  return core::Err{AiError::all_providers_failed(std::move(failures))};
}

core::Result<ChatCompletionResponse, AiError> chat_default_model(const AiClient& client,
                                                                  std::vector<ChatMessage> messages) {
  const Model model = Model::Llama33_70b;
  if (!client.has_any_provider())
    return core::Err{AiError::model_not_available(std::string(model.display_name()))};
  ChatSettings settings{client.chat_options.temperature, client.chat_options.max_tokens};
  auto r = chat_with_model(client, model, messages, settings);
  if (!r.ok()) return core::Err{std::move(r).error()};
  return std::move(r).value().reply;
}

}  // namespace orvo::ai
