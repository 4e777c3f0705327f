// The summariser behind the AI summary routes and the MCP `ask` tool: a
// numbered context built from search results and one prompt to the default
// chat model.
//
// No state; a new AI client is built from the environment for every call,
// so provider keys changed while the server runs apply to the next request.
// Any pool thread may call these; the chat call blocks for as long as the
// provider takes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_error.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "library/vectorsdk/search_service.hpp"

namespace orvo::server {

struct SummaryItem {
  std::string topic;
  std::string question;
  std::string answer;
};

std::vector<SummaryItem> summary_items(const std::vector<library::SearchHit>& hits);

// "{n}. [{topic}] Q: {question} A: {answer}\n\n" per item, numbered from 1.
std::string summary_context(const std::vector<SummaryItem>& items);

// One user message with `prompt` to the default model. The text is the
// first choice's content, else its reasoning, else ""; "Unable to generate
// summary" when the reply has no first message.
core::Result<std::string, ai::AiError> summarize_with_default_model(std::string prompt);

// The answer object of the AI summary routes: {"sources", "summary"} or
// {"error": "AI error: ..."}.
core::json::Value ai_summary_task(std::string_view query, const std::vector<SummaryItem>& items);

}  // namespace orvo::server
