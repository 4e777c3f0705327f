/*
 * Sends a chat to the providers of a model one after another until one answers. A failed attempt
 * adds its text to a list, and a provider that timed out or could not be reached is also marked in
 * a skip list, so that later calls pass over it. That list is the run's own when the client has
 * one, otherwise the process-wide one. chat_default_model is a thin layer on chat_with_model that
 * fixes the model and takes the options from the client.
 */
#include "ai/chat.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "ai/chat_request.hpp"
#include "ai/provider_skips.hpp"
#include "core/logger/logger.hpp"
#include "ai/usage_log.hpp"

namespace orvo::ai {
namespace {

// A time-out or a failed connection, not an answer the provider gave (nor
// our own cancel): another call would most likely wait the same way.
bool is_unreachable(const AiError& e) {
  // The text is compared because a raised cancel also arrives as an Http failure, and says nothing
  // about the provider's health.
  return e.kind == AiError::Kind::Timeout || (e.kind == AiError::Kind::Http && e.text != kCancelledText);
}

void note_unreachable(const AiClient& client, ProviderSkips& skips, const ProviderConfig& provider,
                      const AiError& e) {
  // Calls outside the run learn of it too, for their shorter while.
  if (&skips != &interactive_provider_skips()) interactive_provider_skips().mark(provider);
  // A false result ends here without the warning line, so repeated failures do not fill the log.
  if (!skips.mark(provider)) return;
  const std::string for_how_long =
      client.run_skips ? std::string("for the rest of this run")
                       : fmt::format("for {} s", std::chrono::duration_cast<std::chrono::seconds>(kInteractiveSkipHold).count());
  core::console_log("orvo_books.ai", core::LogLevel::Warn,
                    fmt::format("Provider {} failed ({}); skipping it {}", provider_name(provider.provider), e.to_string(),
                                for_how_long));
}

}  // namespace

core::Result<ModelReply, AiError> chat_with_model(const AiClient& client, Model model,
                                                  const std::vector<ChatMessage>& messages,
                                                  const ChatSettings& settings) {
  const ModelInfo info = model_info(model);
  std::vector<ProviderFailure> failures;
  ProviderSkips& skips = client.run_skips ? *client.run_skips : interactive_provider_skips();
  for (const ProviderModel& entry : info.providers) {
    const ProviderConfig* config = client.config_for(entry.provider);
    if (config == nullptr) continue;
    // Recording the cancel before leaving the loop keeps the failure list non-empty, so the caller
    // gets AllProvidersFailed and not ModelNotAvailable.
    if (client.cancel != nullptr && client.cancel->load(std::memory_order_relaxed)) {
      failures.push_back({entry.provider, std::string(kCancelledText)});
      break;
    }
    if (skips.skipped(*config)) {
      failures.push_back({entry.provider, std::string(kSkippedText)});
      continue;
    }

    ChatRequest request;
    request.model = std::string(entry.model_id);
    // Copied for each attempt, because the request is moved into the call and a later provider
    // needs the messages again.
    request.messages = messages;
    request.temperature = settings.temperature;
    request.max_tokens = settings.max_tokens;
    request.stream = false;

    const auto start = std::chrono::steady_clock::now();
    auto reply = send_chat_request(*config, std::move(request), client.cancel);
    if (!reply.ok()) {
      if (is_unreachable(reply.error())) note_unreachable(client, skips, *config, reply.error());
      failures.push_back({entry.provider, reply.error().to_string()});
      continue;
    }
    // start is taken anew for each attempt, so the logged time leaves out providers that failed
    // before.
    const auto duration = elapsed_ms(start, std::chrono::steady_clock::now());
    log_ai_call(client, model.id(), entry.provider, "chat", reply.value().usage, duration, std::nullopt);
    return ModelReply{std::move(reply).value(), entry.provider};
  }
  // An empty list means that no provider of this model has a configuration: every other way past
  // an entry adds a failure or returns.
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
