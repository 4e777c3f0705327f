/*
 * Walks the exported books under a books root, reads single pages out of them and picks typed
 * members out of a request's params. Both walks hand a callback to the library's own directory
 * walk: one only counts folders, the other loads each book and passes on those that load. The two
 * page readers share one private function, which resolves the path against the book's folder
 * before a file is opened. No state is kept between calls.
 */
#include "server/web/rpc/exported_books.hpp"

#include <algorithm>

#include "core/fs/atomic_write.hpp"
#include "library/books/page_list.hpp"
#include "library/ops/book_indexing.hpp"

namespace orvo::server::rpc {

namespace fs = std::filesystem;

std::map<std::string, std::size_t> book_folder_counts(const fs::path& books_root) {
  std::map<std::string, std::size_t> counts;
  // A library gets its entry with its first folder, so one without books is absent from the map;
  // libraries.list turns the missing name into 0.
  library::ops::for_each_exported_book_dir(books_root, nullptr,
                                           [&](const std::string& library, const fs::path&) { ++counts[library]; });
  return counts;
}

void for_each_exported_book(const fs::path& books_root,
                            const std::function<void(const std::string& library, library::ExportedBook& book)>& visit) {
  library::ops::for_each_exported_book_dir(books_root, nullptr, [&](const std::string& library, const fs::path& dir) {
    auto book = library::load_exported_book(dir);
    // The book lives only for this one step, so a visitor has to copy or move out what it wants to
    // keep.
    if (book.ok()) visit(library, book.value());
  });
}

namespace {

core::Result<std::string, std::string> read_page(const library::ExportedBook& book, const library::ExportedPage& page,
                                                 bool text) {
  const auto file = library::content_file(book.folder, page.relative_path);
  if (!file) return core::Err{std::string("page path is outside the book's content folder")};
  auto read = text ? core::read_text_file(*file) : core::read_file(*file);
  if (!read.ok()) return core::Err{read.error().to_string()};
  return std::move(read).value();
}

}  // namespace

core::Result<std::string, std::string> read_page_file(const library::ExportedBook& book,
                                                      const library::ExportedPage& page) {
  return read_page(book, page, false);
}

core::Result<std::string, std::string> read_page_text(const library::ExportedBook& book,
                                                      const library::ExportedPage& page) {
  return read_page(book, page, true);
}

bool is_hashed_pdf_name(std::string_view file, std::string_view prefix) {
  // The 20 is 16 digits plus the 4 characters of ".pdf": with the prefix "a-" a name must be 22
  // long. Testing the length first keeps the digits from overlapping the suffix.
  if (file.size() != prefix.size() + 20 || file.substr(0, prefix.size()) != prefix || !file.ends_with(".pdf")) {
    return false;
  }
  const std::string_view hash = file.substr(prefix.size(), 16);
  return std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string book_library(const library::ExportedBook& book) {
  if (book.namespace_) return *book.namespace_;
  // For <root>/lib/books/intro the two parent steps lead to <root>/lib, whose last part is "lib".
  return book.folder.parent_path().parent_path().filename().string();
}

const std::string* string_param(const core::json::Value& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  // The pointer leads into params, so it holds only while params lives unchanged.
  return it != params.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<bool> bool_param(const core::json::Value& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

const std::string* name_or_first_param(const core::json::Value& params) {
  if (params.is_array()) {
    return !params.empty() && params[0].is_string() ? params[0].get_ptr<const std::string*>() : nullptr;
  }
  return string_param(params, "name");
}

}  // namespace orvo::server::rpc
