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

// What a tool answers: its value and, when the value holds less than was
// asked (a search query cut to its leading part), a note for the agent.
struct McpToolAnswer {
  core::json::Value value;
  std::string note;
};

// A tool's answer, or the error text the client sees with isError.
core::Result<McpToolAnswer, std::string> execute_mcp_tool(const AppState& state, std::string_view name,
                                                          const core::json::Value& arguments);

}  // namespace orvo::server
