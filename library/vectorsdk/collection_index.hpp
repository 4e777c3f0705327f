// index_collection: uploads every Q&A pair found in a collection's page
// metadata files (`<collection>/.ai/**.toml`) to the library's namespace,
// then writes a vector cache file per page. No AI calls; the pairs go under
// ids that stay the same. After an upload, a record in the namespace's
// key-value store holds a digest of what was sent; a later call that finds
// the same documents sends nothing (an import of an unchanged folder).
//
// Runs on the calling thread and blocks it; the vectors for the cache files
// are fetched by a few threads at once. Calls for different collections may
// share one store at once (each of its calls has a connection of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/base/result.hpp"
#include "library/vectorsdk/vector_store.hpp"

namespace orvo::library {

struct IndexCollectionStats {
  std::uint64_t pages_indexed = 0;  // metadata files that gave a document
  std::uint64_t documents = 0;      // documents uploaded
  std::uint64_t skipped = 0;        // files that failed to load or had no topic
  bool unchanged = false;  // the namespace holds these documents already: nothing was sent
};

// Documents per "index.add" call.
inline constexpr std::size_t kAddBatch = kMaxDocumentsPerUpload;

core::Result<IndexCollectionStats, VectorStoreError> index_collection(const VectorStore& store,
                                                                      const std::filesystem::path& directory,
                                                                      std::string_view collection);

}  // namespace orvo::library
