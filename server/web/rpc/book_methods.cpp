// books.list, books.get, books.getPages, books.getPage.
#include <filesystem>
#include <string>

#include "library/books/book_list.hpp"
#include "library/books/page_list.hpp"
#include "server/kept_answers.hpp"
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

namespace {

// What a book's page answers hold but the book's name as asked and the
// page's content, written once per kept page list, so that an answer is a
// few copies around the content whatever the number of pages.
struct PageAnswers {
  std::shared_ptr<const library::BookPages> pages;
  // The otherPages entries, every one with "isCurrent":false.
  std::string other_pages;
  struct Page {
    std::string next;  // ,"nextPath":... ,"otherPages":[
    // Where in other_pages its entry's "false" is; npos when not listed.
    std::size_t current_at = std::string::npos;
    std::string rest;  // ],"page":... to the closing brace
    bool writable = true;
  };
  std::vector<Page> by_page;  // in book->pages order
};

constexpr std::string_view kNotCurrent = "false";

// Members in the order a Value keeps them (sorted by name), so the bytes
// are those of writing the tree.
std::shared_ptr<const PageAnswers> make_page_answers(std::shared_ptr<const library::BookPages> pages) {
  auto out = std::make_shared<PageAnswers>();
  const auto& entries = pages->entries;
  bool ok = true;
  const auto field = [&ok](std::string& to, std::string_view name, std::string_view text) {
    to.append(name);
    ok = core::json::append_string(to, text) && ok;
  };
  std::vector<std::size_t> false_at(entries.size());
  out->other_pages.reserve(entries.size() * 96);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out->other_pages.push_back(',');
    field(out->other_pages, R"({"displayTitle":)", entries[i].title);
    out->other_pages.append(R"(,"isCurrent":)");
    false_at[i] = out->other_pages.size();
    out->other_pages.append(kNotCurrent);
    field(out->other_pages, R"(,"path":)", entries[i].path);
    out->other_pages.push_back('}');
  }
  const bool list_ok = ok;
  // The found page is the one current entry (none when it is blank and
  // so not listed): its neighbours are the book's, whatever their names.
  std::vector<std::size_t> entry_of(pages->book->pages.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) entry_of[pages->entry_pages[i]] = i;
  out->by_page.resize(pages->book->pages.size());
  for (std::size_t p = 0; p < out->by_page.size(); ++p) {
    const library::ExportedPage& found = pages->book->pages[p];
    PageAnswers::Page& page = out->by_page[p];
    const std::size_t current = entry_of[p];
    const bool listed = current < entries.size();
    ok = true;
    field(page.next, R"(,"nextPath":)", listed && current + 1 < entries.size() ? std::string_view(entries[current + 1].path) : "");
    page.next.append(R"(,"otherPages":[)");
    if (listed) page.current_at = false_at[current];
    page.rest.push_back(']');
    field(page.rest, R"(,"page":)", found.pagename);
    page.rest.append(R"(,"pageNumber":)").append(std::to_string(found.page_number));
    field(page.rest, R"(,"path":)", found.relative_path);
    field(page.rest, R"(,"prevPath":)", listed && current > 0 ? std::string_view(entries[current - 1].path) : "");
    field(page.rest, R"(,"title":)", found.title ? std::string_view(*found.title) : std::string_view(found.pagename));
    page.rest.push_back('}');
    page.writable = ok && list_ok;
  }
  out->pages = std::move(pages);
  return out;
}

// The page answers of the kept page lists, by books root and book name.
KeptAnswers<PageAnswers>& kept_page_answers() {
  static KeptAnswers<PageAnswers> kept;
  return kept;
}

std::string page_answers_key(const AppState& app, std::string_view book_name) {
  std::string key = app.libraries_dir.native();
  key.push_back('\0');
  key.append(book_name);
  return key;
}

// The answer of page `index`; empty when it cannot be written.
std::string write_page_answer(const PageAnswers& answers, std::size_t index, std::string_view book_name,
                              std::string_view content) {
  const PageAnswers::Page& page = answers.by_page.at(index);
  std::string out;
  if (!page.writable) return out;
  out.reserve(32 + book_name.size() + content.size() * 11 / 10 + page.next.size() + answers.other_pages.size() +
              page.rest.size());
  out.append(R"({"book":)");
  bool ok = core::json::append_string(out, book_name);
  out.append(R"(,"content":)");
  ok = core::json::append_string(out, content) && ok;
  out.append(page.next);
  if (page.current_at == std::string::npos) {
    out.append(answers.other_pages);
  } else {
    const std::string_view list = answers.other_pages;
    out.append(list.substr(0, page.current_at)).append("true").append(list.substr(page.current_at + kNotCurrent.size()));
  }
  out.append(page.rest);
  if (!ok) out.clear();
  return out;
}

// Larger pages are read on the pool.
constexpr std::size_t kMaxPageReadInMemory = 64 * 1024;

}  // namespace

TextMethodResult rpc_books_get_page_text(const Value& params, const AppState& app) {
  const std::string* book_name = string_param(params, "book");
  if (book_name == nullptr) return core::Err{JsonRpcError{kInvalidParams, "Invalid params: missing 'book' parameter", {}}};
  const std::string* page_name = string_param(params, "page");
  if (page_name == nullptr) return core::Err{JsonRpcError{kInvalidParams, "Invalid params: missing 'page' parameter", {}}};

  // Read first: answers made while the list changes are kept under the
  // older version, which no later lookup asks for.
  const std::uint64_t version = library::book_list_version();
  std::string key = page_answers_key(app, *book_name);
  auto answers = kept_page_answers().find(key, version);
  if (answers == nullptr) {
    auto pages = library::kept_book_pages(app.libraries_dir, *book_name);
    if (pages == nullptr) return core::Err{JsonRpcError{kNotFound, "Book '" + *book_name + "' not found", {}}};
    answers = make_page_answers(std::move(pages));
    kept_page_answers().keep(std::move(key), version, answers);
  }
  const auto index = answers->pages->find(*page_name);
  if (!index) {
    return core::Err{JsonRpcError{kNotFound, "Page '" + *page_name + "' not found in '" + *book_name + "'", {}}};
  }
  const std::string content = library::read_kept_page_text(*answers->pages, *index).value_or(std::string());
  return write_page_answer(*answers, *index, *book_name, content);
}

std::optional<std::string> rpc_books_get_page_from_memory(const Value& params, const AppState& app) {
  const std::string* book_name = string_param(params, "book");
  const std::string* page_name = string_param(params, "page");
  if (book_name == nullptr || page_name == nullptr) return std::nullopt;
  auto answers = kept_page_answers().find(page_answers_key(app, *book_name), library::book_list_version());
  if (answers == nullptr) return std::nullopt;
  const auto index = answers->pages->find(*page_name);
  if (!index) return std::nullopt;
  const auto content = library::read_small_kept_page_text(*answers->pages, *index, kMaxPageReadInMemory);
  if (!content) return std::nullopt;
  std::string out = write_page_answer(*answers, *index, *book_name, *content);
  if (out.empty()) return std::nullopt;
  return out;
}

MethodResult rpc_books_get_page(const Value& params, const AppState& app) {
  return method_result_of_text(rpc_books_get_page_text(params, app));
}

}  // namespace orvo::server::rpc
