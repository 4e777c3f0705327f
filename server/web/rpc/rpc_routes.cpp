#include "server/web/rpc/rpc_routes.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/fs/unique_fd.hpp"
#include "server/web/rpc/embedder_probe.hpp"
#include "server/web/rpc/openrpc_document.hpp"
#include "server/web/rpc/rpc_dispatch.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server::rpc {

namespace {

bool connect_addr(const sockaddr* addr, socklen_t len) {
  core::UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  return ::connect(fd.get(), addr, len) == 0;
}

// host:port, the host possibly a bracketed IPv6 literal.
bool connect_tcp(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (connect_addr(a->ai_addr, a->ai_addrlen)) return true;
  }
  return false;
}

Response rpc_handler(const AppState& app, const RequestContext& ctx) {
  return Response::json(200, handle_rpc_request(app, ctx.request.body));
}

Response discover_handler(const RequestContext&) {
  return Response::json(200, core::json::dump(openrpc_document()));
}

}  // namespace

namespace {

// `answered`: reachable by the rule of embedder_reachable.
EmbedderHealth reachability(const std::string& embedder_url, std::chrono::milliseconds keep) {
  // A socket is asked for its health: one that takes connections but never
  // answers (a stopped embedder) is not reachable in any useful sense.
  if (std::string_view(embedder_url).starts_with("unix://"))
    return probe_embedder_health(embedder_url, kHealthProbeTimeout, keep);
  EmbedderHealth out;
  out.checked_at = std::chrono::steady_clock::now();
  out.answered = connect_tcp(embedder_url);
  return out;
}

}  // namespace

bool embedder_reachable(const std::string& embedder_url) { return reachability(embedder_url, kHealthKeepTime).answered; }

namespace {

struct HealthReport {
  core::json::Value body;
  std::chrono::steady_clock::time_point checked_at;  // when the embedder check began
};

HealthReport health_report(const AppState& app) {
  HealthReport report;
  const EmbedderHealth health = reachability(app.embedder_url, app.health_keep_time);
  const bool embedder = health.answered;
  report.checked_at = health.checked_at;
  std::error_code ec;
  bool libraries = std::filesystem::is_directory(app.libraries_dir, ec);
  report.body = core::json::Value{{"embedder", embedder},
                                  {"health", embedder && libraries ? "healthy" : "degraded"},
                                  {"libraries", libraries},
                                  {"service", "orvo_books"},
                                  {"status", "ok"},
                                  {"version", kServerVersion}};
  return report;
}

// The last /health body, kept as long as the embedder outcome behind it, so
// that a fresh one is answered from memory (the libraries check is a file
// system call, not for an I/O thread). Read by every I/O thread on every
// request: the freshness and the version are atomics, and each thread keeps
// its own copy of the text, taken under the lock only when a newer one is
// kept.
class KeptHealthBody {
 public:
  std::optional<std::string> recent(std::chrono::milliseconds keep) const {
    const std::int64_t at = checked_at_.load(std::memory_order_acquire);
    if (at == kNever || std::chrono::steady_clock::now().time_since_epoch().count() - at >=
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(keep).count())
      return std::nullopt;
    struct Copy {
      std::uint64_t owner = 0;
      std::uint64_t version = 0;
      std::string text;
    };
    thread_local Copy copy;
    if (copy.owner != id_ || copy.version != version_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(mutex_);
      copy.owner = id_;
      copy.version = version_.load(std::memory_order_relaxed);
      copy.text = text_;
    }
    return copy.text;
  }
  void keep(std::string text, std::chrono::steady_clock::time_point checked_at) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t at = checked_at.time_since_epoch().count();
    // A check that began earlier than the one kept does not replace it.
    const std::int64_t kept = checked_at_.load(std::memory_order_relaxed);
    if (kept != kNever && kept > at) return;
    text_ = std::move(text);
    version_.fetch_add(1, std::memory_order_release);
    checked_at_.store(at, std::memory_order_release);
  }

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> ids{0};
    return ++ids;
  }

  // Tells this body's copies from those of another, even one at the same
  // address after this one is gone.
  const std::uint64_t id_ = next_id();
  mutable std::mutex mutex_;
  std::string text_;
  std::atomic<std::uint64_t> version_{0};
  std::atomic<std::int64_t> checked_at_{kNever};
};

}  // namespace

core::json::Value health_probe(const AppState& app) { return health_report(app).body; }

std::string service_descriptor_text() {
  return core::json::dump(core::json::Value{
      {"description", "OpenRPC / JSON-RPC 2.0 API for document collections, book search, and AI processing"},
      {"name", "orvo_books"},
      {"protocol", "openrpc"},
      {"socket", "rpc"},
      {"title", "Orvo Books RPC Server"},
      {"version", kServerVersion}});
}

void register_rpc_routes(RouterBuilder& routes, const std::shared_ptr<const AppState>& app) {
  // Handlers already run on the blocking pool, so the dispatch runs inline.
  auto rpc = [app](const RequestContext& ctx) { return rpc_handler(*app, ctx); };
  auto rpc_from_memory = [app](const RequestContext& ctx) -> std::optional<Response> {
    auto text = answer_rpc_from_memory(*app, ctx.request.body);
    if (!text) return std::nullopt;
    return Response::json(200, std::move(*text));
  };
  RouteOptions text_body{BodyUse::Text, false, {}};
  routes.route("POST", "/rpc", rpc, text_body, rpc_from_memory);
  routes.route("POST", "/api/{context}/books/rpc", rpc, text_body, rpc_from_memory);
  routes.route("GET", "/rpc/discover", discover_handler);
  routes.route("GET", "/openrpc.json", discover_handler);
  routes.route("GET", "/api/{context}/books/rpc/discover", discover_handler);
  auto kept_health = std::make_shared<KeptHealthBody>();
  routes.route(
      "GET", "/health",
      [app, kept_health](const RequestContext&) {
        HealthReport report = health_report(*app);
        std::string text = core::json::dump(report.body);
        kept_health->keep(text, report.checked_at);
        return Response::json(200, std::move(text));
      },
      RouteOptions{}, [app, kept_health](const RequestContext&) -> std::optional<Response> {
        auto text = kept_health->recent(app->health_keep_time);
        if (!text) return std::nullopt;
        return Response::json(200, std::move(*text));
      });
  routes.route("GET", "/.well-known/orvoservice.json",
               [](const RequestContext&) { return Response::json(200, service_descriptor_text()); });
}

}  // namespace orvo::server::rpc
