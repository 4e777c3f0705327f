#include "peers/embedder/vector_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <queue>
#include <system_error>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace orvo::peers {

using core::Err;
using core::Result;
namespace json = core::json;

namespace {
void axpy(float* __restrict y, const float* __restrict x, float a, std::size_t n);
}  // namespace

struct EmbedderStore::Namespace {
  std::size_t dims = 0;
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  std::vector<json::Value> metadata;
  std::unordered_map<std::string, std::size_t> row_of;
  std::vector<std::vector<float>> columns;  // dims arrays of ids.size() values
  std::vector<float> inv_norm;              // 0 for a zero vector
  // The lexical features of each text, when the model ranks with them.
  std::vector<std::vector<LexicalFeature>> lexical;
  bool with_lexical = false;
  std::map<std::string, std::string, std::less<>> kv;

  std::size_t size() const { return ids.size(); }

  void put(NewDocument doc) {
    centre_cache.reset();
    if (dims == 0) {
      dims = doc.vector.size();
      columns.assign(dims, {});
    }
    double norm = 0;
    for (float v : doc.vector) norm += static_cast<double>(v) * v;
    const float inv = norm > 0 ? static_cast<float>(1.0 / std::sqrt(norm)) : 0.0f;
    std::vector<LexicalFeature> features;
    if (with_lexical) features = lexical_sparse_embedding(doc.text);
    auto it = row_of.find(doc.id);
    if (it != row_of.end()) {
      const std::size_t row = it->second;
      for (std::size_t j = 0; j < dims; ++j) columns[j][row] = doc.vector[j];
      if (with_lexical) lexical[row] = std::move(features);
      texts[row] = std::move(doc.text);
      metadata[row] = std::move(doc.metadata);
      inv_norm[row] = inv;
      return;
    }
    row_of.emplace(doc.id, ids.size());
    for (std::size_t j = 0; j < dims; ++j) columns[j].push_back(doc.vector[j]);
    ids.push_back(std::move(doc.id));
    texts.push_back(std::move(doc.text));
    metadata.push_back(std::move(doc.metadata));
    inv_norm.push_back(inv);
    if (with_lexical) lexical.push_back(std::move(features));
  }

  // The mean of the unit vectors and each vector's dot product with it,
  // made again on the first search after a change.
  struct Centre {
    std::vector<float> mean;
    std::vector<float> dot_mean;
    float mean_sq = 0;
  };
  mutable std::mutex centre_mu;
  mutable std::shared_ptr<const Centre> centre_cache;

  const Centre& centre() const {
    std::lock_guard lock(centre_mu);
    if (centre_cache) return *centre_cache;
    auto c = std::make_shared<Centre>();
    const std::size_t n = size();
    c->mean.assign(dims, 0.0f);
    for (std::size_t j = 0; j < dims; ++j) {
      double sum = 0;
      for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(columns[j][i]) * inv_norm[i];
      c->mean[j] = n > 0 ? static_cast<float>(sum / static_cast<double>(n)) : 0.0f;
    }
    c->dot_mean.assign(n, 0.0f);
    for (std::size_t j = 0; j < dims; ++j) axpy(c->dot_mean.data(), columns[j].data(), c->mean[j], n);
    for (std::size_t i = 0; i < n; ++i) c->dot_mean[i] *= inv_norm[i];
    double sq = 0;
    for (float m : c->mean) sq += static_cast<double>(m) * m;
    c->mean_sq = static_cast<float>(sq);
    centre_cache = std::move(c);
    return *centre_cache;
  }

  std::vector<float> row_vector(std::size_t row) const {
    std::vector<float> v(dims);
    for (std::size_t j = 0; j < dims; ++j) v[j] = columns[j][row];
    return v;
  }
};

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS namespaces(
  name TEXT PRIMARY KEY NOT NULL,
  dims INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS documents(
  namespace TEXT NOT NULL,
  id TEXT NOT NULL,
  text TEXT NOT NULL,
  metadata TEXT,
  vector BLOB NOT NULL,
  PRIMARY KEY(namespace, id)
);
CREATE TABLE IF NOT EXISTS meta(
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS kv(
  namespace TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(namespace, key)
) WITHOUT ROWID;
)sql";

// y += a * x, the inner loop of every search.
void axpy(float* __restrict y, const float* __restrict x, float a, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 va = _mm_set1_ps(a);
  for (; i + 16 <= n; i += 16) {
    __m128 y0 = _mm_loadu_ps(y + i), y1 = _mm_loadu_ps(y + i + 4);
    __m128 y2 = _mm_loadu_ps(y + i + 8), y3 = _mm_loadu_ps(y + i + 12);
    y0 = _mm_add_ps(y0, _mm_mul_ps(va, _mm_loadu_ps(x + i)));
    y1 = _mm_add_ps(y1, _mm_mul_ps(va, _mm_loadu_ps(x + i + 4)));
    y2 = _mm_add_ps(y2, _mm_mul_ps(va, _mm_loadu_ps(x + i + 8)));
    y3 = _mm_add_ps(y3, _mm_mul_ps(va, _mm_loadu_ps(x + i + 12)));
    _mm_storeu_ps(y + i, y0);
    _mm_storeu_ps(y + i + 4, y1);
    _mm_storeu_ps(y + i + 8, y2);
    _mm_storeu_ps(y + i + 12, y3);
  }
#endif
  for (; i < n; ++i) y[i] += a * x[i];
}

// A filter value matches a string member by equality, and a number or
// boolean member by its JSON text ("3" matches 3).
bool matches(const json::Value& metadata, const std::map<std::string, std::string>& filters) {
  if (filters.empty()) return true;
  if (!metadata.is_object()) return false;
  for (const auto& [key, want] : filters) {
    auto it = metadata.find(key);
    if (it == metadata.end()) return false;
    if (it->is_string()) {
      if (it->get_ref<const std::string&>() != want) return false;
    } else if (it->is_number() || it->is_boolean()) {
      if (json::dump(*it) != want) return false;
    } else {
      return false;
    }
  }
  return true;
}

StoreError storage_error(std::string_view what, const std::string& text) {
  return StoreError::storage(std::string(what) + ": " + text);
}

// The database's text error as the store's.
template <class T>
Result<T, StoreError> db(Result<T, std::string> r, std::string_view what) {
  if (!r.ok()) return Err{storage_error(what, r.error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// One transaction; rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(SqliteDb& db) : db_(db) {}
  ~Transaction() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  Result<void, StoreError> begin() {
    auto r = db_.exec("BEGIN IMMEDIATE");
    if (!r.ok()) return Err{storage_error("begin", r.error())};
    open_ = true;
    return {};
  }
  Result<void, StoreError> commit() {
    auto r = db_.exec("COMMIT");
    if (!r.ok()) return Err{storage_error("commit", r.error())};
    open_ = false;
    return {};
  }

 private:
  SqliteDb& db_;
  bool open_ = false;
};

}  // namespace

EmbedderStore::EmbedderStore(std::filesystem::path db_path, SqliteDb db, TextEmbedder embedder)
    : db_path_(std::move(db_path)), db_(std::move(db)), embedder_(std::move(embedder)) {}

EmbedderStore::~EmbedderStore() = default;

Result<std::unique_ptr<EmbedderStore>, StoreError> EmbedderStore::open(
    const std::filesystem::path& data_dir, TextEmbedder embedder) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return Err{StoreError::storage(data_dir.string() + ": " + ec.message())};
  const auto path = data_dir / "embedder.sqlite3";
  auto db = SqliteDb::open(path.string());
  if (!db.ok()) return Err{StoreError::storage(db.error())};
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", kSchema}) {
    auto r = db->exec(sql);
    if (!r.ok()) return Err{storage_error(path.string(), r.error())};
  }
  std::unique_ptr<EmbedderStore> store(new EmbedderStore(path, std::move(db).value(), std::move(embedder)));
  auto loaded = store->load();
  if (!loaded.ok()) return Err{std::move(loaded).error()};
  auto current = store->reembed_if_model_changed();
  if (!current.ok()) return Err{std::move(current).error()};
  return store;
}

Result<void, StoreError> EmbedderStore::load() {
  ORVO_ASSIGN_OR_RETURN(auto names, db(SqliteStmt::prepare(db_, "SELECT name FROM namespaces"), "load"));
  for (;;) {
    ORVO_ASSIGN_OR_RETURN(bool row, db(names.step(), "load namespaces"));
    if (!row) break;
    namespaces_.emplace(std::string(names.column_text(0)), new_namespace());
  }

  ORVO_ASSIGN_OR_RETURN(
      auto docs, db(SqliteStmt::prepare(
                        db_, "SELECT namespace, id, text, metadata, vector FROM documents ORDER BY rowid"),
                    "load"));
  for (;;) {
    ORVO_ASSIGN_OR_RETURN(bool row, db(docs.step(), "load documents"));
    if (!row) break;
    auto it = namespaces_.find(docs.column_text(0));
    if (it == namespaces_.end()) {
      it = namespaces_.emplace(std::string(docs.column_text(0)), new_namespace()).first;
    }
    NewDocument doc;
    doc.id = std::string(docs.column_text(1));
    doc.text = std::string(docs.column_text(2));
    if (!docs.column_is_null(3)) {
      auto md = json::parse(docs.column_text(3));
      if (md.ok()) doc.metadata = std::move(md).value();
    }
    auto blob = docs.column_blob(4);
    doc.vector.resize(blob.size() / sizeof(float));
    if (!blob.empty()) std::memcpy(doc.vector.data(), blob.data(), doc.vector.size() * sizeof(float));
    Namespace& ns = *it->second;
    // A row of another length than its namespace's cannot be searched with
    // the others; it is skipped rather than corrupting the columns.
    if (doc.vector.empty() || (ns.dims != 0 && doc.vector.size() != ns.dims)) continue;
    ns.put(std::move(doc));
  }

  ORVO_ASSIGN_OR_RETURN(auto kv, db(SqliteStmt::prepare(db_, "SELECT namespace, key, value FROM kv"), "load"));
  for (;;) {
    ORVO_ASSIGN_OR_RETURN(bool row, db(kv.step(), "load records"));
    if (!row) break;
    auto it = namespaces_.find(kv.column_text(0));
    if (it == namespaces_.end()) {
      it = namespaces_.emplace(std::string(kv.column_text(0)), new_namespace()).first;
    }
    it->second->kv.emplace(std::string(kv.column_text(1)), std::string(kv.column_text(2)));
  }
  total_docs_ = 0;
  for (const auto& [name, ns] : namespaces_) total_docs_ += ns->size();
  return {};
}

Result<void, StoreError> EmbedderStore::reembed_if_model_changed() {
  // A database from before the model was recorded holds lexical vectors.
  std::string stored(kLexicalModelId);
  {
    ORVO_ASSIGN_OR_RETURN(auto st, db(SqliteStmt::prepare(db_, "SELECT value FROM meta WHERE key = 'model'"), "model"));
    ORVO_ASSIGN_OR_RETURN(bool row, db(st.step(), "model"));
    if (row) stored = std::string(st.column_text(0));
  }
  auto record = [&]() -> Result<void, StoreError> {
    ORVO_ASSIGN_OR_RETURN(
        auto st, db(SqliteStmt::prepare(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES('model', ?1)"), "model"));
    return db(st.bind(1, embedder_.model_id).run(), "model");
  };
  if (stored == embedder_.model_id) return {};
  if (total_docs_ == 0) return record();

  // Every document with a text gets the new model's vector; one without
  // (a caller's own vector) cannot be compared with the new ones and goes.
  Transaction tx(db_);
  ORVO_TRY(tx.begin());
  ORVO_ASSIGN_OR_RETURN(
      auto update, db(SqliteStmt::prepare(db_, "UPDATE documents SET vector = ?3 WHERE namespace = ?1 AND id = ?2"),
                      "re-embed"));
  ORVO_ASSIGN_OR_RETURN(
      auto drop, db(SqliteStmt::prepare(db_, "DELETE FROM documents WHERE namespace = ?1 AND id = ?2"), "re-embed"));
  for (auto& [name, old] : namespaces_) {
    auto fresh = new_namespace();
    fresh->kv = std::move(old->kv);
    std::vector<std::string_view> texts;
    std::vector<std::size_t> rows;
    for (std::size_t r = 0; r < old->size(); ++r) {
      if (old->texts[r].empty()) {
        ORVO_TRY(db(drop.bind(1, name).bind(2, old->ids[r]).run(), "re-embed"));
        continue;
      }
      texts.push_back(old->texts[r]);
      rows.push_back(r);
    }
    auto vectors = embedder_.embed_many(texts);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::size_t r = rows[i];
      update.bind(1, name).bind(2, old->ids[r]).bind_blob(3, vectors[i].data(), vectors[i].size() * sizeof(float));
      ORVO_TRY(db(update.run(), "re-embed"));
      fresh->put(NewDocument{old->ids[r], old->texts[r], old->metadata[r], std::move(vectors[i])});
    }
    reembedded_ += rows.size();
    old = std::move(fresh);
  }
  ORVO_TRY(record());
  ORVO_TRY(tx.commit());
  total_docs_ = 0;
  for (const auto& [name, ns] : namespaces_) total_docs_ += ns->size();
  return {};
}

std::unique_ptr<EmbedderStore::Namespace> EmbedderStore::new_namespace() const {
  auto ns = std::make_unique<Namespace>();
  ns->with_lexical = embedder_.with_lexical;
  return ns;
}

Result<bool, StoreError> EmbedderStore::ensure_namespace_locked(std::string_view name) {
  if (namespaces_.find(name) != namespaces_.end()) return false;
  ORVO_ASSIGN_OR_RETURN(
      auto st, db(SqliteStmt::prepare(db_, "INSERT OR IGNORE INTO namespaces(name) VALUES(?1)"),
                  "create namespace"));
  ORVO_TRY(db(st.bind(1, name).run(), "create namespace"));
  namespaces_.emplace(std::string(name), new_namespace());
  return true;
}

Result<bool, StoreError> EmbedderStore::create_namespace(std::string_view name) {
  std::unique_lock lock(mu_);
  return ensure_namespace_locked(name);
}

bool EmbedderStore::has_namespace(std::string_view name) const {
  std::shared_lock lock(mu_);
  return namespaces_.find(name) != namespaces_.end();
}

std::vector<std::pair<std::string, std::uint64_t>> EmbedderStore::list_namespaces() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(namespaces_.size());
  for (const auto& [name, ns] : namespaces_) out.emplace_back(name, ns->size());
  return out;
}

Result<AddCounts, StoreError> EmbedderStore::add_documents(std::string_view ns_name,
                                                          std::vector<NewDocument> docs) {
  std::unique_lock lock(mu_);
  auto existing = namespaces_.find(ns_name);
  std::size_t dims = existing != namespaces_.end() ? existing->second->dims : 0;
  for (const auto& d : docs) {
    if (d.vector.empty()) return Err{StoreError::invalid("document '" + d.id + "' has an empty vector")};
    if (dims == 0) dims = d.vector.size();
    if (d.vector.size() != dims) {
      return Err{StoreError::invalid("document '" + d.id + "' has " + std::to_string(d.vector.size()) +
                                     " dimensions; namespace '" + std::string(ns_name) + "' holds " +
                                     std::to_string(dims))};
    }
  }

  Transaction tx(db_);
  ORVO_TRY(tx.begin());
  ORVO_ASSIGN_OR_RETURN(
      auto ns_stmt, db(SqliteStmt::prepare(db_, "INSERT OR IGNORE INTO namespaces(name) VALUES(?1)"),
                       "add documents"));
  ORVO_TRY(db(ns_stmt.bind(1, ns_name).run(), "add documents"));
  ORVO_ASSIGN_OR_RETURN(
      auto doc_stmt,
      db(SqliteStmt::prepare(db_,
                             "INSERT OR REPLACE INTO documents(namespace, id, text, metadata, vector) "
                             "VALUES(?1, ?2, ?3, ?4, ?5)"),
         "add documents"));
  for (const auto& d : docs) {
    doc_stmt.bind(1, ns_name).bind(2, d.id).bind(3, d.text);
    if (d.metadata.is_null()) {
      doc_stmt.bind_null(4);
    } else {
      doc_stmt.bind(4, json::dump(d.metadata));
    }
    doc_stmt.bind_blob(5, d.vector.data(), d.vector.size() * sizeof(float));
    ORVO_TRY(db(doc_stmt.run(), "add documents"));
  }
  ORVO_TRY(tx.commit());

  auto it = namespaces_.find(ns_name);
  if (it == namespaces_.end()) it = namespaces_.emplace(std::string(ns_name), new_namespace()).first;
  Namespace& ns = *it->second;
  const std::size_t before = ns.size();
  const auto added = static_cast<std::int64_t>(docs.size());
  for (auto& d : docs) ns.put(std::move(d));
  total_docs_ += ns.size() - before;
  return AddCounts{added, static_cast<std::int64_t>(ns.size())};
}

Result<StoredDocument, StoreError> EmbedderStore::get_document(std::string_view ns_name,
                                                              std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = namespaces_.find(ns_name);
  if (it == namespaces_.end()) return Err{StoreError::not_found("Namespace not found: " + std::string(ns_name))};
  const Namespace& ns = *it->second;
  auto row = ns.row_of.find(std::string(id));
  if (row == ns.row_of.end()) {
    return Err{StoreError::not_found("Vector not found: '" + std::string(id) + "' in namespace '" +
                                     std::string(ns_name) + "'")};
  }
  const std::size_t r = row->second;
  return StoredDocument{ns.ids[r], ns.texts[r], ns.metadata[r], ns.row_vector(r)};
}

// The `top_k` best-scoring documents that match the filters, best first;
// equal scores keep the earlier document.
std::vector<SearchHit> EmbedderStore::best_hits(const Namespace& ns, const std::vector<float>& scores,
                                                std::size_t top_k,
                                                const std::map<std::string, std::string>& filters) {
  using Entry = std::pair<float, std::size_t>;
  auto worse = [](const Entry& a, const Entry& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(worse)> best(worse);
  const std::size_t n = ns.size();
  const std::size_t k = std::min(top_k, n);
  for (std::size_t i = 0; i < n; ++i) {
    const float s = scores[i];
    if (best.size() == k && !(s > best.top().first)) continue;
    if (!matches(ns.metadata[i], filters)) continue;
    best.emplace(s, i);
    if (best.size() > k) best.pop();
  }
  std::vector<SearchHit> hits(best.size());
  for (std::size_t i = best.size(); i-- > 0;) {
    const auto [s, row] = best.top();
    best.pop();
    hits[i] = SearchHit{ns.ids[row], json::f32_as_written(s), ns.texts[row], ns.metadata[row]};
  }
  return hits;
}

Result<const EmbedderStore::Namespace*, StoreError> EmbedderStore::query_namespace(std::string_view name,
                                                                                 std::size_t dims,
                                                                                 std::size_t top_k) const {
  auto it = namespaces_.find(name);
  if (it == namespaces_.end()) return Err{StoreError::not_found("Namespace not found: " + std::string(name))};
  const Namespace& ns = *it->second;
  if (ns.size() == 0 || top_k == 0) return static_cast<const Namespace*>(nullptr);
  if (ns.dims != dims) {
    return Err{StoreError::invalid("namespace '" + std::string(name) + "' holds vectors of " +
                                   std::to_string(ns.dims) + " dimensions; text queries have " +
                                   std::to_string(dims))};
  }
  return &ns;
}

Result<std::vector<SearchHit>, StoreError> EmbedderStore::search(
    std::string_view ns_name, const std::vector<LexicalFeature>& query, std::size_t dimensions,
    std::size_t top_k, const std::map<std::string, std::string>& filters) const {
  std::shared_lock lock(mu_);
  ORVO_ASSIGN_OR_RETURN(const Namespace* found, query_namespace(ns_name, dimensions, query.empty() ? 0 : top_k));
  if (found == nullptr) return std::vector<SearchHit>{};
  const Namespace& ns = *found;
  const std::size_t n = ns.size();

  thread_local std::vector<float> scores;
  scores.assign(n, 0.0f);
  for (const auto& f : query) {
    if (f.index < ns.dims) axpy(scores.data(), ns.columns[f.index].data(), f.weight, n);
  }

  for (std::size_t i = 0; i < n; ++i) scores[i] *= ns.inv_norm[i];
  return best_hits(ns, scores, top_k, filters);
}

namespace {

float sparse_dot(const std::vector<LexicalFeature>& a, const std::vector<LexicalFeature>& b) {
  float s = 0;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].index < b[j].index) {
      ++i;
    } else if (b[j].index < a[i].index) {
      ++j;
    } else {
      s += a[i++].weight * b[j++].weight;
    }
  }
  return s;
}

// 1/(offset + rank) for the best `depth` of `scores` (rank 1 first), 0 for
// the rest: what one ranking gives a document in a rank fusion.
void add_rank_scores(const std::vector<float>& scores, std::size_t depth, float offset, std::vector<float>& fused) {
  std::vector<std::uint32_t> order(scores.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  depth = std::min(depth, order.size());
  auto better = [&](std::uint32_t a, std::uint32_t b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(depth), order.end(), better);
  for (std::size_t r = 0; r < depth; ++r) {
    if (scores[order[r]] <= 0) break;
    fused[order[r]] += 1.0f / (offset + static_cast<float>(r + 1));
  }
}

}  // namespace

Result<std::vector<SearchHit>, StoreError> EmbedderStore::search_text(
    std::string_view ns_name, std::string_view query, std::size_t top_k,
    const std::map<std::string, std::string>& filters) const {
  const auto lexical_query = lexical_sparse_embedding(query);
  if (!embedder_.with_lexical) return search(ns_name, lexical_query, kLexicalDimensions, top_k, filters);
  // The model runs before the lock: it is the slow part, and needs no store.
  const std::vector<float> model_query = embedder_.embed(query);

  std::shared_lock lock(mu_);
  ORVO_ASSIGN_OR_RETURN(const Namespace* found, query_namespace(ns_name, model_query.size(), top_k));
  if (found == nullptr) return std::vector<SearchHit>{};
  const Namespace& ns = *found;
  const std::size_t n = ns.size();
  double query_norm = 0;
  for (float v : model_query) query_norm += static_cast<double>(v) * v;
  if (query_norm == 0 && lexical_query.empty()) return std::vector<SearchHit>{};

  // Per-thread buffers: a query touches every document, and three arrays
  // of the namespace's size need not be allocated for each one.
  thread_local std::vector<float> model;
  model.assign(n, 0.0f);
  {
    // Cosine about the namespace's mean vector: embeddings crowd in one
    // direction, and a passage near that mean (short, generic) would
    // otherwise come close to every question.
    const auto& c = ns.centre();
    std::vector<float> q(ns.dims);
    double qq = 0;
    for (std::size_t j = 0; j < ns.dims; ++j) {
      q[j] = static_cast<float>(model_query[j] * (query_norm > 0 ? 1.0 / std::sqrt(query_norm) : 0.0) - c.mean[j]);
      qq += static_cast<double>(q[j]) * q[j];
    }
    double q_mean = 0;
    for (std::size_t j = 0; j < ns.dims; ++j) q_mean += static_cast<double>(q[j]) * c.mean[j];
    for (std::size_t j = 0; j < ns.dims; ++j) {
      if (q[j] != 0.0f) axpy(model.data(), ns.columns[j].data(), q[j], n);
    }
    const float inv_q = qq > 0 ? static_cast<float>(1.0 / std::sqrt(qq)) : 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float d2 = 1.0f - 2.0f * c.dot_mean[i] + c.mean_sq;
      model[i] = d2 > 1e-12f ? (model[i] * ns.inv_norm[i] - static_cast<float>(q_mean)) * inv_q / std::sqrt(d2) : 0.0f;
    }
  }
  const Fusion& f = embedder_.fusion;
  auto lexical_score = [&](std::size_t i) {
    return lexical_query.empty() ? 0.0f : sparse_dot(lexical_query, ns.lexical[i]);
  };
  if (f.kind == Fusion::Kind::Weighted) {
    // The weighted sum needs no other array: it is made in place.
    for (std::size_t i = 0; i < n; ++i) {
      model[i] = (1.0f - f.lexical_weight) * model[i] + f.lexical_weight * lexical_score(i);
    }
    return best_hits(ns, model, top_k, filters);
  }
  thread_local std::vector<float> lexical;
  thread_local std::vector<float> fused;
  lexical.resize(n);
  for (std::size_t i = 0; i < n; ++i) lexical[i] = lexical_score(i);
  fused.assign(n, 0.0f);
  // Deep enough that a filtered search still finds its documents ranked.
  const std::size_t depth = std::max<std::size_t>(top_k * 20, 1000);
  add_rank_scores(model, depth, f.rank_offset, fused);
  add_rank_scores(lexical, depth, f.rank_offset, fused);
  return best_hits(ns, fused, top_k, filters);
}

Result<NamespaceStats, StoreError> EmbedderStore::stats(std::string_view ns_name) const {
  std::shared_lock lock(mu_);
  auto it = namespaces_.find(ns_name);
  if (it == namespaces_.end()) return Err{StoreError::not_found("Namespace not found: " + std::string(ns_name))};
  const Namespace& ns = *it->second;
  return NamespaceStats{ns.size(), ns.dims, ns.size() * ns.dims * sizeof(float), ns.kv.size()};
}

std::uint64_t EmbedderStore::total_documents() const {
  std::shared_lock lock(mu_);
  return total_docs_;
}

Result<void, StoreError> EmbedderStore::kv_set(std::string_view ns_name, std::string_view key,
                                               std::string_view value) {
  std::unique_lock lock(mu_);
  Transaction tx(db_);
  ORVO_TRY(tx.begin());
  ORVO_ASSIGN_OR_RETURN(
      auto ns_stmt, db(SqliteStmt::prepare(db_, "INSERT OR IGNORE INTO namespaces(name) VALUES(?1)"),
                       "kvs set"));
  ORVO_TRY(db(ns_stmt.bind(1, ns_name).run(), "kvs set"));
  ORVO_ASSIGN_OR_RETURN(
      auto st, db(SqliteStmt::prepare(
                      db_, "INSERT OR REPLACE INTO kv(namespace, key, value) VALUES(?1, ?2, ?3)"),
                  "kvs set"));
  ORVO_TRY(db(st.bind(1, ns_name).bind(2, key).bind(3, value).run(), "kvs set"));
  ORVO_TRY(tx.commit());
  auto it = namespaces_.find(ns_name);
  if (it == namespaces_.end()) it = namespaces_.emplace(std::string(ns_name), new_namespace()).first;
  it->second->kv.insert_or_assign(std::string(key), std::string(value));
  return {};
}

std::optional<std::string> EmbedderStore::kv_get(std::string_view ns_name, std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = namespaces_.find(ns_name);
  if (it == namespaces_.end()) return std::nullopt;
  auto rec = it->second->kv.find(key);
  if (rec == it->second->kv.end()) return std::nullopt;
  return rec->second;
}

std::vector<std::string> EmbedderStore::kv_list(std::string_view ns_name, std::string_view prefix) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  auto it = namespaces_.find(ns_name);
  if (it == namespaces_.end()) return keys;
  const auto& kv = it->second->kv;
  for (auto rec = kv.lower_bound(prefix); rec != kv.end(); ++rec) {
    if (rec->first.compare(0, prefix.size(), prefix) != 0) break;
    keys.push_back(rec->first);
  }
  return keys;
}

Result<bool, StoreError> EmbedderStore::kv_delete(std::string_view ns_name, std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = namespaces_.find(ns_name);
  if (it == namespaces_.end()) return false;
  auto rec = it->second->kv.find(key);
  if (rec == it->second->kv.end()) return false;
  ORVO_ASSIGN_OR_RETURN(
      auto st, db(SqliteStmt::prepare(db_, "DELETE FROM kv WHERE namespace = ?1 AND key = ?2"),
                  "kvs delete"));
  ORVO_TRY(db(st.bind(1, ns_name).bind(2, key).run(), "kvs delete"));
  it->second->kv.erase(rec);
  return true;
}

}  // namespace orvo::peers
