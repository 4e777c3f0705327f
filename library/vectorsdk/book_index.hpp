// index_book: makes one exported book searchable, one embedder document per
// Q&A pair of its pages, doing as little work twice as it can.
//
// Per page, in this order: a page whose page-hash record holds its current
// content hash is unchanged and skipped; a changed page whose vector cache
// file was made by the current model from the current content is restored by
// sending the stored vectors; any other page is processed: its pairs come
// from its metadata file when that still matches the page's text, else from
// an AI provider (and are saved), and its documents are embedded on upload.
// A page's page-hash record is written only after the upload that carries it
// has succeeded, so a failed upload leaves the page to be retried.
//
// Runs on the calling thread and blocks it; the unchanged-page checks of a
// large book run on the oneTBB pool, and everything the call prints or
// uploads keeps book order. Calls for different books may share one store
// at once (each of its calls has a connection of its own); two calls for
// the same book must not overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/provider_skips.hpp"
#include "core/base/result.hpp"
#include "library/ai/page_metadata.hpp"
#include "library/books/exported_book.hpp"
#include "library/vectorsdk/vector_store.hpp"

namespace orvo::library {

struct IndexBookOptions {
  // Size of the process-wide data-parallel pool, set by the first call that
  // gives one; later requests are dropped.
  std::optional<std::size_t> threads;
  std::vector<Category> categories{Category::Business, Category::Technology, Category::Commercial,
                                   Category::People};
  std::size_t max_pairs = 20;
  // Process every page: no page-hash skip, no cache restore, no metadata reuse.
  bool force = false;
  // The pauses between AI-processed pages and of the rate-limit back-off;
  // empty means a real sleep. Tests pass a recorder.
  std::function<void(std::chrono::milliseconds)> sleep_for;
  // When set and raised, no further page is processed and nothing is
  // uploaded: the pages not uploaded keep no page-hash record and are
  // processed again by a later call (their saved pairs are reused).
  const std::atomic<bool>* stop = nullptr;
  // The run's list of providers passed over after a time-out or failed
  // connection; empty: the process-wide list.
  std::shared_ptr<ai::ProviderSkips> provider_skips;
};

struct IndexBookStats {
  std::uint64_t pages_processed = 0;
  std::uint64_t pages_unchanged = 0;
  std::uint64_t errors = 0;  // pages that failed, as the book's lines count them (pages_failed)
  std::uint64_t documents_uploaded = 0;  // uploaded documents plus restored vectors
  std::uint64_t from_cache = 0;          // pairs from metadata files plus restored vectors
  // Pages whose pairs could not all be made (a provider failed): their
  // record is not written, so they are tried again.
  std::uint64_t pages_failed = 0;
  bool operator==(const IndexBookStats&) const = default;
  // Every page of the book is in the index (or had nothing to put there).
  bool complete() const { return pages_failed == 0; }
};

// One Q&A pair of a processed page.
struct PageQaItem {
  std::string topic;
  std::string question;
  std::string answer;
  std::optional<std::uint64_t> char_offset;
  std::optional<std::uint64_t> line_number;
  std::uint64_t pair_index = 0;
};

// One processed page, as the cache refresh receives it.
struct PageIndexResult {
  std::string page_name;
  std::string hash;
  std::vector<PageQaItem> items;
  std::optional<std::string> title;
  std::uint64_t page_number = 0;
  bool cached = false;  // pairs came from a metadata file
  bool failed = false;  // some category's extraction failed
  std::string record;   // the name of its page-hash record
};

// The text of the page's content file (content_file), when it is UTF-8;
// nothing otherwise.
std::optional<std::string> read_page_content(const ExportedBook& book, const ExportedPage& page);

// The last component of the book's folder when it is a plain UTF-8 name,
// else its title.
std::string book_index_name(const ExportedBook& book);

core::Result<IndexBookStats, VectorStoreError> index_book(const VectorStore& store, const ExportedBook& book,
                                                          const IndexBookOptions& options);

// After a successful upload: fetches the vectors of the processed pages and
// writes their cache files. Never fails its caller; problems are lines.
void fetch_and_cache_page_vector(const VectorStore& store, const std::vector<PageIndexResult>& results,
                                 const std::string& book_name, const std::string& model_id, std::uint16_t dims,
                                 const std::vector<ExportedPage>& pages);

}  // namespace orvo::library
