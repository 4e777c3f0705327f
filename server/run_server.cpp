#include "server/run_server.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/fs/atomic_write.hpp"
#include "core/fs/private_dirs.hpp"
#include "core/http/blocking_pool.hpp"
#include "core/http/server.hpp"
#include "core/logger/logger.hpp"
#include "embedder_sdk/socket_paths.hpp"
#include "library/ai/ai_call_limit.hpp"
#include "library/ops/import_jobs.hpp"
#include "server/embedder_check.hpp"

namespace orvo::server {

namespace {

constexpr const char* kSource = "orvo_books.server";

void info(std::string_view line) { core::console_log(kSource, core::LogLevel::Info, line); }
void warn(std::string_view line) { core::console_log(kSource, core::LogLevel::Warn, line); }
void debug(std::string_view line) { core::console_log(kSource, core::LogLevel::Debug, line); }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The socket directory, created 0700 so that only its owner can reach the
// socket; missing parents are made 0700 too (the server's state). One that exists already is
// taken only when nobody else can move the live socket aside and put their
// own in its place: a real directory (no link), ours, writable by no one else.
core::Result<void, std::string> make_socket_dir(const std::filesystem::path& dir) {
  const auto failed = [&](const std::string& why) {
    return core::Err{"Failed to create socket directory " + dir.string() + ": " + why};
  };
  if (dir.has_parent_path()) {
    if (auto made = core::create_private_dirs(dir.parent_path()); !made.ok()) return failed(made.error().message);
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int e = errno;
  struct stat st {};
  if (e != EEXIST || ::lstat(dir.c_str(), &st) != 0) return failed(core::io_error_from_errno(e).message);
  const auto refused = [&](const std::string& why) {
    return core::Err{"Refusing socket directory " + dir.string() + ": " + why};
  };
  if (S_ISLNK(st.st_mode)) return refused("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return failed(core::io_error_from_errno(ENOTDIR).message);
  if (st.st_uid != ::geteuid())
    return refused(fmt::format("it is owned by uid {}, not by the server's user (uid {})", st.st_uid, ::geteuid()));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return refused(fmt::format("it is writable by other users (mode {:04o})", st.st_mode & 07777));
  return {};
}

}  // namespace

std::filesystem::path server_socket_path() { return embedder_sdk::socket_dir() / "orvo_books" / "rpc.sock"; }

std::vector<std::string> banner_lines(const std::string& socket_path) {
  // The box is 50 columns wide and grows with a socket path too long for
  // it, so that its right border always stands in one column.
  auto columns = [](std::string_view s) {
    std::size_t n = 0;
    for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  const std::string socket = "  Socket:    " + socket_path;
  const std::size_t inner = std::max<std::size_t>(48, columns(socket) + 1);
  auto row = [&](const std::string& text) { return "║" + text + std::string(inner - columns(text), ' ') + "║"; };
  const std::string bar = repeat("═", inner);
  return {
      "",
      "╔" + bar + "╗",
      row("  Orvo Books RPC Server Ready"),
      "╠" + bar + "╣",
      row(socket),
      row("  Mode:      OpenRPC only (no UI)"),
      "╚" + bar + "╝",
      "",
  };
}

core::Result<std::shared_ptr<const Router>, std::string> build_router(
    std::shared_ptr<const AppState> app, const std::string& proc_socket,
    const std::vector<RouteRegistrar>& registrars) {
  auto context = std::make_shared<AdminContext>();
  context->proc_socket = proc_socket;
  context->started = std::chrono::steady_clock::now();
  context->app_state = app;
  AdminState admin{app->orvo_secret, context};

  RouterBuilder routes;
  RouterBuilder admin_routes;
  for (const auto& r : registrars) r(routes, admin_routes, app, admin);
  routes.nest("/admin", std::move(admin_routes));
  return std::move(routes).build(AuthSettings{app->password, app->orvo_secret.has_value()});
}

core::Result<void, std::string> run_server(AppState app, const std::string& proc_socket, ServerHooks hooks) {
  const std::filesystem::path socket_path_fs = server_socket_path();
  const std::filesystem::path socket_dir = socket_path_fs.parent_path();
  if (auto made = make_socket_dir(socket_dir); !made.ok()) return core::Err{std::move(made).error()};
  const std::string socket_path = socket_path_fs.string();

  info("Starting Orvo Books RPC server (Unix socket only)");
  info("Libraries directory: " + app.libraries_dir.string());
  info("Orvo Embedder: " + app.embedder_url);
  info("Verifying orvo_embedder health...");

  auto pool = std::make_shared<core::http::BlockingPool>(hooks.max_blocking_threads);
  if (auto failure = check_embedder(app.embedder_url, *pool, hooks.embedder_timeout)) {
    warn("orvo_embedder is not available — starting in degraded mode (no vector search)");
    warn("Details: " + *failure);
  } else {
    info("orvo_embedder is healthy");
  }

  if (hooks.library_names) {
    auto names = hooks.library_names(app.libraries_dir);
    for (const auto& [name, display] : names) info("  Library: " + name + " (" + display + ")");
    app.library_names = std::move(names);
  }
  if (hooks.rebuild_book_list) hooks.rebuild_book_list(app.libraries_dir);

  // One limit for every Q&A run of the process: imports, lazy indexing and
  // the background start share it.
  library::set_ai_concurrency(app.ai_concurrency);
  std::shared_ptr<const AppState> shared = std::make_shared<const AppState>(std::move(app));
  auto router = build_router(shared, proc_socket, hooks.routes);
  if (!router.ok()) return core::Err{"Failed to build the router: " + router.error()};

  core::http::ServerOptions options;
  options.io_threads = hooks.io_threads;
  options.pool = pool;
  options.body_limit = kBodyLimit;
  options.body_limit_text = kBodyLimitText;
  options.socket_mode = 0600;
  options.shutdown_grace = hooks.shutdown_grace;
  options.on_fault = [](core::http::ListenerFault fault, const std::string& what) {
    switch (fault) {
      case core::http::ListenerFault::Accept: return debug("Unix socket accept error: " + what);
      case core::http::ListenerFault::Connection: return debug("Unix socket connection error: " + what);
      case core::http::ListenerFault::ConnectionDuringShutdown:
        return debug("Connection error during shutdown: " + what);
    }
  };
  std::shared_ptr<const Router> routes = std::move(router).value();
  options.answer_inline = [routes](const Request& req) { return routes->answer_inline(req); };
  auto listener = core::http::Server::listen_unix(
      socket_path, [routes](const Request& req) { return routes->handle(req); }, options);
  if (!listener.ok())
    return core::Err{"Failed to bind Unix socket at " + socket_path + ": " + listener.error().to_string()};
  std::unique_ptr<core::http::Server> server = std::move(listener).value();

  for (const auto& line : banner_lines(socket_path)) info(line);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (hooks.background_init) {
    pool->post([init = hooks.background_init, shared, stop] { init(shared, *stop); });
  }

  const int sig = hooks.wait_for_stop ? hooks.wait_for_stop() : SIGTERM;
  info(sig == SIGINT ? "Received Ctrl+C" : "Received SIGTERM");

  info("Initiating graceful shutdown...");
  stop->store(true);
  library::ops::IMPORT_QUEUE().stop();
  server->stop();
  const auto deadline = std::chrono::steady_clock::now() + hooks.shutdown_grace;
  while (std::size_t open = server->connection_count()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      warn("Shutdown timeout: " + std::to_string(open) + " connections still active, forcing exit");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Closes what is left and removes the socket file if it is still ours.
  server->wait();
  info("Socket file removed: " + socket_path);
  info("Server shut down cleanly.");
  // Handlers still running past the deadline, and the background work (which
  // stops at its next check of the stop flag), are waited for as the server
  // and the pool go; nothing they use is gone before they end.
  return {};
}

}  // namespace orvo::server
