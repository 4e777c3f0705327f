// Test support: our own embedder service, orvo_embedder_lite, as a child
// process on a given socket and data directory, stopped with SIGTERM (and
// reaped) when the object goes. Needs ORVO_BIN_DIR, which tests define.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/process/run.hpp"
#include "openrpc/transport.hpp"

namespace orvo::embedder_sdk::testing {

class LitePeer {
 public:
  LitePeer(const std::filesystem::path& socket, const std::filesystem::path& data_dir) : socket_(socket.string()) {
    const std::string bin = std::string(ORVO_BIN_DIR) + "/orvo_embedder_lite";
    auto child = core::ChildProcess::spawn({bin, "--socket", socket_, "--data-dir", data_dir.string()});
    if (!child.ok()) return;
    child_.emplace(std::move(child).value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (child_->running() && !accepts() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  bool running() { return child_ && child_->running() && accepts(); }

  // SIGTERM, then the exit status (-1 if it had to be killed).
  int stop() { return child_ ? child_->stop() : -1; }

 private:
  bool accepts() const { return openrpc::rpc_connect_unix(socket_).ok(); }
  std::string socket_;
  std::optional<core::ChildProcess> child_;
};

}  // namespace orvo::embedder_sdk::testing
