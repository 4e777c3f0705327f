// LitePeerProcess: our embedder stand-in, orvo_embedder_lite, as a child
// process on a given socket and data directory, for tests and benchmarks.
// Started by the constructor (which waits until the socket accepts), stopped
// with SIGTERM and reaped by stop() or the destructor.
//
// One thread owns an instance; nothing is shared.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/process/run.hpp"
#include "core/testing/hermetic.hpp"
#include "openrpc/transport.hpp"

namespace orvo::embedder_sdk {

class LitePeerProcess {
 public:
  // `bin_dir` holds orvo_embedder_lite; `extra` are further arguments
  // ("--max-body-mib", "1").
  LitePeerProcess(const std::string& bin_dir, const std::filesystem::path& socket,
                  const std::filesystem::path& data_dir, std::vector<std::string> extra = {})
      : socket_(socket.string()) {
    using namespace std::chrono_literals;
    std::vector<std::string> argv = {bin_dir + "/orvo_embedder_lite", "--socket", socket_, "--data-dir",
                                     data_dir.string()};
    for (auto& a : extra) argv.push_back(std::move(a));
    auto child = core::ChildProcess::spawn(argv, core::testing::hermetic());
    if (!child.ok()) return;
    child_.emplace(std::move(child).value());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (child_->running() && !accepts() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }

  bool running() { return child_ && child_->running() && accepts(); }
  const std::string& socket() const { return socket_; }
  std::string url() const { return "unix://" + socket_; }

  // SIGTERM, then the exit status (-1 if it had to be killed).
  int stop() { return child_ ? child_->stop() : -1; }

  int pid() const { return child_ ? child_->pid() : -1; }

  // SIGSTOP / SIGCONT: a peer that keeps taking connections and answers none.
  void pause() {
    if (child_) ::kill(child_->pid(), SIGSTOP);
  }
  void resume() {
    if (child_) ::kill(child_->pid(), SIGCONT);
  }

 private:
  bool accepts() const { return openrpc::rpc_connect_unix(socket_).ok(); }

  std::string socket_;
  std::optional<core::ChildProcess> child_;
};

}  // namespace orvo::embedder_sdk
