#include "server/web/rpc/embedder_probe.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "embedder_sdk/embedder_client.hpp"
#include "embedder_sdk/sdk_client.hpp"

namespace orvo::server::rpc {

namespace {

// One embedder's check: its client (ids counted across checks) and the check
// under way, if any.
struct Probe {
  explicit Probe(std::string socket_path) : client(std::move(socket_path)) {}
  openrpc::RpcClient client;
  std::mutex mutex;
  std::condition_variable done;
  bool running = false;
  std::uint64_t finished = 0;  // checks completed so far
  EmbedderHealth last;
};

Probe& probe_for(const std::string& socket_path) {
  static std::mutex mutex;
  static auto* probes = new std::map<std::string, std::unique_ptr<Probe>>();
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = (*probes)[socket_path];
  if (!slot) slot = std::make_unique<Probe>(socket_path);
  return *slot;
}

}  // namespace

EmbedderHealth probe_embedder_health(const std::string& embedder_url, std::chrono::milliseconds deadline) {
  const std::string path = embedder_sdk::socket_path_from_url(embedder_url);
  if (path.empty()) return {};
  Probe& p = probe_for(path);
  std::unique_lock<std::mutex> lock(p.mutex);
  if (p.running) {
    const std::uint64_t seen = p.finished;
    p.done.wait(lock, [&] { return p.finished != seen; });
    return p.last;
  }
  p.running = true;
  lock.unlock();

  EmbedderHealth outcome;
  // The client is only read here and by nobody else at the same time.
  p.client.set_timeout(deadline);
  auto health = embedder_sdk::rpc_call_health(p.client);
  if (health.ok()) {
    outcome.answered = true;
    outcome.models_loaded = health->models_loaded.value_or(false);
  }

  lock.lock();
  p.last = outcome;
  p.running = false;
  ++p.finished;
  lock.unlock();
  p.done.notify_all();
  return outcome;
}

}  // namespace orvo::server::rpc
