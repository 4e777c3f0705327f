/*
 * Each step builds on the one before it: home directory, socket directory, socket file, then the
 * URL text.
 */
#include "embedder_sdk/socket_paths.hpp"

#include <cstdlib>

#include "core/env/env.hpp"
#include "core/text/utf8.hpp"

namespace orvo::embedder_sdk {

namespace {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home);
  // Reached only when HOME is unset; an empty HOME has already been returned above, which makes
  // the socket directory relative.
  if (auto pw = core::password_db_home()) return *pw;
  return std::filesystem::path("/tmp");
}

}  // namespace

std::filesystem::path socket_dir() {
  if (const char* dir = std::getenv("ORVO_SOCKET_DIR"); dir != nullptr && core::is_valid_utf8(dir))
    return std::filesystem::path(dir);
  return home_dir() / "orvo/var/sockets";
}

std::filesystem::path embedder_socket_path() {
  return socket_dir() / "orvo_embedder" / "rpc.sock";
}

std::string embedder_socket_url() {
  return "unix://" + core::utf8_lossy(embedder_socket_path().string());
}

}  // namespace orvo::embedder_sdk
