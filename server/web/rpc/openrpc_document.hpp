// The OpenRPC 1.3.2 description of the public JSON-RPC API: a constant
// document, served on the discovery routes and by rpc.discover. It is data:
// nothing reads it back or checks requests against it.
#pragma once

#include "core/json/json.hpp"

namespace orvo::server::rpc {

// The document as a sorted-key value; the same on every call.
core::json::Value openrpc_document();

}  // namespace orvo::server::rpc
