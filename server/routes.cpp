#include "server/routes.hpp"

#include "library/books/book_list.hpp"
#include "library/library/display_names.hpp"
#include "server/admin/admin_endpoint.hpp"

namespace orvo::server {

ServerHooks default_server_hooks() {
  ServerHooks hooks;
  hooks.library_names = [](const std::filesystem::path& books_root) {
    auto names = library::library_display_names(books_root);
    library::publish_library_names(names);
    return names;
  };
  hooks.rebuild_book_list = [](const std::filesystem::path& books_root) { library::rebuild_book_list(books_root); };
  // The JSON-RPC, HTTP/MCP and admin modules register their routes here,
  // and the library operations their background initialisation.
  hooks.routes.push_back([](RouterBuilder&, RouterBuilder& admin_routes, const std::shared_ptr<const AppState>&,
                            const AdminState& admin) { admin::register_admin_routes(admin_routes, admin, {}); });
  return hooks;
}

}  // namespace orvo::server
