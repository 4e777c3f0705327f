// The one walk over the exported books of a books root that the methods
// share: libraries in list_namespaces order, then the book folders of each
// library's books/ in directory order. Folders that cannot be listed and
// book.json files that do not load are skipped without a message.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "library/books/exported_book.hpp"

namespace orvo::server::rpc {

// Directories below <root>/<library>/books holding a book.json whose status
// can be read; empty when the folder cannot be listed.
std::vector<std::filesystem::path> book_folders(const std::filesystem::path& books_root, const std::string& library);

// Calls `visit` with the library directory's name and each loaded book.
void for_each_exported_book(const std::filesystem::path& books_root,
                            const std::function<void(const std::string& library, library::ExportedBook& book)>& visit);

// The vector namespace a book is indexed into and searched in: book.json's
// namespace, else the name of the library directory holding the book (the
// book list's namespace, which the search service reads).
std::string book_library(const library::ExportedBook& book);

// Reads of a params object: a member counts only with the expected type.
const std::string* string_param(const core::json::Value& params, const char* key);
std::optional<bool> bool_param(const core::json::Value& params, const char* key);

}  // namespace orvo::server::rpc
