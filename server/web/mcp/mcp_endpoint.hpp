// The MCP endpoint: POST /mcp, one JSON-RPC message in, one answer out.
//
// Plain request and response (protocol "2024-11-05"): no sessions, no
// server-sent events, no batches; notifications get an answer too. The
// envelope keeps its fixed member order; objects inside `result` are written
// with sorted keys.
//
// No state between requests; any number run at once, each on a pool thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"

namespace orvo::server {

struct McpError {
  std::int32_t code = 0;
  std::string message;
};

struct McpResponse {
  std::optional<core::json::OrderedValue> id;  // the request's, member order kept
  std::optional<core::json::Value> result;
  std::optional<McpError> error;
};

// Compact JSON: jsonrpc, id, result, error, the absent ones left out.
core::Result<std::string, std::string> serialize_mcp_response(const McpResponse& response);

// Never fails: every fault is an answer.
std::string handle_mcp_request(const AppState& state, std::string_view body);

void register_mcp_routes(RouterBuilder& routes, std::shared_ptr<const AppState> app);

}  // namespace orvo::server
