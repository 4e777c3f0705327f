// The one walk over the exported books of a books root that the methods
// share: libraries in list_namespaces order, then the book folders of each
// library's books/ in directory order. Folders that cannot be listed and
// book.json files that do not load are skipped without a message.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "library/books/exported_book.hpp"

namespace orvo::server::rpc {

// The number of book folders (directories holding a book.json) of each
// library; no book.json is opened.
std::map<std::string, std::size_t> book_folder_counts(const std::filesystem::path& books_root);

// Calls `visit` with the library directory's name and each loaded book.
void for_each_exported_book(const std::filesystem::path& books_root,
                            const std::function<void(const std::string& library, library::ExportedBook& book)>& visit);

// The file of a page, <book>/content/<relative_path>; a relative path that
// is absolute or climbs out of content/ (book.json is outside input) is
// refused like a missing file. The text variant also refuses bytes that are
// not UTF-8.
core::Result<std::string, std::string> read_page_file(const library::ExportedBook& book,
                                                      const library::ExportedPage& page);
core::Result<std::string, std::string> read_page_text(const library::ExportedBook& book,
                                                      const library::ExportedPage& page);

// True when `file` is exactly <prefix><16 lower-case hex digits>.pdf, the
// name of a cached PDF of one content hash.
bool is_hashed_pdf_name(std::string_view file, std::string_view prefix);

// The vector namespace a book is indexed into and searched in: book.json's
// namespace, else the name of the library directory holding the book (the
// book list's namespace, which the search service reads).
std::string book_library(const library::ExportedBook& book);

// Reads of a params object: a member counts only with the expected type.
const std::string* string_param(const core::json::Value& params, const char* key);
std::optional<bool> bool_param(const core::json::Value& params, const char* key);
// params.name, or the first element when params is an array.
const std::string* name_or_first_param(const core::json::Value& params);

}  // namespace orvo::server::rpc
