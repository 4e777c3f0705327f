// The embedder check of GET /health and server.health: one "health" call
// over the process-wide pooled connections, bounded by a short deadline of
// its own so that a hung embedder makes the health answer degraded, never
// late.
//
// Callers that arrive while a check of the same embedder is under way wait
// for that check and share its outcome, so any number of health requests at
// once cost the embedder one call at a time.
//
// Thread safety: any thread may call it; it blocks for at most the deadline
// (plus the wait for a check already under way).
#pragma once

#include <chrono>
#include <string>

namespace orvo::server::rpc {

inline constexpr std::chrono::milliseconds kHealthProbeTimeout{2000};

struct EmbedderHealth {
  bool answered = false;       // a health answer came within the deadline
  bool models_loaded = false;  // and said so
};

// `embedder_url` is "unix://<path>" or a bare socket path.
EmbedderHealth probe_embedder_health(const std::string& embedder_url,
                                     std::chrono::milliseconds deadline = kHealthProbeTimeout);

}  // namespace orvo::server::rpc
