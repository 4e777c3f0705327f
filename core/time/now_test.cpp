#include "core/time/now.hpp"

#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

namespace orvo::core {
namespace {

TEST(NowUnixSecs, ClockRuleAndWrap) {
  struct Case {
    std::int64_t secs;
    std::uint32_t want;
  };
  const Case cases[] = {
      {0, 0},
      {-1, 0},                      // before 1970
      {1731542400, 1731542400u},
      {4294967295LL, 4294967295u},  // 2106-02-07 06:28:15
      {4294967296LL, 0u},           // 2106-02-07 06:28:16 wraps
      {4294967301LL, 5u},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_secs_u32(c.secs), c.want) << c.secs;

  // Read the same clock on both sides: time() reads the coarse clock, which
  // can still show the last second just after the precise one has moved on.
  auto clock_secs = [] {
    return static_cast<std::uint32_t>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  const auto before = clock_secs();
  const std::uint32_t now = now_unix_secs();
  const auto after = clock_secs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(Rfc3339Utc, FractionOnlyWhenNotZero) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2025} / 3 / 1} + hours{10} + minutes{15} + seconds{30};
  struct Case {
    system_clock::duration extra;
    std::string text;
  } cases[] = {{nanoseconds{0}, "2025-03-01T10:15:30+00:00"},
               {milliseconds{250}, "2025-03-01T10:15:30.250+00:00"},
               {microseconds{250001}, "2025-03-01T10:15:30.250001+00:00"},
               {nanoseconds{1}, "2025-03-01T10:15:30.000000001+00:00"}};
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(base + c.extra), c.text);
}

}  // namespace
}  // namespace orvo::core
