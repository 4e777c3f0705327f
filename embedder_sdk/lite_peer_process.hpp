// LitePeerProcess: our embedder stand-in, orvo_embedder_lite, as a child
// process on a given socket and data directory, for tests and benchmarks.
// Started by the constructor (which waits until the socket accepts), stopped
// with SIGTERM and reaped by stop() or the destructor.
//
// It loads the sentence encoder from the model folder the test main keeps
// (core/testing/hermetic.hpp), as users run it. When that folder lacks the
// model it is not started: running() is false and error() (also printed on
// standard error) says how to fetch the model. `kLexicalOnly` among the
// arguments starts it without the encoder, for tests of the lexical fallback.
//
// One thread owns an instance; nothing is shared.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/process/run.hpp"
#include "core/testing/hermetic.hpp"
#include "openrpc/transport.hpp"

namespace orvo::embedder_sdk {

// The width of the sentence encoder's vectors.
inline constexpr int kEncoderDimensions = 512;

// The arguments of a stand-in without the sentence encoder.
inline const std::vector<std::string> kLexicalOnly = {"--model-dir", ""};

class LitePeerProcess {
 public:
  // `bin_dir` holds orvo_embedder_lite; `extra` are further arguments
  // ("--max-body-mib", "1"), kLexicalOnly among them.
  LitePeerProcess(const std::string& bin_dir, const std::filesystem::path& socket,
                  const std::filesystem::path& data_dir, std::vector<std::string> extra = {})
      : socket_(socket.string()) {
    using namespace std::chrono_literals;
    const bool model_given = std::find(extra.begin(), extra.end(), "--model-dir") != extra.end();
    if (auto missing = core::testing::missing_model(); missing && !model_given) {
      error_ = "orvo_embedder_lite not started: " + *missing;
      std::cerr << error_ << std::endl;
      return;
    }
    std::vector<std::string> argv = {bin_dir + "/orvo_embedder_lite", "--socket", socket_, "--data-dir",
                                     data_dir.string()};
    for (auto& a : extra) argv.push_back(std::move(a));
    auto child = core::ChildProcess::spawn(argv, core::testing::hermetic());
    if (!child.ok()) {
      error_ = "orvo_embedder_lite not started: " + child.error().to_string();
      return;
    }
    child_.emplace(std::move(child).value());
    // Loading the encoder's weights takes a moment, longer under sanitizers.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (child_->running() && !accepts() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (!accepts()) error_ = "orvo_embedder_lite on " + socket_ + " does not accept connections";
  }

  bool running() { return child_ && child_->running() && accepts(); }
  // Why it did not start; empty when it did.
  const std::string& error() const { return error_; }
  const std::string& socket() const { return socket_; }
  std::string url() const { return "unix://" + socket_; }

  // SIGTERM, then the exit status (-1 if it had to be killed).
  int stop() { return child_ ? child_->stop() : -1; }

  int pid() const { return child_ ? child_->pid() : -1; }

  // SIGSTOP / SIGCONT: a peer that keeps taking connections and answers none.
  // The stop lands some time after the signal is sent (later on a loaded
  // machine), so pause() returns once the peer's state says it is stopped:
  // a request sent after it is never answered before resume().
  void pause() {
    if (!child_) return;
    ::kill(child_->pid(), SIGSTOP);
    const std::string stat = "/proc/" + std::to_string(child_->pid()) + "/stat";
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(stat);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // pid (comm) STATE ...: the comm may hold spaces, the state follows its last ')'.
      const auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void resume() {
    if (child_) ::kill(child_->pid(), SIGCONT);
  }

 private:
  bool accepts() const { return openrpc::rpc_connect_unix(socket_).ok(); }

  std::string socket_;
  std::string error_;
  std::optional<core::ChildProcess> child_;
};

}  // namespace orvo::embedder_sdk
