/*
 * Turns the question-and-answer pairs of a collection's metadata files into documents, sends them
 * to the vector store and saves the vectors it returns in one cache file per page.
 * index_collection lists the files and their page names as two vectors matched by position, then
 * builds the documents together with a held copy of each page's ids and texts. A digest of the
 * documents is compared with the stored record before the upload, and the new record is written
 * only after it. The vectors are then fetched as one flat list that is read back in the order the
 * ids went in.
 */
#include "library/vectorsdk/collection_index.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/text/utf8.hpp"
#include "library/ai/page_metadata.hpp"
#include "library/doctree/doctree.hpp"
#include "library/doctree/text.hpp"
#include "library/vectorsdk/vector_cache.hpp"
#include "library/vectorsdk/vectorsdk_log.hpp"

namespace orvo::library {

namespace fs = std::filesystem;
namespace json = core::json;
using core::LogLevel;

namespace {

// A copy of what was sent: the upload takes the JSON documents away by move, and the cache entries
// still need the id and text afterwards.
struct HeldDoc {
  std::string id;
  std::string text;
};

// A page is held only if it gave at least one document.
struct HeldPage {
  std::string page;
  std::vector<HeldDoc> docs;
};

// The metadata files below `.ai`, in the order the listings give them,
// without following links; entries that cannot be read are passed over.
std::vector<fs::path> metadata_files(const fs::path& ai_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(ai_dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // The type query has its own error code, because the loop ends as soon as ec is set; one entry
    // of unknown type must not end the walk.
    if (it->is_directory(type_ec)) continue;
    // The match is exact and on the last extension: "setup.TOML" and "setup.toml.bak" are both
    // passed over.
    if (it->path().extension() == ".toml") out.push_back(it->path());
  }
  return out;
}

// A stem that is not valid UTF-8 gives an empty string, which page_names leaves empty instead of
// making a path name.
std::string page_of(const fs::path& file) {
  const std::string stem = file.stem().string();
  return core::is_valid_utf8(stem) ? stem : std::string();
}

// The page name of each metadata file: its stem, as the page's file is
// named; but where pages of one name lie in different folders, its path
// name, as the document tree names those pages, so that their documents do
// not share ids.
std::vector<std::string> page_names(const fs::path& ai_dir, const std::vector<fs::path>& files) {
  std::map<std::string, std::set<fs::path>> folders;  // by page name
  // All files must be entered before the first name is chosen, since a clash may come from the
  // last one. With `a/setup.toml` and `b/setup.toml`, "setup" has two folders, so both files get
  // path names.
  for (const auto& file : files) folders[name_fix(file.filename().replace_extension().string())].insert(file.parent_path());
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& file : files) {
    std::string page = page_of(file);
    if (!page.empty() && folders[name_fix(page)].size() > 1) {
      // The path is taken relative to `.ai` and given the page's extension: `.ai/a/setup.toml` is
      // named from `a/setup.md`.
      page = path_page_name(fs::path(file).replace_extension(".md").lexically_relative(ai_dir));
    }
    out.push_back(std::move(page));
  }
  return out;
}

// The record of a collection's last upload: "<digest>:<pages>:<documents>".
std::string upload_record_key(const fs::path& directory) {
  // The path is hashed as it was given, not resolved: the same folder reached by a relative and by
  // an absolute path has two separate records.
  return "collection_upload:" + core::hash_parts({directory.native()});
}

// Each string is preceded by its length, so moving a character between id and text changes the
// digest: "ab" and "c" do not hash like "a" and "bc". The order of the documents counts too. Each
// document must have both members as strings.
std::string documents_digest(const std::vector<json::Value>& documents) {
  core::Sha256 sha;
  for (const auto& d : documents) {
    for (const char* member : {"id", "text"}) {
      const std::string& part = d.at(member).get_ref<const std::string&>();
      sha.update_u64_le(part.size());
      sha.update(part);
    }
  }
  sha.update_u64_le(documents.size());
  const auto digest = sha.finish();
  // The first 16 bytes are kept, which gives 32 hex digits.
  return core::to_hex(std::span<const std::uint8_t>(digest.data(), 16));
}

// A failed call, an unsuccessful answer and a value that is not a string all give nullopt. The
// caller then finds no match and uploads, so an unreadable record costs an upload but is no error.
std::optional<std::string> stored_value(const VectorStore& store, const std::string& key) {
  json::Value params = json::Value::object();
  params["key"] = key;
  params["namespace"] = store.library();
  auto r = vector_store_raw_call(store, "kvs.get", params);
  if (!r.ok() || !r->is_object()) return std::nullopt;
  auto success = r->find("success");
  auto value = r->find("value");
  if (success == r->end() || !success->is_boolean() || !success->get<bool>()) return std::nullopt;
  if (value == r->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

void store_value(const VectorStore& store, const std::string& key, const std::string& value) {
  json::Value params = json::Value::object();
  params["key"] = key;
  params["value"] = value;
  params["namespace"] = store.library();
  // Without the record the next call uploads again: nothing is lost.
  if (auto r = vector_store_raw_call(store, "kvs.set", params); !r.ok()) {
    vectorsdk_log(LogLevel::Warn, fmt::format("Could not record the upload: {}", r.error().to_string()));
  }
}

}  // namespace

// Only a missing `.ai` directory and a failed upload are returned as errors. Trouble with a single
// metadata file, the record or the caches leaves the result successful.
core::Result<IndexCollectionStats, VectorStoreError> index_collection(const VectorStore& store,
                                                                      const fs::path& directory,
                                                                      std::string_view collection) {
  const fs::path ai_dir = directory / ".ai";
  std::error_code ec;
  (void)fs::status(ai_dir, ec);
  // A path that does not exist is also reported through ec, so the returned status is not needed.
  if (ec) {
    return core::Err{VectorStoreError::collection_not_found("No .ai directory found in " +
                                                            core::utf8_lossy(directory.string()))};
  }

  IndexCollectionStats stats;
  std::vector<json::Value> documents;
  std::vector<HeldPage> held;
  const std::vector<fs::path> files = metadata_files(ai_dir);
  const std::vector<std::string> pages = page_names(ai_dir, files);
  for (std::size_t f = 0; f < files.size(); ++f) {
    const fs::path& file = files[f];
    const std::string& page = pages[f];
    auto meta = load_document_metadata(file);
    if (!meta.ok()) {
      vectorsdk_log(LogLevel::Warn,
                    fmt::format("Skipping {}: failed to load metadata: {}", page, meta.error().to_string()));
      ++stats.skipped;
      continue;
    }
    if (meta->topics.empty()) {
      ++stats.skipped;
      continue;
    }
    HeldPage hp{page, {}};
    for (const auto& [key, topic] : meta->topics) {
      const std::string_view topic_name = category_name(topic.topic);
      for (std::size_t i = 0; i < topic.pairs.size(); ++i) {
        // The number at the end is the pair's position within its topic and starts again at 0 for
        // each topic. Reordering pairs therefore puts other texts under the same ids.
        HeldDoc d{qa_document_id(collection, page, meta->page_number, topic_name, i),
                  qa_document_text(topic.pairs[i].question, topic.pairs[i].answer)};
        json::Value doc = json::Value::object();
        doc["id"] = d.id;
        doc["text"] = d.text;
        documents.push_back(std::move(doc));
        hp.docs.push_back(std::move(d));
      }
    }
    // A file whose topics hold no pairs counts neither as indexed nor as skipped.
    if (hp.docs.empty()) continue;
    vectorsdk_log(LogLevel::Debug, fmt::format("Prepared {} documents for {}", hp.docs.size(), page));
    stats.documents += hp.docs.size();
    ++stats.pages_indexed;
    held.push_back(std::move(hp));
  }

  const std::string record_key = upload_record_key(directory);
  std::string record;
  if (!documents.empty()) {
    record = fmt::format("{}:{}:{}", documents_digest(documents), stats.pages_indexed, stats.documents);
    // An empty optional never equals the record. This return comes before the cache step, so an
    // unchanged collection gets no cache files written, while the page and document counts are
    // still filled in.
    if (stored_value(store, record_key) == record) {
      stats.unchanged = true;
      return stats;
    }
    // vector_store_add_documents sends a large collection in parts, each
    // inside the call's time-out.
    auto added = vector_store_add_documents(store, std::move(documents));
    if (!added.ok()) {
      return core::Err{VectorStoreError::vector_store("Batch add failed: " + added.error().to_string())};
    }
    // Written only once the upload has succeeded; an earlier record would make the next call take
    // a failed upload for a finished one.
    store_value(store, record_key, record);
  }

  auto info = vector_store_model_info(store);
  // A cache file names its model and vector length, so without them none is written; the upload
  // stands and the counts are returned.
  if (!info.ok() || info->model_id.empty() || info->dims == 0 || held.empty()) return stats;
  std::vector<std::optional<fs::path>> paths;
  std::vector<std::string> ids;
  paths.reserve(held.size());
  for (const auto& hp : held) {
    paths.push_back(vector_cache_path(directory, hp.page));
    // Pages without a cache path add no ids here, and the loop below must pass over the same
    // pages. With pages of 2, 3 and 1 documents and no path for the second, ids holds 3 entries
    // and the third page reads entry 2.
    if (!paths.back()) continue;
    for (const auto& d : hp.docs) ids.push_back(d.id);
  }
  auto fetched = vector_store_get_vectors(store, ids);
  std::size_t at = 0;
  std::uint64_t caches = 0;
  std::uint64_t vectors = 0;
  for (std::size_t p = 0; p < held.size(); ++p) {
    HeldPage& hp = held[p];
    const auto& path = paths[p];
    if (!path) continue;
    VectorCacheFile cache{1, info->model_id, info->dims, {}};
    for (auto& d : hp.docs) {
      // The position moves on before the checks, so a vector that is missing or failed still uses
      // up its place and the later ones stay with their documents.
      auto& v = fetched[at++];
      if (!v.ok() || !v->has_value()) continue;
      // A vector of another length than the model's cannot be stored.
      if ((*v)->size() != info->dims) continue;
      cache.entries.push_back(VectorCacheEntry{std::move(d.id), std::move(d.text), std::move(**v)});
    }
    // With no usable vector nothing is written, and a cache file already there stays as it was.
    if (cache.entries.empty()) continue;
    auto w = write_vector_cache(*path, cache);
    if (w.ok()) {
      vectors += cache.entries.size();
      ++caches;
    } else {
      vectorsdk_log(LogLevel::Warn, fmt::format("Failed to save vector cache for {}: {}", hp.page, w.error().to_string()));
    }
  }
  if (vectors > 0) {
    vectorsdk_log(LogLevel::Info, fmt::format("Saved {} vector caches ({} vectors) for {}", caches, vectors, collection));
  }
  return stats;
}

}  // namespace orvo::library
