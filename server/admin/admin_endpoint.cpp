/*
 * Answers POST /rpc by checking the caller and then passing the body text to the dispatcher.
 * Registration builds one job pool and one runtime, and the route's lambda shares them across
 * requests. The job starter in the runtime holds the pool, so the pool lives at least as long as
 * the runtime.
 */
#include "server/admin/admin_endpoint.hpp"

#include "core/http/blocking_pool.hpp"
#include "server/admin/admin_token.hpp"

namespace orvo::server::admin {

namespace {

// Re-scans and re-embeds are rare and long; a few at a time is plenty, and
// further ones wait their turn.
constexpr std::size_t kJobThreads = 4;

}  // namespace

Response admin_rpc_handler(const AdminState& state, const AdminRuntime& runtime, const Request& request) {
  // A value here is the reason for the refusal; returning at once keeps the body from the
  // dispatcher.
  if (auto refused = authorize_admin_request(request, state.secret)) {
    return Response::json(auth_error_status(*refused), std::string(auth_error_body(*refused)));
  }
  return Response::json(200, admin_rpc_dispatch(*state.context, runtime, request.body));
}

void register_admin_routes(RouterBuilder& admin_routes, const AdminState& state, AdminHooks hooks) {
  auto jobs = std::make_shared<core::http::BlockingPool>(kJobThreads);
  auto runtime = std::make_shared<AdminRuntime>();
  runtime->start_job = [jobs](std::function<void()> job) { return jobs->post(std::move(job)); };
  runtime->hooks = std::move(hooks);
  RouteOptions options;
  options.body = BodyUse::Text;
  admin_routes.route(
      "POST", "/rpc",
      [state, runtime](const RequestContext& ctx) { return admin_rpc_handler(state, *runtime, ctx.request); },
      std::move(options));
}

}  // namespace orvo::server::admin
