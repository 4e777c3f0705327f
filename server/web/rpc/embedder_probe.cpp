/*
 * Keeps the last health outcome of each embedder socket, so that callers within a short time share
 * one call. check() reuses an outcome younger than keep, waits for a check already running, or
 * makes the call itself; recent() never calls the embedder and normally takes no lock. The outcome
 * is stored twice, as last_ under the mutex and as atomics guarded by a sequence counter, and
 * check() updates both. probe_embedder_health finds the shared object for a URL and runs check()
 * on it.
 */
#include "server/web/rpc/embedder_probe.hpp"

#include <map>
#include <memory>

#include "embedder_sdk/embedder_client.hpp"
#include "embedder_sdk/sdk_client.hpp"

namespace orvo::server::rpc {

EmbedderHealthChecks::EmbedderHealthChecks(std::string socket_path, Clock clock)
    : client_(std::move(socket_path)), clock_(std::move(clock)) {}

std::optional<EmbedderHealth> EmbedderHealthChecks::recent_locked(std::chrono::milliseconds keep) const {
  // The limit is exclusive: with keep at 5000 ms, an outcome 4999 ms old is reused and one 5000 ms
  // old is not.
  if (!last_ || clock_() - last_->checked_at >= keep) return std::nullopt;
  return last_;
}

std::optional<EmbedderHealth> EmbedderHealthChecks::recent(std::chrono::milliseconds keep) const {
  const std::uint64_t before = sequence_.load();
  // An odd count means a store is under way; an even one that is unchanged after both reads proves
  // that flags and time belong together.
  if (before % 2 == 0) {
    const std::uint8_t flags = last_flags_.load();
    const std::int64_t at = last_checked_at_.load();
    if (sequence_.load() == before) {
      // Bit 4 says that an outcome exists at all: 4 alone is a check that got no answer, 7 one
      // that found the models loaded.
      if ((flags & 4) == 0) return std::nullopt;
      EmbedderHealth out;
      out.answered = (flags & 1) != 0;
      out.models_loaded = (flags & 2) != 0;
      out.checked_at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
      if (clock_() - out.checked_at >= keep) return std::nullopt;
      return out;
    }
  }
  // A check is storing its outcome right now.
  std::lock_guard<std::mutex> lock(mutex_);
  return recent_locked(keep);
}

EmbedderHealth EmbedderHealthChecks::check(std::chrono::milliseconds deadline, std::chrono::milliseconds keep) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (auto kept = recent_locked(keep)) return *kept;
  if (running_) {
    // Waits for the count and not for running_, since another check may already have begun by the
    // time this thread wakes.
    const std::uint64_t seen = finished_;
    done_.wait(lock, [&] { return finished_ != seen; });
    return *last_;
  }
  running_ = true;
  EmbedderHealth outcome;
  outcome.checked_at = clock_();
  lock.unlock();

  // The client is used by this check alone: no other runs meanwhile.
  client_.set_timeout(deadline);
  auto health = embedder_sdk::rpc_call_health(client_);
  if (health.ok()) {
    outcome.answered = true;
    outcome.models_loaded = health->models_loaded.value_or(false);
  }

  lock.lock();
  last_ = outcome;
  sequence_.fetch_add(1);
  last_flags_.store(static_cast<std::uint8_t>(4 | (outcome.answered ? 1 : 0) | (outcome.models_loaded ? 2 : 0)));
  last_checked_at_.store(outcome.checked_at.time_since_epoch().count());
  sequence_.fetch_add(1);
  running_ = false;
  ++finished_;
  lock.unlock();
  done_.notify_all();
  return outcome;
}

EmbedderHealthChecks* embedder_health_checks(const std::string& embedder_url) {
  // The last URL a thread asked for, so that health answers from memory take
  // no lock that every I/O thread shares; entries are never removed.
  thread_local std::string last_url;
  thread_local EmbedderHealthChecks* last_checks = nullptr;
  if (last_checks != nullptr && embedder_url == last_url) return last_checks;
  std::string path = embedder_sdk::socket_path_from_url(embedder_url);
  if (path.empty()) return nullptr;
  static std::mutex mutex;
  // Never destroyed: a check may still run on a pool thread at exit.
  static auto* checks = new std::map<std::string, std::unique_ptr<EmbedderHealthChecks>, std::less<>>();
  std::lock_guard<std::mutex> lock(mutex);
  // Keyed by socket path, so URLs that lead to the same socket share one object.
  auto it = checks->find(path);
  if (it == checks->end()) {
    auto made = std::make_unique<EmbedderHealthChecks>(path);
    it = checks->emplace(std::move(path), std::move(made)).first;
  }
  last_url = embedder_url;
  last_checks = it->second.get();
  return last_checks;
}

EmbedderHealth probe_embedder_health(const std::string& embedder_url, std::chrono::milliseconds deadline,
                                     std::chrono::milliseconds keep) {
  EmbedderHealthChecks* checks = embedder_health_checks(embedder_url);
  // A URL without a socket path gives a default outcome, with no call made.
  return checks == nullptr ? EmbedderHealth{} : checks->check(deadline, keep);
}

}  // namespace orvo::server::rpc
