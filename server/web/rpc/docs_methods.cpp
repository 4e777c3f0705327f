// The docs.* methods get their context from the server's state.
#include "library/books/exported_book.hpp"
#include "proc_sdk/docs_methods.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server::rpc {

namespace {

proc_sdk::DocsContext docs_context(const AppState& app) {
  proc_sdk::DocsContext ctx;
  ctx.docs_tool = app.docs_dir;
  ctx.proc_socket = app.proc_socket;
  ctx.libraries_dir = app.libraries_dir;
  // Captures a copy of the directory, so the lookup stays usable after app is gone. An unknown
  // book is an empty optional, not an error.
  ctx.find_book_folder = [root = app.libraries_dir](std::string_view name) -> std::optional<std::filesystem::path> {
    auto book = library::load_exported_book_by_name(root, name);
    if (!book) return std::nullopt;
    return book->folder;
  };
  return ctx;
}

}  // namespace

MethodResult run_docs_method(DocsHandler handler, const Value& params, const AppState& app) {
  RpcResponse answer = handler(nullptr, params, docs_context(app));
  // An error wins over a result, and an answer with neither becomes JSON null, so the caller gets
  // either an error or a value.
  if (answer.error) return core::Err{std::move(*answer.error)};
  return answer.result ? std::move(*answer.result) : Value(nullptr);
}

}  // namespace orvo::server::rpc
