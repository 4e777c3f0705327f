// A scripted OpenAI-compatible chat peer for tests: records every request,
// answers through a test-given function, and counts requests in flight.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http/server.hpp"
#include "core/json/json.hpp"

namespace orvo::library::testing {

// One request as received, held in owned strings so that it outlives the server's request object.
// A missing header is stored as an empty string.
struct SeenRequest {
  std::string target;
  std::string authorization;
  std::string content_type;
  std::string body;
};

// The body of a successful chat reply whose first message has `content`.
inline std::string chat_reply_body(const std::string& content, const std::string& reasoning = "") {
  core::json::Value message = {{"role", "assistant"}, {"content", content}};
  // The reasoning key is left out entirely when empty, so the default reply has just role and
  // content.
  if (!reasoning.empty()) message["reasoning"] = reasoning;
  core::json::Value v = {{"id", "r1"},
                         {"object", "chat.completion"},
                         {"created", 1},
                         {"model", "m"},
                         {"choices", core::json::Value::array({{{"index", 0},
                                                                {"message", message},
                                                                {"finish_reason", "stop"}}})}};
  return core::json::dump(v);
}

// Builds a JSON array of n question and answer pairs. The tag goes on the questions alone: n = 2
// with tag "x" gives Q0x with A0 and Q1x with A1. Zero gives an empty array.
inline std::string pairs_json(int n, const std::string& tag = "") {
  core::json::Value arr = core::json::Value::array();
  for (int i = 0; i < n; ++i) {
    arr.push_back({{"question", "Q" + std::to_string(i) + tag}, {"answer", "A" + std::to_string(i)}});
  }
  return core::json::dump(arr);
}

class ScriptedLlm {
 public:
  using Script = std::function<core::http::Response(const core::http::Request&, int index)>;

  // Port 0 lets the system pick a free port. If listening fails, server_ stays null, so check ok()
  // before asking for base_url(), which dereferences it.
  explicit ScriptedLlm(Script script, std::chrono::milliseconds delay = {})
      : script_(std::move(script)), delay_(delay) {
    core::http::ServerOptions options;
    options.io_threads = 2;
    auto server = core::http::Server::listen_tcp(
        "127.0.0.1", 0, [this](const core::http::Request& r) { return handle(r); }, options);
    if (server.ok()) server_ = std::move(server).value();
  }
  // The handler uses this object, so the server is stopped and waited for here. Members are
  // destroyed in reverse order, which would otherwise end mutex_ and seen_ while server_ still
  // existed.
  ~ScriptedLlm() {
    if (server_) {
      server_->stop();
      server_->wait();
    }
  }

  bool ok() const { return server_ != nullptr; }
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/openai/v1";
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::size_t request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }
  // The highest number of requests handled at the same moment so far, not the present number.
  int max_in_flight() const { return max_in_flight_.load(); }

 private:
  core::http::Response handle(const core::http::Request& r) {
    const int now = ++in_flight_;
    int seen_max = max_in_flight_.load();
    // Raises the maximum without a lock. With now = 3 and a maximum of 1, another thread may store
    // 2 first; the failed exchange reloads seen_max as 2 and the loop tries again. Had it stored
    // 4, the loop would end.
    while (now > seen_max && !max_in_flight_.compare_exchange_weak(seen_max, now)) {
    }
    int index = 0;
    {
      // Taking the index and appending under one lock makes the index equal to the request's
      // position in requests(), even when requests overlap.
      std::lock_guard<std::mutex> lock(mutex_);
      index = static_cast<int>(seen_.size());
      seen_.push_back(SeenRequest{r.target, std::string(r.header("Authorization").value_or("")),
                                  std::string(r.header("Content-Type").value_or("")), r.body});
    }
    // The delay and the script run outside the lock, so requests can overlap and a script may call
    // requests() itself. A script with its own state must allow for calls from more than one
    // thread.
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    auto response = script_(r, index);
    --in_flight_;
    return response;
  }

  Script script_;
  std::chrono::milliseconds delay_;
  std::unique_ptr<core::http::Server> server_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

// The category named in a Q&A user prompt ("related to \"legal\"").
inline std::string category_of_request(const core::http::Request& r) {
  auto v = core::json::parse(r.body);
  if (!v.ok()) return "";
  // Expects the user prompt as the second message, after one other, with a plain string as
  // content.
  const std::string user = (*v)["messages"][1]["content"].get<std::string>();
  const auto start = user.find("related to \"");
  if (start == std::string::npos) return "";
  // 12 is the length of the searched text including its opening quote. If it starts at 5, the name
  // starts at 17; for legal the closing quote is at 22, giving length 5.
  const auto from = start + 12;
  return user.substr(from, user.find('"', from) - from);
}

// Sets an environment variable for the scope, restoring the old value.
class ScopedEnv {
 public:
  // The old value is copied because setenv may invalidate the pointer from getenv. A null value
  // unsets the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist before, so it is removed; one that was
    // set to an empty string is set to that again.
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace orvo::library::testing
