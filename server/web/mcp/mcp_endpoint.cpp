/*
 * Answers one JSON-RPC message per POST by reading the envelope, dispatching on the method and
 * writing the answer back as text. Faults are reported at different levels: an unreadable
 * envelope, unknown method or missing tool name becomes a JSON-RPC error, while a tool that fails
 * gives an ordinary result flagged isError. The request's id and params are held in an
 * order-keeping JSON type, and results in the sorting one. The id is attached after dispatch,
 * whichever branch built the response.
 */
#include "server/web/mcp/mcp_endpoint.hpp"

#include <utility>

#include "server/web/mcp/mcp_tools.hpp"

namespace orvo::server {
namespace {

using core::Err;
using core::json::OrderedValue;
using core::json::Value;

// A null params or id is stored as absent, so a request with "id":null is answered without an id.
struct McpRequest {
  std::string method;
  std::optional<OrderedValue> params;
  std::optional<OrderedValue> id;
};

core::Result<McpRequest, std::string> read_mcp_request(std::string_view body) {
  auto parsed = core::json::parse_ordered(body);
  if (!parsed.ok()) return Err{parsed.error().to_string()};
  const OrderedValue& v = *parsed;
  if (!v.is_object()) return Err{core::json::invalid_type(v, "struct McpRequest")};
  McpRequest request;
  // Both fields must be present strings, but only the method is kept. The jsonrpc value is not
  // compared, so "1.0" is accepted as well.
  for (const char* field : {"jsonrpc", "method"}) {
    auto it = v.find(field);
    if (it == v.end() || it->is_null()) return Err{"missing field `" + std::string(field) + "`"};
    if (!it->is_string()) return Err{core::json::invalid_type(*it, "a string")};
    if (std::string_view(field) == "method") request.method = it->get<std::string>();
  }
  if (auto it = v.find("params"); it != v.end() && !it->is_null()) request.params = *it;
  if (auto it = v.find("id"); it != v.end() && !it->is_null()) request.id = *it;
  return request;
}

// Run-time objects inside the result keep sorted keys, whatever order the
// client sent them in.
Value sorted(const OrderedValue& v) { return Value::parse(v.dump()); }

// The protocol version is the same whatever version the client asks for in its params.
Value initialize_result() {
  return {{"capabilities", {{"tools", Value::object()}}},
          {"protocolVersion", "2024-11-05"},
          {"serverInfo", {{"name", "orvo-books"}, {"version", "0.1.5"}}}};
}

Value tools_list_result() {
  Value tools = Value::array();
  for (auto& t : mcp_tool_definitions())
    tools.push_back({{"description", std::move(t.description)},
                     {"inputSchema", std::move(t.input_schema)},
                     {"name", std::move(t.name)}});
  return {{"tools", std::move(tools)}};
}

Value text_content(std::string text) { return Value::array({{{"text", std::move(text)}, {"type", "text"}}}); }

// Leaves `response.id` unset; handle_mcp_request fills it in. Params that are not an object, or a
// name that is not a string, end as an empty name and so as -32602. Missing arguments count as {}.
McpResponse tools_call(const AppState& state, const std::optional<OrderedValue>& params) {
  std::string name;
  Value arguments = Value::object();
  if (params && params->is_object()) {
    if (auto it = params->find("name"); it != params->end() && it->is_string()) name = it->get<std::string>();
    if (auto it = params->find("arguments"); it != params->end()) arguments = sorted(*it);
  }
  McpResponse response;
  if (name.empty()) {
    response.error = McpError{-32602, "Missing 'name' in tools/call params"};
    return response;
  }
  auto value = execute_mcp_tool(state, name, arguments);
  if (!value.ok()) {
    // The failure text travels as content, where a client reads it in the same way as a tool's
    // normal output.
    response.result = Value{{"content", text_content(std::move(value).error())}, {"isError", true}};
    return response;
  }
  auto pretty = core::json::write_pretty(value->value);
  // If pretty-printing fails, the compact form is sent instead, so the tool's value still reaches
  // the client.
  std::string text = pretty.ok() ? std::move(*pretty) : core::json::dump(value->value);
  Value content = text_content(std::move(text));
  // After the value, so a client that reads the first item reads it as before.
  if (!value->note.empty()) content.push_back({{"text", std::move(value->note)}, {"type", "text"}});
  response.result = Value{{"content", std::move(content)}};
  return response;
}

}  // namespace

// The envelope is put together by hand to keep its member order and to leave absent members out
// rather than write null. Any part that can't be written, such as text that is not valid UTF-8,
// fails the whole answer.
core::Result<std::string, std::string> serialize_mcp_response(const McpResponse& response) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (response.id) {
    auto id = core::json::write(*response.id);
    if (!id.ok()) return Err{id.error()};
    out += R"(,"id":)" + *id;
  }
  if (response.result) {
    auto result = core::json::write(*response.result);
    if (!result.ok()) return Err{result.error()};
    out += R"(,"result":)" + *result;
  }
  if (response.error) {
    OrderedValue error = {{"code", response.error->code}, {"message", response.error->message}};
    auto text = core::json::write(error);
    if (!text.ok()) return Err{text.error()};
    out += R"(,"error":)" + *text;
  }
  out += '}';
  return out;
}

std::string handle_mcp_request(const AppState& state, std::string_view body) {
  auto request = read_mcp_request(body);
  if (!request.ok()) {
    McpResponse response;
    // No id is set, because reading failed before a request existed to take it from.
    response.error = McpError{-32700, "Parse error: " + request.error()};
    auto text = serialize_mcp_response(response);
    // The message may quote input that can't be written as JSON, so the last resort is a constant
    // string.
    return text.ok() ? std::move(*text) : std::string(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})");
  }
  const std::string& method = request->method;
  McpResponse response;
  if (method == "initialize") {
    response.result = initialize_result();
  } else if (method == "notifications/initialized" || method == "ping") {
    response.result = Value::object();
  } else if (method == "tools/list") {
    response.result = tools_list_result();
  } else if (method == "tools/call") {
    // This replaces the whole response, which is why the id is set only after the dispatch.
    response = tools_call(state, request->params);
  } else {
    response.error = McpError{-32601, "Method not found: " + method};
  }
  response.id = std::move(request->id);
  auto text = serialize_mcp_response(response);
  if (text.ok()) return std::move(*text);
  // Carries neither the id nor the result, since either may be the part that could not be written.
  OrderedValue fallback = {{"jsonrpc", "2.0"}, {"error", {{"code", -32603}, {"message", "Serialize error: " + text.error()}}}};
  return core::json::dump(fallback);
}

void register_mcp_routes(RouterBuilder& routes, std::shared_ptr<const AppState> app) {
  routes.route("POST", "/mcp",
               [app](const RequestContext& ctx) {
                 // The HTTP status is 200 even for errors, which live in the JSON-RPC envelope.
                 // The body is taken as plain text so that malformed JSON also reaches
                 // handle_mcp_request and gets its -32700 answer.
                 return core::http::Response::json(200, handle_mcp_request(*app, ctx.request.body));
               },
               RouteOptions{BodyUse::Text, false, {}});
}

}  // namespace orvo::server
