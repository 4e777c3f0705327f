// VectorStore: the synchronous handle of one library's namespace in the
// embedder service, through which the indexers and the search service upload,
// search and keep page-hash records.
//
// Every operation sends exactly one embedder call over a pooled or new
// connection, runs it to completion on the store's runtime and blocks the
// caller until the answer is there or the store's time-out has passed. Every call addresses
// the namespace named exactly like the store's library. The operations print
// and log nothing: they report through their result alone.
//
// Thread safety: every operation takes the store read-only and each call has
// a connection of its own, so any number of threads may use one store at once
// (the search service shares one per library). `map_search_hits` and the
// readers of a search answer text are pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "embedder_sdk/blocking.hpp"
#include "embedder_sdk/records.hpp"
#include "embedder_sdk/sdk_client.hpp"

namespace orvo::library {

using embedder_sdk::RpcClientError;

struct VectorStoreConfig {
  std::string url;      // the embedder endpoint, normally "unix://<socket path>"
  std::string library;  // also the embedder namespace of every call
  std::uint64_t timeout_ms = 30000;  // bounds every call, the connection check included; 0: none
};

struct VectorStoreError {
  enum class Kind { Io, Json, VectorStore, Embedding, Pca, InvalidDimensions, CollectionNotFound };
  Kind kind = Kind::VectorStore;
  std::string text;  // the carried value's own text

  static VectorStoreError vector_store(std::string t) { return {Kind::VectorStore, std::move(t)}; }
  static VectorStoreError collection_not_found(std::string t) {
    return {Kind::CollectionNotFound, std::move(t)};
  }

  // "Vector store error: {}", "Collection not found: {}", ...
  std::string to_string() const;
};

// The Q&A fields of a search hit that identifies a question-answer pair.
struct SearchQa {
  std::string book;
  std::string page;
  std::uint64_t page_number = 0;
  std::string topic;
  std::string question;
  std::string answer;
  std::uint64_t pair_index = 0;
  std::optional<std::uint64_t> line_number;  // never set by map_search_hits
  std::optional<std::string> title;          // never set by map_search_hits
  // The content hash of the page version the document was made from; none
  // for documents uploaded without one.
  std::optional<std::string> content_hash;
  bool operator==(const SearchQa&) const = default;
};

struct SearchResult {
  double score = 0;  // higher is closer
  std::optional<SearchQa> qa;
};

struct EmbedderModelInfo {
  std::string model_id;   // empty when the embedder names none
  std::uint16_t dims = 0;  // 0 when the embedder gives none
};

class VectorStore {
 public:
  const std::string& library() const { return library_; }
  const embedder_sdk::EmbedderSdkClient& client() const { return client_; }
  const embedder_sdk::BlockingRuntime& runtime() const { return runtime_; }

 private:
  friend core::Result<VectorStore, VectorStoreError> vector_store_connect(const VectorStoreConfig&);
  VectorStore(embedder_sdk::BlockingRuntime rt, embedder_sdk::EmbedderSdkClient client, std::string library)
      : runtime_(rt), client_(std::move(client)), library_(std::move(library)) {}

  embedder_sdk::BlockingRuntime runtime_;
  embedder_sdk::EmbedderSdkClient client_;
  std::string library_;
};

// Probes the socket, then asks "health"; refuses an embedder without models.
core::Result<VectorStore, VectorStoreError> vector_store_connect(const VectorStoreConfig& config);

// True when this call made the namespace; false when it existed already.
core::Result<bool, VectorStoreError> vector_store_create_namespace(const VectorStore& store);

// The documents in "index.add" calls of at most kMaxDocumentsPerUpload
// each (the embedder embeds a whole call before it answers, and every call
// is bounded by the store's time-out), in order. Up to kUploadPartsInFlight
// parts are in the embedder at once, each on a connection of its own, unless
// an id repeats (then one after the other, so the later copy wins). The
// answer sums `added` and keeps the last `namespace` and the largest
// `total`; a failed part ends the upload with its error once the parts sent
// beside it have answered: the parts before it are stored, and those beside
// it may be.
inline constexpr std::size_t kMaxDocumentsPerUpload = 200;
inline constexpr std::size_t kUploadPartsInFlight = 4;
core::Result<embedder_sdk::IndexAddOutput, RpcClientError> vector_store_add_documents(
    const VectorStore& store, std::vector<core::json::Value> docs);

// An unfiltered search; hits in the embedder's order.
core::Result<std::vector<SearchResult>, VectorStoreError> vector_store_search(const VectorStore& store,
                                                                              std::string_view query,
                                                                              std::uint64_t top_k,
                                                                              bool use_reranker);

// One "search" call with exactly these parameters.
core::Result<embedder_sdk::SearchOutput, RpcClientError> vector_store_search_call(
    const VectorStore& store, embedder_sdk::SearchParams params);

// One result per hit, in order: from `metadata` when it is an object, else
// from a five-part "book::page::number::topic::index" id and the hit's text.
std::vector<SearchResult> map_search_hits(std::vector<core::json::Value> hits);

// One "search" call with exactly these parameters, its hits mapped as
// map_search_hits maps them; the errors those of vector_store_search_call.
core::Result<std::vector<SearchResult>, RpcClientError> vector_store_search_results(
    const VectorStore& store, embedder_sdk::SearchParams params);

// The results of one "search" answer text: what parse_search_response and
// map_search_hits give, errors included. The common answer (the envelope
// and every hit with its metadata object, each member once) is read
// straight into the results without a tree; anything else takes the tree.
core::Result<std::vector<SearchResult>, RpcClientError> search_results_from_reply(std::string_view body);
// The tree-less reading alone: none for any answer it does not take.
std::optional<std::vector<SearchResult>> read_common_search_reply(std::string_view body);

// The document's vector, or nothing when the embedder has none for it.
core::Result<std::optional<std::vector<float>>, VectorStoreError> vector_store_get_vector(
    const VectorStore& store, std::string_view id);

// The vectors of `ids`, in order, as vector_store_get_vector gives each:
// one "vectors.get" call per id (the embedder reads one entry a call), at
// most kVectorsFetchedAtOnce of them at once on connections of their own.
inline constexpr std::size_t kVectorsFetchedAtOnce = 8;
std::vector<core::Result<std::optional<std::vector<float>>, VectorStoreError>> vector_store_get_vectors(
    const VectorStore& store, const std::vector<std::string>& ids);

// One "vectors.add" call with the entries ({id, text, vector[, metadata]}).
core::Result<embedder_sdk::VectorsAddOutput, RpcClientError> vector_store_add_vectors(
    const VectorStore& store, std::vector<core::json::Value> entries);

// Any method; the caller builds the parameters, namespace included.
core::Result<core::json::Value, RpcClientError> vector_store_raw_call(const VectorStore& store,
                                                                      std::string_view method,
                                                                      const core::json::Value& params);

// "page:<book>:<page>" = "<content hash>:<unix seconds>".
std::string page_hash_key(std::string_view book, std::string_view page);
core::Result<void, VectorStoreError> set_page_hash(const VectorStore& store, std::string_view book,
                                                   std::string_view page, std::string_view content_hash);

core::Result<EmbedderModelInfo, VectorStoreError> vector_store_model_info(const VectorStore& store);

// The five parts of a document id joined by "::".
std::string qa_document_id(std::string_view book, std::string_view page, std::uint64_t page_number,
                           std::string_view topic, std::uint64_t pair_index);
// "Q: {}\nA: {}".
std::string qa_document_text(std::string_view question, std::string_view answer);
// The metadata object of a book's documents, which filtered searches match.
core::json::Value qa_document_metadata(const SearchQa& qa);

}  // namespace orvo::library
