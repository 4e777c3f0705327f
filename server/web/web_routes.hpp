// The registrar of the web front end's HTTP routes and the MCP endpoint,
// the one call the server's route list makes for them.
#pragma once

#include "server/run_server.hpp"

namespace orvo::server {

RouteRegistrar web_routes_registrar();

}  // namespace orvo::server
