// run_server: the `serve` command's body, from the socket directory to the
// clean shutdown.
//
// Start-up, in order: socket directory (created 0700), the opening lines, the
// embedder check (degraded mode on failure), library names and book list,
// the shared AppState, the router, the bind (0600; a live socket of another
// server is refused, a stale file replaced) and the ready banner. Then the
// background work starts on the blocking pool and the main thread waits for
// SIGTERM or Ctrl+C. The shutdown lets requests in flight finish, closes
// idle connections, waits up to the grace period (testing every 100 ms),
// removes the socket only if it is still the one bound here, and returns.
//
// The parts that belong to other modules come in through ServerHooks, so
// that this file wires them without knowing them.
//
// Thread safety: call once, from the main thread, with SIGTERM and SIGINT
// blocked in every thread (core::StopSignals made before any thread starts).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"

namespace orvo::server {

// The state of the admin API, built once with the router.
struct AdminContext {
  std::string proc_socket;
  std::chrono::steady_clock::time_point started;  // base of the reported uptime
  std::shared_ptr<const AppState> app_state;
};

struct AdminState {
  std::optional<std::string> secret;  // absent: no token required
  std::shared_ptr<const AdminContext> context;
};

// One API module's routes: public ones on `routes`, admin ones (paths below
// /admin, written without that prefix) on `admin_routes`.
using RouteRegistrar = std::function<void(RouterBuilder& routes, RouterBuilder& admin_routes,
                                          const std::shared_ptr<const AppState>& app,
                                          const AdminState& admin)>;

// The router of the server socket: every registrar's routes, the admin ones
// nested under /admin, Basic authentication from `app->password`.
core::Result<std::shared_ptr<const Router>, std::string> build_router(
    std::shared_ptr<const AppState> app, const std::string& proc_socket,
    const std::vector<RouteRegistrar>& registrars);

struct ServerHooks {
  std::vector<RouteRegistrar> routes;
  // Library name -> display name for the books root; published into AppState.
  std::function<std::map<std::string, std::string>(const std::filesystem::path& books_root)> library_names;
  std::function<void(const std::filesystem::path& books_root)> rebuild_book_list;
  // Runs once on the blocking pool after the banner; should return soon
  // after `stop` becomes true (set when the shutdown begins).
  std::function<void(std::shared_ptr<const AppState> app, const std::atomic<bool>& stop)> background_init;
  // Blocks until the process is told to stop; gives SIGTERM or SIGINT.
  std::function<int()> wait_for_stop;

  std::size_t io_threads = 0;  // 0: one per processor core
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds embedder_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(10)};
};

// The socket path: <socket dir>/orvo_books/rpc.sock.
std::filesystem::path server_socket_path();

// The eight banner lines for `socket_path`.
std::vector<std::string> banner_lines(const std::string& socket_path);

// Success after a clean shutdown; the error text when the socket directory
// cannot be created or the socket cannot be bound.
core::Result<void, std::string> run_server(AppState app, const std::string& proc_socket, ServerHooks hooks);

}  // namespace orvo::server
