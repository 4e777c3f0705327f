// orvo_embedder_lite for the tests of this folder, started on a socket in a
// temporary directory and stopped (and reaped) with the object.
#pragma once

#include <filesystem>
#include <string>

#include "embedder_sdk/lite_peer_process.hpp"
#include "embedder_sdk/sdk_client.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::library::testing {

class EmbedderPeer {
 public:
  EmbedderPeer() : peer_(ORVO_BIN_DIR, socket(), dir_ / "data") {}

  bool running() { return peer_.running(); }
  const std::string& error() const { return peer_.error(); }
  std::filesystem::path socket() const { return dir_ / "rpc.sock"; }
  std::string url() const { return peer_.url(); }

  // One raw call; the result, or null when the call failed.
  embedder_sdk::Value call(std::string_view method, const embedder_sdk::Value& params) const {
    auto client = openrpc::rpc_connect_unix(socket().string());
    if (!client.ok()) return nullptr;
    auto r = embedder_sdk::call_raw(*client, method, params);
    return r.ok() ? *r : embedder_sdk::Value(nullptr);
  }

 private:
  TempDir dir_;
  embedder_sdk::LitePeerProcess peer_;
};

}  // namespace orvo::library::testing
