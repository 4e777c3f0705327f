// The embedder check of GET /health and server.health: one "health" call
// over the process-wide pooled connections, bounded by a short deadline of
// its own so that a hung embedder makes the health answer degraded, never
// late.
//
// An outcome is kept for `keep` from the moment its check began, so that
// health requests under load cost the embedder one call per keep time and
// can be answered from memory on the listener's I/O thread. Counting from
// the start means an embedder that goes down is reported by every check that
// begins after it went, so within the keep time. A caller that finds the
// outcome older makes the next check; those that arrive while it is under
// way wait for it and share its outcome, so the embedder sees one call at a
// time.
//
// Thread safety: any thread may call these. recent() never blocks (it takes
// a lock that no check holds across its call); check() blocks for at most
// the deadline (plus the wait for a check already under way).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "openrpc/transport.hpp"

namespace orvo::server::rpc {

inline constexpr std::chrono::milliseconds kHealthProbeTimeout{2000};
// How long a health outcome stands for the embedder's state.
inline constexpr std::chrono::milliseconds kHealthKeepTime{1000};

struct EmbedderHealth {
  bool answered = false;       // a health answer came within the deadline
  bool models_loaded = false;  // and said so
  std::chrono::steady_clock::time_point checked_at{};  // when its check began
};

// The checks of one embedder socket.
class EmbedderHealthChecks {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit EmbedderHealthChecks(std::string socket_path, Clock clock = &std::chrono::steady_clock::now);
  EmbedderHealthChecks(const EmbedderHealthChecks&) = delete;
  EmbedderHealthChecks& operator=(const EmbedderHealthChecks&) = delete;

  // The last outcome when its check began less than `keep` ago.
  std::optional<EmbedderHealth> recent(std::chrono::milliseconds keep) const;
  // recent(keep), or else the outcome of a check (the one under way, or a new one).
  EmbedderHealth check(std::chrono::milliseconds deadline, std::chrono::milliseconds keep);

 private:
  std::optional<EmbedderHealth> recent_locked(std::chrono::milliseconds keep) const;

  openrpc::RpcClient client_;  // used by the one check under way only
  Clock clock_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;
  std::uint64_t finished_ = 0;  // checks completed so far
  std::optional<EmbedderHealth> last_;
  // last_ again for recent(), which every health answer of every I/O thread
  // asks: written under the mutex between two steps of `sequence_` (odd
  // while it changes), read without it.
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::int64_t> last_checked_at_{0};
  std::atomic<std::uint8_t> last_flags_{0};  // 1: answered, 2: models loaded, 4: set
};

// The process-wide checks of the embedder at `embedder_url` ("unix://<path>"
// or a bare socket path); none for an empty path.
EmbedderHealthChecks* embedder_health_checks(const std::string& embedder_url);

// EmbedderHealthChecks::check on the process-wide checks; nothing answered
// for an empty path.
EmbedderHealth probe_embedder_health(const std::string& embedder_url,
                                     std::chrono::milliseconds deadline = kHealthProbeTimeout,
                                     std::chrono::milliseconds keep = kHealthKeepTime);

}  // namespace orvo::server::rpc
