// Where rendered PDFs are kept: the cache directory under the books root,
// and in the embedder's key-value store (namespace "orvobooks_pdf") each
// PDF's Markdown snapshot and metadata under its content hash and each
// source's version list.
//
// The key-value records are best effort: an unreachable service or a failed
// write is reported as a warning (console and log, source
// "orvo_books.server") and the caller's PDF is delivered all the same. A
// version list that cannot be read is left alone rather than overwritten,
// so a passing fault never erases a source's history.
//
// Thread safety: any thread of the blocking pool may call these (they block
// on the embedder); appends are serialised within the process so two
// appends to one list cannot lose an entry.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "library/library/namespace_discovery.hpp"

namespace orvo::library {

// `.pdf_cache` under the books root, created when missing (a failure shows
// in the later file operation).
std::filesystem::path pdf_cache_dir(const std::filesystem::path& books_root);

// "book_{name}.hash" in the cache directory; refused for a name that is not
// a single path component.
core::Result<std::filesystem::path, std::string> book_hash_file_path(const std::filesystem::path& books_root,
                                                                     std::string_view name);

struct PdfVersion {
  std::string date;  // RFC 3339, UTC
  std::string hash;
};

// One compact JSON object, members in byte-wise order; absent ones left out.
struct PdfMeta {
  std::optional<std::string> book_name;
  std::optional<std::string> source_url;
  std::string style;
  std::string title;
  std::optional<bool> toc;
  std::string type;  // "url" or "book"
  std::string to_json() const;
};

std::string pdf_versions_key_for_book(std::string_view book_name);
std::string pdf_versions_key_for_url(std::string_view source_url);

void append_pdf_version(const std::string& embedder_url, const std::string& key, const std::string& hash);
void store_pdf_snapshot(const std::string& embedder_url, const std::string& hash, const std::string& markdown,
                        const std::string& meta_json);

// The list after appending `hash` at `now`, or none when it already ends
// with it. `stored` is the value read (none when absent).
std::optional<std::string> version_list_after_append(const std::optional<std::string>& stored,
                                                     const std::string& hash,
                                                     std::chrono::system_clock::time_point now);

}  // namespace orvo::library
