// Where the process manager's socket is: ORVO_PROC_SOCKET when set and valid
// UTF-8, else <home>/orvo/var/sockets/orvo_proc/rpc.sock with HOME (when set
// and valid UTF-8) or "/root" as home. ORVO_SOCKET_DIR plays no part here.
//
// Reads the environment at each call; any thread may call it.
#pragma once

#include <string>

namespace orvo::proc_sdk {

std::string proc_socket_path();

}  // namespace orvo::proc_sdk
