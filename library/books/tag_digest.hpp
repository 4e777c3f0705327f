// TagDigest: the page tags of one exported book, kept in <book>/.tag-digest
// so that a cold start takes them from one small file instead of reading
// and parsing every page-metadata file of the book.
//
// Each entry names a metadata file (relative to the book folder), the stamp
// it had when its tags were read and those tags. An entry is used only
// while its file still has that stamp, and only settled stamps are written,
// so a digest can be stale but never wrong. It is a cache: deleting it loses
// nothing, and a digest that does not read (cut short, another version, not
// UTF-8, out of order) is treated as absent and written again.
//
// Plain values and pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/books/stamped_cache.hpp"

namespace orvo::library {

// The digest's name inside the book folder, beside the export's stamp.
inline constexpr std::string_view kTagDigestFile = ".tag-digest";

struct TagDigestEntry {
  std::string file;  // relative to the book folder
  FileStamp stamp;
  std::vector<std::string> tags;  // empty also for a file that does not load
  bool operator==(const TagDigestEntry&) const = default;
};

// Sorted by file, each file once.
using TagDigest = std::vector<TagDigestEntry>;

// The digest's text; `digest` must be sorted by file, each file once.
std::string tag_digest_text(const TagDigest& digest);

// The digest of a text written by tag_digest_text of this version; nothing
// for any other text.
std::optional<TagDigest> parse_tag_digest(std::string_view text);

// The entry for `file`, when it has `stamp`.
const TagDigestEntry* find_tag_digest_entry(const TagDigest& digest, std::string_view file, const FileStamp& stamp);

}  // namespace orvo::library
