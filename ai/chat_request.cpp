/*
 * Turns a ChatRequest into a JSON body, posts it to one provider and sorts the outcome into a
 * reply or an AiError. The order in which the keys are assigned is their order in the body, so
 * moving an assignment changes the text sent. A failed exchange goes through ai_error_from_http. A
 * received reply is judged first by its status and then by its body, which may be a chat reply, an
 * error object or neither.
 */
#include "ai/chat_request.hpp"

#include <cmath>

#include "core/json/json.hpp"
#include "core/text/utf8.hpp"

namespace orvo::ai {
namespace {

using core::json::OrderedValue;

// JSON has no NaN or infinity, so these become null. Other values keep the short digits of the
// float: 0.7f widened to double would read 0.699999988..., but the body shows 0.7.
OrderedValue f32_value(float f) {
  if (!std::isfinite(f)) return OrderedValue(nullptr);
  return OrderedValue(core::json::f32_as_written(f));
}

OrderedValue message_json(const ChatMessage& m) {
  OrderedValue out = OrderedValue::object();
  out["role"] = std::string(role_name(m.role));
  // Parts that are present but empty still win: the content is then an empty array.
  if (m.content_parts) {
    OrderedValue parts = OrderedValue::array();
    for (const ContentPart& p : *m.content_parts) {
      OrderedValue part = OrderedValue::object();
      if (p.kind == ContentPart::Kind::Text) {
        part["type"] = "text";
        part["text"] = p.value;
      } else {
        part["type"] = "image_url";
        OrderedValue url = OrderedValue::object();
        url["url"] = p.value;
        part["image_url"] = std::move(url);
      }
      parts.push_back(std::move(part));
    }
    out["content"] = std::move(parts);
  } else {
    out["content"] = m.content;
  }
  if (m.name) out["name"] = *m.name;
  return out;
}

OrderedValue strings_json(const std::vector<std::string>& list) {
  OrderedValue out = OrderedValue::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// The first `n` characters (code points) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  // pos moves by whole characters, so the cut cannot split one: with n = 1, a text that starts
  // with a two-byte letter yields 2 bytes. A text shorter than n is returned whole.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) core::decode_utf8_at(text, pos);
  return text.substr(0, pos);
}

}  // namespace

core::Result<std::string, std::string> chat_request_body(const ChatRequest& r) {
  OrderedValue body = OrderedValue::object();
  body["model"] = r.model;
  OrderedValue messages = OrderedValue::array();
  for (const ChatMessage& m : r.messages) messages.push_back(message_json(m));
  body["messages"] = std::move(messages);
  if (r.temperature) body["temperature"] = f32_value(*r.temperature);
  if (r.max_tokens) body["max_tokens"] = *r.max_tokens;
  if (r.top_p) body["top_p"] = f32_value(*r.top_p);
  if (r.frequency_penalty) body["frequency_penalty"] = f32_value(*r.frequency_penalty);
  if (r.presence_penalty) body["presence_penalty"] = f32_value(*r.presence_penalty);
  if (r.stop) body["stop"] = strings_json(*r.stop);
  if (r.stream) body["stream"] = *r.stream;
  if (r.modalities) body["modalities"] = strings_json(*r.modalities);
  // An image_config with neither field set is still sent, as an empty object.
  if (r.image_config) {
    OrderedValue ic = OrderedValue::object();
    if (r.image_config->aspect_ratio) ic["aspect_ratio"] = *r.image_config->aspect_ratio;
    if (r.image_config->image_size) ic["image_size"] = *r.image_config->image_size;
    body["image_config"] = std::move(ic);
  }
  if (r.response_format) {
    OrderedValue rf = OrderedValue::object();
    rf["type"] = r.response_format->type;
    body["response_format"] = std::move(rf);
  }
  return core::json::write_pretty(body);
}

AiError ai_error_from_http(Provider provider, const HttpsFailure& failure) {
  switch (failure.kind) {
    case HttpsFailure::Kind::Status:
      if (failure.status == 429) return AiError::rate_limited(provider);
      return AiError::api(provider, failure.status, "HTTP " + std::to_string(failure.status));
    case HttpsFailure::Kind::Timeout:
      return AiError::timeout(failure.timeout_secs);
    case HttpsFailure::Kind::Body:
      return AiError::parse(failure.text);
    case HttpsFailure::Kind::Transport:
      break;
  }
  return AiError::http(failure.text);
}

core::Result<ChatCompletionResponse, AiError> send_chat_request(const ProviderConfig& config,
                                                                ChatRequest request,
                                                                const std::atomic<bool>* cancel) {
  const Provider provider = config.provider;
  auto body = chat_request_body(request);
  if (!body.ok()) return core::Err{AiError::invalid_request("request is not valid UTF-8: " + body.error())};

  HttpsRequest http;
  http.url = config.effective_base_url() + "/chat/completions";
  http.headers = {{"Authorization", "Bearer " + config.api_key}, {"Content-Type", "application/json"}};
  http.body = body.value();
  http.timeout_secs = config.timeout_secs;
  // With this off, a 4xx or 5xx comes back as a normal reply, so the provider's own message can be
  // read from its body below.
  http.error_status_is_failure = false;
  http.cancel = cancel;

  auto reply = https_post(http);
  if (!reply.ok()) {
    return core::Err{ai_error_from_http(provider, reply.error())};
  }
  const std::uint16_t status = reply->status;
  const std::string& text = reply->body;

  if (status == 429) return core::Err{AiError::rate_limited(provider)};
  // Statuses below 400, redirects among them, go on to the JSON parse below.
  if (status >= 400) {
    // When the body is not a readable error object, its first 500 characters go into the message
    // instead.
    if (auto e = read_api_error_response(text); e.ok())
      return core::Err{AiError::api(provider, status, std::move(e.value().error.message))};
    return core::Err{AiError::api(provider, status,
                                  "HTTP " + std::to_string(status) + ": " + std::string(first_chars(text, 500)))};
  }

  auto parsed = core::json::parse(text);
  if (parsed.ok()) {
    auto chat = chat_completion_response_from_json(parsed.value());
    if (chat.ok()) {
      if (!has_content(chat.value())) return core::Err{AiError::empty_response(provider)};
      return std::move(chat).value();
    }
    // An error object can also arrive under a success status. It is looked for only after the chat
    // form did not fit, and reported without a status.
    if (auto e = api_error_response_from_json(parsed.value()); e.ok())
      return core::Err{AiError::api(provider, std::nullopt, std::move(e.value().error.message))};
  }
  // Neither form fitted, or the text is not JSON: the full body becomes the error text, uncut.
  return core::Err{AiError::parse(text)};
}

}  // namespace orvo::ai
