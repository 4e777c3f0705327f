#include "server/routes.hpp"

namespace orvo::server {

ServerHooks default_server_hooks() {
  ServerHooks hooks;
  // The JSON-RPC, HTTP/MCP and admin modules register their routes here,
  // and the library layer its name map, book list and background work.
  return hooks;
}

}  // namespace orvo::server
