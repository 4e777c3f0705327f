/*
 * Calls the embedder service's JSON-RPC methods over a Unix socket, and offers the same calls in
 * two halves for a caller that moves the bytes itself. The rpc_call functions send a method name
 * and params through a connected client and read the result into the matching record. The
 * serialize functions only build the request text, and the parse functions read an answer text
 * into the same records. Method names are spelled out in both request paths, so a change to one
 * has to be made in the other.
 */
#include "embedder_sdk/sdk_client.hpp"

namespace orvo::embedder_sdk {

using core::Err;

// The timeout is used twice: for the connection attempt, and then as the setting of the connected
// client. A failed attempt returns the transport's error unchanged, and no client object is made.
core::Result<EmbedderSdkClient, RpcClientError> EmbedderSdkClient::connect(
    std::string_view socket_path, std::optional<std::chrono::milliseconds> timeout) {
  auto rpc = openrpc::rpc_connect_unix(socket_path, timeout);
  if (!rpc.ok()) return Err{std::move(rpc).error()};
  rpc->set_timeout(timeout);
  return EmbedderSdkClient(std::move(rpc).value());
}

namespace {

// The caller names R, while P is deduced, so EmptyParams fits as well as a params record.
template <class R, class P>
RpcResult<R> typed(const RpcClient& client, std::string_view method, const P& params) {
  return openrpc::rpc_call<R>(client, method, params);
}

// With method "stats", empty params and id 7 this gives
// {"jsonrpc":"2.0","method":"stats","params":{},"id":7}. The id is the caller's choice; nothing
// here makes it unique.
std::string request_text(std::string_view method, OrderedValue params, std::uint64_t id) {
  OrderedValue o = OrderedValue::object();
  o["jsonrpc"] = "2.0";
  o["method"] = method;
  o["params"] = std::move(params);
  o["id"] = id;
  return core::json::dump(o);
}

// The same reading as the typed call's, from an answer text.
template <class R>
RpcResult<R> parse_typed(std::string_view body) {
  // An error found at this stage passes through unchanged. A result of the wrong shape becomes a
  // deserialization error instead, with the record reader's text after the prefix.
  auto raw = openrpc::parse_rpc_response(body);
  if (!raw.ok()) return Err{std::move(raw).error()};
  // Passed as an rvalue so that SearchOutput moves its hits out instead of copying them. The other
  // records have only the const reference form, which accepts it too.
  auto typed = R::from_json(std::move(raw).value());
  if (!typed.ok()) {
    return Err{RpcClientError::deserialization("Failed to deserialize result: " + typed.error())};
  }
  return std::move(typed).value();
}

}  // namespace

RpcResult<HealthOutput> rpc_call_health(const RpcClient& client) {
  return typed<HealthOutput>(client, "health", openrpc::EmptyParams{});
}
RpcResult<EmbedOutput> rpc_call_embed(const RpcClient& client, EmbedParams params) {
  return typed<EmbedOutput>(client, "embed", params);
}
RpcResult<IndexAddOutput> rpc_call_index_add(const RpcClient& client, IndexAddParams params) {
  return typed<IndexAddOutput>(client, "index.add", params);
}
RpcResult<VectorsAddOutput> rpc_call_vectors_add(const RpcClient& client, VectorsAddParams params) {
  return typed<VectorsAddOutput>(client, "vectors.add", params);
}
RpcResult<VectorsGetOutput> rpc_call_vectors_get(const RpcClient& client, VectorsGetParams params) {
  return typed<VectorsGetOutput>(client, "vectors.get", params);
}
RpcResult<SearchOutput> rpc_call_search(const RpcClient& client, SearchParams params) {
  return typed<SearchOutput>(client, "search", params);
}
// The same request as rpc_call_search, but the answer comes back as text and no SearchOutput is
// built.
RpcResult<std::string> rpc_call_search_text(const RpcClient& client, const SearchParams& params) {
  return openrpc::rpc_call_text(client, "search", params.to_json());
}
RpcResult<StatsOutput> rpc_call_stats(const RpcClient& client, StatsParams params) {
  return typed<StatsOutput>(client, "stats", params);
}
RpcResult<NamespaceCreateOutput> rpc_call_namespace_create(const RpcClient& client,
                                                           NamespaceCreateParams params) {
  return typed<NamespaceCreateOutput>(client, "namespace.create", params);
}
RpcResult<NamespaceListOutput> rpc_call_namespace_list(const RpcClient& client) {
  return typed<NamespaceListOutput>(client, "namespace.list", openrpc::EmptyParams{});
}

// Having no arguments still means an empty object: the text carries "params":{}.
std::string serialize_health_request(std::uint64_t id) {
  return request_text("health", OrderedValue::object(), id);
}
std::string serialize_embed_request(const EmbedParams& p, std::uint64_t id) {
  return request_text("embed", p.to_json(), id);
}
std::string serialize_index_add_request(const IndexAddParams& p, std::uint64_t id) {
  return request_text("index.add", p.to_json(), id);
}
std::string serialize_vectors_add_request(const VectorsAddParams& p, std::uint64_t id) {
  return request_text("vectors.add", p.to_json(), id);
}
std::string serialize_vectors_get_request(const VectorsGetParams& p, std::uint64_t id) {
  return request_text("vectors.get", p.to_json(), id);
}
std::string serialize_search_request(const SearchParams& p, std::uint64_t id) {
  return request_text("search", p.to_json(), id);
}
std::string serialize_stats_request(const StatsParams& p, std::uint64_t id) {
  return request_text("stats", p.to_json(), id);
}
std::string serialize_namespace_create_request(const NamespaceCreateParams& p, std::uint64_t id) {
  return request_text("namespace.create", p.to_json(), id);
}
std::string serialize_namespace_list_request(std::uint64_t id) {
  return request_text("namespace.list", OrderedValue::object(), id);
}

// The caller must pair the answer with its method. With every member optional and unknown ones
// ignored, another method's answer can read without error as a record with nothing set.
RpcResult<HealthOutput> parse_health_response(std::string_view b) { return parse_typed<HealthOutput>(b); }
RpcResult<EmbedOutput> parse_embed_response(std::string_view b) { return parse_typed<EmbedOutput>(b); }
RpcResult<IndexAddOutput> parse_index_add_response(std::string_view b) {
  return parse_typed<IndexAddOutput>(b);
}
RpcResult<VectorsAddOutput> parse_vectors_add_response(std::string_view b) {
  return parse_typed<VectorsAddOutput>(b);
}
RpcResult<VectorsGetOutput> parse_vectors_get_response(std::string_view b) {
  return parse_typed<VectorsGetOutput>(b);
}
RpcResult<SearchOutput> parse_search_response(std::string_view b) { return parse_typed<SearchOutput>(b); }
RpcResult<StatsOutput> parse_stats_response(std::string_view b) { return parse_typed<StatsOutput>(b); }
RpcResult<NamespaceCreateOutput> parse_namespace_create_response(std::string_view b) {
  return parse_typed<NamespaceCreateOutput>(b);
}
RpcResult<NamespaceListOutput> parse_namespace_list_response(std::string_view b) {
  return parse_typed<NamespaceListOutput>(b);
}

}  // namespace orvo::embedder_sdk
