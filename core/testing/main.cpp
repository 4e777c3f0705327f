// The main of every test executable: each test process runs in a home of its
// own, made fresh and removed at the end, with the developer's outside
// variables cleared and the embedder's model folder kept (see hermetic.hpp).
// ctest starts one process per test, so tests running side by side never
// share ~/orvo, its logs or its sockets.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "core/testing/hermetic.hpp"

namespace {

// The home of this process. Removed by a handler registered before anything
// else can register one, so it runs after every later handler and static
// destructor (a logger flushing its last lines at exit writes below HOME).
char g_home[4096] = {};

void remove_home() {
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
}

bool make_fresh_home() {
  std::error_code ec;
  std::filesystem::create_directories(ORVO_TEST_HOME_ROOT, ec);
  const std::string name = std::string(ORVO_TEST_HOME_ROOT) + "/home-XXXXXX";
  if (name.size() >= sizeof g_home) return false;
  std::memcpy(g_home, name.c_str(), name.size() + 1);
  if (::mkdtemp(g_home) == nullptr) {
    std::perror("mkdtemp of the test home");
    return false;
  }
  ::setenv("HOME", g_home, 1);
  std::atexit(remove_home);
  return true;
}

// The embedder's model folder as the developer's environment names it, read
// before HOME changes and kept for every child, so the stand-ins tests start
// load the sentence encoder.
void keep_model_dir() {
  const std::string dir = orvo::core::testing::model_dir();
  if (!dir.empty()) ::setenv(std::string(orvo::core::testing::kModelVariable).c_str(), dir.c_str(), 1);
}

// A death test's child is a fresh copy of this binary that runs one test's
// body; it keeps its parent's home, which the parent removes.
bool death_test_child(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test")) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so the plain C calls are safe here.
  for (std::string_view v : orvo::core::testing::kOutsideVariables) ::unsetenv(std::string(v).c_str());
  ::setenv(std::string(orvo::core::testing::kCdnVariable).c_str(), "", 1);
  keep_model_dir();
  if (!death_test_child(argc, argv) && !make_fresh_home()) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
