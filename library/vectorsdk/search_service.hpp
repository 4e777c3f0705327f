// The search service: the one semantic search behind every API. Given a
// query it picks the library (the one given, else that of the first book of
// the book list), makes sure this process has looked at the library once -
// a one-hit probe, and when that finds nothing, lazy indexing of the
// library's exported books - then searches through the library's kept store
// and turns the hits into SearchHit records.
//
// Process-wide state, each behind its own lock: INDEXED_NAMESPACES (the
// libraries looked at), the books to retry by library, and NAMESPACE_STORES
// (one open store per library). A store's calls each take a pooled
// connection of their own, so searches of one library run side by side like
// those of different libraries; the store lock is only for callers that must
// take turns on a store. At most one lock is held at a time. The book-list
// title map of the hits is built once per book-list version and shared by
// the searches that follow.
//
// Every function blocks its calling thread (a worker of the blocking pool)
// for the embedder calls and, on a library's first use, for its indexing.
// At most peer_call_limit() searches wait on the embedder at once; one past
// that fails at once with the transport's "Too many calls waiting" text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "library/books/book_list.hpp"
#include "library/vectorsdk/book_index.hpp"
#include "library/vectorsdk/vector_store.hpp"

namespace orvo::library {

// What the service reads of the server's start-up configuration.
struct SearchServiceConfig {
  std::string embedder_url;               // `embedder_url` of the server
  std::filesystem::path libraries_dir;   // the books root
  std::uint64_t embedder_timeout_ms = 30000;  // bounds each embedder call
  // The library names the server started with (see current_library_names);
  // none: only the published names and the books root say which exist.
  const LibraryNames* startup_library_names = nullptr;
};

struct SearchHit {
  std::string book;
  std::string book_dir;  // the book-list name of the book titled `book`, else `book`
  std::string page;
  std::string title;     // the result's title, else its page
  std::uint64_t page_number = 0;
  std::optional<std::uint64_t> line_number;
  std::string topic;
  std::string topic_color;
  std::string question;
  std::string answer;
  double distance = 0;  // the score as the embedder gave it (higher is closer)
  std::uint32_t relevance_percent = 0;
  std::string link;     // /book/<book_dir>/page/<page>[?line=<n>]
  bool operator==(const SearchHit&) const = default;
};

// A store kept for a library; any number of searches use it at once.
struct SharedStore {
  explicit SharedStore(VectorStore s) : store(std::move(s)) {}
  VectorStore store;
};

// What a search found, and why it may hold less than was asked for: a
// library that does not exist, an embedder call that failed, a query cut to
// its leading part (see leading_question). The warning is
// for the caller's user; empty when the search ran as asked.
struct SearchOutcome {
  std::vector<SearchHit> hits;
  std::string warning;
  bool failed = false;  // the library does not exist or an embedder call failed
};

// Never fails: a library that cannot be reached or searched gives no hits,
// and the outcome's warning says why.
SearchOutcome search_namespaces(const SearchServiceConfig& config, std::string_view query,
                                         const std::optional<std::string>& book,
                                         const std::vector<std::string>& topics, std::uint64_t limit,
                                         const std::optional<std::string>& namespace_name);

void ensure_namespace_indexed(const SearchServiceConfig& config, const std::string& library);
// Indexes every exported book of the library with `options` (a re-embed
// forces every page), drops its kept store and marks it indexed. A library
// that the embedder cannot be reached for stays unmarked.
void index_namespace_books(const SearchServiceConfig& config, const std::string& library,
                           const IndexBookOptions& options);

// The library's kept store, connecting on a miss (without the table's lock:
// two searches may both connect, and the first store kept is the one kept).
core::Result<std::shared_ptr<SharedStore>, VectorStoreError> namespace_embedder(const SearchServiceConfig& config,
                                                                                const std::string& library);

// The books of a library whose indexing failed (an embedder outage, a
// provider that left pages out): while any is left the library is not
// marked indexed (noting some unmarks it), and its next search indexes them
// again, marking the library once none is left.
void note_books_to_retry(const std::string& library, const std::set<std::filesystem::path>& folders);
std::set<std::filesystem::path> books_to_retry(const std::string& library);
// A library some of whose pages did not reach the index outside the
// indexing of its books (an import's failed upload): unmarked, and its next
// search indexes every book of it (pages already in cost a look-up each).
void note_library_to_retry(const std::string& library);

void mark_namespace_indexed(const std::string& library);
// For the re-embed of a library, which indexes it afresh.
void unmark_namespace_indexed(const std::string& library);
bool namespace_indexed(const std::string& library);

// A search sends the embedder only a question's worth of its query: its
// leading kQueryWordLimit words within kQueryByteLimit bytes (the embedder
// reads no more of a query than that: two chunks of its model's 128 pieces).
// A longer query would cost the embedder without bound for no better hits.
inline constexpr std::size_t kQueryWordLimit = 128;
inline constexpr std::size_t kQueryByteLimit = 4096;

// The leading part of `query` within those limits, cut after a word (at a
// code-point boundary when no space comes early enough); `query` itself
// when it is within them.
std::string_view leading_question(std::string_view query);

// --- formatting ---------------------------------------------------------------

// The badge colour of a lower-cased topic.
std::string_view topic_color(std::string_view lowered_topic);

// 75 when the scores hardly differ, else 40 (the lowest) to 95 (the highest).
std::uint32_t relevance_percent(double score, double lowest, double range);

using TitleMap = std::map<std::string, std::string>;

// Book-list titles to names for the current book list: built on the first
// call after the list changed, shared (never copied) until it changes again.
std::shared_ptr<const TitleMap> book_title_map();

struct HitFormat {
  std::shared_ptr<const TitleMap> title_to_name;  // book-list titles to names; none: no names
  bool filter_topics = false;                         // two or more topics were asked
  std::vector<std::string> lowered_topics;
  double range = 0;
  double lowest = 0;
  std::uint64_t limit = 0;
};

// `results` sorted, best first; their texts move into the hits.
std::vector<SearchHit> format_search_hits(std::vector<SearchResult> results, const HitFormat& format);

// Stable, best first; scores that do not compare keep their places.
void sort_by_score(std::vector<SearchResult>& results);

}  // namespace orvo::library
