/*
 * Checks that values survive a round trip, that refused names and values leave the old value in
 * place, and that concurrent writers and readers see whole strings.
 */
#include "core/env/env.hpp"

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvo::core {
namespace {

TEST(EnvTest, SetAndGetThroughTheLock) {
  ::unsetenv("ORVO_ENV_TEST");
  EXPECT_FALSE(env_get("ORVO_ENV_TEST"));
  EXPECT_TRUE(env_set("ORVO_ENV_TEST", ""));
  EXPECT_EQ(env_get("ORVO_ENV_TEST"), std::optional<std::string>(""));  // set but empty is a value
  EXPECT_TRUE(env_set("ORVO_ENV_TEST", "v1"));
  EXPECT_EQ(env_get("ORVO_ENV_TEST"), std::optional<std::string>("v1"));

  // What the environment cannot hold is refused and changes nothing.
  EXPECT_FALSE(env_set("ORVO_ENV_TEST", std::string("a\0b", 3)));
  EXPECT_FALSE(env_set("ORVO=BAD", "x"));
  EXPECT_FALSE(env_set("", "x"));
  EXPECT_EQ(env_get("ORVO_ENV_TEST"), std::optional<std::string>("v1"));
  // The name has 13 characters, so length 15 keeps the NUL and the X; cut at the NUL, it would
  // find "v1".
  EXPECT_FALSE(env_get(std::string("ORVO_ENV_TEST\0X", 15)));
  ::unsetenv("ORVO_ENV_TEST");
}

TEST(EnvTest, WritersAndReadersOnManyThreadsSeeWholeValues) {
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Two writers share each name, and lengths run from 1 to 64, so values keep changing size
      // under the readers.
      for (int i = 0; i < 2000; ++i) env_set("ORVO_ENV_RACE_" + std::to_string(t % 2), std::string(1 + i % 64, 'k'));
    });
    threads.emplace_back([&torn] {
      for (int i = 0; i < 2000; ++i) {
        auto v = env_get("ORVO_ENV_RACE_0");
        // An unset variable is accepted, as a reader may run before the first write.
        if (v && v->find_first_not_of('k') != std::string::npos) ++torn;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace orvo::core
