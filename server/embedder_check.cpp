/*
 * Probes the embedder in steps and stops at the first failure: the socket path exists, a
 * connection opens, the health call answers in time, and models are loaded. A returned text
 * describes the failed step, and no value means that all of them passed.
 */
#include "server/embedder_check.hpp"

#include <sys/stat.h>

#include <future>
#include <memory>

#include "embedder_sdk/sdk_client.hpp"
#include "openrpc/transport.hpp"

namespace orvo::server {

std::optional<std::string> check_embedder(const std::string& embedder_url, core::http::BlockingPool& pool,
                                          std::chrono::milliseconds limit) {
  std::string path = embedder_url;
  if (path.starts_with("unix://")) path.erase(0, 7);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "orvo_embedder socket not found at: " + path;

  auto client = openrpc::rpc_connect_unix(path);
  if (!client.ok()) return "orvo_embedder connection failed: " + client.error().to_string();

  // Shared with the pool task, which may outlive this call when abandoned.
  auto rpc = std::make_shared<openrpc::RpcClient>(std::move(client).value());
  auto promise = std::make_shared<std::promise<embedder_sdk::RpcResult<embedder_sdk::HealthOutput>>>();
  auto answer = promise->get_future();
  const bool posted = pool.post([rpc, promise] { promise->set_value(embedder_sdk::rpc_call_health(*rpc)); });
  // `posted` is tested first: a refused task never sets the promise, and waiting would use up the
  // whole limit for nothing.
  if (!posted || answer.wait_for(limit) != std::future_status::ready)
    return std::string("orvo_embedder health check timed out. Is it running? Try: make run-embedder");
  auto health = answer.get();
  if (!health.ok())
    return "orvo_embedder health check failed: " + health.error().to_string() +
           ". Make sure it's running with: make run-embedder";
  // An answer that omits the field counts as no models loaded.
  if (!health.value().models_loaded.value_or(false)) return std::string("orvo_embedder has no models loaded");
  return std::nullopt;
}

}  // namespace orvo::server
