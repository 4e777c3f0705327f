/*
 * Bundles the registration of the MCP, API, file, import, transcribe and URL PDF routes into one
 * callable. Nothing is registered until the caller runs it; it fills the first builder and leaves
 * the second and the admin state untouched.
 */
#include "server/web/web_routes.hpp"

#include "server/web/http/api_routes.hpp"
#include "server/web/http/file_routes.hpp"
#include "server/web/http/import_routes.hpp"
#include "server/web/http/transcribe.hpp"
#include "server/web/http/url_pdf_routes.hpp"
#include "server/web/mcp/mcp_endpoint.hpp"

namespace orvo::server {

RouteRegistrar web_routes_registrar() {
  return [](RouterBuilder& routes, RouterBuilder&, const std::shared_ptr<const AppState>& app, const AdminState&) {
    register_mcp_routes(routes, app);
    register_api_routes(routes, app);
    register_file_routes(routes, app);
    register_import_routes(routes, app);
    register_transcribe_routes(routes);
    register_url_pdf_routes(routes, app);
  };
}

}  // namespace orvo::server
