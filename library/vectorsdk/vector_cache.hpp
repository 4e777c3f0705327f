// The vector cache file of a page, `<collection>/.ai/<page>.vectors.bin`:
// the vectors the embedder computed for the page's documents together with
// the model that made them, so that a page indexed again while the model is
// the same is sent as stored vectors instead of being embedded anew.
//
// Layout ("OVEC", all integers little-endian, no padding):
//   0  4   magic "OVEC"          5  1   quality
//   4  1   version 1             6  32  model id, UTF-8, zero-filled
//   38 2   dims                  40 2   entry count
//   then per entry: u16 id length, id, u16 text length, text, dims x f32.
//
// The file is only a cache: a missing, short or invalid file means the page
// is embedded anew. Pure functions and plain file I/O; any thread may call
// them, and writers of one file at once are not coordinated (the last
// complete version wins, as files are replaced whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "library/library/library_files.hpp"
#include "library/vectorsdk/vector_store.hpp"

namespace orvo::library {

inline constexpr std::size_t kCacheModelIdBytes = 32;

struct VectorCacheEntry {
  std::string id;    // the five-part document id
  std::string text;  // "Q: {}\nA: {}"
  std::vector<float> vector;  // exactly `dims` components
  bool operator==(const VectorCacheEntry&) const = default;
};

struct VectorCacheFile {
  std::uint8_t quality = 1;
  std::string model_id;
  std::uint16_t dims = 0;
  std::vector<VectorCacheEntry> entries;
  bool operator==(const VectorCacheFile&) const = default;
};

// The model id as the file stores it: at most 32 bytes, cut back to the last
// whole UTF-8 character, so that a long id reads back equal to this form and
// can be compared with it.
std::string cache_model_id(std::string_view model_id);

// <dir>/.ai/<page>.vectors.bin; nothing when `page` is not a single path
// component (the name comes from outside and must not leave `.ai`).
std::optional<std::filesystem::path> vector_cache_path(const std::filesystem::path& dir, std::string_view page);

// The file's bytes. Fails for a record the format cannot hold (more than
// 65535 entries, an id or text over 65535 bytes, a vector of another length
// than `dims`).
core::Result<std::string, VectorStoreError> encode_vector_cache(const VectorCacheFile& file);
core::Result<VectorCacheFile, VectorStoreError> decode_vector_cache(std::string_view bytes);

// Creates the missing directories, then replaces the file whole.
core::Result<void, VectorStoreError> write_vector_cache(const std::filesystem::path& path,
                                                        const VectorCacheFile& file);
core::Result<VectorCacheFile, VectorStoreError> read_vector_cache(const std::filesystem::path& path);

}  // namespace orvo::library
