// EmbedderStore: the embedder stand-in's namespaces, documents with their
// vectors, and key-value records, kept in one SQLite database (WAL, full
// sync: a write that returned is on disk) and mirrored in memory so that
// searches and reads never touch the database.
//
// Vectors are held column by column (one array per dimension across the
// namespace's documents): a query from the lexical embedding has few non-zero
// components, and a search then reads only those columns. With a model that
// ranks together with the lexical score, each document also keeps the
// words and word pairs of its text (by 32-bit hashes, counted). A store
// whose embedder quantises keeps each vector instead as one row of int8
// codes and a scale (a dense model query reads every component anyway), and
// `get_document` reads the vector as it was given from the database.
//
// Searches score the namespace in chunks on the process's TBB pool.
//
// The database records the model its vectors come from; opened with another
// model, the store embeds every document's text again before it serves.
//
// Thread safety: every member may be called from any thread. Reads share one
// lock; writes take it alone and go to the database before memory changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "peers/embedder/lexical_embedding.hpp"
#include "peers/embedder/sqlite_db.hpp"
#include "peers/embedder/text_embedder.hpp"

namespace orvo::peers {

struct StoreError {
  enum class Kind { NotFound, Invalid, Storage };
  Kind kind = Kind::Storage;
  std::string text;
  static StoreError not_found(std::string t) { return {Kind::NotFound, std::move(t)}; }
  static StoreError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }
  static StoreError storage(std::string t) { return {Kind::Storage, std::move(t)}; }
  std::string to_string() const { return text; }
};

struct NewDocument {
  std::string id;
  std::string text;
  core::json::Value metadata;  // an object, or null for none
  std::vector<float> vector;
};

struct StoredDocument {
  std::string id;
  std::string text;
  core::json::Value metadata;
  std::vector<float> vector;
};

struct SearchHit {
  std::string id;
  double score = 0;
  std::string text;
  core::json::Value metadata;
};

// What a text search took of its query (see kQueryWords in
// text_embedder.hpp): the model's chunks it embedded, the distinct words and
// word pairs it scored, and whether the query was longer than that.
struct QueryWork {
  std::size_t chunks_embedded = 0;
  std::size_t terms_taken = 0;
  bool cut = false;
};

struct AddCounts {
  std::int64_t added = 0;  // documents in the call (new or replaced)
  std::int64_t total = 0;  // documents in the namespace afterwards
};

struct NamespaceStats {
  std::uint64_t documents = 0;
  std::size_t dimensions = 0;  // 0 while empty
  std::uint64_t vector_bytes = 0;
  std::uint64_t kv_records = 0;
};

class EmbedderStore {
 public:
  // Opens or creates <data_dir>/embedder.sqlite3 and loads everything,
  // embedding the texts again when the stored vectors are of another model.
  static core::Result<std::unique_ptr<EmbedderStore>, StoreError> open(
      const std::filesystem::path& data_dir, TextEmbedder embedder = lexical_text_embedder());

  const TextEmbedder& embedder() const { return embedder_; }
  // Documents embedded again by `open` because the model changed.
  std::uint64_t reembedded_at_open() const { return reembedded_; }

  // True when created, false when it existed.
  core::Result<bool, StoreError> create_namespace(std::string_view name);
  bool has_namespace(std::string_view name) const;
  // Sorted by name, with their document counts.
  std::vector<std::pair<std::string, std::uint64_t>> list_namespaces() const;

  // Adds or replaces documents by id, creating the namespace when needed.
  // All vectors of a namespace have one length.
  core::Result<AddCounts, StoreError> add_documents(std::string_view ns,
                                                    std::vector<NewDocument> docs);
  core::Result<StoredDocument, StoreError> get_document(std::string_view ns,
                                                        std::string_view id) const;
  // Cosine similarity of the unit query against every document, best first;
  // documents must match every filter (metadata member equal to the text).
  core::Result<std::vector<SearchHit>, StoreError> search(
      std::string_view ns, const std::vector<LexicalFeature>& query, std::size_t dimensions,
      std::size_t top_k, const std::map<std::string, std::string>& filters) const;
  // A text query, ranked as the embedder's model ranks: by the BM25 score of
  // the terms the query shares with each text (document frequencies and the
  // mean length taken over the namespace), alone or fused with the model's
  // cosine. Only the query's leading part counts (kQueryWords); `work`, when
  // given, says what was taken of it. The
  // model's cosine is taken about the mean of the namespace's unit vectors
  // (kept until the namespace changes), so that passages near that mean do
  // not come close to every question. A hit's score is the fused one: with
  // z-scores it is unbounded and may be negative, comparable only with the
  // hits of the same search.
  core::Result<std::vector<SearchHit>, StoreError> search_text(
      std::string_view ns, std::string_view query, std::size_t top_k,
      const std::map<std::string, std::string>& filters, QueryWork* work = nullptr) const;
  core::Result<NamespaceStats, StoreError> stats(std::string_view ns) const;
  std::uint64_t total_documents() const;

  core::Result<void, StoreError> kv_set(std::string_view ns, std::string_view key,
                                        std::string_view value);
  std::optional<std::string> kv_get(std::string_view ns, std::string_view key) const;
  std::vector<std::string> kv_list(std::string_view ns, std::string_view prefix) const;
  // True when a record was removed.
  core::Result<bool, StoreError> kv_delete(std::string_view ns, std::string_view key);

  const std::filesystem::path& database_path() const { return db_path_; }

  struct Namespace;
  struct PageIndex;
  ~EmbedderStore();

 private:
  EmbedderStore(std::filesystem::path db_path, SqliteDb db, TextEmbedder embedder);
  core::Result<void, StoreError> load();
  core::Result<void, StoreError> reembed_if_model_changed();
  core::Result<bool, StoreError> ensure_namespace_locked(std::string_view name);
  std::unique_ptr<Namespace> new_namespace() const;
  static std::vector<SearchHit> best_hits(const Namespace& ns, const std::vector<float>& scores, std::size_t top_k,
                                          const std::map<std::string, std::string>& filters);
  static void best_of_pages(const PageIndex& pages, const std::vector<float>& model,
                            const std::vector<char>& pass, std::size_t best, std::vector<float>& out);
  static std::vector<SearchHit> page_hits(const Namespace& ns, const PageIndex& pages, const PageRanking& pr,
                                          const std::vector<LexicalTerm>& query, const std::vector<char>& pass,
                                          const std::vector<float>& page_model,
                                          const std::vector<float>& page_lexical,
                                          const std::vector<float>& scores, std::size_t top_k);
  static void z_score_fuse(const Namespace& ns, const std::vector<float>& lexical, float lexical_weight,
                           const std::map<std::string, std::string>& filters, std::vector<float>& model);
  // With mu_ held: the namespace a query of `dims` dimensions searches, null
  // when it can find nothing (no documents, or `top_k` 0).
  core::Result<const Namespace*, StoreError> query_namespace(std::string_view name, std::size_t dims,
                                                             std::size_t top_k) const;

  std::filesystem::path db_path_;
  SqliteDb db_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Namespace>, std::less<>> namespaces_;
  std::uint64_t total_docs_ = 0;
  TextEmbedder embedder_;
  std::uint64_t reembedded_ = 0;
  // Reads of the database under the shared lock, one at a time.
  mutable std::mutex read_mu_;
};

}  // namespace orvo::peers
