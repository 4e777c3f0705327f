/*
 * Guards the C environment with one process-wide mutex: names and values are checked and copied
 * into NUL-terminated strings before locking, so the lock covers little more than the library
 * call.
 */
#include "core/env/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace orvo::core {

namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::optional<std::string> env_get(std::string_view name) {
  if (name.empty() || has_nul(name)) return std::nullopt;
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied while the lock is still held, since a later setenv may reuse the storage `v` points to.
  return std::string(v);
}

bool env_set(std::string_view name, std::string_view value) {
  if (name.empty() || has_nul(name) || name.find('=') != std::string_view::npos || has_nul(value))
    return false;
  const std::string key(name);
  const std::string val(value);
  std::lock_guard lock(env_mutex());
  return ::setenv(key.c_str(), val.c_str(), 1) == 0;
}

std::optional<std::filesystem::path> password_db_home() {
  // getpwuid_r rather than getpwuid: other threads may be reading the
  // password database at the same time.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` left null, so both are tested. The strings lie in
  // `buf`, hence the copy into a path.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace orvo::core
