// POST /admin/rpc: the caller check, then the admin dispatcher.
//
// With a secret, a request needs an HS256 bearer token with the admin scope;
// without one, only a caller running as this server's user or as root (the
// kernel's peer credentials of the Unix socket) is served. Refusals are the
// fixed JSON-RPC error bodies with 401 or 403; everything the dispatcher
// answers is 200.
//
// Thread safety: the handler runs on the listener's pool, many at once. The
// re-scan and re-embed jobs run on a pool of the admin routes, which the
// router owns: when the router goes, that pool waits for its jobs.
#pragma once

#include "server/admin/admin_dispatch.hpp"
#include "server/router.hpp"

namespace orvo::server::admin {

// One admin request, the caller check included.
Response admin_rpc_handler(const AdminState& state, const AdminRuntime& runtime, const Request& request);

// Adds POST /rpc to the routes the server nests under /admin.
void register_admin_routes(RouterBuilder& admin_routes, const AdminState& state, AdminHooks hooks);

}  // namespace orvo::server::admin
