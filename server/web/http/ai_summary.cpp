/*
 * Turns question-and-answer items into a numbered context, wraps it in one prompt and sends that
 * to the default chat model. ai_summary_task drives the chain: it builds the prompt with
 * summary_context, passes it to summarize_with_default_model and folds success or failure into one
 * JSON object. Callers holding search hits convert them with summary_items first.
 */
#include "server/web/http/ai_summary.hpp"

#include <utility>

#include "ai/ai_client.hpp"
#include "ai/chat.hpp"
#include "ai/chat_response.hpp"

namespace orvo::server {

std::vector<SummaryItem> summary_items(const std::vector<library::SearchHit>& hits) {
  std::vector<SummaryItem> items;
  items.reserve(hits.size());
  for (const auto& h : hits) items.push_back({h.topic, h.question, h.answer});
  return items;
}

std::string summary_context(const std::vector<SummaryItem>& items) {
  std::string context;
  std::size_t n = 0;
  for (const auto& item : items) {
    context += std::to_string(++n);
    context += ". [";
    context += item.topic;
    context += "] Q: ";
    context += item.question;
    context += " A: ";
    context += item.answer;
    context += "\n\n";
  }
  return context;
}

core::Result<std::string, ai::AiError> summarize_with_default_model(std::string prompt) {
  auto client = ai::ai_client_from_env();
  if (!client.ok()) return core::Err{client.error()};
  std::vector<ai::ChatMessage> messages;
  messages.push_back(ai::ChatMessage::user(std::move(prompt)));
  auto reply = ai::chat_default_model(*client, std::move(messages));
  if (!reply.ok()) return core::Err{reply.error()};
  auto text = ai::reply_text(*reply);
  // This counts as success: the sentence reaches the caller under "summary", with "sources" beside
  // it, and not under "error".
  if (!text) return std::string("Unable to generate summary");
  return std::move(*text);
}

core::json::Value ai_summary_task(std::string_view query, const std::vector<SummaryItem>& items) {
  std::string prompt = "Based on the following search results for the query \"";
  prompt += query;
  prompt +=
      "\", provide a comprehensive and well-structured summary. Be concise but thorough.\n\nSearch Results:\n";
  prompt += summary_context(items);
  prompt += "\n\nProvide a helpful summary:";
  auto summary = summarize_with_default_model(std::move(prompt));
  if (!summary.ok()) return {{"error", "AI error: " + summary.error().to_string()}};
  // "sources" is the number of items put in the prompt, not the number the model drew on.
  return {{"sources", items.size()}, {"summary", std::move(*summary)}};
}

}  // namespace orvo::server
