/*
 * Builds the path text from the environment alone, without looking at the file system.
 */
#include "proc_sdk/socket_path.hpp"

#include <cstdlib>

#include "core/text/utf8.hpp"

namespace orvo::proc_sdk {

std::string proc_socket_path() {
  // Unset and invalid UTF-8 both become null, so either falls through to the next choice.
  auto env = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v != nullptr && core::is_valid_utf8(v) ? v : nullptr;
  };
  if (const char* s = env("ORVO_PROC_SOCKET")) return s;
  const char* home = env("HOME");
  return std::string(home != nullptr ? home : "/root") + "/orvo/var/sockets/orvo_proc/rpc.sock";
}

}  // namespace orvo::proc_sdk
