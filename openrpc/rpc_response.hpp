// RpcResponse: one complete JSON-RPC 2.0 answer as a method handler builds
// it, written in the fixed order jsonrpc, result, error, id (result and error
// only when set; id null when the request had none).
//
// Plain value; any thread may use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "openrpc/transport.hpp"

namespace orvo::openrpc {

inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kServerError = -32000;

struct RpcResponse {
  std::optional<Value> result;
  std::optional<JsonRpcError> error;
  Value id;  // the request's id, null when it had none

  static RpcResponse success(Value id, Value result);
  static RpcResponse failure(Value id, std::int64_t code, std::string message);

  OrderedValue to_json() const;
};

}  // namespace orvo::openrpc
