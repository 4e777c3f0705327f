#include "core/time/now.hpp"

#include <chrono>

namespace orvo::core {

std::uint32_t unix_secs_u32(std::int64_t secs_since_epoch) {
  if (secs_since_epoch < 0) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs_since_epoch));
}

std::uint32_t now_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Floor, so a reading a fraction of a second before 1970 counts as before.
  return unix_secs_u32(std::chrono::floor<std::chrono::seconds>(since).count());
}

}  // namespace orvo::core
