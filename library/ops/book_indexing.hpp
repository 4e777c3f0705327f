// Indexing of every exported book at start-up, skipping the books whose
// content hash equals the one persisted at the previous start.
//
// Blocks the caller's thread; namespaces one after the other, the books of
// one side by side (as many as the configured concurrency, up to the
// machine's threads), each book's lines kept together. Never fails: problems are lines on
// the console and in the log under "orvo_books.server".
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ai/provider_skips.hpp"
#include "library/books/exported_book.hpp"
#include "library/ops/book_state.hpp"
#include "library/ops/ops_config.hpp"

namespace orvo::library::ops {

// SHA-256 over each page's content file (when it reads as UTF-8) followed by
// its relative_path, then the page count as 8 little-endian bytes; the first
// 8 digest bytes as 16 hex digits.
std::string book_content_hash(const ExportedBook& book);

// Calls `fn(library, dir)` for every <root>/<library>/books/<dir> that is a
// directory holding a book.json, libraries in list_namespaces order and
// books in listing order; unreadable ones are passed over. False when `stop`
// ended the walk.
bool for_each_exported_book_dir(const std::filesystem::path& root, const std::atomic<bool>* stop,
                                const std::function<void(const std::string&, const std::filesystem::path&)>& fn);

// The folders of the books whose state may be persisted: those skipped as
// unchanged and those indexed with no failed page and something in the
// index (documents uploaded or pages already there). A failed, partly
// failed or empty indexing is left out, so the next start tries the book
// again.
using IndexedBooks = std::set<std::filesystem::path>;

// `stop`, when raised, ends the run between books and between the pages of
// a book. `known_hashes` (book folder to book_content_hash) spares reading
// the pages of books whose content is known not to have changed since the
// hash was taken. `provider_skips` is the run's list of providers passed
// over. `only_books`, when given, limits the run to the books of those
// folders; such a run marks no library as indexed, since it does not see
// all of a library's books.
IndexedBooks index_all_books(const OpsConfig& config, const PersistedBookStates& states,
                             const std::atomic<bool>* stop = nullptr,
                             const std::map<std::filesystem::path, std::string>* known_hashes = nullptr,
                             std::shared_ptr<ai::ProviderSkips> provider_skips = nullptr,
                             const std::set<std::filesystem::path>* only_books = nullptr);

// Held by every run of index_all_books and the persisting of its states, so
// that the start and imports never index one book at once.
std::mutex& book_indexing_lock();

}  // namespace orvo::library::ops
