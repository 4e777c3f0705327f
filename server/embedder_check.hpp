// The embedder health check of the start-up: is the embedder service
// reachable and does it have its models loaded?
//
// It never fails the start-up: an error text only makes the server report
// that it runs in degraded mode. The health call runs on the blocking pool
// and is abandoned after `limit` (the connect before it has no limit of its
// own, as for every peer client).
//
// Thread safety: callable from any thread but a pool thread of `pool`.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/http/blocking_pool.hpp"

namespace orvo::server {

// Nothing when healthy, else the error text.
std::optional<std::string> check_embedder(const std::string& embedder_url, core::http::BlockingPool& pool,
                                          std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace orvo::server
