#include "server/web/rpc/exported_books.hpp"

#include <system_error>

#include "library/library/library_files.hpp"

namespace orvo::server::rpc {

namespace fs = std::filesystem;

std::vector<fs::path> book_folders(const fs::path& books_root, const std::string& library) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(books_root / library / "books", ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code e1;
    if (!entry.is_directory(e1)) continue;
    std::error_code e2;
    (void)fs::symlink_status(entry.path() / "book.json", e2);
    if (!e2) out.push_back(entry.path());
  }
  return out;
}

void for_each_exported_book(const fs::path& books_root,
                            const std::function<void(const std::string& library, library::ExportedBook& book)>& visit) {
  for (const std::string& ns : library::list_namespaces(books_root)) {
    for (const auto& folder : book_folders(books_root, ns)) {
      auto book = library::load_exported_book(folder);
      if (book.ok()) visit(ns, book.value());
    }
  }
}

std::string book_library(const library::ExportedBook& book) {
  if (book.namespace_) return *book.namespace_;
  return book.folder.parent_path().parent_path().filename().string();
}

const std::string* string_param(const core::json::Value& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<bool> bool_param(const core::json::Value& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace orvo::server::rpc
