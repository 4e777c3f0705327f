// Test and benchmark support: a temporary directory, our embedder stand-in,
// and a recording embedder in front of it that counts calls and can answer
// chosen methods with scripted bodies (faults the stand-in never shows).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/http/server.hpp"
#include "core/json/json.hpp"
#include "library/doctree/test_dir.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "openrpc/transport.hpp"

namespace orvo::library::testing {

namespace fs = std::filesystem;
using core::json::Value;

inline std::string rpc_result_body(const Value& result) {
  return core::json::dump(Value{{"id", 1}, {"jsonrpc", "2.0"}, {"result", result}});
}
inline std::string rpc_error_body(std::int64_t code, const std::string& message) {
  return core::json::dump(Value{{"error", {{"code", code}, {"message", message}}}, {"id", 1}, {"jsonrpc", "2.0"}});
}

class RecordingEmbedder {
 public:
  // The answer body of a scripted method, given the request's params; an
  // empty body sends the request on as if unscripted.
  using Script = std::function<std::string(const Value& params)>;

  // Listens on `socket`; methods without a script go to `upstream` (a socket
  // path) when one is given, else are answered "Method not found".
  RecordingEmbedder(const fs::path& socket, std::string upstream = {}) : upstream_(std::move(upstream)) {
    core::http::ServerOptions options;
    options.io_threads = 1;
    options.body_limit = 512u << 20;
    auto s = core::http::Server::listen_unix(
        socket.string(), [this](const core::http::Request& r) { return handle(r); }, options);
    if (!s.ok()) std::abort();
    server_ = std::move(s).value();
  }

  void script(const std::string& method, Script answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[method] = std::move(answer);
  }
  void unscript(const std::string& method) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.erase(method);
  }

  std::vector<std::pair<std::string, Value>> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& method) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.first == method;
    return n;
  }
  std::size_t total_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  core::http::Response handle(const core::http::Request& r) {
    auto req = core::json::parse(r.body);
    if (!req.ok() || !req->is_object() || !req->contains("method")) {
      return core::http::Response::json(200, rpc_error_body(-32600, "Invalid Request"));
    }
    const std::string method = (*req)["method"].get<std::string>();
    const Value params = req->value("params", Value::object());
    Script script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.emplace_back(method, params);
      if (auto it = scripts_.find(method); it != scripts_.end()) script = it->second;
    }
    if (script) {
      std::string body = script(params);
      if (!body.empty()) return core::http::Response::json(200, std::move(body));
    }
    if (upstream_.empty()) return core::http::Response::json(200, rpc_error_body(-32601, "Method not found: " + method));
    auto answer = openrpc::rpc_post_unix(upstream_, "/rpc", r.body);
    if (!answer.ok()) return core::http::Response::text(502, answer.error().to_string());
    return core::http::Response::json(200, std::move(answer).value());
  }

  std::string upstream_;
  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::vector<std::pair<std::string, Value>> calls_;
  std::unique_ptr<core::http::Server> server_;
};

// Our embedder stand-in in `dir`, reached through a recording embedder at
// `url` so that tests can count calls and script faults.
struct RecordedLite {
  explicit RecordedLite(const fs::path& dir, std::vector<std::string> peer_args = {})
      : peer(ORVO_BIN_DIR, dir / "lite.sock", dir / "data", std::move(peer_args)),
        recorder(dir / "e.sock", peer.socket()),
        url("unix://" + (dir / "e.sock").string()) {}
  embedder_sdk::LitePeerProcess peer;
  RecordingEmbedder recorder;
  std::string url;
};

}  // namespace orvo::library::testing
