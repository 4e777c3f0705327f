// The current time as log records and generated files carry it.
//
// Any thread may call these; they read only the real-time clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orvo::core {

// Whole seconds since 1970-01-01 UTC, low 32 bits (wraps in 2106); 0 when the
// clock reads a time before 1970.
std::uint32_t now_unix_secs();

// The same rule for a given clock reading in seconds (for tests and callers
// that already hold a reading).
std::uint32_t unix_secs_u32(std::int64_t secs_since_epoch);

// RFC 3339 in UTC: "2025-03-01T10:15:30.250+00:00", the fraction only when
// it is not zero, as 3, 6 or 9 digits (the fewest that hold it).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace orvo::core
