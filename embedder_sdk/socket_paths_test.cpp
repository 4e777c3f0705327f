/*
 * Checks how the socket directory and the embedder's URL follow from ORVO_SOCKET_DIR and HOME.
 * Each case sets or clears both variables through scoped guards, which works because the functions
 * read the environment at each call, and the guards restore the old values before the next case.
 */
#include "embedder_sdk/socket_paths.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace orvo::embedder_sdk {
namespace {

// Sets or clears a variable for one scope and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, because the setenv or unsetenv below may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SocketPathsTest, SocketDirAndEmbedderUrl) {
  struct Case {
    const char* name;
    // nullopt clears the variable while "" sets it to empty, and the two give different
    // directories.
    std::optional<std::string> socket_dir_env;
    std::optional<std::string> home_env;
    std::string dir;
    std::string url;
  };
  const Case cases[] = {
      {"home only", std::nullopt, "/home/u", "/home/u/orvo/var/sockets",
       "unix:///home/u/orvo/var/sockets/orvo_embedder/rpc.sock"},
      {"socket dir wins", "/run/orvo", "/home/u", "/run/orvo",
       "unix:///run/orvo/orvo_embedder/rpc.sock"},
      {"trailing slash", "/run/orvo/", "/home/u", "/run/orvo/",
       "unix:///run/orvo/orvo_embedder/rpc.sock"},
      {"empty socket dir", "", "/home/u", "", "unix://orvo_embedder/rpc.sock"},
      {"empty home", std::nullopt, "", "orvo/var/sockets",
       "unix://orvo/var/sockets/orvo_embedder/rpc.sock"},
      {"socket dir not utf-8", std::string("/run/\xff"), "/home/u", "/home/u/orvo/var/sockets",
       "unix:///home/u/orvo/var/sockets/orvo_embedder/rpc.sock"},
  };
  for (const auto& c : cases) {
    EnvVar sd("ORVO_SOCKET_DIR", c.socket_dir_env);
    EnvVar home("HOME", c.home_env);
    // Compared as text, so the slash of "/run/orvo/" must survive here, yet joining adds no second
    // one in the URL.
    EXPECT_EQ(socket_dir().string(), c.dir) << c.name;
    EXPECT_EQ(embedder_socket_url(), c.url) << c.name;
  }
}

TEST(SocketPathsTest, WithoutHomeFallsBackToThePasswordDatabase) {
  EnvVar sd("ORVO_SOCKET_DIR", std::nullopt);
  EnvVar home("HOME", std::nullopt);
  const std::string dir = socket_dir().string();
  // The user's entry (root's here, or any user's), else /tmp; never relative.
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  EXPECT_TRUE(dir.ends_with("/orvo/var/sockets")) << dir;
}

}  // namespace
}  // namespace orvo::embedder_sdk
