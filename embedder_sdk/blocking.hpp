// BlockingRuntime: the bridge through which synchronous code runs one
// embedder operation to completion.
//
// The embedder operations are synchronous calls on the JSON-RPC client, so
// `block_on` runs the operation on the calling thread and hands back its
// result unchanged; the bridge adds no time limit, retry or conversion. The
// form records where the caller runs: `Current` on a thread of a blocking
// pool, `Owned` anywhere else; neither starts a thread.
//
// An operation blocks its thread, so `block_on` refuses (aborts, a
// programming error) to run on a listener's I/O thread, where it would stall
// every connection of that thread.
//
// Thread safety: a bridge holds nothing shared; each thread uses its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/fs/atomic_write.hpp"
#include "embedder_sdk/embedder_client.hpp"

namespace orvo::embedder_sdk {

class BlockingRuntime {
 public:
  enum class Form { Current, Owned };

  // Never fails here; the error type is the caller's contract.
  static core::Result<BlockingRuntime, core::IoError> create();

  Form form() const { return form_; }

  // Runs `operation()` on the calling thread and returns what it returns.
  template <class F>
  auto block_on(F&& operation) const -> decltype(std::forward<F>(operation)()) {
    refuse_on_io_thread();
    return std::forward<F>(operation)();
  }

 private:
  explicit BlockingRuntime(Form form) : form_(form) {}
  static void refuse_on_io_thread();
  Form form_;
};

// The run-to-completion forms the higher layers name. Each runs one
// operation of `client` through `rt` and returns its result unchanged.
inline core::Result<EmbedderClient, EmbedderError> block_on_embedder_health(
    const BlockingRuntime& rt, EmbedderConfig config) {
  return rt.block_on([&] { return EmbedderClient::connect(std::move(config)); });
}
inline core::Result<bool, EmbedderError> block_on_namespace_create(const BlockingRuntime& rt,
                                                                   const EmbedderClient& client,
                                                                   std::string_view name) {
  return rt.block_on([&] { return client.create_namespace(name); });
}
inline core::Result<std::optional<std::string>, EmbedderError> block_on_kvs_get(
    const BlockingRuntime& rt, const EmbedderClient& client, std::optional<std::string_view> ns,
    std::string_view key) {
  return rt.block_on([&] { return client.kvs_get(key, ns); });
}
inline core::Result<void, EmbedderError> block_on_kvs_set(const BlockingRuntime& rt,
                                                          const EmbedderClient& client,
                                                          std::optional<std::string_view> ns,
                                                          std::string_view key,
                                                          std::string_view value) {
  return rt.block_on([&] { return client.kvs_set(key, value, ns); });
}
inline core::Result<void, EmbedderError> block_on_kvs_delete(const BlockingRuntime& rt,
                                                             const EmbedderClient& client,
                                                             std::optional<std::string_view> ns,
                                                             std::string_view key) {
  return rt.block_on([&] { return client.kvs_delete(key, ns); });
}
inline core::Result<std::vector<std::string>, EmbedderError> kvs_list_on_runtime(
    const BlockingRuntime& rt, const EmbedderClient& client, std::optional<std::string_view> ns,
    std::optional<std::string_view> prefix) {
  return rt.block_on([&] { return client.kvs_list(ns, prefix); });
}
inline core::Result<std::vector<NamespaceInfo>, EmbedderError> namespace_list_on_runtime(
    const BlockingRuntime& rt, const EmbedderClient& client) {
  return rt.block_on([&] { return client.list_namespaces(); });
}

}  // namespace orvo::embedder_sdk
