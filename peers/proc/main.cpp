// orvo_proc_lite: the process-manager stand-in, on its Unix socket.
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "core/http/server.hpp"
#include "core/process/stop_signals.hpp"
#include "peers/proc/proc_manager.hpp"
#include "peers/proc/proc_service.hpp"
#include "proc_sdk/socket_path.hpp"

namespace {

constexpr const char* kDescription =
    "orvo_proc_lite: a small local process manager for running orvo_books_server\n"
    "offline, in place of orvo_proc.\n"
    "\n"
    "Serves JSON-RPC 2.0 (POST /rpc, HTTP/1.1) on a Unix socket with the five\n"
    "methods the server uses: job.list, job.create, job.status, job.logs and\n"
    "logs.get. Each job runs its script with `sh -c` in a process group of its\n"
    "own; its output and error are kept as its log lines; its phase goes pending,\n"
    "running, then succeeded or failed, and a job past its timeout_ms is ended\n"
    "with its whole group. A service's log lines (logs.get) are those of the\n"
    "jobs run under its name. Jobs live in memory only.\n";

// Returns the exit code, so that main can report and leave in one statement.
int fail(const std::string& message) {
  std::cerr << "Error: " << message << std::endl;
  return 1;
}

}  // namespace

// Starts the manager behind a Unix socket and runs until a signal; the teardown at the end depends
// on its order.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace orvo;

  CLI::App app{kDescription, "orvo_proc_lite"};
  std::string socket_path = proc_sdk::proc_socket_path();
  app.add_option("--socket", socket_path, "Unix socket to listen on (ORVO_PROC_SOCKET)")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  const core::StopSignals stop_signals;
  // A write to a client that has hung up then fails with an error instead of ending the whole
  // manager.
  signal(SIGPIPE, SIG_IGN);

  std::error_code ec;
  const fs::path parent = fs::path(socket_path).parent_path();
  // A bare name such as proc.sock has no parent, and there is nothing to create. A directory that
  // already exists is no error.
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail("cannot create " + parent.string() + ": " + ec.message());
  }

  // The service works on the manager, and the handler below holds the service by reference. Locals
  // are destroyed in reverse order, so both must be declared before the server.
  peers::ProcManager manager;
  peers::ProcService service(manager);
  core::http::ServerOptions options;
  options.io_threads = 2;
  options.max_blocking_threads = 64;
  options.shutdown_grace = std::chrono::seconds(5);
  options.socket_mode = 0600;  // jobs run shell lines: only our own user may submit them
  auto server = core::http::Server::listen_unix(
      socket_path, [&service](const core::http::Request& r) { return service.handle_http(r); }, options);
  if (!server.ok()) return fail(server.error().to_string());

  std::cout << "orvo_proc_lite listening on " << socket_path << std::endl;
  const int sig = stop_signals.wait();
  std::cout << "orvo_proc_lite stopping (signal " << sig << ")" << std::endl;
  // The server is stopped, waited for and destroyed before the manager shuts down. In the other
  // order a request could still reach a manager that is already ending its jobs.
  server.value()->stop();
  server.value()->wait();
  server.value().reset();
  manager.shutdown();
  return 0;
}
