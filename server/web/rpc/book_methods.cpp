// books.list, books.get, books.getPages, books.getPage.
#include <filesystem>
#include <string>

#include "library/books/book_list.hpp"
#include "library/books/page_list.hpp"
#include "server/web/rpc/exported_books.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server::rpc {

namespace {

Value book_summary(const library::BookSummary& b) {
  return Value{{"name", b.name}, {"pageCount", b.page_count}, {"path", b.path}, {"title", b.title}};
}

}  // namespace

std::uint64_t book_list_state(const AppState&) { return library::book_list_version(); }

MethodResult rpc_books_list(const Value&, const AppState&) {
  auto list = library::book_list_snapshot();
  Value out = Value::array();
  if (list) {
    for (const auto& b : *list) out.push_back(book_summary(b));
  }
  return out;
}

MethodResult rpc_books_get(const Value& params, const AppState&) {
  const std::string* name = name_or_first_param(params);
  if (name == nullptr) return rpc_error(kInvalidParams, "Invalid params: missing 'name' parameter");
  auto list = library::book_list_snapshot();
  if (list) {
    for (const auto& b : *list) {
      if (b.name == *name) return book_summary(b);
    }
  }
  return rpc_error(kNotFound, "Book not found: " + *name);
}

MethodResult rpc_books_get_pages(const Value& params, const AppState& app) {
  const std::string* name = name_or_first_param(params);
  if (name == nullptr) return rpc_error(kInvalidParams, "Invalid params: missing 'name' parameter");
  Value out = Value::array();
  for (const auto& e : library::list_book_pages(app.libraries_dir, *name, std::nullopt)) {
    out.push_back(Value{{"name", e.name}, {"pageNumber", e.page_number}, {"path", e.path}, {"title", e.title}});
  }
  return out;
}

TextMethodResult rpc_books_get_page_text(const Value& params, const AppState& app) {
  const std::string* book_name = string_param(params, "book");
  if (book_name == nullptr) return core::Err{JsonRpcError{kInvalidParams, "Invalid params: missing 'book' parameter", {}}};
  const std::string* page_name = string_param(params, "page");
  if (page_name == nullptr) return core::Err{JsonRpcError{kInvalidParams, "Invalid params: missing 'page' parameter", {}}};

  auto pages = library::kept_book_pages(app.libraries_dir, *book_name);
  if (pages == nullptr) return core::Err{JsonRpcError{kNotFound, "Book '" + *book_name + "' not found", {}}};
  const auto index = pages->find(*page_name);
  if (!index) {
    return core::Err{JsonRpcError{kNotFound, "Page '" + *page_name + "' not found in '" + *book_name + "'", {}}};
  }
  const library::ExportedPage& found = pages->book->pages[*index];
  const auto& entries = pages->entries;
  // The found page is the one current entry (none when it is blank and
  // so not listed): its neighbours are the book's, whatever their names.
  std::size_t current = entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (pages->entry_pages[i] == *index) current = i;
  }
  const std::string content = library::read_kept_page_text(*pages, *index).value_or(std::string());
  // Members in the order a Value keeps them (sorted by name), so the bytes
  // are those of writing the tree.
  std::string out;
  out.reserve(256 + content.size() + entries.size() * 96);
  bool ok = true;
  const auto field = [&](std::string_view name, std::string_view text) {
    out.append(name);
    ok = core::json::append_string(out, text) && ok;
  };
  const bool listed = current < entries.size();
  field(R"({"book":)", *book_name);
  field(R"(,"content":)", content);
  field(R"(,"nextPath":)", listed && current + 1 < entries.size() ? std::string_view(entries[current + 1].path) : "");
  out.append(R"(,"otherPages":[)");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    field(R"({"displayTitle":)", entries[i].title);
    out.append(i == current ? R"(,"isCurrent":true)" : R"(,"isCurrent":false)");
    field(R"(,"path":)", entries[i].path);
    out.push_back('}');
  }
  out.push_back(']');
  field(R"(,"page":)", found.pagename);
  out.append(R"(,"pageNumber":)").append(std::to_string(found.page_number));
  field(R"(,"path":)", found.relative_path);
  field(R"(,"prevPath":)", listed && current > 0 ? std::string_view(entries[current - 1].path) : "");
  field(R"(,"title":)", found.title ? std::string_view(*found.title) : std::string_view(found.pagename));
  out.push_back('}');
  if (!ok) out.clear();
  return out;
}

MethodResult rpc_books_get_page(const Value& params, const AppState& app) {
  auto text = rpc_books_get_page_text(params, app);
  if (!text.ok()) return core::Err{std::move(text).error()};
  auto value = core::json::parse(text.value());
  if (!value.ok()) return rpc_error(kInternalError, "Internal error: the answer could not be written");
  return std::move(value).value();
}

}  // namespace orvo::server::rpc
