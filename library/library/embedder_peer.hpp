// orvo_embedder_lite for the tests of this folder, started on a socket in a
// temporary directory and stopped (and reaped) with the object.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/process/run.hpp"
#include "core/testing/hermetic.hpp"
#include "embedder_sdk/sdk_client.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::library::testing {

class EmbedderPeer {
 public:
  EmbedderPeer() {
    using namespace std::chrono_literals;
    auto child = core::ChildProcess::spawn({std::string(ORVO_BIN_DIR) + "/orvo_embedder_lite", "--socket",
                                            socket().string(), "--data-dir", (dir_ / "data").string()},
                                            core::testing::hermetic());
    if (!child.ok()) return;
    child_.emplace(std::move(child).value());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!openrpc::rpc_connect_unix(socket().string()).ok() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }

  bool running() { return child_ && child_->running() && openrpc::rpc_connect_unix(socket().string()).ok(); }
  std::filesystem::path socket() const { return dir_ / "rpc.sock"; }
  std::string url() const { return "unix://" + socket().string(); }

  // One raw call; the result, or null when the call failed.
  embedder_sdk::Value call(std::string_view method, const embedder_sdk::Value& params) const {
    auto client = openrpc::rpc_connect_unix(socket().string());
    if (!client.ok()) return nullptr;
    auto r = embedder_sdk::call_raw(*client, method, params);
    return r.ok() ? *r : embedder_sdk::Value(nullptr);
  }

 private:
  TempDir dir_;
  std::optional<core::ChildProcess> child_;
};

}  // namespace orvo::library::testing
