#include "library/vectorsdk/book_index.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ai/ai_client.hpp"
#include "embedder_sdk/records.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/logger/console.hpp"
#include "core/text/utf8.hpp"
#include "core/time/now.hpp"
#include "library/ai/ai_call_limit.hpp"
#include "library/ai/qa_extract.hpp"
#include "library/books/page_list.hpp"
#include "library/doctree/dir_walk.hpp"
#include "library/doctree/text.hpp"
#include "library/vectorsdk/vector_cache.hpp"
#include "library/vectorsdk/vectorsdk_log.hpp"

namespace orvo::library {

namespace fs = std::filesystem;
namespace json = core::json;
using core::LogLevel;

namespace {

constexpr std::chrono::seconds kAiPagePause{3};
// Below this many pages the checks run on the calling thread: the pool's
// start-up costs more than it saves.
constexpr std::size_t kParallelScanMin = 32;

void info(const std::string& m) { vectorsdk_log(LogLevel::Info, m); }
void warn(const std::string& m) { vectorsdk_log(LogLevel::Warn, m); }
void debug(const std::string& m) { vectorsdk_log(LogLevel::Debug, m); }

void ensure_pool(std::size_t threads) {
  static std::once_flag once;
  static std::unique_ptr<tbb::global_control> control;
  std::call_once(once, [&] {
    control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                    threads == 0 ? 1 : threads);
  });
}

// The cache file of a page: only below a known collection, only for a page
// name that is one file name.
std::optional<fs::path> page_cache_path(const ExportedPage& page) {
  if (page.collection_path.empty()) return std::nullopt;
  return vector_cache_path(page.collection_path, page.pagename);
}

// The page files of one collection by page name, as the document tree names
// them, so the indexer finds a page's metadata where the page processing
// wrote it (<collection>/.ai/<path of the page>.toml).
class PageSources {
 public:
  std::optional<fs::path> find(const fs::path& collection, const std::string& pagename) {
    auto [it, inserted] = by_collection_.try_emplace(collection.string());
    if (inserted) it->second = walk(collection);
    const auto& pages = it->second;
    auto found = pages.find(pagename);
    if (found == pages.end()) found = pages.find(name_fix(pagename));
    if (found == pages.end()) return std::nullopt;
    return found->second;
  }

 private:
  static std::unordered_map<std::string, fs::path> walk(const fs::path& collection) {
    std::unordered_map<std::string, fs::path> out;
    char buf[PATH_MAX];
    if (::realpath(collection.c_str(), buf) == nullptr) return out;
    walk_directory(buf, WalkOptions{}, [&](const WalkEntry& e) {
      if (!e.name.empty() && e.name.front() == '.') return true;
      if (e.type != EntryType::Regular || !core::is_valid_utf8(e.name)) return true;
      const fs::path p(std::string(e.name));
      const std::string ext = lower_case(p.extension().string());
      if (ext == ".md" || ext == ".mdx") out[name_fix(e.name)] = fs::path(std::string(e.relative));
      return true;
    });
    return out;
  }

  std::unordered_map<std::string, std::unordered_map<std::string, fs::path>> by_collection_;
};

// The metadata files of a page, in the order they are tried; the first is
// where new metadata is written.
std::vector<fs::path> metadata_candidates(const ExportedBook& book, const ExportedPage& page,
                                          PageSources& sources) {
  std::vector<fs::path> out;
  auto add = [&](fs::path p) {
    for (const auto& q : out)
      if (q == p) return;
    out.push_back(std::move(p));
  };
  if (!page.collection_path.empty()) {
    if (auto src = sources.find(page.collection_path, page.pagename)) {
      add(metadata_path_for(page.collection_path, *src));
    }
    // A repeated page name is exported below a folder named after its
    // collection; inside the collection the page has no such folder.
    fs::path rel(page.relative_path);
    if (rel.has_parent_path() && *rel.begin() == page.collection) rel = rel.lexically_relative(*rel.begin());
    add(metadata_path_for(page.collection_path, rel));
    if (page.collection_path.has_parent_path() && is_single_path_component(page.pagename)) {
      add(page.collection_path / ".ai" / (page.pagename + ".toml"));
    }
  }
  // The export's copy beside the book, read only: at the content file's
  // place, where a repeated page name keeps its own.
  if (const fs::path rel(page.relative_path); rel.has_parent_path() && content_file(book.folder, page.relative_path)) {
    add((book.folder / ".ai" / rel).replace_extension("toml"));
  }
  if (is_single_path_component(page.pagename)) add(book.folder / ".ai" / (page.pagename + ".toml"));
  return out;
}

bool is_writable_candidate(const ExportedBook& book, const fs::path& p) {
  const fs::path rel = p.lexically_relative(book.folder / ".ai");
  return rel.empty() || *rel.begin() == "..";
}

// The first metadata file of the page made from its current text.
std::optional<DocumentMetadata> current_metadata(const std::vector<fs::path>& candidates, const std::string& hash) {
  for (const auto& p : candidates) {
    std::error_code ec;
    if (!fs::exists(p, ec)) continue;
    auto m = load_document_metadata(p);
    if (m.ok() && m->content_hash == hash) return std::move(m).value();
  }
  return std::nullopt;
}

std::vector<PageQaItem> items_of(const TopicsMap& topics) {
  std::vector<PageQaItem> items;
  for (const auto& [key, topic] : topics) {
    const std::string name(category_name(topic.topic));
    for (std::size_t i = 0; i < topic.pairs.size(); ++i) {
      const QAPair& p = topic.pairs[i];
      items.push_back(PageQaItem{name, p.question, p.answer, p.char_offset, p.line_number, i});
    }
  }
  return items;
}

// The document carries the hash of the page version it was made from, so a
// search can tell it from the documents of the page's current text.
SearchQa qa_of(const std::string& book, const std::string& page, std::uint64_t page_number, const PageQaItem& item,
               const std::string& content_hash) {
  return SearchQa{book, page, page_number, item.topic, item.question, item.answer, item.pair_index, {}, {},
                  content_hash};
}

json::Value document_of(const SearchQa& qa) {
  json::Value d = json::Value::object();
  d["id"] = qa_document_id(qa.book, qa.page, qa.page_number, qa.topic, qa.pair_index);
  d["text"] = qa_document_text(qa.question, qa.answer);
  d["metadata"] = qa_document_metadata(qa);
  return d;
}

json::Value vector_json(const std::vector<float>& v) {
  json::Value a = json::Value::array();
  a.get_ref<json::Value::array_t&>().reserve(v.size());
  for (float f : v) {
    if (std::isfinite(f)) a.push_back(json::f32_as_written(f));
    else a.push_back(nullptr);
  }
  return a;
}

// The name of a page's page-hash record: its page name, or for a page
// exported below a folder (a repeated page name) its content path less the
// extension, so that pages of one name do not share a record.
std::string record_name(const ExportedPage& page) {
  const fs::path rel(page.relative_path);
  if (!rel.has_parent_path()) return page.pagename;
  return fs::path(rel).replace_extension().generic_string();
}

struct ScannedPage {
  bool readable = false;
  bool unchanged = false;
  std::string text;
  std::string hash;
};

// Reads one page and, with the skip on, compares its page-hash record.
// The keys of the book's page-hash records, in one call; none when the
// answer cannot be read, and then every page is looked up by itself.
std::optional<std::unordered_set<std::string>> recorded_page_keys(const VectorStore& store,
                                                                  const std::string& book_name) {
  json::Value params = json::Value::object();
  params["namespace"] = store.library();
  params["prefix"] = page_hash_key(book_name, "");
  auto r = vector_store_raw_call(store, "kvs.list", params);
  if (!r.ok() || !r->is_object()) return std::nullopt;
  auto keys = r->find("keys");
  if (keys == r->end() || !keys->is_array()) return std::nullopt;
  std::unordered_set<std::string> out;
  for (const auto& k : *keys) {
    if (k.is_string()) out.insert(k.get<std::string>());
  }
  return out;
}

// Reads one page and, with the skip on, compares its page-hash record; a
// page that `recorded` shows to have none is new and not looked up.
ScannedPage scan_page(const VectorStore& store, const ExportedBook& book, const ExportedPage& page,
                      const std::string& book_name, bool skip_on,
                      const std::optional<std::unordered_set<std::string>>& recorded) {
  ScannedPage s;
  auto text = read_page_content(book, page);
  if (!text) return s;
  s.readable = true;
  s.text = std::move(*text);
  s.hash = page_content_hash(s.text);
  if (!skip_on) return s;
  const std::string key = page_hash_key(book_name, record_name(page));
  if (recorded && !recorded->contains(key)) return s;
  json::Value params = json::Value::object();
  params["key"] = key;
  params["namespace"] = store.library();
  auto r = vector_store_raw_call(store, "kvs.get", params);
  if (!r.ok() || !r->is_object()) return s;
  auto success = r->find("success");
  auto value = r->find("value");
  if (success == r->end() || !success->is_boolean() || !success->get<bool>()) return s;
  if (value == r->end() || !value->is_string()) return s;
  const std::string& stored = value->get_ref<const std::string&>();
  s.unchanged = std::string_view(stored).substr(0, stored.find(':')) == s.hash;
  return s;
}

struct ToProcess {
  std::size_t page;  // index into book.pages
  std::string text;
  std::string hash;
};

struct ToRestore {
  std::size_t page;
  std::string hash;
  VectorCacheFile cache;
  DocumentMetadata meta;
};

// Whether the cache holds exactly the documents of the metadata: only then
// are its vectors those of the page's current pairs.
// A cache serves a page when it holds a vector for each of the page's
// current pairs, told by their texts: the collection's upload of an import
// keeps its vectors under the collection's document ids, and the book's
// documents (other ids, the same texts) take them from there rather than
// embedding the same texts again.
bool cache_matches(const VectorCacheFile& cache, const std::vector<PageQaItem>& items) {
  if (cache.entries.size() != items.size()) return false;
  std::vector<std::string> wanted;
  wanted.reserve(items.size());
  for (const auto& it : items) wanted.push_back(qa_document_text(it.question, it.answer));
  std::vector<std::string> held;
  held.reserve(cache.entries.size());
  for (const auto& e : cache.entries) {
    if (e.vector.size() != cache.dims) return false;
    held.push_back(e.text);
  }
  std::sort(wanted.begin(), wanted.end());
  std::sort(held.begin(), held.end());
  return wanted == held;
}

}  // namespace

std::optional<std::string> read_page_content(const ExportedBook& book, const ExportedPage& page) {
  const auto file = content_file(book.folder, page.relative_path);
  if (!file) return std::nullopt;
  auto text = core::read_file(*file);
  if (!text.ok() || !core::is_valid_utf8(text.value())) return std::nullopt;
  return std::move(text).value();
}

std::string book_index_name(const ExportedBook& book) {
  const std::string last = book.folder.filename().string();
  if (is_single_path_component(last) && core::is_valid_utf8(last)) return last;
  return book.title;
}

core::Result<IndexBookStats, VectorStoreError> index_book(const VectorStore& store, const ExportedBook& book,
                                                          const IndexBookOptions& options) {
  const std::string book_name = book_index_name(book);
  info("Indexing book: " + book_name);
  // Most lines below do not name the book; beside other books they are led
  // by its name.
  const core::ConsoleLabel label(book_name);

  ORVO_ASSIGN_OR_RETURN(const bool created, vector_store_create_namespace(store));
  const bool skip_on = !created && !options.force;

  std::string model_id;
  std::uint16_t dims = 0;
  bool caching = false;
  if (auto mi = vector_store_model_info(store); mi.ok()) {
    model_id = mi->model_id;
    dims = mi->dims;
    caching = !model_id.empty() && dims != 0;
  } else {
    warn(fmt::format("Could not get embedder model info: {}. Vector caching disabled.", mi.error().to_string()));
  }
  const std::string stored_model_id = cache_model_id(model_id);

  // A book indexed for the first time has no records to look up.
  std::optional<std::unordered_set<std::string>> recorded;
  if (skip_on) recorded = recorded_page_keys(store, book_name);
  // Reading, hashing and the record look-ups are independent per page.
  std::vector<ScannedPage> scanned(book.pages.size());
  auto scan_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      scanned[i] = scan_page(store, book, book.pages[i], book_name, skip_on, recorded);
    }
  };
  if (book.pages.size() >= kParallelScanMin) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, book.pages.size()),
                      [&](const tbb::blocked_range<std::size_t>& r) { scan_range(r.begin(), r.end()); });
  } else {
    scan_range(0, book.pages.size());
  }

  IndexBookStats stats;
  PageSources sources;
  std::vector<ToProcess> to_process;
  std::vector<ToRestore> to_restore;
  for (std::size_t i = 0; i < book.pages.size(); ++i) {
    ScannedPage& s = scanned[i];
    if (!s.readable) continue;
    if (s.unchanged) {
      ++stats.pages_unchanged;
      continue;
    }
    const ExportedPage& page = book.pages[i];
    const auto cache_path = page_cache_path(page);
    if (!skip_on || !caching || !cache_path) {
      to_process.push_back({i, std::move(s.text), std::move(s.hash)});
      continue;
    }
    auto cache = read_vector_cache(*cache_path);
    if (!cache.ok()) {
      to_process.push_back({i, std::move(s.text), std::move(s.hash)});
      continue;
    }
    if (cache->model_id != stored_model_id) {
      info(fmt::format("Vector cache model mismatch: cached={}, current={}. Will re-embed.", cache->model_id, model_id));
      std::error_code ec;
      fs::remove(*cache_path, ec);
      to_process.push_back({i, std::move(s.text), std::move(s.hash)});
      continue;
    }
    // A cache counts only when it was made from the page's current pairs.
    auto meta = cache->entries.empty() ? std::nullopt
                                       : current_metadata(metadata_candidates(book, page, sources), s.hash);
    if (!meta || !cache_matches(*cache, items_of(meta->topics))) {
      to_process.push_back({i, std::move(s.text), std::move(s.hash)});
      continue;
    }
    to_restore.push_back({i, std::move(s.hash), std::move(cache).value(), std::move(*meta)});
  }
  scanned.clear();
  info(fmt::format("{} pages to process, {} to restore from cache, {} unchanged", to_process.size(),
                   to_restore.size(), stats.pages_unchanged));

  std::uint64_t restored = 0;
  std::vector<json::Value> vectors;
  for (const auto& r : to_restore) {
    const ExportedPage& page = book.pages[r.page];
    // The book's own document of each pair, found by its text (two pairs of
    // one text take its vectors in turn).
    std::unordered_multimap<std::string, SearchQa> by_text;
    for (const auto& item : items_of(r.meta.topics)) {
      by_text.emplace(qa_document_text(item.question, item.answer),
                      qa_of(book_name, page.pagename, page.page_number, item, r.hash));
    }
    for (const auto& e : r.cache.entries) {
      const auto found = by_text.find(e.text);  // there: the cache matched
      const SearchQa& qa = found->second;
      json::Value v = json::Value::object();
      v["id"] = qa_document_id(qa.book, qa.page, qa.page_number, qa.topic, qa.pair_index);
      v["text"] = e.text;
      v["vector"] = vector_json(e.vector);
      // The same metadata as a freshly indexed document, so filtered
      // searches find restored ones too.
      v["metadata"] = qa_document_metadata(qa);
      vectors.push_back(std::move(v));
      by_text.erase(found);
    }
  }
  if (!vectors.empty()) {
    restored = vectors.size();
    info(fmt::format("Restoring {} cached vectors from .vectors.bin files...", restored));
    auto added = vector_store_add_vectors(store, std::move(vectors));
    if (!added.ok()) {
      return core::Err{VectorStoreError::vector_store("Precomputed vectors add failed: " + added.error().to_string())};
    }
    for (const auto& r : to_restore) ORVO_TRY(set_page_hash(store, book_name, record_name(book.pages[r.page]), r.hash));
    info(fmt::format("Restored {} vectors from cache", restored));
  }

  if (to_process.empty()) {
    stats.documents_uploaded = restored;
    stats.from_cache = restored;
    return stats;
  }
  if (options.threads) ensure_pool(*options.threads);

  std::optional<core::Result<ai::AiClient, ai::AiError>> client;
  ProcessorOptions ai_options;
  ai_options.categories = options.categories;
  ai_options.max_pairs = options.max_pairs;
  ai_options.model = ai::Model::GptOss120b;
  ai_options.sleep_for = options.sleep_for;
  ai_options.stop = options.stop;
  ai_options.provider_skips = options.provider_skips;
  auto stopping = [&] { return stop_requested(options.stop); };

  std::vector<PageIndexResult> results;
  results.reserve(to_process.size());
  bool previous_asked_ai = false;
  for (std::size_t n = 0; n < to_process.size(); ++n) {
    const ToProcess& tp = to_process[n];
    const ExportedPage& page = book.pages[tp.page];
    // A stopping server uploads nothing more: the pages without a page-hash
    // record are processed again next time.
    auto left_for_next_run = [&] {
      info(fmt::format("Stopping: {} of {} pages of '{}' left for the next run", to_process.size() - n,
                       to_process.size(), book_name));
      stats.documents_uploaded = restored;
      stats.from_cache += restored;
      return stats;
    };
    if (stopping() || (n > 0 && previous_asked_ai && !pause_unless_stopped(kAiPagePause, ai_options))) {
      return left_for_next_run();
    }
    const std::string hash = page_content_hash(tp.text);
    const auto candidates = metadata_candidates(book, page, sources);

    PageIndexResult result{page.pagename, hash, {}, page.title, page.page_number, false, false, record_name(page)};
    std::optional<DocumentMetadata> meta;
    if (!options.force) meta = current_metadata(candidates, hash);
    if (meta) {
      result.cached = true;
    } else {
      meta.emplace();
      meta->content_hash = hash;
      meta->source_path = page.pagename;
      meta->title = page.title;
      meta->generated_at = std::to_string(core::now_unix_secs());
      meta->page_number = page.page_number;
      meta->char_count = tp.text.size();
      if (!client) {
        client.emplace(ai::ai_client_from_env());
        if (client->ok()) {
          client->value().cancel = options.stop;
          client->value().run_skips = options.provider_skips;
        }
      }
      // The page counts against the process-wide Q&A limit like a page of any run.
      const AiCallSlot shared_slot;
      log_long_paragraphs(tp.text, page.pagename);
      for (Category cat : options.categories) {
        auto pairs = client->ok() ? extract_qa_pairs(client->value(), tp.text, cat, ai_options)
                                  : core::Result<std::vector<QAPair>, ProcessorError>(
                                        core::Err{ProcessorError::ai_client(client->error().to_string())});
        if (!pairs.ok() && pairs.error().is_stopped()) break;
        if (!pairs.ok()) {
          warn(fmt::format("Failed to extract {} Q&A for {}: {}", category_name(cat), page.pagename,
                           pairs.error().to_string()));
          result.failed = true;
          continue;
        }
        if (pairs->empty()) continue;
        topics_map_insert(meta->topics, std::string(category_name(cat)), TopicQA{cat, std::move(pairs).value()});
      }
      // Some categories were not asked: nothing of the page is saved.
      if (stopping()) return left_for_next_run();
      const fs::path* target = nullptr;
      for (const auto& c : candidates) {
        if (is_writable_candidate(book, c)) {
          target = &c;
          break;
        }
      }
      // Partial pairs are uploaded but not kept as the page's metadata, or
      // the next run would take them for the whole page. A page every
      // category answered with nothing is kept like any other.
      if (!result.failed && target != nullptr) {
        if (auto saved = save_document_metadata(*target, *meta); !saved.ok()) {
          warn(fmt::format("Failed to save metadata for {}: {}", page.pagename, saved.error().to_string()));
        }
      }
    }
    previous_asked_ai = !result.cached;
    result.items = items_of(meta->topics);
    ++stats.pages_processed;
    if (result.failed) {
      ++stats.pages_failed;
      ++stats.errors;
    }
    if (result.cached) stats.from_cache += result.items.size();
    info(fmt::format("Processed: {} ({} Q&A pairs){}", page.pagename, result.items.size(),
                     result.cached ? " [Q&A cached]" : ""));
    results.push_back(std::move(result));
  }

  std::vector<json::Value> documents;
  for (const auto& r : results) {
    for (const auto& item : r.items) {
      documents.push_back(document_of(qa_of(book_name, r.page_name, r.page_number, item, r.hash)));
    }
  }
  if (!documents.empty()) {
    const std::size_t count = documents.size();
    info(fmt::format("Uploading {} documents to orvo_embedder...", count));
    auto added = vector_store_add_documents(store, std::move(documents));
    if (!added.ok()) {
      return core::Err{VectorStoreError::vector_store("Batch add with metadata failed: " + added.error().to_string())};
    }
    stats.documents_uploaded = count;
  }
  // Only now do the pages count as indexed; a page with nothing to extract
  // (front matter only, say) too, or every run would process it again.
  for (const auto& r : results) {
    if (!r.failed) ORVO_TRY(set_page_hash(store, book_name, r.record, r.hash));
  }
  if (caching && stats.documents_uploaded > 0) fetch_and_cache_page_vector(store, results, book_name, model_id, dims, book.pages);

  stats.documents_uploaded += restored;
  stats.from_cache += restored;
  info(fmt::format("Book '{}' indexed: {} processed, {} unchanged, {} errors, {} documents uploaded ({} from cache)",
                   book_name, stats.pages_processed, stats.pages_unchanged, stats.errors, stats.documents_uploaded,
                   stats.from_cache));
  return stats;
}

void fetch_and_cache_page_vector(const VectorStore& store, const std::vector<PageIndexResult>& results,
                                 const std::string& book_name, const std::string& model_id, std::uint16_t dims,
                                 const std::vector<ExportedPage>& pages) {
  // Two pages may share a name; their numbers tell them apart.
  std::map<std::pair<std::string, std::uint64_t>, const ExportedPage*> by_name;
  for (const auto& p : pages) by_name.emplace(std::make_pair(p.pagename, p.page_number), &p);
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  for (const auto& r : results) {
    for (const auto& item : r.items) {
      ids.push_back(qa_document_id(book_name, r.page_name, r.page_number, item.topic, item.pair_index));
      texts.push_back(qa_document_text(item.question, item.answer));
    }
  }
  // The cache file of each result, where it has one: only its vectors are
  // wanted. They come back as stored, several calls side by side: embedding
  // the texts again would cost the encoder as much as the upload did, where
  // a stored vector is a lookup.
  std::vector<std::optional<fs::path>> paths;
  paths.reserve(results.size());
  std::vector<std::string> wanted;
  std::size_t k = 0;
  for (const auto& r : results) {
    const std::size_t first = k;
    k += r.items.size();
    auto page = by_name.find(std::make_pair(r.page_name, r.page_number));
    if (r.items.empty() || page == by_name.end()) {
      paths.emplace_back();
      continue;
    }
    paths.push_back(page_cache_path(*page->second));
    if (paths.back()) wanted.insert(wanted.end(), ids.begin() + first, ids.begin() + k);
  }
  std::vector<core::Result<std::optional<std::vector<float>>, VectorStoreError>> stored =
      vector_store_get_vectors(store, wanted);

  k = 0;
  std::size_t next_stored = 0;
  for (std::size_t n = 0; n < results.size(); ++n) {
    const auto& r = results[n];
    const std::size_t first = k;
    k += r.items.size();
    const auto& path = paths[n];
    if (!path) continue;
    VectorCacheFile cache{1, model_id, dims, {}};
    for (std::size_t i = 0; i < r.items.size(); ++i) {
      const std::string& id = ids[first + i];
      auto& v = stored[next_stored++];
      if (!v.ok()) {
        debug(fmt::format("Could not retrieve vector for {}: {}", id, v.error().to_string()));
        continue;
      }
      if (!v->has_value()) {
        debug(fmt::format("No vector found for {} (may not be indexed yet)", id));
        continue;
      }
      std::vector<float> vector = std::move(**v);
      if (vector.size() != dims) {
        debug(fmt::format("Could not retrieve vector for {}: {} components, expected {}", id, vector.size(), dims));
        continue;
      }
      cache.entries.push_back(VectorCacheEntry{id, texts[first + i], std::move(vector)});
    }
    if (cache.entries.empty()) continue;
    if (auto w = write_vector_cache(*path, cache); w.ok()) {
      debug(fmt::format("Saved {} vectors to {}", cache.entries.size(), path->string()));
    } else {
      warn(fmt::format("Failed to save vector cache for {}: {}", r.page_name, w.error().to_string()));
    }
  }
}

}  // namespace orvo::library
