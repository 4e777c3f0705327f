// The public JSON-RPC endpoint: the strict request reader, the method table
// and the dispatcher that turns one request body into one answer text.
//
// Every answer, errors included, is a complete JSON-RPC envelope written
// compactly in the order jsonrpc, result | error, id. The table is fixed; a
// method name is matched byte for byte.
//
// Thread safety: everything here is stateless; any number of blocking-pool
// threads may dispatch at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "openrpc/rpc_response.hpp"
#include "server/app_state.hpp"

namespace orvo::server::rpc {

using core::json::Value;
using openrpc::JsonRpcError;
using openrpc::RpcResponse;

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = openrpc::kInvalidParams;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kServerError = openrpc::kServerError;
inline constexpr std::int64_t kNotFound = 404;

// A method's outcome; the dispatcher adds the id.
using MethodResult = core::Result<Value, JsonRpcError>;

inline MethodResult rpc_error(std::int64_t code, std::string message) {
  return core::Err{JsonRpcError{code, std::move(message), std::nullopt}};
}

// `params` is null when the request had none (or gave null).
using MethodHandler = MethodResult (*)(const Value& params, const AppState& app);
// The result's JSON text, as the method's handler would give it, when what
// the method needs is in memory, else none. It runs on the listener's I/O
// thread and must not block: beside memory it may read one small regular
// file, as a static file server does, never wait on anything else.
using MemoryMethodHandler = std::optional<std::string> (*)(const Value& params, const AppState& app);
// A method's result as JSON text, the bytes the tree writer would give (empty
// when it cannot be written), for results too large to build as a tree first.
using TextMethodResult = core::Result<std::string, JsonRpcError>;
using TextMethodHandler = TextMethodResult (*)(const Value& params, const AppState& app);

// The tree of a text result, for callers that want the value (the error
// passes through; text that does not read back is an internal error).
MethodResult method_result_of_text(TextMethodResult text);

// The version of the state in memory a method's answer is made from (see
// KeptAnswers); it never blocks.
using StateVersionOf = std::uint64_t (*)(const AppState& app);

struct RpcRequest {
  std::string jsonrpc;
  std::string method;
  Value params;  // null when absent
  Value id;      // null when absent
};

// One request object, or the positional form [jsonrpc, method, params, id];
// none for anything else (a batch included).
std::optional<RpcRequest> read_rpc_request(std::string_view body);

// The handler of a served method name, or null.
MethodHandler find_method(std::string_view name);

// Every method name the dispatcher serves, in table order.
const std::vector<std::string_view>& served_method_names();

// The answer text for one request body; never empty.
std::string handle_rpc_request(const AppState& app, std::string_view body);

// The answer text handle_rpc_request would give, when the body is a valid
// request of a method that can answer from memory and does, or of a method
// whose answer is made from state in memory and was made for the same
// params at the state's present version; none otherwise. Never blocks.
std::optional<std::string> answer_rpc_from_memory(const AppState& app, std::string_view body);

// The envelope text of an answer; the fixed -32603 answer when it cannot
// be written.
std::string write_rpc_response(const RpcResponse& response);

}  // namespace orvo::server::rpc
