#include "library/vectorsdk/search_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "core/logger/logger.hpp"
#include "core/text/utf8.hpp"
#include "embedder_sdk/embedder_client.hpp"
#include "library/books/book_list.hpp"
#include "library/books/exported_book.hpp"
#include "library/doctree/text.hpp"
#include "library/library/library_files.hpp"
#include "library/vectorsdk/book_index.hpp"
#include "library/vectorsdk/current_pages.hpp"
#include "openrpc/transport.hpp"

namespace orvo::library {

namespace fs = std::filesystem;
using core::LogLevel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kServerLogSource = "orvo_books.server";

void log_line(LogLevel level, const std::string& m) { core::console_log(kServerLogSource, level, m); }

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

struct IndexedNamespaces {
  std::mutex mutex;
  std::set<std::string> names;
};
IndexedNamespaces& indexed() {
  static IndexedNamespaces table;
  return table;
}

// Keyed by embedder URL and library: a store kept for one embedder never
// answers for another.
struct NamespaceStores {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<SharedStore>> stores;
};
NamespaceStores& stores() {
  static NamespaceStores table;
  return table;
}

struct RetryBooks {
  std::mutex mutex;
  std::map<std::string, std::set<fs::path>> by_library;
  std::set<std::string> retrying;  // one retry of a library at a time
  std::set<std::string> whole;     // libraries whose next search indexes every book
};
RetryBooks& retry_books() {
  static RetryBooks table;
  return table;
}

// After an indexing of the library's books: its kept store is dropped (the
// next search connects afresh), the books that failed are kept for its next
// search, and the library is marked indexed once none failed (the result).
bool finish_library_indexing(const std::string& library, const std::set<fs::path>& failed) {
  {
    std::lock_guard<std::mutex> lock(stores().mutex);
    std::erase_if(stores().stores, [&](const auto& entry) { return entry.first.second == library; });
  }
  note_books_to_retry(library, failed);
  if (!failed.empty()) return false;
  mark_namespace_indexed(library);
  return true;
}

// Why an indexed book is not wholly in the index, if it is not: its error,
// or the pages a provider left out (retried like a book that failed).
std::optional<std::string> book_left_out(const core::Result<IndexBookStats, VectorStoreError>& stats) {
  if (!stats.ok()) return stats.error().to_string();
  if (!stats->complete()) return fmt::format("{} page(s) failed", stats->pages_failed);
  return std::nullopt;
}

// Indexes the library's books that failed before; marks the library once
// every one of them is in. Another search of the library meanwhile goes on
// without waiting for it.
void retry_failed_books(const SearchServiceConfig& config, const std::string& library,
                        const std::set<fs::path>& pending) {
  {
    std::lock_guard<std::mutex> lock(retry_books().mutex);
    if (!retry_books().retrying.insert(library).second) return;
  }
  struct Done {
    const std::string& library;
    ~Done() {
      std::lock_guard<std::mutex> lock(retry_books().mutex);
      retry_books().retrying.erase(library);
    }
  } done{library};
  auto store = vector_store_connect({config.embedder_url, library, config.embedder_timeout_ms});
  if (!store.ok()) return;  // still away: the next search tries again
  log_line(LogLevel::Info, fmt::format("Retrying {} book(s) of library '{}' that failed to index", pending.size(),
                                       library));
  std::set<fs::path> failed;
  for (const auto& folder : pending) {
    auto book = load_exported_book(folder);
    if (!book.ok()) continue;  // gone or unreadable: nothing left to index
    auto stats = index_book(store.value(), book.value(), IndexBookOptions{});
    if (stats.ok()) {
      log_line(LogLevel::Info, fmt::format("  Indexed '{}' on retry: {} pages processed, {} unchanged", book->title,
                                           stats->pages_processed, stats->pages_unchanged));
    }
    if (auto why = book_left_out(stats)) {
      log_line(LogLevel::Warn, fmt::format("  Retry of '{}' failed: {}", book->title, *why));
      failed.insert(folder);
    }
  }
  finish_library_indexing(library, failed);
}

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::quote_debug(names[i]);
  }
  return out + "]";
}

std::string debug_map(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += core::quote_debug(k) + ": " + core::quote_debug(v);
  }
  return out + "}";
}

// A library is there when the server knows its name (its folder, or a
// namespace the embedder reported at start) or its folder is in the books
// root (made since the names were published).
bool library_exists(const SearchServiceConfig& config, const std::string& name) {
  static const LibraryNames kNoStartupNames;
  if (has_library_name(name, config.startup_library_names ? *config.startup_library_names : kNoStartupNames)) {
    return true;
  }
  if (!is_single_path_component(name)) return false;
  std::error_code ec;
  return fs::is_directory(config.libraries_dir / name, ec);
}

// A search's turn to wait on the embedder. Searches are bounded like the
// calls of any peer: at most peer_call_limit() of them wait at once, and one
// past that fails at once, so that searches on a hung embedder hold a bounded
// number of pool threads and every route that needs no embedder still gets
// one. Process-wide, as the server has one embedder.
class EmbedderTurn {
 public:
  EmbedderTurn() : limit_(openrpc::peer_call_limit()) {
    if (limit_ == 0) return;
    if (waiting().fetch_add(1, std::memory_order_acq_rel) < limit_) return;
    waiting().fetch_sub(1, std::memory_order_acq_rel);
    granted_ = false;
  }
  ~EmbedderTurn() {
    if (limit_ != 0 && granted_) waiting().fetch_sub(1, std::memory_order_acq_rel);
  }
  EmbedderTurn(const EmbedderTurn&) = delete;
  EmbedderTurn& operator=(const EmbedderTurn&) = delete;
  bool granted() const { return granted_; }
  std::size_t limit() const { return limit_; }

 private:
  static std::atomic<std::size_t>& waiting() {
    static std::atomic<std::size_t> count{0};
    return count;
  }
  std::size_t limit_;
  bool granted_ = true;
};

void add_warning(std::string& warning, std::string_view text) {
  if (!warning.empty()) warning += "; ";
  warning += text;
}

// What the user is told of an embedder call that failed, from that call's
// own error: an embedder that took no connection is not running (the text
// callers have always had for it); any other failure - no answer in time,
// a fault in the middle of the call, too many calls waiting - says itself.
std::string failed_call_warning(std::string_view library, std::string_view error) {
  if (error.find("Connection error: Failed to connect to ") != std::string_view::npos) {
    return "Search unavailable: embedder service not running. Start it with 'make embedder' or install orvo_embedder.";
  }
  return fmt::format("Search of library '{}' failed: {}", library, error);
}

}  // namespace

void note_books_to_retry(const std::string& library, const std::set<fs::path>& folders) {
  {
    std::lock_guard<std::mutex> lock(retry_books().mutex);
    if (folders.empty()) {
      retry_books().by_library.erase(library);
      return;
    }
    retry_books().by_library[library] = folders;
  }
  // A search meanwhile may have found the library's other books and marked
  // it; with books left out it is not indexed.
  unmark_namespace_indexed(library);
}

void note_library_to_retry(const std::string& library) {
  {
    std::lock_guard<std::mutex> lock(retry_books().mutex);
    retry_books().whole.insert(library);
  }
  unmark_namespace_indexed(library);
}

std::set<fs::path> books_to_retry(const std::string& library) {
  std::lock_guard<std::mutex> lock(retry_books().mutex);
  auto it = retry_books().by_library.find(library);
  return it == retry_books().by_library.end() ? std::set<fs::path>{} : it->second;
}

void mark_namespace_indexed(const std::string& library) {
  std::lock_guard<std::mutex> lock(indexed().mutex);
  indexed().names.insert(library);
}

void unmark_namespace_indexed(const std::string& library) {
  std::lock_guard<std::mutex> lock(indexed().mutex);
  indexed().names.erase(library);
}

bool namespace_indexed(const std::string& library) {
  std::lock_guard<std::mutex> lock(indexed().mutex);
  return indexed().names.count(library) > 0;
}

core::Result<std::shared_ptr<SharedStore>, VectorStoreError> namespace_embedder(const SearchServiceConfig& config,
                                                                                const std::string& library) {
  auto key = std::make_pair(config.embedder_url, library);
  {
    std::lock_guard<std::mutex> lock(stores().mutex);
    if (auto it = stores().stores.find(key); it != stores().stores.end()) return it->second;
  }
  // Connected without the lock: a connect that waits out its time-out on a
  // hung embedder must not hold every other search behind it.
  ORVO_ASSIGN_OR_RETURN(VectorStore store,
                        vector_store_connect({config.embedder_url, library, config.embedder_timeout_ms}));
  auto shared = std::make_shared<SharedStore>(std::move(store));
  std::lock_guard<std::mutex> lock(stores().mutex);
  // A store another search kept meanwhile is the one kept.
  return stores().stores.emplace(std::move(key), std::move(shared)).first->second;
}

void ensure_namespace_indexed(const SearchServiceConfig& config, const std::string& library) {
  if (namespace_indexed(library)) return;
  // Some books are in and others failed: a probe hit would say nothing of those.
  if (auto pending = books_to_retry(library); !pending.empty()) {
    retry_failed_books(config, library, pending);
    return;
  }
  const bool whole = [&] {
    std::lock_guard<std::mutex> lock(retry_books().mutex);
    return retry_books().whole.erase(library) > 0;
  }();
  if (whole) {
    log_line(LogLevel::Info, fmt::format("Indexing library '{}' again: some of its pages failed to upload", library));
    index_namespace_books(config, library, IndexBookOptions{});
    return;
  }

  // A hit shows that something indexed the library before; an empty
  // namespace that answers proves nothing (its indexing may have failed).
  if (auto probe_store = namespace_embedder(config, library); probe_store.ok()) {
    SharedStore& shared = *probe_store.value();
    if (auto probe = vector_store_search(shared.store, "test", 1, false); probe.ok() && !probe->empty()) {
      mark_namespace_indexed(library);
      return;
    }
  }

  log_line(LogLevel::Info, fmt::format("Lazy indexing: namespace '{}' has no embeddings, indexing now...", library));
  index_namespace_books(config, library, IndexBookOptions{});
}

void index_namespace_books(const SearchServiceConfig& config, const std::string& library,
                           const IndexBookOptions& options) {
  // A name that is not one path component has no books directory.
  std::error_code ec;
  const fs::path books = config.libraries_dir / library / "books";
  const bool has_books = is_single_path_component(library) && fs::exists(books, ec) && !ec;
  if (!has_books) {
    mark_namespace_indexed(library);
    return;
  }
  auto store = vector_store_connect({config.embedder_url, library, config.embedder_timeout_ms});
  if (!store.ok()) {
    // Left unmarked, so a later search tries again once the embedder is back.
    log_line(LogLevel::Warn,
             fmt::format("Lazy indexing: failed to connect for '{}': {}", library, store.error().to_string()));
    return;
  }

  std::set<fs::path> failed;
  fs::directory_iterator it(books, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!fs::is_directory(it->path(), entry_ec)) continue;
    (void)fs::status(it->path() / "book.json", entry_ec);
    if (entry_ec) continue;
    auto book = load_exported_book(it->path());
    if (!book.ok()) continue;
    auto stats = index_book(store.value(), book.value(), options);
    if (stats.ok()) {
      log_line(LogLevel::Info, fmt::format("  Lazy indexed '{}': {} pages processed, {} unchanged", book->title,
                                           stats->pages_processed, stats->pages_unchanged));
    }
    if (auto why = book_left_out(stats)) {
      log_line(LogLevel::Warn, fmt::format("  Lazy indexing error for '{}': {}", book->title, *why));
      failed.insert(it->path());
    }
  }

  if (!finish_library_indexing(library, failed)) {
    log_line(LogLevel::Warn, fmt::format("Lazy indexing of namespace '{}': {} book(s) failed; retried on its next search",
                                         library, failed.size()));
    return;
  }
  log_line(LogLevel::Info, fmt::format("Lazy indexing complete for namespace '{}'", library));
}

std::shared_ptr<const TitleMap> book_title_map() {
  static std::mutex mutex;
  static std::weak_ptr<const BookList> built_for;
  static std::shared_ptr<const TitleMap> built;
  auto list = book_list_snapshot();
  if (!list) return nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  // A weak pointer: an old list is not kept alive, and a new list at a
  // freed list's address is not taken for it.
  if (built && built_for.lock() == list) return built;
  auto map = std::make_shared<TitleMap>();
  for (const auto& b : *list) (*map)[b.title] = b.name;
  built_for = list;
  built = std::move(map);
  return built;
}

std::string_view topic_color(std::string_view t) {
  if (t == "business" || t == "product") return "primary";
  if (t == "technology") return "info";
  if (t == "commercial") return "success";
  if (t == "people") return "warning";
  if (t == "news") return "danger";
  if (t == "financial") return "dark";
  return "secondary";
}

std::uint32_t relevance_percent(double score, double lowest, double range) {
  if (!(range > 0.001)) return 75;
  const double p = std::trunc((score - lowest) / range * 55.0 + 40.0);
  if (!(p >= 0)) return 0;
  if (p >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(p);
}

void sort_by_score(std::vector<SearchResult>& results) {
  const bool all_compare =
      std::none_of(results.begin(), results.end(), [](const SearchResult& r) { return std::isnan(r.score); });
  if (all_compare) {
    const auto better = [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; };
    // The embedder answers best first: a list already in order stays as it is.
    if (std::is_sorted(results.begin(), results.end(), better)) return;
    std::stable_sort(results.begin(), results.end(), better);
    return;
  }
  // An insertion sort moves a result only past lower scores, so a score that
  // does not compare stays where it is.
  for (std::size_t i = 1; i < results.size(); ++i) {
    for (std::size_t j = i; j > 0 && results[j].score > results[j - 1].score; --j) std::swap(results[j], results[j - 1]);
  }
}

std::vector<SearchHit> format_search_hits(std::vector<SearchResult> results, const HitFormat& f) {
  std::vector<SearchHit> hits;
  // Room for every hit up front: `seen` holds views of the hits' own strings,
  // which a reallocation would move.
  hits.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(f.limit, results.size())));
  // The same pair stored under several topics or ids would fill the list
  // with copies; the first one seen is the best, as `results` is sorted.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>> seen;
  for (auto& r : results) {
    if (hits.size() >= f.limit) break;
    if (!r.qa) continue;
    SearchQa& qa = *r.qa;
    const std::string topic = lower_case(qa.topic);
    if (f.filter_topics && std::find(f.lowered_topics.begin(), f.lowered_topics.end(), topic) == f.lowered_topics.end()) {
      continue;
    }
    if (seen.count(std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>(
            qa.book, qa.page, qa.question, qa.answer)) > 0) {
      continue;
    }
    SearchHit& h = hits.emplace_back();
    const TitleMap::const_iterator dir =
        f.title_to_name ? f.title_to_name->find(qa.book) : TitleMap::const_iterator{};
    h.book_dir = f.title_to_name && dir != f.title_to_name->end() ? dir->second : qa.book;
    h.title = qa.title ? std::move(*qa.title) : qa.page;
    h.page_number = qa.page_number;
    h.line_number = qa.line_number;
    h.topic_color = std::string(topic_color(topic));
    h.distance = r.score;
    h.relevance_percent = relevance_percent(r.score, f.lowest, f.range);
    h.link = qa.line_number ? fmt::format("/book/{}/page/{}?line={}", h.book_dir, qa.page, *qa.line_number)
                            : fmt::format("/book/{}/page/{}", h.book_dir, qa.page);
    h.book = std::move(qa.book);
    h.page = std::move(qa.page);
    h.topic = std::move(qa.topic);
    h.question = std::move(qa.question);
    h.answer = std::move(qa.answer);
    seen.emplace(h.book, h.page, h.question, h.answer);
  }
  return hits;
}

std::string_view leading_question(std::string_view query) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t words = 0;
  std::size_t end = 0;  // the end of the last word taken
  std::size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && is_space(query[i])) ++i;
    if (i == query.size()) break;
    std::size_t word_end = i;
    while (word_end < query.size() && !is_space(query[word_end])) ++word_end;
    if (word_end > kQueryByteLimit || words == kQueryWordLimit) break;
    end = word_end;
    ++words;
    i = word_end;
  }
  if (i >= query.size() && query.size() <= kQueryByteLimit) return query;
  if (words == 0) {
    // A first word longer than the bound: cut inside it, before a code point.
    end = std::min(query.size(), kQueryByteLimit);
    while (end > 0 && end < query.size() && (static_cast<unsigned char>(query[end]) & 0xC0) == 0x80) --end;
  }
  return query.substr(0, end);
}

SearchOutcome search_namespaces(const SearchServiceConfig& config, std::string_view full_query,
                                const std::optional<std::string>& book, const std::vector<std::string>& topics,
                                std::uint64_t limit, const std::optional<std::string>& namespace_name) {
  SearchOutcome outcome;
  if (full_query.empty()) return outcome;
  // A misspelt name must not read as "nothing matches".
  if (namespace_name && !library_exists(config, *namespace_name)) {
    outcome.warning = fmt::format("Library '{}' does not exist", *namespace_name);
    outcome.failed = true;
    return outcome;
  }
  const std::string_view query = leading_question(full_query);
  if (query.size() < full_query.size()) {
    outcome.warning = fmt::format("Query cut to its first {} bytes of {}: only a question's worth of it is searched",
                                  query.size(), full_query.size());
  }
  const auto start = Clock::now();

  std::map<std::string, std::string> filters;
  if (book) filters["book"] = *book;
  if (topics.size() == 1) filters["topic"] = topics[0];
  const bool has_filters = !filters.empty();

  std::vector<std::string> namespaces;
  if (namespace_name) {
    namespaces.push_back(*namespace_name);
  } else if (auto list = book_list_snapshot(); list && !list->empty()) {
    namespaces.push_back(list->front().namespace_.empty() ? "default" : list->front().namespace_);
  }
  const bool debug = core::debug_enabled();
  if (debug) {
    log_line(LogLevel::Debug, fmt::format("[search] query='{}' namespaces={} fetch_limit={} rerank={} filters={}", query,
                                          debug_list(namespaces), limit, true, debug_map(filters)));
  }

  std::vector<SearchResult> collected;
  const EmbedderTurn turn;
  if (!namespaces.empty() && !turn.granted()) {
    const std::string text = "Connection error: " + openrpc::too_many_calls_text(
                                                         embedder_sdk::socket_path_from_url(config.embedder_url),
                                                         turn.limit());
    add_warning(outcome.warning, failed_call_warning(namespaces.front(), text));
    outcome.failed = true;
    return outcome;
  }
  // Documents of a page's earlier text stay in the index until replaced.
  const auto pages = current_pages();
  for (const auto& ns : namespaces) {
    ensure_namespace_indexed(config, ns);
    const auto t0 = Clock::now();
    auto shared = namespace_embedder(config, ns);
    if (!shared.ok()) {
      const std::string text = shared.error().to_string();
      if (debug) {
        log_line(LogLevel::Debug, fmt::format("[search] namespace='{}' connection error in {}ms: {}", ns, ms_since(t0),
                                              text));
      }
      add_warning(outcome.warning, failed_call_warning(ns, text));
      outcome.failed = true;
      continue;
    }
    // No store lock: each call has a connection of its own.
    SharedStore& s = *shared.value();
    core::Result<std::vector<SearchResult>, VectorStoreError> found = std::vector<SearchResult>{};
    if (has_filters) {
      embedder_sdk::SearchParams params;
      params.query = std::string(query);
      params.top_k = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
      params.namespace_ = s.store.library();
      params.use_reranker = true;
      params.filters = filters;
      auto out = vector_store_search_results(s.store, std::move(params));
      if (out.ok()) found = std::move(out).value();
      else found = core::Err{VectorStoreError::vector_store("Filtered search failed: " + out.error().to_string())};
    } else {
      found = vector_store_search(s.store, query, limit, true);
    }
    if (found.ok()) {
      if (debug) {
        log_line(LogLevel::Debug, fmt::format("[search] namespace='{}' → {} results in {}ms (rerank={}, has_filters={})",
                                              ns, found->size(), ms_since(t0), true, has_filters));
      }
      for (auto& r : found.value()) {
        if (r.qa) {
          const auto verdict = pages->judge(ns, *r.qa);
          if (!verdict.current) continue;
          // Hits say where they are as the book shows it: the index may
          // hold a file's stem and no page number.
          if (verdict.page != nullptr) {
            r.qa->title = verdict.page->title;
            r.qa->page_number = verdict.page->page_number;
          }
        }
        collected.push_back(std::move(r));
      }
    } else {
      const std::string text = found.error().to_string();
      if (debug) {
        log_line(LogLevel::Debug, fmt::format("[search] namespace='{}' ERROR in {}ms: {}", ns, ms_since(t0), text));
      }
      // A namespace the embedder does not hold yet has nothing to find.
      if (text.find("not found") == std::string::npos && text.find("no such") == std::string::npos) {
        log_line(LogLevel::Warn, fmt::format("Search error on namespace {}: {}", ns, text));
        add_warning(outcome.warning, failed_call_warning(ns, text));
        outcome.failed = true;
      }
    }
  }
  const std::uint64_t embedder_ms = debug ? ms_since(start) : 0;
  if (debug) {
    log_line(LogLevel::Debug,
             fmt::format("[search] all namespaces done in {}ms, total results: {}", embedder_ms, collected.size()));
  }

  sort_by_score(collected);
  HitFormat format;
  const double highest = collected.empty() ? 0 : collected.front().score;
  format.lowest = collected.empty() ? 0 : collected.back().score;
  format.range = std::fabs(highest - format.lowest);
  format.limit = limit;
  format.title_to_name = book_title_map();
  format.filter_topics = topics.size() >= 2;
  for (const auto& t : topics) format.lowered_topics.push_back(lower_case(t));
  outcome.hits = format_search_hits(std::move(collected), format);

  if (debug) {
    const std::uint64_t total_ms = ms_since(start);
    log_line(LogLevel::Debug, fmt::format("[search] total={}ms (embedder={}ms, filter/format={}ms) → {} results",
                                          total_ms, embedder_ms, total_ms >= embedder_ms ? total_ms - embedder_ms : 0,
                                          outcome.hits.size()));
  }
  return outcome;
}

}  // namespace orvo::library
