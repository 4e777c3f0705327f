// JSON-RPC 2.0 client of one peer service reached over a Unix socket.
//
// An RpcClient holds the socket path, the request target "/rpc" and the id
// counter. Every call sends one HTTP/1.1 POST and reads the whole answer over
// a connection of its own for the length of the exchange, taken from the
// peer's pool of idle keep-alive connections (one pool per socket path, shared
// by every client of the process) or opened afresh; so one client serves any
// number of threads at once. Calls block the calling thread (run them on the
// blocking pool in servers).
//
// A call that fails while writing its request on a reused connection (the
// peer closed it while idle) is sent once more on a fresh connection: nothing
// of it can have been processed. A request that was written whole is never
// sent again.
//
// At most peer_call_limit() calls wait on one peer at once; a call past that
// fails at once with a Connection error, so a peer that hangs cannot take
// every thread of a server's pool.
//
// Thread safety: the id counter is atomic and each peer's pool has a lock of
// its own, held only to take or give back an idle connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace orvo::openrpc {

using core::json::OrderedValue;
using core::json::Value;

// The error member of an answer.
struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Value> data;
};

struct RpcClientError {
  enum class Kind { Connection, Serialization, Deserialization, Transport, Rpc, Timeout, InvalidResponse };
  Kind kind = Kind::Transport;
  std::string text;  // payload of every kind but Rpc
  // Rpc only:
  std::int64_t code = 0;
  std::string message;
  std::optional<Value> data;

  static RpcClientError make(Kind k, std::string t) {
    RpcClientError e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }
  static RpcClientError connection(std::string t) { return make(Kind::Connection, std::move(t)); }
  static RpcClientError serialization(std::string t) { return make(Kind::Serialization, std::move(t)); }
  static RpcClientError deserialization(std::string t) { return make(Kind::Deserialization, std::move(t)); }
  static RpcClientError transport(std::string t) { return make(Kind::Transport, std::move(t)); }
  static RpcClientError timeout(std::string t) { return make(Kind::Timeout, std::move(t)); }
  static RpcClientError invalid_response(std::string t) { return make(Kind::InvalidResponse, std::move(t)); }
  static RpcClientError rpc(JsonRpcError e) {
    RpcClientError r = make(Kind::Rpc, {});
    r.code = e.code;
    r.message = std::move(e.message);
    r.data = std::move(e.data);
    return r;
  }

  // "Connection error: {}", "RPC error {}: {} (data: {})", ...
  std::string to_string() const;
};

class RpcClient {
 public:
  explicit RpcClient(std::string socket_path);
  RpcClient(RpcClient&& other) noexcept;
  RpcClient& operator=(RpcClient&& other) noexcept;

  const std::string& socket_path() const { return socket_path_; }
  const std::string& rpc_path() const { return rpc_path_; }
  // Takes the next request id (1 for a new client); a failed call uses it up.
  std::uint64_t take_id() const { return next_id_.fetch_add(1, std::memory_order_seq_cst); }
  std::uint64_t peek_next_id() const { return next_id_.load(); }

  // Bounds each call as a whole, from taking a connection to the last byte
  // of the answer; a call not done in time fails with Timeout. None (the
  // default) waits for ever.
  void set_timeout(std::optional<std::chrono::milliseconds> timeout) { timeout_ = timeout; }
  std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }

  struct PeerPool;
  PeerPool& pool() const { return *pool_; }

 private:
  std::string socket_path_;
  std::string rpc_path_ = "/rpc";
  mutable std::atomic<std::uint64_t> next_id_{1};
  std::optional<std::chrono::milliseconds> timeout_;
  PeerPool* pool_;  // process-wide, lives as long as the process
};

// Proves the socket accepts a connection and makes a client; the connection
// is kept for the client's first call. With a time-out, a peer that does not
// take the connection in time fails the probe with Timeout.
core::Result<RpcClient, RpcClientError> rpc_connect_unix(
    std::string_view socket_path, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// One POST of `body` to `target` over a pooled or new connection; the whole
// body of a 2xx answer, else Connection or Transport (Timeout when `timeout`
// runs out before the answer is complete).
core::Result<std::string, RpcClientError> rpc_post_unix(
    std::string_view socket_path, std::string_view target, std::string_view body,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// How many calls may wait on one peer at once (default 128, a quarter of the
// server's blocking pool); 0 means no limit. Process-wide.
std::size_t peer_call_limit();
void set_peer_call_limit(std::size_t limit);
// The text of a call refused for that: "Too many calls waiting on ...".
std::string too_many_calls_text(std::string_view socket_path, std::size_t limit);
// The calls under way on the peer of `socket_path` right now.
std::size_t peer_calls_in_flight(std::string_view socket_path);

// Closes the idle connections kept for `socket_path` (a peer that was
// replaced, tests).
void drop_idle_connections(std::string_view socket_path);

// The compact request text {"jsonrpc":"2.0","method":..,"params":..,"id":N},
// or the JSON writer's description of why it cannot be written.
core::Result<std::string, std::string> serialize_rpc_request(std::string_view method,
                                                             const OrderedValue& params,
                                                             std::uint64_t id);
core::Result<std::string, std::string> serialize_rpc_request(std::string_view method,
                                                             const Value& params, std::uint64_t id);

// Reads one answer text: the result value, or the error it carries.
core::Result<Value, RpcClientError> parse_rpc_response(std::string_view body);

// Raw form: params written unchanged, the result value returned unchanged.
core::Result<Value, RpcClientError> rpc_call(const RpcClient& client, std::string_view method,
                                             const OrderedValue& params);
core::Result<Value, RpcClientError> rpc_call(const RpcClient& client, std::string_view method,
                                             const Value& params);

// The answer text of the same call, checked as UTF-8 and not read further,
// for a caller that reads a known answer shape itself; parse_rpc_response
// gives what rpc_call would have.
core::Result<std::string, RpcClientError> rpc_call_text(const RpcClient& client, std::string_view method,
                                                        const OrderedValue& params);

// Typed form: P has `OrderedValue to_json() const` (members in declared order,
// unset optional members left out); R has
// `static core::Result<R, std::string> from_json(const Value&)`.
template <class R, class P>
core::Result<R, RpcClientError> rpc_call(const RpcClient& client, std::string_view method,
                                         const P& params) {
  auto raw = rpc_call(client, method, params.to_json());
  if (!raw.ok()) return core::Err{std::move(raw).error()};
  // A record that can take the value's parts reads them without a copy.
  auto typed = R::from_json(std::move(raw).value());
  if (!typed.ok()) {
    return core::Err{RpcClientError::deserialization("Failed to deserialize result: " + typed.error())};
  }
  return std::move(typed).value();
}

// The params record of parameterless methods, written {}.
struct EmptyParams {
  OrderedValue to_json() const { return OrderedValue::object(); }
};

}  // namespace orvo::openrpc
