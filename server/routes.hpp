// The API modules of the server and the start-up work of the library layer,
// gathered in one place for main: each module adds its registrar here.
#pragma once

#include "server/run_server.hpp"

namespace orvo::server {

ServerHooks default_server_hooks();

}  // namespace orvo::server
