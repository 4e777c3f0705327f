#include "library/books/book_list.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>

#include <tbb/parallel_for.h>

#include "core/fs/atomic_write.hpp"
#include "core/text/utf8.hpp"
#include "library/ai/page_metadata.hpp"
#include "library/books/exported_book.hpp"
#include "library/library/library_files.hpp"

namespace orvo::library {
namespace fs = std::filesystem;

namespace {

std::mutex g_book_list_mu;
std::shared_ptr<const BookList> g_book_list = std::make_shared<const BookList>();

std::mutex g_library_names_mu;
LibraryNames g_library_names;

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

void add_page_tags(const fs::path& ai_dir, std::vector<std::string>& tags) {
  std::error_code ec;
  fs::directory_iterator it(ai_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!has_toml_extension(it->path())) continue;
    auto text = core::read_text_file(it->path());
    if (!text.ok()) continue;
    auto meta = document_metadata_from_toml(*text);
    if (!meta.ok()) continue;
    for (std::string& t : meta->tags) tags.push_back(std::move(t));
  }
}

struct BookDir {
  fs::path path;
  std::string library;
};

}  // namespace

std::optional<BookSummary> summarize_book(const fs::path& book_dir, const std::string& library) {
  auto loaded = load_exported_book(book_dir);
  if (!loaded.ok()) return std::nullopt;
  ExportedBook& book = *loaded;
  BookSummary s;
  const std::string name = book_dir.filename().native();
  if (core::is_valid_utf8(name)) s.name = name;
  s.path = core::utf8_lossy(book_dir.native());
  s.title = std::move(book.title);
  s.tags = std::move(book.keywords);
  add_page_tags(book_dir / ".ai", s.tags);
  sort_unique(s.tags);
  s.namespace_ = book.namespace_ ? std::move(*book.namespace_) : library;
  for (const ExportedPage& p : book.pages) {
    if (!p.collection_path.empty()) s.source_paths.push_back(core::utf8_lossy(p.collection_path.native()));
  }
  sort_unique(s.source_paths);
  s.page_count = book.pages.size();
  return s;
}

void rebuild_book_list(const fs::path& books_root) {
  // The walk is cheap next to reading and parsing; it runs first so the
  // loads can run side by side and still land in listing order.
  std::vector<BookDir> dirs;
  std::error_code ec;
  fs::directory_iterator root(books_root, ec);
  if (!ec) {
    for (; root != fs::directory_iterator(); root.increment(ec)) {
      if (ec) break;
      std::error_code dec;
      if (!fs::is_directory(root->path(), dec)) continue;
      const std::string raw = root->path().filename().native();
      if (!raw.empty() && raw[0] == '.') continue;
      const std::string library = core::is_valid_utf8(raw) ? raw : std::string();
      std::error_code bec;
      fs::directory_iterator books(root->path() / "books", bec);
      if (bec) continue;
      for (; books != fs::directory_iterator(); books.increment(bec)) {
        if (bec) break;
        std::error_code sec;
        if (!fs::is_directory(books->path(), sec)) continue;
        dirs.push_back(BookDir{books->path(), library});
      }
    }
  }

  std::vector<std::optional<BookSummary>> loaded(dirs.size());
  tbb::parallel_for(std::size_t{0}, dirs.size(), [&](std::size_t i) {
    loaded[i] = summarize_book(dirs[i].path, dirs[i].library);
  });
  auto list = std::make_shared<BookList>();
  list->reserve(loaded.size());
  for (auto& s : loaded) {
    if (s) list->push_back(std::move(*s));
  }

  std::shared_ptr<const BookList> old;
  {
    std::lock_guard lock(g_book_list_mu);
    old = std::exchange(g_book_list, std::move(list));
  }
  // `old` is freed here, outside the lock.
}

std::shared_ptr<const BookList> book_list_snapshot() {
  std::lock_guard lock(g_book_list_mu);
  return g_book_list;
}

BookList current_book_list() { return *book_list_snapshot(); }

LibraryNames current_library_names(const LibraryNames& startup_names) {
  std::lock_guard lock(g_library_names_mu);
  return g_library_names.empty() ? startup_names : g_library_names;
}

void publish_library_names(const LibraryNames& names) {
  std::lock_guard lock(g_library_names_mu);
  for (const auto& [name, display] : names) g_library_names[name] = display;
}

}  // namespace orvo::library
