#include "library/books/book_list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <mutex>
#include <optional>
#include <system_error>

#include <tbb/parallel_for.h>

#include "core/fs/atomic_write.hpp"
#include "core/text/utf8.hpp"
#include "library/ai/page_metadata.hpp"
#include "library/books/exported_book.hpp"
#include "library/books/stamped_cache.hpp"
#include "library/library/library_files.hpp"

namespace orvo::library {
namespace fs = std::filesystem;

namespace {

// What the title lookup needs of one library as the last rebuild saw it.
struct LibraryTitles {
  FileStamp books_dir;
  bool usable = false;  // the books/ folder had settled when it was listed
  // Every book folder in listing order, with its title when its book.json
  // loaded; a folder without one may be exported after the rebuild.
  std::vector<std::pair<std::optional<std::string>, fs::path>> titles;
};
struct TitleIndex {
  fs::path root;
  std::unordered_map<std::string, LibraryTitles> libraries;
};

std::mutex g_book_list_mu;
std::shared_ptr<const BookList> g_book_list = std::make_shared<const BookList>();
std::shared_ptr<const TitleIndex> g_title_index;
// Counts the book.json writes of this process; a rebuild that overlapped one
// may have read the old title and keeps no index.
std::uint64_t g_book_json_writes = 0;
std::uint64_t g_book_list_version = 0;

// Tags of page-metadata files, kept while the file is unchanged: a rebuild
// after an import then parses only what the import wrote.
StampedCache<std::vector<std::string>>& tag_cache() {
  static StampedCache<std::vector<std::string>> cache;
  return cache;
}

std::shared_ptr<const std::vector<std::string>> read_tags(const fs::path& file) {
  auto text = core::read_text_file(file);
  if (!text.ok()) return nullptr;
  auto tags = document_metadata_tags_from_toml(*text);
  if (!tags.ok()) return nullptr;
  return std::make_shared<const std::vector<std::string>>(std::move(tags).value());
}

std::mutex g_library_names_mu;
LibraryNames g_library_names;
// Set once a removal has made the published names authoritative even when
// they are empty, so a deleted last library does not fall back to the
// start-up names.
bool g_library_names_pruned = false;
// The size of LIBRARY_NAMES once it stands for the names (published or
// pruned), -1 while the start-up names do; kept under the lock, read without
// it by every health answer.
std::atomic<std::int64_t> g_library_count{-1};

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
    const fs::path& file = it->path();
    if (!has_toml_extension(file)) continue;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    auto file_tags = tag_cache().get(file.native(), FileStamp::of(st), [&] { return read_tags(file); });
    if (file_tags) tags.insert(tags.end(), file_tags->begin(), file_tags->end());
  }
}

struct BookDir {
  fs::path path;
  std::string library;
};

std::optional<FileStamp> stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStamp::of(st);
}

}  // namespace

std::optional<BookSummary> summarize_book(const fs::path& book_dir, const std::string& library) {
  auto shared = load_exported_book_shared(book_dir);
  if (shared == nullptr) return std::nullopt;
  const ExportedBook& book = *shared;
  BookSummary s;
  const std::string name = book_dir.filename().native();
  if (core::is_valid_utf8(name)) s.name = name;
  s.path = core::utf8_lossy(book_dir.native());
  s.title = book.title;
  s.tags = book.keywords;
  add_page_tags(book_dir / ".ai", s.tags);
  sort_unique(s.tags);
  s.namespace_ = book.namespace_ ? *book.namespace_ : library;
  for (const ExportedPage& p : book.pages) {
    // A loaded book's paths came out of JSON text, so they are UTF-8 already.
    if (!p.collection_path.empty()) s.source_paths.push_back(p.collection_path.native());
  }
  sort_unique(s.source_paths);
  s.page_count = book.pages.size();
  return s;
}

void rebuild_book_list(const fs::path& books_root) {
  std::uint64_t writes_at_start = 0;
  {
    std::lock_guard lock(g_book_list_mu);
    writes_at_start = g_book_json_writes;
  }
  // The walk is cheap next to reading and parsing; it runs first so the
  // loads can run side by side and still land in listing order.
  std::vector<BookDir> dirs;
  auto index = std::make_shared<TitleIndex>();
  index->root = books_root;
  std::error_code ec;
  fs::directory_iterator root(books_root, ec);
  if (!ec) {
    for (; root != fs::directory_iterator(); root.increment(ec)) {
      if (ec) break;
      std::error_code dec;
      // The entry's type comes with the listing; only links cost a stat.
      if (!root->is_directory(dec)) continue;
      const std::string raw = root->path().filename().native();
      if (!raw.empty() && raw[0] == '.') continue;
      const std::string library = core::is_valid_utf8(raw) ? raw : std::string();
      const fs::path books_dir = root->path() / "books";
      // Stamped before the listing, so a book folder made during it changes
      // the stamp and sends later title lookups to the disk.
      const auto books_stamp = stamp_of(books_dir);
      std::error_code bec;
      fs::directory_iterator books(books_dir, bec);
      if (bec || !books_stamp) continue;
      index->libraries[library].books_dir = *books_stamp;
      index->libraries[library].usable = books_stamp->settled();
      for (; books != fs::directory_iterator(); books.increment(bec)) {
        if (bec) break;
        std::error_code sec;
        if (!books->is_directory(sec)) continue;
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
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    auto& titles = index->libraries[dirs[i].library].titles;
    if (!loaded[i]) {
      titles.emplace_back(std::nullopt, std::move(dirs[i].path));
      continue;
    }
    titles.emplace_back(loaded[i]->title, std::move(dirs[i].path));
    list->push_back(std::move(*loaded[i]));
  }

  std::shared_ptr<const BookList> old;
  std::shared_ptr<const TitleIndex> old_index;
  {
    std::lock_guard lock(g_book_list_mu);
    old = std::exchange(g_book_list, std::move(list));
    ++g_book_list_version;
    if (g_book_json_writes != writes_at_start) index.reset();
    old_index = std::exchange(g_title_index, std::move(index));
  }
  // The old values are freed here, outside the lock.
}

std::shared_ptr<const BookList> book_list_snapshot() {
  std::lock_guard lock(g_book_list_mu);
  return g_book_list;
}

BookList current_book_list() { return *book_list_snapshot(); }

void drop_cached_tags() { tag_cache().clear(); }

void forget_listed_titles() {
  std::shared_ptr<const TitleIndex> old;
  std::lock_guard lock(g_book_list_mu);
  ++g_book_json_writes;
  ++g_book_list_version;
  old = std::exchange(g_title_index, nullptr);
}

std::uint64_t book_list_version() {
  std::lock_guard lock(g_book_list_mu);
  return g_book_list_version;
}

std::optional<std::vector<fs::path>> listed_books_titled(const fs::path& books_root, const std::string& library,
                                                         std::string_view title) {
  std::shared_ptr<const TitleIndex> index;
  {
    std::lock_guard lock(g_book_list_mu);
    index = g_title_index;
  }
  if (index == nullptr || index->root != books_root) return std::nullopt;
  auto it = index->libraries.find(library);
  if (it == index->libraries.end() || !it->second.usable ||
      stamp_of(books_root / library / "books") != it->second.books_dir) {
    return std::nullopt;
  }
  std::vector<fs::path> out;
  for (const auto& [t, dir] : it->second.titles) {
    if (!t || *t == title) out.push_back(dir);
  }
  return out;
}

LibraryNames current_library_names(const LibraryNames& startup_names) {
  std::lock_guard lock(g_library_names_mu);
  return g_library_names.empty() && !g_library_names_pruned ? startup_names : g_library_names;
}

std::size_t current_library_count(const LibraryNames& startup_names) {
  const std::int64_t count = g_library_count.load(std::memory_order_acquire);
  return count < 0 ? startup_names.size() : static_cast<std::size_t>(count);
}

namespace {
void count_library_names_locked() {
  const bool startup = g_library_names.empty() && !g_library_names_pruned;
  g_library_count.store(startup ? -1 : static_cast<std::int64_t>(g_library_names.size()), std::memory_order_release);
}
}  // namespace

void publish_library_names(const LibraryNames& names) {
  std::lock_guard lock(g_library_names_mu);
  for (const auto& [name, display] : names) g_library_names[name] = display;
  count_library_names_locked();
}

void remove_library_name(const std::string& name, const LibraryNames& startup_names) {
  std::lock_guard lock(g_library_names_mu);
  if (g_library_names.empty() && !g_library_names_pruned) g_library_names = startup_names;
  g_library_names.erase(name);
  g_library_names_pruned = true;
  count_library_names_locked();
}

}  // namespace orvo::library
