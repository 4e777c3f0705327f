/*
 * Fills in the ServerHooks through which run_server reaches the library layer and the RPC, web and
 * admin modules. run_server calls the name hook first, then the book list rebuild, and then
 * build_router runs the registrars in the order they are pushed here. The background hook goes to
 * the pool once the socket is bound. The lambdas capture nothing, so what they work on comes in as
 * arguments.
 */
#include "server/routes.hpp"

#include "library/books/book_list.hpp"
#include "library/library/display_names.hpp"
#include "library/ops/background_init.hpp"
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
  hooks.routes.push_back(web_routes_registrar());
  hooks.routes.push_back([](RouterBuilder&, RouterBuilder& admin_routes, const std::shared_ptr<const AppState>&,
                            const AdminState& admin) {
    admin::AdminHooks admin_hooks;
    admin_hooks.export_all_books =
        [](const std::shared_ptr<const AppState>& app) -> core::Result<std::filesystem::path, std::string> {
      auto exported = library::ops::export_all_books(ops_config_for(*app));
      if (!exported.ok()) return core::Err{exported.error().to_string()};
      return std::move(exported).value();
    };
    admin_hooks.handle_rpc_request = [](const std::shared_ptr<const AppState>& app, std::string_view body) {
      return rpc::handle_rpc_request(*app, body);
    };
    admin::register_admin_routes(admin_routes, admin, std::move(admin_hooks));
  });
  hooks.background_init = [](std::shared_ptr<const AppState> app, const std::atomic<bool>& stop) {
    library::ops::background_init(ops_config_for(*app), stop);
  };
  // wait_for_stop is still empty here. run_server takes an empty one as an immediate SIGTERM, so a
  // caller that wants the server to stay up must set it first.
  return hooks;
}

}  // namespace orvo::server
