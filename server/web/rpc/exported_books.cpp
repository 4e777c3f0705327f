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

}  // namespace orvo::server::rpc
