/*
 * Turns real-time clock readings into a 32-bit second count and into RFC 3339 text, rounding down
 * to the whole second so that times before 1970 come out earlier, not later.
 */
#include "core/time/now.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace orvo::core {

std::uint32_t unix_secs_u32(std::int64_t secs_since_epoch) {
  if (secs_since_epoch < 0) return 0;
  // Keeps the value modulo 2^32: 4294967301 gives 5.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs_since_epoch));
}

std::uint32_t now_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Floor, so a reading a fraction of a second before 1970 counts as before.
  return unix_secs_u32(std::chrono::floor<std::chrono::seconds>(since).count());
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a quarter second before 1970 gives secs 0 and frac
  // -250000000; borrowing a second makes that -1 and 750000000, printed as 23:59:59.750.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // 250000000 prints as .250, 250001000 as .250001.
  if (frac % 1'000'000 == 0 && frac != 0) {
    out += fmt::format(".{:03}", frac / 1'000'000);
  } else if (frac % 1'000 == 0 && frac != 0) {
    out += fmt::format(".{:06}", frac / 1'000);
  } else if (frac != 0) {
    out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

}  // namespace orvo::core
