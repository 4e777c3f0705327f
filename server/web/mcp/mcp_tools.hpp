// The six MCP tools: their fixed definitions (tools/list) and the runner
// behind tools/call.
//
// No state: every call reads the current book list and library names, loads
// book.json files afresh and, for `ask`, builds a new AI client. Any pool
// thread may call these; several calls may run at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "server/app_state.hpp"

namespace orvo::server {

struct McpToolDef {
  std::string name;
  std::string description;
  core::json::Value input_schema;
};

std::vector<McpToolDef> mcp_tool_definitions();

// A tool's value, or the error text the client sees with isError.
core::Result<core::json::Value, std::string> execute_mcp_tool(const AppState& state, std::string_view name,
                                                               const core::json::Value& arguments);

}  // namespace orvo::server
