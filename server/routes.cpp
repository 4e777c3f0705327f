#include "server/routes.hpp"

#include "library/books/book_list.hpp"
#include "library/library/display_names.hpp"
#include "library/ops/book_export_all.hpp"
#include "server/admin/admin_endpoint.hpp"
#include "server/web/rpc/rpc_dispatch.hpp"
#include "server/web/rpc/rpc_routes.hpp"
#include "server/web/web_routes.hpp"

namespace orvo::server {

ServerHooks default_server_hooks() {
  ServerHooks hooks;
  hooks.library_names = [](const std::filesystem::path& books_root) {
    auto names = library::library_display_names(books_root);
    library::publish_library_names(names);
    return names;
  };
  hooks.rebuild_book_list = [](const std::filesystem::path& books_root) { library::rebuild_book_list(books_root); };
  hooks.routes.push_back([](RouterBuilder& routes, RouterBuilder&, const std::shared_ptr<const AppState>& app,
                            const AdminState&) { rpc::register_rpc_routes(routes, app); });
  // The HTTP/MCP and admin modules register their routes here,
  // and the library operations their background initialisation.
  hooks.routes.push_back(web_routes_registrar());
  hooks.routes.push_back([](RouterBuilder&, RouterBuilder& admin_routes, const std::shared_ptr<const AppState>&,
                            const AdminState& admin) {
    admin::AdminHooks admin_hooks;
    admin_hooks.export_all_books =
        [](const std::shared_ptr<const AppState>& app) -> core::Result<std::filesystem::path, std::string> {
      library::ops::OpsConfig config;
      config.libraries_dir = app->libraries_dir;
      config.embedder_url = app->embedder_url;
      config.ai_concurrency = app->ai_concurrency;
      config.force_reindex = app->force_reindex;
      config.push_ai = app->push_ai;
      config.skip_discover = app->skip_discover;
      auto exported = library::ops::export_all_books(config);
      if (!exported.ok()) return core::Err{exported.error().to_string()};
      return std::move(exported).value();
    };
    admin_hooks.handle_rpc_request = [](const std::shared_ptr<const AppState>& app, std::string_view body) {
      return rpc::handle_rpc_request(*app, body);
    };
    admin::register_admin_routes(admin_routes, admin, std::move(admin_hooks));
  });
  return hooks;
}

}  // namespace orvo::server
