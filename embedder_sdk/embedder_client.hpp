// EmbedderClient: the connected handle of the embedder service, through which
// the system embeds texts, manages namespaces and keeps key-value records.
//
// A handle exists only after the service answered "health". Each operation is
// one service call over a pooled or new connection (see openrpc/transport.hpp),
// blocks the calling thread and is bounded by the configured `timeout_ms`, so
// a service that accepts and never answers fails the call as a time-out. Every failure is
// an EmbedderError whose text names the operation ("KVS get failed: {}")
// followed by the transport error's display text.
//
// Thread safety: operations take the handle read-only; any number of threads
// may use one handle at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "embedder_sdk/embedder_error.hpp"
#include "embedder_sdk/records.hpp"
#include "embedder_sdk/sdk_client.hpp"

namespace orvo::embedder_sdk {

struct EmbedderConfig {
  std::string url;         // "unix://<path>" or a bare socket path
  std::string namespace_;  // default namespace of the key-value operations
  std::uint64_t timeout_ms = 30000;  // bounds every call, the connection check included; 0: none
};

// The log source of the handle's console-and-log lines.
inline constexpr std::string_view kEmbedderLogSource = "orvo_books.embedder";

// `url` with every "unix://" taken out (left to right, non-overlapping).
std::string socket_path_from_url(std::string_view url);

class EmbedderClient {
 public:
  // Connects to the socket derived from `config.url` and calls "health"; any
  // answer that reads as a HealthOutput succeeds. Prints and logs
  // "orvo_embedder available: status=..., models_loaded=...". Fails with
  // HealthCheckFailed "orvo_embedder not available: {}".
  static core::Result<EmbedderClient, EmbedderError> connect(EmbedderConfig config);

  const std::string& url() const { return url_; }
  const std::string& namespace_name() const { return namespace_; }
  std::uint64_t timeout_ms() const { return timeout_ms_; }
  const EmbedderSdkClient& rpc() const { return rpc_; }

  // One vector per text, in order; an empty list sends nothing. The answer
  // must hold one non-empty vector per text, all of one length.
  core::Result<std::vector<std::vector<float>>, EmbedderError> embed(
      std::vector<std::string> texts) const;

  // True when the service created it; false for an existing namespace.
  core::Result<bool, EmbedderError> create_namespace(std::string_view name) const;
  core::Result<std::vector<NamespaceInfo>, EmbedderError> list_namespaces() const;

  // A missing namespace means the handle's own.
  core::Result<void, EmbedderError> kvs_set(std::string_view key, std::string_view value,
                                            std::optional<std::string_view> ns = {}) const;
  core::Result<std::optional<std::string>, EmbedderError> kvs_get(
      std::string_view key, std::optional<std::string_view> ns = {}) const;
  // The keys as the service lists them; `prefix` is sent only when given.
  core::Result<std::vector<std::string>, EmbedderError> kvs_list(
      std::optional<std::string_view> ns = {}, std::optional<std::string_view> prefix = {}) const;
  core::Result<void, EmbedderError> kvs_delete(std::string_view key,
                                               std::optional<std::string_view> ns = {}) const;

 private:
  EmbedderClient(EmbedderConfig config, EmbedderSdkClient rpc)
      : url_(std::move(config.url)), namespace_(std::move(config.namespace_)),
        timeout_ms_(config.timeout_ms), rpc_(std::move(rpc)) {}

  std::string url_;
  std::string namespace_;
  std::uint64_t timeout_ms_;
  EmbedderSdkClient rpc_;
};

// The forms the higher layers name: the same operations as free functions,
// namespace before key. An empty optional namespace means the handle's own.
inline core::Result<EmbedderClient, EmbedderError> embedder_connect(EmbedderConfig config) {
  return EmbedderClient::connect(std::move(config));
}
inline core::Result<std::vector<std::vector<float>>, EmbedderError> embedder_embed(
    const EmbedderClient& c, std::vector<std::string> texts) {
  return c.embed(std::move(texts));
}
inline core::Result<bool, EmbedderError> embedder_create_namespace(const EmbedderClient& c,
                                                                   std::string_view name) {
  return c.create_namespace(name);
}
inline core::Result<std::vector<NamespaceInfo>, EmbedderError> embedder_list_namespaces(
    const EmbedderClient& c) {
  return c.list_namespaces();
}
inline core::Result<void, EmbedderError> embedder_kvs_set(const EmbedderClient& c,
                                                          std::optional<std::string_view> ns,
                                                          std::string_view key,
                                                          std::string_view value) {
  return c.kvs_set(key, value, ns);
}
inline core::Result<std::optional<std::string>, EmbedderError> embedder_kvs_get(
    const EmbedderClient& c, std::optional<std::string_view> ns, std::string_view key) {
  return c.kvs_get(key, ns);
}
inline core::Result<std::vector<std::string>, EmbedderError> embedder_kvs_list(
    const EmbedderClient& c, std::optional<std::string_view> ns,
    std::optional<std::string_view> prefix) {
  return c.kvs_list(ns, prefix);
}
inline core::Result<void, EmbedderError> embedder_kvs_delete(const EmbedderClient& c,
                                                             std::optional<std::string_view> ns,
                                                             std::string_view key) {
  return c.kvs_delete(key, ns);
}

}  // namespace orvo::embedder_sdk
