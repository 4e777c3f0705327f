// EmbedderSdkClient: the typed client of the embedder service, one typed call
// per method other than the key-value methods.
//
// It holds exactly one RpcClient. Every call takes the next request id, sends
// one JSON-RPC request over a pooled or new connection and reads its result
// record; a failure is the transport's RpcClientError, unchanged. Calls block
// the calling thread, each bounded by the client's time-out when it has one.
//
// Thread safety: any number of threads may call through one client at once
// (the id counter is atomic; nothing else is shared).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "embedder_sdk/records.hpp"
#include "openrpc/transport.hpp"

namespace orvo::embedder_sdk {

using openrpc::RpcClient;
using openrpc::RpcClientError;

class EmbedderSdkClient {
 public:
  explicit EmbedderSdkClient(RpcClient rpc) : rpc_(std::move(rpc)) {}

  // rpc_connect_unix on `socket_path`; its errors unchanged. A time-out
  // bounds the probe and then every call of the client.
  static core::Result<EmbedderSdkClient, RpcClientError> connect(
      std::string_view socket_path, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  const RpcClient& rpc() const { return rpc_; }

 private:
  RpcClient rpc_;
};

template <class T>
using RpcResult = core::Result<T, RpcClientError>;

// The typed calls. Each also exists on a bare RpcClient of the embedder's
// socket, for callers that connect their own (the server's start-up check).
RpcResult<HealthOutput> rpc_call_health(const RpcClient& client);
RpcResult<EmbedOutput> rpc_call_embed(const RpcClient& client, EmbedParams params);
RpcResult<IndexAddOutput> rpc_call_index_add(const RpcClient& client, IndexAddParams params);
RpcResult<VectorsAddOutput> rpc_call_vectors_add(const RpcClient& client, VectorsAddParams params);
RpcResult<VectorsGetOutput> rpc_call_vectors_get(const RpcClient& client, VectorsGetParams params);
RpcResult<SearchOutput> rpc_call_search(const RpcClient& client, SearchParams params);
RpcResult<StatsOutput> rpc_call_stats(const RpcClient& client, StatsParams params);
// The answer text of the "search" call, for callers that read the hits
// themselves; parse_search_response(text) is what rpc_call_search gives.
RpcResult<std::string> rpc_call_search_text(const RpcClient& client, const SearchParams& params);
RpcResult<NamespaceCreateOutput> rpc_call_namespace_create(const RpcClient& client,
                                                           NamespaceCreateParams params);
RpcResult<NamespaceListOutput> rpc_call_namespace_list(const RpcClient& client);

inline RpcResult<HealthOutput> rpc_call_health(const EmbedderSdkClient& c) {
  return rpc_call_health(c.rpc());
}
inline RpcResult<EmbedOutput> rpc_call_embed(const EmbedderSdkClient& c, EmbedParams p) {
  return rpc_call_embed(c.rpc(), std::move(p));
}
inline RpcResult<IndexAddOutput> rpc_call_index_add(const EmbedderSdkClient& c, IndexAddParams p) {
  return rpc_call_index_add(c.rpc(), std::move(p));
}
inline RpcResult<VectorsAddOutput> rpc_call_vectors_add(const EmbedderSdkClient& c,
                                                        VectorsAddParams p) {
  return rpc_call_vectors_add(c.rpc(), std::move(p));
}
inline RpcResult<VectorsGetOutput> rpc_call_vectors_get(const EmbedderSdkClient& c,
                                                        VectorsGetParams p) {
  return rpc_call_vectors_get(c.rpc(), std::move(p));
}
inline RpcResult<SearchOutput> rpc_call_search(const EmbedderSdkClient& c, SearchParams p) {
  return rpc_call_search(c.rpc(), std::move(p));
}
inline RpcResult<StatsOutput> rpc_call_stats(const EmbedderSdkClient& c, StatsParams p) {
  return rpc_call_stats(c.rpc(), std::move(p));
}
inline RpcResult<NamespaceCreateOutput> rpc_call_namespace_create(const EmbedderSdkClient& c,
                                                                  NamespaceCreateParams p) {
  return rpc_call_namespace_create(c.rpc(), std::move(p));
}
inline RpcResult<NamespaceListOutput> rpc_call_namespace_list(const EmbedderSdkClient& c) {
  return rpc_call_namespace_list(c.rpc());
}

// The raw form for the key-value methods: params as built, result unchanged.
inline RpcResult<Value> call_raw(const RpcClient& client, std::string_view method,
                                 const Value& params) {
  return openrpc::rpc_call(client, method, params);
}
inline RpcResult<Value> call_raw(const EmbedderSdkClient& c, std::string_view method,
                                 const Value& params) {
  return call_raw(c.rpc(), method, params);
}

// Request writers: the whole request text (jsonrpc, method, params, id) for
// request id `id`. Response readers: one answer text to the result record.
std::string serialize_health_request(std::uint64_t id);
std::string serialize_embed_request(const EmbedParams& params, std::uint64_t id);
std::string serialize_index_add_request(const IndexAddParams& params, std::uint64_t id);
std::string serialize_vectors_add_request(const VectorsAddParams& params, std::uint64_t id);
std::string serialize_vectors_get_request(const VectorsGetParams& params, std::uint64_t id);
std::string serialize_search_request(const SearchParams& params, std::uint64_t id);
std::string serialize_stats_request(const StatsParams& params, std::uint64_t id);
std::string serialize_namespace_create_request(const NamespaceCreateParams& params,
                                               std::uint64_t id);
std::string serialize_namespace_list_request(std::uint64_t id);

RpcResult<HealthOutput> parse_health_response(std::string_view body);
RpcResult<EmbedOutput> parse_embed_response(std::string_view body);
RpcResult<IndexAddOutput> parse_index_add_response(std::string_view body);
RpcResult<VectorsAddOutput> parse_vectors_add_response(std::string_view body);
RpcResult<VectorsGetOutput> parse_vectors_get_response(std::string_view body);
RpcResult<SearchOutput> parse_search_response(std::string_view body);
RpcResult<StatsOutput> parse_stats_response(std::string_view body);
RpcResult<NamespaceCreateOutput> parse_namespace_create_response(std::string_view body);
RpcResult<NamespaceListOutput> parse_namespace_list_response(std::string_view body);

}  // namespace orvo::embedder_sdk
