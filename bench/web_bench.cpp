// Search through the three public doors of one running server (the shipped
// routes and handlers): GET /api/search, MCP tools/call "search" and
// JSON-RPC search.query on /rpc, each at 16 concurrent clients with a
// keep-alive connection of their own, against our embedder stand-in on the
// sample library. /rpc is the floor: the three run in alternating rounds of
// the same run, and each of the other two is given as a ratio to it.
#include <signal.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alternate.hpp"
#include "core/http/test_conn.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "library/books/book_list.hpp"
#include "library/doctree/test_dir.hpp"
#include "server/routes.hpp"
#include "server/web/web_sample_library.hpp"

namespace {

using namespace std::chrono_literals;
using orvo::core::http::testkit::Conn;
namespace server = orvo::server;

constexpr const char* kLibrary = "bench_lib";

// The server and its embedder, started once for all three benchmarks.
class RunningServer {
 public:
  RunningServer() {
    ::setenv("ORVO_SOCKET_DIR", (dir_.path() / "s").c_str(), 1);
    socket_ = (dir_.path() / "s/orvo_books/rpc.sock").string();
    if (!server::testing::write_sample_library(dir_.path(), kLibrary)) return;
    embedder_ = std::make_unique<orvo::embedder_sdk::LitePeerProcess>(ORVO_BIN_DIR, dir_.path() / "e.sock",
                                                                     dir_.path() / "edata");
    server::AppState app;
    app.libraries_dir = dir_.path() / "books";
    app.embedder_url = embedder_->url();
    server::ServerHooks hooks = server::default_server_hooks();
    hooks.wait_for_stop = [f = stop_.get_future().share()] { return f.get(); };
    thread_ = std::thread([hooks = std::move(hooks), app = std::move(app)]() mutable {
      (void)server::run_server(std::move(app), "/nowhere/proc.sock", std::move(hooks));
    });
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if (Conn::unix_socket(socket_).ok()) {
        ready_ = warm();
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~RunningServer() {
    stop_.set_value(SIGTERM);
    if (thread_.joinable()) thread_.join();
  }
  bool ready() const { return ready_; }

  // One search first, so that the library is indexed before any clock runs
  // and no two clients index it at once.
  bool warm() const {
    Conn conn = Conn::unix_socket(socket_);
    return conn.send("GET /api/search?q=eggs&library=" + std::string(kLibrary) + " HTTP/1.1\r\nHost: x\r\n\r\n") &&
           conn.read_reply(60s).body.find("Seven minutes.") != std::string::npos;
  }
  const std::string& socket() const { return socket_; }

 private:
  orvo::library::testing::TempDir dir_;
  std::string socket_;
  std::unique_ptr<orvo::embedder_sdk::LitePeerProcess> embedder_;
  std::promise<int> stop_;
  std::thread thread_;
  bool ready_ = false;
};

RunningServer& running_server() {
  static RunningServer s;
  return s;
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

void run_requests(benchmark::State& state, const std::string& request, const std::string& expect) {
  auto& srv = running_server();
  if (!srv.ready()) {
    state.SkipWithError("server did not start");
    return;
  }
  Conn conn = Conn::unix_socket(srv.socket());
  if (!conn.send(request) || conn.read_reply(60s).body.find(expect) == std::string::npos) {
    state.SkipWithError("no hit in the first answer");
    return;
  }
  for (auto _ : state) {
    conn.send(request);
    auto reply = conn.read_reply(30s);
    if (reply.status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(reply.body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The one question, as each door takes it.
std::string rpc_request() {
  return orvo::core::http::testkit::post(
      "/rpc", std::string(R"({"jsonrpc":"2.0","id":1,"method":"search.query","params":{"query":"how long do eggs boil","library":")") +
                  kLibrary + R"("}})");
}

std::string api_request() { return get(std::string("/api/search?q=how+long+do+eggs+boil&library=") + kLibrary); }

std::string mcp_request() {
  return orvo::core::http::testkit::post(
      "/mcp",
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search","arguments":{"query":"how long do eggs boil","library":")") +
          kLibrary + R"("}}})");
}

void BM_RpcSearch(benchmark::State& state) { run_requests(state, rpc_request(), "Seven minutes."); }

void BM_ApiSearch(benchmark::State& state) { run_requests(state, api_request(), "Seven minutes."); }

void BM_McpSearch(benchmark::State& state) { run_requests(state, mcp_request(), "Seven minutes."); }

// One door's 16 clients, each on its own keep-alive connection, kept for the
// whole run; a round sends `per_client` requests on every connection at once.
class Door {
 public:
  Door(const std::string& socket, std::string request) : request_(std::move(request)) {
    for (int i = 0; i < 16; ++i) conns_.push_back(Conn::unix_socket(socket));
  }
  bool round(int per_client) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> clients;
    for (Conn& c : conns_) {
      clients.emplace_back([&, conn = &c] {
        for (int i = 0; i < per_client; ++i) {
          if (!conn->send(request_)) ok = false;
          auto reply = conn->read_reply(30s);
          if (reply.status != 200 || reply.body.find("Seven minutes.") == std::string::npos) ok = false;
        }
      });
    }
    for (auto& t : clients) t.join();
    return ok;
  }

 private:
  std::string request_;
  std::vector<Conn> conns_;
};

void BM_SearchDoorsAlternated(benchmark::State& state) {
  auto& srv = running_server();
  if (!srv.ready()) {
    state.SkipWithError("server did not start");
    return;
  }
  Door rpc(srv.socket(), rpc_request());
  Door api(srv.socket(), api_request());
  Door mcp(srv.socket(), mcp_request());
  constexpr int kPerClient = 25;
  std::vector<orvo::bench::Side> sides = {
      {"rpc", [&] { return rpc.round(kPerClient); }},
      {"api", [&] { return api.round(kPerClient); }},
      {"mcp", [&] { return mcp.round(kPerClient); }},
  };
  for (auto _ : state) {
    if (!orvo::bench::alternate(sides, 12)) state.SkipWithError("a request failed");
  }
  // Per request of one client, and requests a second over all 16.
  orvo::bench::report(state, sides, "rpc", kPerClient);
  for (const auto& s : sides)
    state.counters[s.name + "_req_per_s"] = 16.0 * kPerClient / orvo::bench::median(s.seconds);
}
BENCHMARK(BM_SearchDoorsAlternated)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Repeated, because the three share the machine with whatever else runs.
BENCHMARK(BM_RpcSearch)->Threads(16)->UseRealTime()->MinTime(2)->Repetitions(3);
BENCHMARK(BM_ApiSearch)->Threads(16)->UseRealTime()->MinTime(2)->Repetitions(3);
BENCHMARK(BM_McpSearch)->Threads(16)->UseRealTime()->MinTime(2)->Repetitions(3);
