#include "library/ops/book_indexing.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include "core/fs/atomic_write.hpp"
#include "core/hash/hash.hpp"
#include "core/text/utf8.hpp"
#include "library/books/page_list.hpp"
#include "library/library/library_files.hpp"
#include "library/ops/side_by_side.hpp"
#include "library/vectorsdk/book_index.hpp"
#include "library/vectorsdk/search_service.hpp"
#include "library/vectorsdk/vector_store.hpp"

namespace orvo::library::ops {
namespace {

namespace fs = std::filesystem;

std::string short_hash(const std::string& hash) { return hash.substr(0, 8); }

}  // namespace

bool for_each_exported_book_dir(const fs::path& root, const std::atomic<bool>* stop,
                                const std::function<void(const std::string&, const fs::path&)>& fn) {
  for (const auto& library : list_namespaces(root)) {
    std::error_code ec;
    fs::directory_iterator it(root / library / "books", ec);
    if (ec) continue;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (stop_requested(stop)) return false;
      const fs::path dir = it->path();
      std::error_code type_ec;
      if (!fs::is_directory(dir, type_ec) || !fs::exists(dir / "book.json", type_ec)) continue;
      fn(library, dir);
    }
  }
  return true;
}

std::string book_content_hash(const ExportedBook& book) {
  core::Sha256 sha;
  for (const auto& page : book.pages) {
    if (const auto text = read_page_content(book, page)) sha.update(*text);
    sha.update(page.relative_path);
  }
  sha.update_u64_le(book.pages.size());
  const auto digest = sha.finish();
  return core::to_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

std::mutex& book_indexing_lock() {
  static std::mutex lock;
  return lock;
}

IndexedBooks index_all_books(const OpsConfig& config, const PersistedBookStates& states,
                             const std::atomic<bool>* stop, const std::map<fs::path, std::string>* known_hashes,
                             std::shared_ptr<ai::ProviderSkips> provider_skips, const std::set<fs::path>* only_books) {
  IndexedBooks persistable;
  ops_info("Indexing books for vector search...");
  const auto start = std::chrono::steady_clock::now();
  const fs::path& root = config.libraries_dir;

  std::vector<std::pair<std::string, fs::path>> dirs;
  if (!for_each_exported_book_dir(root, stop, [&](const std::string& library, const fs::path& dir) {
        if (only_books == nullptr || only_books->contains(dir)) dirs.emplace_back(library, dir);
      })) {
    return persistable;
  }
  // Which books need indexing, decided side by side (a book's pages may be
  // read for its hash); the queue keeps listing order.
  struct Decision {
    std::optional<ExportedBook> book;  // to index
    std::string ns;
    bool skipped = false;  // unchanged since its persisted state
  };
  std::vector<Decision> decisions(dirs.size());
  run_side_by_side(dirs.size(), book_step_width(config.ai_concurrency), [&](std::size_t i) {
    if (stop_requested(stop)) return;
    const auto& [library, dir] = dirs[i];
    Decision& d = decisions[i];
    auto book = load_exported_book(dir);
    if (!book.ok()) {
      ops_error(
          fmt::format("Error loading book from {}: {}", core::utf8_lossy(dir.string()), book.error().to_string()));
      return;
    }
    d.ns = book->namespace_ ? *book->namespace_ : library;
    if (config.force_reindex) {
      d.book = std::move(book).value();
      return;
    }
    auto stored = states.find(book->title);
    if (stored == states.end()) {
      ops_info(fmt::format("  Re-indexing '{}' — no persisted state found (new or first run)", book->title));
      d.book = std::move(book).value();
      return;
    }
    std::string hash;
    if (known_hashes != nullptr) {
      if (auto known = known_hashes->find(dir); known != known_hashes->end()) hash = known->second;
    }
    if (hash.empty()) hash = book_content_hash(*book);
    if (hash == stored->second.content_hash) {
      ops_info(fmt::format("  Skipping '{}' — unchanged (hash {})", book->title, short_hash(hash)));
      d.skipped = true;
      return;
    }
    ops_info(fmt::format("  Re-indexing '{}' — hash changed ({} → {})", book->title,
                         short_hash(stored->second.content_hash), short_hash(hash)));
    d.book = std::move(book).value();
  });
  if (stop_requested(stop)) return persistable;
  std::map<std::string, std::vector<ExportedBook>> queue;
  std::uint64_t skipped = 0;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    Decision& d = decisions[i];
    if (d.skipped) {
      ++skipped;
      persistable.insert(dirs[i].second);
    } else if (d.book) {
      queue[d.ns].push_back(std::move(*d.book));
    }
  }

  if (queue.empty()) {
    if (skipped > 0) {
      ops_info(fmt::format("All {} books unchanged — skipping indexing (fast restart)", skipped));
      if (only_books == nullptr) {
        for (const auto& library : list_namespaces(root)) mark_namespace_indexed(library);
      }
    } else {
      ops_info("No books found to index");
    }
    return persistable;
  }

  std::string names;
  for (const auto& [ns, books] : queue) {
    if (!names.empty()) names += ", ";
    names += fmt::format("\"{}\"", ns);
  }
  ops_info(
      fmt::format("Found {} namespaces to index: [{}] ({} books skipped as unchanged)", queue.size(), names, skipped));
  if (config.force_reindex) ops_info("Force re-indexing enabled — all pages will be re-processed");

  IndexBookOptions options;
  options.max_pairs = 20;
  options.force = config.force_reindex;
  options.stop = stop;
  options.provider_skips = std::move(provider_skips);
  std::uint64_t pages = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t errors = 0;
  std::uint64_t documents = 0;
  for (const auto& [ns, books] : queue) {
    if (stop_requested(stop)) return persistable;
    std::set<fs::path> failed;
    ops_info(fmt::format("Indexing {} books to namespace '{}'", books.size(), ns));
    auto store = vector_store_connect(VectorStoreConfig{config.embedder_url, ns});
    if (!store.ok()) {
      ops_error(fmt::format("Error connecting to orvo_embedder for namespace '{}': {}", ns, store.error().to_string()));
      // The library's next search indexes them once the embedder is back.
      for (const auto& book : books) failed.insert(book.folder);
      note_books_to_retry(ns, failed);
      continue;
    }
    // Books of one library side by side: each call has its own pooled
    // connection. A book asking for pairs pauses between pages, so its
    // lines are not held.
    std::mutex mu;
    run_side_by_side_live(books.size(), book_step_width(config.ai_concurrency), [&](std::size_t i) {
      if (stop_requested(stop)) return;
      const ExportedBook& book = books[i];
      auto stats = index_book(*store, book, options);
      if (!stats.ok()) {
        ops_error(fmt::format("Error indexing book '{}': {}", book.title, stats.error().to_string()));
        std::lock_guard lock(mu);
        failed.insert(book.folder);
        return;
      }
      ops_info(fmt::format("  Indexed '{}': {} pages, {} documents{}", book.title, stats->pages_processed,
                           stats->documents_uploaded,
                           stats->errors > 0 ? fmt::format(", {} errors", stats->errors) : std::string()));
      std::lock_guard lock(mu);
      pages += stats->pages_processed;
      unchanged += stats->pages_unchanged;
      errors += stats->errors;
      documents += stats->documents_uploaded;
      // A page left out by a failed provider is not in the index: the book is
      // not recorded as indexed (the next start tries it again) and the
      // library's next search retries it.
      if (!stats->complete()) {
        failed.insert(book.folder);
      } else if (stats->documents_uploaded > 0 || stats->pages_unchanged > 0) {
        persistable.insert(book.folder);
      }
    });
    if (stop_requested(stop)) return persistable;
    // A library counts as indexed only with every book in; the failed ones
    // are indexed again by its next search.
    note_books_to_retry(ns, failed);
    if (only_books != nullptr) {
      if (!failed.empty()) ops_warn(fmt::format("{} book(s) of namespace '{}' failed to index", failed.size(), ns));
    } else if (failed.empty()) {
      mark_namespace_indexed(ns);
    } else {
      ops_warn(fmt::format("{} book(s) of namespace '{}' failed to index; retried on its next search", failed.size(), ns));
    }
  }
  ops_info(fmt::format(
      "Indexing complete: {} pages processed, {} unchanged, {} errors, {} documents across {} namespaces ({} books "
      "skipped via KVS) in {}ms",
      pages, unchanged, errors, documents, queue.size(), skipped, elapsed_ms(start)));
  return persistable;
}

}  // namespace orvo::library::ops
