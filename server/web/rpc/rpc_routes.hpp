// The routes of the public JSON-RPC API: POST /rpc and
// /api/{context}/books/rpc, the three discovery routes, /health and the
// service descriptor.
#pragma once

#include <memory>

#include "core/json/json.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"

namespace orvo::server::rpc {

void register_rpc_routes(RouterBuilder& routes, const std::shared_ptr<const AppState>& app);

// The body of /health: whether the embedder answers "health" within
// kHealthProbeTimeout (for a host:port address: accepts a connection) and the
// books root is a directory. Blocks for at most that long. The route keeps
// the body as long as the embedder outcome (`health_keep_time`) and answers
// a kept one from memory on the listener's I/O thread.
core::json::Value health_probe(const AppState& app);

// "unix://<path>": true when the embedder there answers `health` within the
// probe's deadline. host:port: true when something accepts a connection
// there (nothing is sent).
bool embedder_reachable(const std::string& embedder_url);

// The fixed text of /.well-known/orvoservice.json.
std::string service_descriptor_text();

}  // namespace orvo::server::rpc
