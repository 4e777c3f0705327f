#include "library/books/book_list.hpp"

#include <fcntl.h>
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
#include "library/books/tag_digest.hpp"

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
// Read without the lock by answers kept per version on I/O threads.
std::atomic<std::uint64_t> g_book_list_version{0};
std::atomic<std::uint64_t> g_library_names_version{0};

// Tags of page-metadata files, kept while the file is unchanged: a rebuild
// after an import then parses only what the import wrote.
StampedCache<std::vector<std::string>>& tag_cache() {
  static StampedCache<std::vector<std::string>> cache;
  return cache;
}

// The books' tag digests as last read, while their files are unchanged, so
// a warm rebuild reads none of them again.
StampedCache<TagDigest>& digest_cache() {
  static StampedCache<TagDigest> cache;
  return cache;
}

// `buffer` is reused from file to file. Only regular files are read: a FIFO
// put in a book folder would hold the rebuild for good.
constexpr core::ReadLimits kRegularOnly{.regular_only = true};
// A thread's read buffer is given back past this size, so one large file
// does not stay in memory for good.
constexpr std::size_t kKeptBufferBytes = std::size_t{1} << 20;

std::shared_ptr<const std::vector<std::string>> read_tags(const std::string& file, std::string& buffer) {
  auto text = core::read_file_at(AT_FDCWD, file.c_str(), buffer, kRegularOnly);
  if (!text.ok() || !core::is_valid_utf8(*text)) return nullptr;
  auto tags = document_metadata_tags_from_toml(*text);
  if (!tags.ok()) return nullptr;
  return std::make_shared<const std::vector<std::string>>(std::move(tags).value());
}

// A digest holds a line per page-metadata file of one book; one larger than
// this is no digest of ours and is written again.
constexpr core::ReadLimits kDigestLimits = core::ReadLimits::read_back(std::size_t{64} << 20);

std::shared_ptr<const TagDigest> read_digest(const std::string& file, std::string& buffer) {
  auto text = core::read_file_at(AT_FDCWD, file.c_str(), buffer, kDigestLimits);
  if (!text.ok()) return nullptr;
  auto digest = parse_tag_digest(*text);
  if (!digest) return nullptr;
  return std::make_shared<const TagDigest>(std::move(*digest));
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

std::optional<FileStamp> stamp_of_file(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp::of(st);
}

// The metadata copies of a book's pages, relative to the book folder, where
// the export puts them: .ai/ and the page's content path, ending in .toml.
// Sorted, each once. book.json comes from outside, so a path that would
// leave the folder is passed over.
std::vector<std::string> page_metadata_files(const ExportedBook& book) {
  std::vector<std::string> out;
  out.reserve(book.pages.size());
  for (const ExportedPage& page : book.pages) {
    const std::string_view rel = page.relative_path;
    if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) continue;
    bool up = false;
    for (std::size_t at = 0; at <= rel.size() && !up;) {
      const std::size_t slash = std::min(rel.find('/', at), rel.size());
      up = rel.substr(at, slash - at) == "..";
      at = slash + 1;
    }
    if (!up) out.push_back(metadata_file_for(rel));
  }
  sort_unique(out);
  return out;
}

// Adds the tags of the book's page-metadata files: from its digest for each
// file still as the digest saw it, else from the file (or the memory of an
// earlier read). The digest is written again only when what it should hold
// has changed, so an unchanged book costs a stat per file and no write.
void add_page_tags(const fs::path& book_dir, const ExportedBook& book, std::vector<std::string>& tags) {
  // One path string, its tail replaced file by file: no allocation a file.
  std::string path = book_dir.native() + '/';
  const std::size_t base = path.size();
  auto at = [&](std::string_view name) -> const std::string& {
    path.resize(base);
    path += name;
    return path;
  };
  const auto digest_stamp = stamp_of_file(at(kTagDigestFile));
  // Kept per thread: a fresh one a book would be a large allocation each.
  thread_local std::string buffer;
  struct GiveBack {
    ~GiveBack() {
      if (buffer.size() > kKeptBufferBytes) std::string().swap(buffer);
    }
  } give_back;
  std::shared_ptr<const TagDigest> digest;
  if (digest_stamp) digest = digest_cache().get(path, *digest_stamp, [&] { return read_digest(path, buffer); });
  struct Seen {
    const std::string* file;
    FileStamp stamp;
    const std::vector<std::string>* tags;  // null: the file does not load
  };
  const std::vector<std::string> files = page_metadata_files(book);
  std::vector<Seen> settled;  // what the digest should hold
  std::vector<std::shared_ptr<const std::vector<std::string>>> read;  // keeps tags read here alive
  bool changed = digest_stamp && digest == nullptr;  // one that does not read is written again
  for (const std::string& rel : files) {
    const auto stamp = stamp_of_file(at(rel));
    if (!stamp) continue;
    const std::vector<std::string>* file_tags = nullptr;
    const TagDigestEntry* entry = digest ? find_tag_digest_entry(*digest, rel, *stamp) : nullptr;
    if (entry != nullptr) {
      file_tags = &entry->tags;
    } else {
      read.push_back(tag_cache().get(path, *stamp, [&] { return read_tags(path, buffer); }));
      file_tags = read.back().get();
    }
    if (file_tags) tags.insert(tags.end(), file_tags->begin(), file_tags->end());
    // A file changed within the last second could change again under the
    // same stamp: it stays out of the digest until it settles.
    if (!stamp->settled()) continue;
    changed = changed || entry == nullptr;
    settled.push_back(Seen{&rel, *stamp, file_tags});
  }
  // Entries of files that are gone or not settled are dropped.
  changed = changed || settled.size() != (digest ? digest->size() : 0);
  if (!changed) return;
  TagDigest fresh;
  fresh.reserve(settled.size());
  for (const Seen& seen : settled) {
    fresh.push_back(TagDigestEntry{*seen.file, seen.stamp, seen.tags ? *seen.tags : std::vector<std::string>{}});
  }
  // A cache: a book folder that cannot take it is read in full next time.
  (void)core::write_file_atomic(at(kTagDigestFile), tag_digest_text(fresh), 0644, core::Durability::Unsynced);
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
  add_page_tags(book_dir, book, s.tags);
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

void drop_cached_tags() {
  tag_cache().clear();
  digest_cache().clear();
}

void forget_listed_titles() {
  std::shared_ptr<const TitleIndex> old;
  std::lock_guard lock(g_book_list_mu);
  ++g_book_json_writes;
  ++g_book_list_version;
  old = std::exchange(g_title_index, nullptr);
}

std::uint64_t book_list_version() { return g_book_list_version.load(std::memory_order_acquire); }

std::uint64_t library_names_version() { return g_library_names_version.load(std::memory_order_acquire); }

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

bool has_library_name(const std::string& name, const LibraryNames& startup_names) {
  std::lock_guard lock(g_library_names_mu);
  const LibraryNames& names = g_library_names.empty() && !g_library_names_pruned ? startup_names : g_library_names;
  return names.count(name) > 0;
}

std::size_t current_library_count(const LibraryNames& startup_names) {
  const std::int64_t count = g_library_count.load(std::memory_order_acquire);
  return count < 0 ? startup_names.size() : static_cast<std::size_t>(count);
}

namespace {
void count_library_names_locked() {
  const bool startup = g_library_names.empty() && !g_library_names_pruned;
  g_library_count.store(startup ? -1 : static_cast<std::int64_t>(g_library_names.size()), std::memory_order_release);
  g_library_names_version.fetch_add(1, std::memory_order_acq_rel);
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
