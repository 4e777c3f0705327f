// The current time as log records and generated files carry it.
//
// Any thread may call these; they read only the real-time clock.
#pragma once

#include <cstdint>

namespace orvo::core {

// Whole seconds since 1970-01-01 UTC, low 32 bits (wraps in 2106); 0 when the
// clock reads a time before 1970.
std::uint32_t now_unix_secs();

// The same rule for a given clock reading in seconds (for tests and callers
// that already hold a reading).
std::uint32_t unix_secs_u32(std::int64_t secs_since_epoch);

}  // namespace orvo::core
