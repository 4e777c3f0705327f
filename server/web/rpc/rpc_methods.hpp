// The method handlers of the public JSON-RPC API. Each takes the request's
// params (null when absent) and the shared state and answers a result value
// (objects with sorted keys) or an error; none sees the request id.
//
// Thread safety: handlers may run on many blocking-pool threads at once; they
// reach shared state only through the library layer's guarded operations.
#pragma once

#include "proc_sdk/docs_methods.hpp"
#include "server/web/rpc/rpc_dispatch.hpp"

#include <chrono>
#include <string>

namespace orvo::library {
struct SearchHit;
}

namespace orvo::server::rpc {

// The version the server reports (health, descriptor).
inline constexpr const char* kServerVersion = "0.1.5";

// RFC 3339 in UTC with "+00:00"; a fraction only when not zero, in 3, 6 or
// 9 digits, the fewest that hold it.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// Book reading. books.list, books.get and books.getPages answer from the
// book list and the kept page lists: their answers stand while
// book_list_state does.
std::uint64_t book_list_state(const AppState& app);
MethodResult rpc_books_list(const Value& params, const AppState& app);
MethodResult rpc_books_get(const Value& params, const AppState& app);
MethodResult rpc_books_get_pages(const Value& params, const AppState& app);
MethodResult rpc_books_get_page(const Value& params, const AppState& app);
// The page object as text, written without a tree (its content is most of
// it); the Value form reads it back. Empty: the answer cannot be written.
TextMethodResult rpc_books_get_page_text(const Value& params, const AppState& app);
// The same text when the book's pages are kept and the page's file is small
// enough to read on an I/O thread, else none.
std::optional<std::string> rpc_books_get_page_from_memory(const Value& params, const AppState& app);

// Book PDF.
MethodResult rpc_books_pdf(const Value& params, const AppState& app);

// Book scan, export and re-index.
MethodResult rpc_books_scan(const Value& params, const AppState& app);
MethodResult rpc_books_export(const Value& params, const AppState& app);
MethodResult rpc_books_reindex(const Value& params, const AppState& app);

// Collections: reading and indexing.
MethodResult rpc_collections_scan(const Value& params, const AppState& app);
MethodResult rpc_collections_list(const Value& params, const AppState& app);
MethodResult rpc_collections_get(const Value& params, const AppState& app);
MethodResult rpc_collections_get_pages(const Value& params, const AppState& app);
MethodResult rpc_collections_get_page(const Value& params, const AppState& app);
MethodResult rpc_collections_get_image(const Value& params, const AppState& app);
MethodResult rpc_collections_get_metadata(const Value& params, const AppState& app);
MethodResult rpc_collections_put_metadata(const Value& params, const AppState& app);
MethodResult rpc_collections_process(const Value& params, const AppState& app);

// Collections: changes on disk.
MethodResult rpc_collections_add(const Value& params, const AppState& app);
MethodResult rpc_collections_remove(const Value& params, const AppState& app);
MethodResult rpc_collections_export_to_dir(const Value& params, const AppState& app);

// Libraries and the server.
MethodResult rpc_libraries_list(const Value& params, const AppState& app);
MethodResult rpc_libraries_get(const Value& params, const AppState& app);
MethodResult rpc_server_health(const Value& params, const AppState& app);
// The same result as JSON text while the embedder's last health outcome is
// kept, else none.
std::optional<std::string> rpc_server_health_from_memory(const Value& params, const AppState& app);
MethodResult rpc_admin_logs_get(const Value& params, const AppState& app);
MethodResult rpc_admin_logs_clear(const Value& params, const AppState& app);
MethodResult rpc_discover(const Value& params, const AppState& app);

// Search. The dispatcher asks for the result as text, written without a
// tree (a search's hits are most of its answer); the Value form reads that
// text back. An empty text: the result cannot be written.
TextMethodResult rpc_search_query_text(const Value& params, const AppState& app);
MethodResult rpc_search_query(const Value& params, const AppState& app);
// The result of a search as the tree writer would write it; `warning` is
// left out when empty. Empty when a text is not valid UTF-8.
std::string search_result_text(const std::vector<library::SearchHit>& hits, std::string_view query,
                               std::string_view warning);

// Documentation jobs: the process-manager client answers them; the server
// gives them their context.
using DocsHandler = RpcResponse (*)(const Value& id, const Value& params, const proc_sdk::DocsContext& ctx);
MethodResult run_docs_method(DocsHandler handler, const Value& params, const AppState& app);
template <DocsHandler H>
MethodResult docs_method(const Value& params, const AppState& app) {
  return run_docs_method(H, params, app);
}

}  // namespace orvo::server::rpc
