// The server socket under load, side by side with nginx serving a fixed reply
// of the same size on a Unix socket, both with 4 threads (I/O threads for the
// server, workers for nginx), driven by h2load over HTTP/1.1 keep-alive.
//
// The server runs in this process with the real listener, router and
// blocking pool; its two routes answer the same 96-byte JSON text nginx
// returns, so the figures compare the two stacks and not the handlers.
// Also: p99 latency (from h2load's request log, in separate runs since the
// log costs throughput), the process's resident memory while idle, and 1,000
// idle connections held and then served.
//
// Needs nginx and h2load: `bash scripts/install-deps.sh --bench` (make bench
// runs it). ORVO_BENCH_SECONDS sets the length of each run (default 5).
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/http/test_conn.hpp"
#include "core/process/run.hpp"
#include "library/doctree/test_dir.hpp"
#include "server/run_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvo;

// 96 bytes, the reply of both servers.
const std::string kReply = R"({"jsonrpc":"2.0","result":{"status":"ok","version":"0.1.5","uptime_secs":12345},"id":1,"x":"ab"})";
const std::string kRequest = R"({"jsonrpc":"2.0","method":"server.health","id":1})";
constexpr int kThreads = 4;

struct LoadResult {
  double rps = 0;
  long failed = -1;
  double p99_ms = -1;
};

std::string run_text(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  core::ProcessOptions o;
  o.timeout = timeout;
  auto r = core::run_process(argv, o);
  return r.ok() ? r.value().out + r.value().err : std::string();
}

LoadResult h2load(const std::string& socket, const std::string& target, bool post, int conns, int seconds,
                  const fs::path& body_file, const std::optional<fs::path>& log = std::nullopt) {
  std::vector<std::string> argv{"h2load", "--h1", "-B", "unix:" + socket, "-c", std::to_string(conns),
                                "-t", std::to_string(std::min(conns, kThreads)), "-D", std::to_string(seconds),
                                "--warm-up-time=1"};
  if (post) {
    argv.insert(argv.end(), {"-d", body_file.string(), "-H", "Content-Type: application/json"});
  }
  if (log) argv.insert(argv.end(), {"--log-file", log->string()});
  argv.push_back("http://localhost" + target);
  const std::string out = run_text(argv, std::chrono::seconds(seconds + 30));
  LoadResult r;
  if (auto p = out.find("finished in "); p != std::string::npos) {
    auto comma = out.find(", ", p);
    if (comma != std::string::npos) r.rps = std::atof(out.c_str() + comma + 2);
  }
  if (auto p = out.find(" succeeded, "); p != std::string::npos) r.failed = std::atol(out.c_str() + p + 12);
  if (log) {
    std::ifstream in(*log);
    std::vector<double> us;
    std::string line;
    while (std::getline(in, line)) {
      // start time, status, duration in microseconds
      std::istringstream s(line);
      double start = 0, status = 0, d = 0;
      if (s >> start >> status >> d) us.push_back(d);
    }
    if (!us.empty()) {
      std::sort(us.begin(), us.end());
      r.p99_ms = us[std::min(us.size() - 1, us.size() * 99 / 100)] / 1000.0;
    }
  }
  return r;
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

bool wait_accepting(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (core::http::testkit::Conn::unix_socket(path).ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Opens `n` connections, leaves them idle, then serves one request on each.
long idle_connections(const std::string& socket, int n) {
  std::vector<core::http::testkit::Conn> conns;
  conns.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto c = core::http::testkit::Conn::unix_socket(socket);
    if (!c.ok()) return i;
    conns.push_back(std::move(c));
  }
  std::this_thread::sleep_for(1s);
  long answered = 0;
  for (auto& c : conns) {
    if (!c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")) continue;
    if (c.read_reply().status == 200) ++answered;
  }
  return answered;
}

// The real executable, started and left idle after its banner.
long idle_server_rss_kib(const fs::path& dir) {
  core::ProcessOptions o;
  o.env = {{"ORVO_SOCKET_DIR", (dir / "s2").string()}, {"HOME", (dir / "home").string()},
           {"ORVO_BOOKS_LIBRARIES_DIR", (dir / "books").string()}};
  core::ChildOutput out;
  out.capture_stdout = true;
  out.inherit_stderr = false;
  auto child = core::ChildProcess::spawn({std::string(ORVO_BIN_DIR) + "/orvo_books_server", "serve"}, o, out);
  if (!child.ok()) return -1;
  while (true) {
    auto line = child.value().read_line(20s);
    if (!line.ok()) return -1;
    if (line.value().rfind("╚", 0) == 0) break;
  }
  std::this_thread::sleep_for(500ms);
  const long rss = rss_kib(child.value().pid());
  child.value().stop(10s);
  return rss;
}

}  // namespace

int main() {
  const int seconds = std::getenv("ORVO_BENCH_SECONDS") ? std::atoi(std::getenv("ORVO_BENCH_SECONDS")) : 5;
  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (run_text({"h2load", "--version"}, 10s).empty() || run_text({"nginx", "-v"}, 10s).empty()) {
    std::cerr << "server bench: needs h2load and nginx (bash scripts/install-deps.sh --bench)\n";
    return 1;
  }

  library::testing::TempDir dir;
  const fs::path body = dir.write("body.json", kRequest);
  ::setenv("ORVO_SOCKET_DIR", (dir / "s").c_str(), 1);

  // nginx with as many workers as the server has I/O threads.
  const std::string nginx_socket = (dir / "nginx.sock").string();
  fs::create_directories(dir / "nginx");
  std::ostringstream conf;
  conf << "worker_processes " << kThreads << ";\ndaemon off;\nmaster_process on;\n"
       << "pid " << (dir / "nginx/nginx.pid").string() << ";\nerror_log " << (dir / "nginx/error.log").string() << ";\n"
       << "events { worker_connections 4096; }\n"
       << "http {\n access_log off;\n keepalive_requests 10000000;\n"
       << " client_body_temp_path " << (dir / "nginx").string() << ";\n"
       << " server {\n  listen unix:" << nginx_socket << ";\n"
       << "  location = /rpc { default_type application/json; return 200 '" << kReply << "'; }\n"
       << "  location = /health { default_type application/json; return 200 '" << kReply << "'; }\n"
       << " }\n}\n";
  const fs::path conf_file = dir.write("nginx/nginx.conf", conf.str());
  auto nginx = core::ChildProcess::spawn({"nginx", "-p", (dir / "nginx").string(), "-c", conf_file.string()});
  if (!nginx.ok() || !wait_accepting(nginx_socket)) {
    std::cerr << "server bench: nginx did not start\n";
    return 1;
  }

  // Our server, in this process.
  server::ServerHooks hooks;
  hooks.io_threads = kThreads;
  hooks.routes.push_back([](server::RouterBuilder& r, server::RouterBuilder&, const auto&, const auto&) {
    const auto reply = [](const server::RequestContext&) { return server::Response::json(200, kReply); };
    r.route("POST", "/rpc", reply, server::RouteOptions{server::BodyUse::Text, false, {}});
    r.route("GET", "/health", reply);
  });
  std::promise<int> stop;
  hooks.wait_for_stop = [f = stop.get_future().share()] { return f.get(); };
  server::AppState app;
  app.libraries_dir = dir / "books";
  app.embedder_url = "unix://" + (dir / "none.sock").string();
  std::thread run([&] { (void)server::run_server(std::move(app), "", std::move(hooks)); });
  const std::string ours = server::server_socket_path().string();
  if (!wait_accepting(ours)) {
    std::cerr << "server bench: the server did not start\n";
    return 1;
  }
  std::this_thread::sleep_for(300ms);
  const long idle_rss = rss_kib(0);

  std::printf("\nserver bench: %d s a run, %d threads each, h2load --h1 on Unix sockets\n", seconds, kThreads);
  std::printf("%-22s %6s %14s %14s %7s %8s\n", "case", "conns", "orvo req/s", "nginx req/s", "ratio", "failed");
  auto row = [&](const char* name, const std::string& target, bool post, int c) {
    const LoadResult a = h2load(ours, target, post, c, seconds, body);
    const LoadResult b = h2load(nginx_socket, target, post, c, seconds, body);
    std::printf("%-22s %6d %14.0f %14.0f %7.2f %8ld\n", name, c, a.rps, b.rps, b.rps > 0 ? a.rps / b.rps : 0.0,
                a.failed);
  };
  for (int c : {1, 16, 64}) row("POST /rpc", "/rpc", true, c);
  row("GET /health", "/health", false, 64);

  const LoadResult lat_a = h2load(ours, "/rpc", true, 64, std::max(2, seconds / 2), body, dir / "orvo.log");
  const LoadResult lat_b = h2load(nginx_socket, "/rpc", true, 64, std::max(2, seconds / 2), body, dir / "nginx.log");
  std::printf("p99 latency at 64 connections (logged runs): orvo %.3f ms, nginx %.3f ms\n", lat_a.p99_ms,
              lat_b.p99_ms);
  std::printf("resident memory of the bench process with the idle server: %ld KiB\n", idle_rss);
  std::printf("resident memory of an idle orvo_books_server process: %ld KiB\n", idle_server_rss_kib(dir.path()));
  const long held = idle_connections(ours, 1000);
  std::printf("1000 idle connections held 1 s, then answered: %ld of 1000\n", held);

  stop.set_value(SIGTERM);
  run.join();
  nginx.value().stop(5s);
  return held == 1000 ? 0 : 1;
}
