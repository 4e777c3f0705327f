#include "embedder_sdk/socket_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/text/utf8.hpp"

namespace orvo::embedder_sdk {

namespace {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return std::filesystem::path(found->pw_dir);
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
