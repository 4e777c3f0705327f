/*
 * The two factories fill either result or error, never both, and to_json, being const, copies what
 * is set, so one response can be written repeatedly.
 */
#include "openrpc/rpc_response.hpp"

namespace orvo::openrpc {

RpcResponse RpcResponse::success(Value id, Value result) {
  RpcResponse r;
  r.result = std::move(result);
  r.id = std::move(id);
  return r;
}

RpcResponse RpcResponse::failure(Value id, std::int64_t code, std::string message) {
  RpcResponse r;
  r.error = JsonRpcError{code, std::move(message), std::nullopt};
  r.id = std::move(id);
  return r;
}

OrderedValue RpcResponse::to_json() const {
  OrderedValue o = OrderedValue::object();
  o["jsonrpc"] = "2.0";
  // Tests the optional, not the value inside: a success whose result is JSON null still writes
  // "result": null.
  if (result) o["result"] = OrderedValue(*result);
  if (error) {
    OrderedValue e = OrderedValue::object();
    e["code"] = error->code;
    e["message"] = error->message;
    if (error->data) e["data"] = OrderedValue(*error->data);
    o["error"] = std::move(e);
  }
  o["id"] = OrderedValue(id);
  return o;
}

}  // namespace orvo::openrpc
