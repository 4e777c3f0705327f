// Test helpers of the AI client tests: a scriptable stand-in provider on a
// loopback port and an environment variable set for one scope.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http/server.hpp"

namespace orvo::ai::testing {

// Answers each request with the next scripted response (the last one repeats)
// and keeps every request it saw.
class ScriptedPeer {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::vector<core::http::Header> headers;
  };

  explicit ScriptedPeer(std::vector<Reply> script) : script_(std::move(script)) {
    auto server = core::http::Server::listen_tcp(
        "127.0.0.1", 0, [this](const core::http::Request& r) { return answer(r); });
    if (server.ok()) server_ = std::move(server).value();
  }
  ~ScriptedPeer() {
    if (server_) {
      server_->stop();
      server_->wait();
    }
  }

  bool ok() const { return server_ != nullptr; }
  std::string base_url(const std::string& path = "/v1") const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  std::vector<core::http::Request> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::size_t request_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.size();
  }

 private:
  core::http::Response answer(const core::http::Request& r) {
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(r);
      const std::size_t i = std::min(next_++, script_.size() - 1);
      reply = script_[i];
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    core::http::Response res = core::http::Response::json(reply.status, reply.body);
    for (auto& h : reply.headers) res.set_header(h.name, h.value);
    return res;
  }

  std::vector<Reply> script_;
  mutable std::mutex mu_;
  std::vector<core::http::Request> seen_;
  std::size_t next_ = 0;
  std::unique_ptr<core::http::Server> server_;
};

// A well-formed chat reply with one assistant message.
inline std::string chat_reply_json(const std::string& content, const std::string& usage = "") {
  std::string body = R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[)"
                     R"({"index":0,"message":{"role":"assistant","content":")" +
                     content + R"("},"finish_reason":"stop"}])";
  if (!usage.empty()) body += R"(,"usage":)" + usage;
  body += "}";
  return body;
}

// Sets (or unsets, with nullopt) a variable and restores it at scope end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace orvo::ai::testing
