// EmbedderService: the JSON-RPC 2.0 face of the embedder stand-in over an
// EmbedderStore: health, embed, index.add, vectors.add, vectors.get, search,
// stats, namespace.create, namespace.list and kvs.get/set/list/delete.
//
// Faults are answered with the standard codes (-32700 unreadable JSON,
// -32600 not a request, -32601 unknown method, -32602 bad params, -32603
// storage failure) and -32001 for a namespace or vector that does not exist;
// no input makes the service fail as a whole.
//
// Thread safety: `handle_body` and `handle_http` may run on many threads at
// once; the store does the locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/server.hpp"
#include "peers/embedder/vector_store.hpp"

namespace orvo::peers {

inline constexpr std::int64_t kRpcParseError = -32700;
inline constexpr std::int64_t kRpcInvalidRequest = -32600;
inline constexpr std::int64_t kRpcMethodNotFound = -32601;
inline constexpr std::int64_t kRpcInvalidParams = -32602;
inline constexpr std::int64_t kRpcInternalError = -32603;
inline constexpr std::int64_t kRpcNotFound = -32001;

// The namespace of calls that name none.
inline constexpr std::string_view kDefaultNamespace = "default";

class EmbedderService {
 public:
  explicit EmbedderService(EmbedderStore& store) : store_(store) {}

  // One request body (a request or a batch) to its answer text; none when
  // the body held only notifications.
  std::optional<std::string> handle_body(std::string_view body);

  // POST /rpc; other paths 404, other methods 405.
  core::http::Response handle_http(const core::http::Request& request);

 private:
  EmbedderStore& store_;
};

}  // namespace orvo::peers
