// The reply of a chat completion as the client reads it, the provider error
// body, and the rule by which callers take the reply's text.
//
// Reading is strict (a repeated key, a missing required key, text after the
// value, an integer out of range all fail) and lenient where providers differ
// (unknown keys skipped, records given as arrays of their values). Plain
// values and pure functions; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_client.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace orvo::ai {

struct ImageUrl {
  std::string url;
};

struct ImageContent {
  std::string type;
  ImageUrl image_url;
};

struct ResponseMessage {
  std::optional<Role> role;
  std::string content;  // a null or missing content reads as ""
  std::optional<std::string> reasoning;
  std::optional<std::vector<ImageContent>> images;
};

struct Choice {
  std::uint32_t index = 0;
  std::optional<ResponseMessage> message;
  std::optional<ResponseMessage> delta;
  std::optional<std::string> finish_reason;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<double> cost;  // the provider's own price, US dollars
};

struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<Choice> choices;
  std::optional<Usage> usage;
};

// The provider error body: {"error": {"message": ..., "type": ..., "code": ...}}.
struct ApiErrorDetail {
  std::string message;
  std::optional<std::string> type;
  std::optional<std::string> code;  // a number becomes its decimal text
};
struct ApiErrorResponse {
  ApiErrorDetail error;
};

// The wording of a read failure is for diagnostics only.
core::Result<ChatCompletionResponse, std::string> read_chat_completion_response(std::string_view body);
core::Result<ChatCompletionResponse, std::string> chat_completion_response_from_json(const core::json::Value& v);
core::Result<ApiErrorResponse, std::string> read_api_error_response(std::string_view body);
core::Result<ApiErrorResponse, std::string> api_error_response_from_json(const core::json::Value& v);

// The first choice's message has a non-empty content or a non-empty
// reasoning (images do not count).
bool has_content(const ChatCompletionResponse& reply);

// The first choice's message content if not empty, else its reasoning when
// present (even empty), else ""; none when there is no first message.
std::optional<std::string> reply_text(const ChatCompletionResponse& reply);

}  // namespace orvo::ai
