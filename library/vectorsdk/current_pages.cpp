#include "library/vectorsdk/current_pages.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "library/ai/page_metadata.hpp"
#include "library/books/exported_book.hpp"
#include "library/books/page_list.hpp"
#include "library/books/stamped_cache.hpp"
#include "library/vectorsdk/book_index.hpp"

namespace orvo::library {

namespace fs = std::filesystem;

std::string CurrentPages::book_key(std::string_view library, std::string_view book) {
  std::string key(library);
  key.push_back('\n');
  key.append(book);
  return key;
}

namespace {

// The content hash of a page's file, kept while the file is unchanged: a
// new book-list version (every book.json write of an import) then reads
// only the pages that changed.
std::shared_ptr<const std::string> current_hash(const ExportedBook& book, const ExportedPage& page) {
  static StampedCache<std::string> cache;
  const auto file = content_file(book.folder, page.relative_path);
  if (!file) return nullptr;
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return nullptr;
  return cache.get(file->native(), FileStamp::of(st), [&]() -> std::shared_ptr<const std::string> {
    auto text = read_page_content(book, page);
    if (!text) return nullptr;
    return std::make_shared<const std::string>(page_content_hash(*text));
  });
}

}  // namespace

std::shared_ptr<const CurrentPages> CurrentPages::build(const BookList& list) {
  auto table = std::make_shared<CurrentPages>();
  for (const BookSummary& summary : list) {
    auto book = load_exported_book_shared(fs::path(summary.path));
    if (book == nullptr) continue;
    auto& pages = table->books_[book_key(summary.namespace_, book_index_name(*book))];
    for (const ExportedPage& page : book->pages) {
      Page entry;
      // A page the indexer cannot read has no current documents.
      if (auto hash = current_hash(*book, page)) entry.hash = *hash;
      entry.title = page.title ? *page.title : page_stem(page.pagename);
      entry.page_number = page.page_number;
      pages[page.pagename].push_back(std::move(entry));
    }
  }
  return table;
}

CurrentPages::Verdict CurrentPages::judge(std::string_view library, const SearchQa& qa) const {
  const auto book = books_.find(book_key(library, qa.book));
  if (book == books_.end()) return {};
  const auto named = book->second.find(qa.page);
  if (named == book->second.end()) return {!qa.content_hash, nullptr};
  const std::vector<Page>& pages = named->second;
  if (!qa.content_hash) {
    // Of the pages of that name, the one the document was numbered for.
    for (const Page& p : pages) {
      if (p.page_number == qa.page_number) return {true, &p};
    }
    return {true, &pages.front()};
  }
  for (const Page& p : pages) {
    if (p.hash == qa.content_hash) return {true, &p};
  }
  return {};
}

std::shared_ptr<const CurrentPages> current_pages() {
  struct Kept {
    std::mutex mutex;
    std::uint64_t version = 0;
    std::shared_ptr<const CurrentPages> table;
  };
  static Kept kept;
  const std::uint64_t version = book_list_version();
  std::lock_guard lock(kept.mutex);
  if (kept.table == nullptr || kept.version != version) {
    // Read the version before the list: a rebuild in between only makes
    // the next call build again.
    auto list = book_list_snapshot();
    kept.table = CurrentPages::build(*list);
    kept.version = version;
  }
  return kept.table;
}

}  // namespace orvo::library
