// The listener under many connections, against orvo_embedder_lite on its
// Unix socket:
//  - ThousandConnections: 1,000 keep-alive connections open at once, each
//    making 20 "health" calls one after the other; every call must be
//    answered.
//  - CallsUnderTrickleFlood: the service under a 1,024-descriptor limit
//    while 1,100 connections send a request head one byte a second (and
//    reconnect when closed); real calls, one connection each, must still be
//    answered.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/http/server.hpp"
#include "core/process/run.hpp"
#include "openrpc/transport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using namespace std::chrono_literals;

// Must stay above kHealthRequest: namespace-scope strings in one file are initialized in order of
// definition, and the request reads this body's size and text. Content-Length is computed, so the
// body can be edited freely.
const std::string kHealthBody = R"({"jsonrpc":"2.0","method":"health","id":1})";
const std::string kHealthRequest = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(kHealthBody.size()) + "\r\n\r\n" + kHealthBody;

// Returns a connected, blocking descriptor that the caller must close, or -1 when the socket or
// the connection fails.
int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// orvo_embedder_lite on a temporary socket, optionally under a descriptor
// limit (soft and hard) of its own.
class Lite {
 public:
  explicit Lite(unsigned open_files = 0) {
    std::string tmpl = (fs::temp_directory_path() / "orvo_listener_bench_XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so the string becomes the real path only after
    // this call. On failure dir_ stays empty and the destructor removes nothing.
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    socket_ = (dir_ / "rpc.sock").string();
    std::vector<std::string> args;
    // For 1024 the command starts with "prlimit --nofile=1024:1024", and prlimit then executes the
    // service with that limit. With 0 the list stays empty and the service is started directly.
    if (open_files != 0) args = {"prlimit", "--nofile=" + std::to_string(open_files) + ":" + std::to_string(open_files)};
    for (std::string a : {std::string(ORVO_BIN_DIR) + "/orvo_embedder_lite", std::string("--socket"), socket_,
                          std::string("--data-dir"), (dir_ / "data").string()})
      args.push_back(std::move(a));
    core::ProcessOptions options;
    options.env = {{"HOME", dir_.string()}};  // its log lines stay in the temporary directory
    auto child = core::ChildProcess::spawn(args, options);
    if (!child.ok()) return;
    child_.emplace(std::move(child).value());
    // Up to 1,000 tries 10 ms apart, so the service has about ten seconds to begin listening. A
    // successful connect is the proof of readiness, and that probe connection is closed at once.
    for (int i = 0; i < 1000; ++i) {
      if (int fd = connect_unix(socket_); fd >= 0) {
        ::close(fd);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Lite() {
    // The process handle goes before the directory that holds its socket, home and data. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    child_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  const std::string& socket() const { return socket_; }

 private:
  fs::path dir_;
  std::string socket_;
  std::optional<core::ChildProcess> child_;
  bool ready_ = false;
};

// Bytes of one complete answer at the front of `buf`, or 0.
std::size_t complete_answer(const std::string& buf) {
  const auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  const auto cl = buf.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return 0;
  // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
  // digits.
  const std::size_t total = end + 4 + std::stoul(buf.substr(cl + 16));
  return buf.size() >= total ? total : 0;
}

// One thread drives all connections through poll, with one call outstanding on each, so a measured
// latency also includes the time an answer waits for this loop to reach it.
void BM_ThousandConnections(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const int calls_each = 20;
  core::http::raise_open_file_limit();
  Lite lite;
  if (!lite.ready()) return state.SkipWithError("orvo_embedder_lite did not start");
  std::size_t answered = 0, failed = 0;
  std::vector<double> micros;
  for (auto _ : state) {
    // `left` counts the answers still due; 0 retires the connection, whether it finished or
    // failed.
    struct Conn {
      int fd = -1;
      std::string buf;
      int left = 0;
      std::chrono::steady_clock::time_point sent;
    };
    std::vector<Conn> conns(n);
    std::vector<pollfd> polls(n);
    for (std::size_t i = 0; i < n; ++i) {
      conns[i].fd = connect_unix(lite.socket());
      conns[i].left = calls_each;
    }
    // A failed or short send retires the connection but does not touch `active`. The first sends
    // happen before `active` is counted; the later caller has to lower it itself.
    const auto send_one = [&](Conn& c) {
      c.sent = std::chrono::steady_clock::now();
      if (::send(c.fd, kHealthRequest.data(), kHealthRequest.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(kHealthRequest.size())) {
        ++failed;
        c.left = 0;
      }
    };
    for (auto& c : conns) {
      if (c.fd < 0) {
        failed += calls_each;
        c.left = 0;
      } else {
        send_one(c);
      }
    }
    // Counted after the first sends, so connections that already failed are left out and the loop
    // does not wait for them.
    std::size_t active = std::count_if(conns.begin(), conns.end(), [](const Conn& c) { return c.left > 0; });
    while (active > 0) {
      // poll ignores an entry with a negative descriptor and reports no events for it. Retired
      // connections therefore keep their slot, and polls[i] always belongs to conns[i].
      for (std::size_t i = 0; i < n; ++i) polls[i] = {conns[i].left > 0 ? conns[i].fd : -1, POLLIN, 0};
      if (::poll(polls.data(), polls.size(), 10000) <= 0) {
        failed += active;
        break;
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (polls[i].revents == 0) continue;
        Conn& c = conns[i];
        char tmp[4096];
        const ssize_t got = ::recv(c.fd, tmp, sizeof tmp, 0);
        // A closed or broken connection forfeits its remaining calls: one that drops after 5 of 20
        // answers adds 15 failures.
        if (got <= 0) {
          failed += static_cast<std::size_t>(c.left);
          c.left = 0;
          --active;
          continue;
        }
        c.buf.append(tmp, static_cast<std::size_t>(got));
        // A read may end in the middle of an answer, so only whole answers are taken from the
        // front and a partial one waits in the buffer for the next read.
        while (const std::size_t len = complete_answer(c.buf)) {
          const bool ok = c.buf.compare(0, 12, "HTTP/1.1 200") == 0;
          c.buf.erase(0, len);
          ok ? ++answered : ++failed;
          // Must be taken before send_one below, which overwrites c.sent with the start of the
          // next call.
          micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - c.sent).count());
          if (--c.left == 0) {
            --active;
            break;
          }
          send_one(c);
          if (c.left == 0) --active;
        }
      }
    }
    for (auto& c : conns)
      if (c.fd >= 0) ::close(c.fd);
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  state.counters["answered"] = static_cast<double>(answered);
  state.counters["failed"] = static_cast<double>(failed);
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    // With every call answered there are 3 x 1,000 x 20 = 60,000 samples, so the median is element
    // 30,000 and the 99th percentile element 59,400.
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
// Real time, because the service works in another process and this thread mostly waits in poll.
BENCHMARK(BM_ThousandConnections)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CallsUnderTrickleFlood(benchmark::State& state) {
  const std::size_t flood = static_cast<std::size_t>(state.range(0));
  core::http::raise_open_file_limit();
  Lite lite(1024);
  if (!lite.ready()) return state.SkipWithError("orvo_embedder_lite did not start");

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> reconnects{0};
  // The head sent here never gets its closing blank line, so each request stays unfinished however
  // many bytes follow.
  std::thread trickle([&] {
    const std::string start = "POST /rpc HTTP/1.1\r\nX-Slow: ";
    std::vector<int> fds(flood, -1);
    while (!stop) {
      for (auto& fd : fds) {
        // MSG_DONTWAIT keeps one full socket from stalling the whole pass, and MSG_NOSIGNAL turns
        // a closed peer into an error instead of a SIGPIPE.
        if (fd >= 0 && ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) continue;
        if (fd >= 0) {
          ::close(fd);
          // The initial connects are not counted, since their slots start at -1.
          ++reconnects;
        }
        fd = connect_unix(lite.socket());
        if (fd >= 0) ::send(fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      // The one-second pause is cut into 10 ms sleeps so that the join at the end returns soon
      // after stop is set.
      for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(10ms);
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  });
  std::this_thread::sleep_for(2s);  // the flood is in place

  std::size_t ok = 0, failed = 0;
  std::vector<double> micros;
  const auto params = openrpc::EmptyParams{}.to_json();
  for (auto _ : state) {
    // The clock covers connecting as well as the call, so time spent waiting to be accepted during
    // the flood is part of the result.
    const auto t0 = std::chrono::steady_clock::now();
    bool answered = false;
    if (auto client = openrpc::rpc_connect_unix(lite.socket()); client.ok())
      answered = openrpc::rpc_call(client.value(), "health", params).ok();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    answered ? ++ok : ++failed;
  }
  // The thread uses locals of this function by reference and must be joined before they go away.
  stop = true;
  trickle.join();
  state.counters["ok"] = static_cast<double>(ok);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["flood_reconnects"] = static_cast<double>(reconnects.load());
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_CallsUnderTrickleFlood)->Arg(1100)->Unit(benchmark::kMicrosecond)->MinTime(5.0)->UseRealTime();

}  // namespace
