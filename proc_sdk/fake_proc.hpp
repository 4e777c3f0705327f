// A scripted process manager for tests: a real listener on a temporary
// socket whose answers the test writes, recording every call it gets.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/http/blocking_pool.hpp"
#include "core/http/server.hpp"
#include "core/json/json.hpp"

namespace orvo::proc_sdk::testing {

namespace fs = std::filesystem;
using core::json::Value;

struct Call {
  std::string method;
  Value params;
  std::string body;  // the request as sent
};

class FakeProc {
 public:
  // The whole answer text for a method and its params.
  using Script = std::function<std::string(const std::string& method, const Value& params)>;

  FakeProc() {
    std::string tmpl = (fs::temp_directory_path() / "orvo_fake_proc_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~FakeProc() {
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void start(Script script) {
    script_ = std::move(script);
    auto s = core::http::Server::listen_unix(socket(), [this](const core::http::Request& r) {
      auto v = core::json::parse(r.body);
      Call c{v.ok() && v->contains("method") ? (*v)["method"].get<std::string>() : "",
             v.ok() && v->contains("params") ? (*v)["params"] : Value(), r.body};
      {
        std::lock_guard lock(mu_);
        calls_.push_back(c);
      }
      return core::http::Response::json(200, script_(c.method, c.params));
    });
    ASSERT_TRUE(s.ok());
    server_ = std::move(s).value();
  }

  std::string socket() const { return (dir_ / "rpc.sock").string(); }
  const fs::path& dir() const { return dir_; }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  static std::string result(const std::string& json_text) {
    return R"({"jsonrpc":"2.0","result":)" + json_text + R"(,"id":1})";
  }

 private:
  fs::path dir_;
  Script script_;
  std::unique_ptr<core::http::Server> server_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Runs `fn` on a blocking-pool thread, where the server runs its handlers.
// The pool is the call's own, so its thread (and what libraries keep for the
// thread) ends before the test does.
template <class F>
auto on_pool(F fn) -> decltype(fn()) {
  core::http::BlockingPool pool(1);
  std::promise<decltype(fn())> p;
  auto f = p.get_future();
  pool.post([&] { p.set_value(fn()); });
  return f.get();
}

}  // namespace orvo::proc_sdk::testing
