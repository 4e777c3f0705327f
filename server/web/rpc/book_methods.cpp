// books.list, books.get, books.getPages, books.getPage.
#include <filesystem>
#include <string>

#include "library/books/book_list.hpp"
#include "library/books/exported_book.hpp"
#include "library/books/page_list.hpp"
#include "server/web/rpc/exported_books.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server::rpc {

namespace {

Value book_summary(const library::BookSummary& b) {
  return Value{{"name", b.name}, {"pageCount", b.page_count}, {"path", b.path}, {"title", b.title}};
}

}  // namespace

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

MethodResult rpc_books_get_page(const Value& params, const AppState& app) {
  const std::string* book_name = string_param(params, "book");
  if (book_name == nullptr) return rpc_error(kInvalidParams, "Invalid params: missing 'book' parameter");
  const std::string* page_name = string_param(params, "page");
  if (page_name == nullptr) return rpc_error(kInvalidParams, "Invalid params: missing 'page' parameter");

  auto book = library::load_exported_book_by_name(app.libraries_dir, *book_name);
  if (!book) return rpc_error(kNotFound, "Book '" + *book_name + "' not found");
  const library::ExportedPage* found = nullptr;
  for (const auto& p : book->pages) {
    if (p.pagename == *page_name || p.relative_path == *page_name) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) return rpc_error(kNotFound, "Page '" + *page_name + "' not found in '" + *book_name + "'");

  auto entries = library::list_book_pages(app.libraries_dir, *book_name, std::string_view(found->pagename));
  std::string prev_path;
  std::string next_path;
  Value others = Value::array();
  bool seen_current = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.is_current && !seen_current) {
      seen_current = true;
      if (i > 0) prev_path = entries[i - 1].path;
      if (i + 1 < entries.size()) next_path = entries[i + 1].path;
    }
    others.push_back(Value{{"displayTitle", e.title}, {"isCurrent", e.is_current}, {"path", e.path}});
  }
  return Value{{"book", *book_name},
               {"content", read_page_text(*book, *found).value_or(std::string())},
               {"nextPath", next_path},
               {"otherPages", std::move(others)},
               {"page", found->pagename},
               {"pageNumber", found->page_number},
               {"path", found->relative_path},
               {"prevPath", prev_path},
               {"title", found->title.value_or(found->pagename)}};
}

}  // namespace orvo::server::rpc
