// The usage log: one row of the SQLite table `ai_calls` per AI call that got
// a reply, written through the connection attached to the client (if any).
// A client without one does no work here at all. Writes of all clients
// sharing a connection are serialised by its mutex; nothing ever fails
// towards the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_client.hpp"
#include "ai/chat_response.hpp"
#include "ai/provider.hpp"

namespace orvo::ai {

// One row, in column order.
struct AiCallRecord {
  std::int64_t timestamp_ms = 0;
  std::string model;
  std::string provider;
  std::string operation;  // "chat" or "transcribe"
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  double cost_usd = 0;
  std::optional<std::string> context_name;
  std::optional<std::string> context_path;
  std::int64_t duration_ms = 0;
};

// The INSERT prepared for every row (11 positional parameters).
extern const std::string_view kInsertAiCallSql;

void log_ai_call(const AiClient& client, std::string_view model, Provider provider,
                 std::string_view operation, const std::optional<Usage>& usage, std::int64_t duration_ms,
                 std::optional<double> audio_seconds);

// Whole milliseconds between two monotonic readings; 0 when `end` < `start`.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);

}  // namespace orvo::ai
