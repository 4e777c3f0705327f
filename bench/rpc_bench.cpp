// rpc_call round trip on a Unix socket against a trivial peer: one new
// connection, one POST and one answer per call.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "openrpc/transport.hpp"

namespace {

namespace fs = std::filesystem;

// Answers every request with a fixed health result.
class TrivialPeer {
 public:
  // The socket listens before the constructor returns, so a client can connect at once; its
  // connection waits in the backlog until the thread accepts it.
  TrivialPeer() {
    char tmpl[] = "/tmp/orvo_rpc_bench_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = (dir_ / "rpc.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the zeroed array holds keeps the path null-terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 128);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket it polls is closed. It sees the flag within about 20 ms
  // when idle.
  ~TrivialPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    fs::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  void serve() {
    const std::string body = R"({"jsonrpc":"2.0","result":{"status":"ok","doc_count":0},"id":1})";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string buf;
    char chunk[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout lets the loop look at stop_ again; a blocking accept with no client would hold
      // up the join.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      buf.clear();
      for (;;) {
        const auto head_end = buf.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const auto cl = buf.find("Content-Length: ");
          // 16 is the length of the searched text, and stoul stops at the line's end. With the
          // head ending at 100 and a length of 40, the request is whole at 144 bytes; without the
          // header the body counts as empty.
          const std::size_t len = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
          if (buf.size() >= head_end + 4 + len) break;
        }
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      // MSG_NOSIGNAL turns a client that has already gone into a failed send instead of a SIGPIPE
      // that would end the bench.
      if (!buf.empty()) ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  fs::path dir_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_RpcCallRoundTrip(benchmark::State& state) {
  TrivialPeer peer;
  auto client = std::move(orvo::openrpc::rpc_connect_unix(peer.path())).value();
  const auto params = orvo::openrpc::EmptyParams{}.to_json();
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    // Each call is timed separately because the framework's own figure is a mean, from which no
    // median or p99 can be had.
    const auto start = std::chrono::steady_clock::now();
    auto r = orvo::openrpc::rpc_call(client, "health", params);
    const auto end = std::chrono::steady_clock::now();
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  // Empty when the first call failed. With 1000 samples the indexes are 500 and 990, and integer
  // division keeps both below the size.
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_RpcCallRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
