// Router: the one request handler of the server socket, built once at
// start-up from the routes that the API modules register.
//
// From the outside in: the Basic authentication check (when a password is
// configured), the path router, the cross-origin layer around every public
// route and the not-found answer, and the handlers. Routes nested under a
// prefix (the admin API under /admin) stand outside the cross-origin layer.
// Paths are matched as the client sent them, with no normalisation, so
// "/admin/../rpc" is not "/rpc". A pattern segment "{name}" captures one
// non-empty segment, "{*name}" the rest of the path (one byte or more,
// slashes included); literal segments win over captures.
//
// Before a handler runs the router applies the request-body rules: a body
// over 2 MiB is 413, a text body must be UTF-8 (else 400), a JSON body needs
// a JSON Content-Type (else 415) and must parse (else 400) into the route's
// record shape (else 422), and a query string the route takes as a map must
// decode (else 400). GET routes also answer HEAD; a known path with another
// method is 405 with `allow`; an unknown path is 404 with an empty body.
//
// A route may also answer from memory (route()'s `from_memory`): the
// listener then asks answer_inline() on its I/O thread first and sends the
// request to handle() on the pool only when that gives nothing. A route
// whose answers are made from state in memory (route_kept) has its 200
// answers kept per version of that state: the same request (method and
// target) at the same version is answered from memory, bytes shared.
//
// Thread safety: a built Router is immutable; any number of threads may call
// handle() and answer_inline() at once. RouterBuilder is for one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/http/server.hpp"
#include "core/text/percent.hpp"
#include "core/json/json.hpp"

namespace orvo::server {

using core::http::Request;
using core::http::Response;

// Largest request body a handler reads.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
inline constexpr const char* kBodyLimitText = "Failed to buffer the request body: length limit exceeded";

using Params = std::vector<std::pair<std::string, std::string>>;

// What a handler sees of its request; valid for the handler's call only.
struct RequestContext {
  const Request& request;  // method, raw target, headers, body as received
  std::string_view path;   // the raw path, without the query
  std::string_view query;  // the raw query string without '?', "" when none
  Params path_params;      // captures by pattern name, percent-decoded
  Params query_params;     // decoded, only for routes that take the query as a map
  std::optional<core::json::Value> json;  // only for JSON-body routes

  std::optional<std::string_view> param(std::string_view name) const;
  std::optional<std::string_view> query_param(std::string_view name) const;  // the last value given
};

using RouteHandler = std::function<Response(const RequestContext&)>;
// The answer when what it needs is in memory, else none.
using MemoryAnswer = std::function<std::optional<Response>(const RequestContext&)>;
// The version of the state a route's answers are made from; it grows with
// every change and never blocks (it runs on I/O threads).
using StateVersion = std::function<std::uint64_t()>;

enum class BodyUse {
  Ignored,  // not read
  Text,     // whole body, must be UTF-8
  Json,     // JSON Content-Type, parsed into RequestContext::json
  Bytes,    // whole body, any bytes
};

struct RouteOptions {
  BodyUse body = BodyUse::Ignored;
  bool query_map = false;
  // JSON routes: whether the parsed value is the handler's record; the error
  // text is the 422 answer's.
  std::function<core::Result<void, std::string>(const core::json::Value&)> json_shape;
};

// Larger bodies are never answered inline: their UTF-8 and JSON checks alone
// would hold up the I/O thread.
inline constexpr std::size_t kInlineBodyLimit = 16 * 1024;

// Fixed when the router is built.
struct AuthSettings {
  std::optional<std::string> password;  // absent: no Basic authentication
  bool admin_secret = false;            // the admin API checks its own tokens
};

class Router;

class RouterBuilder {
 public:
  // `from_memory` runs on an I/O thread (see Router::answer_inline), so it
  // must not block: no file, socket or peer, no lock that blocking work holds.
  RouterBuilder& route(std::string_view method, std::string_view pattern, RouteHandler handler,
                       RouteOptions options = {}, MemoryAnswer from_memory = {});
  // A route whose answer depends on the request and the state `version`
  // stands for, nothing else: answered on the pool once per version.
  RouterBuilder& route_kept(std::string_view method, std::string_view pattern, RouteHandler handler,
                            StateVersion version, RouteOptions options = {});
  // Mounts the routes of `inner` below `prefix` ("/admin"), outside the
  // cross-origin layer.
  RouterBuilder& nest(std::string_view prefix, RouterBuilder inner);

  // Refuses malformed patterns and a method registered twice for one path.
  core::Result<std::shared_ptr<const Router>, std::string> build(AuthSettings auth) &&;

 private:
  struct Pending {
    std::string method;
    std::string pattern;
    RouteHandler handler;
    RouteOptions options;
    MemoryAnswer from_memory;
    StateVersion kept_version;
    bool cors = true;
  };
  std::vector<Pending> routes_;
};

class Router {
 public:
  // Answers every request; failures are answers.
  Response handle(const Request& request) const;
  // The answer of a route's `from_memory`, after the same checks as handle()
  // (their failures answered too, as handle() would); none for every other
  // request and for a body over kInlineBodyLimit.
  std::optional<Response> answer_inline(const Request& request) const;

  struct Impl;
  explicit Router(std::unique_ptr<Impl> impl);
  ~Router();

 private:
  std::unique_ptr<Impl> impl_;
};

using core::percent_decode;

// The pairs of a query string in order, names and values percent-decoded,
// "+" a space in names and, with `plus_is_space_in_values`, in values (kept
// as a plus where the sign of a number must survive); none when an escape
// is broken.
std::optional<Params> decode_query(std::string_view query, bool plus_is_space_in_values);

}  // namespace orvo::server
