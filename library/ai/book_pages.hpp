// Book page resolution: the `[[pages]]` of a book's `book.toml` turned into
// the Markdown files of the book's scanned collections.
//
// Runs on the caller's thread and blocks on the scanner (which may clone or
// pull repositories). What cannot be resolved is reported on standard error
// and left out; the result belongs to the caller.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/doctree/book_config.hpp"
#include "library/doctree/scanner.hpp"

namespace orvo::library {

struct ResolvedPage {
  std::string src;                        // the entry's src, copied
  std::string collection;                 // the entry's collection, copied
  std::filesystem::path path;             // the Markdown file found
  std::filesystem::path collection_path;  // the collection's directory
  std::optional<std::string> title;       // the entry's title, copied
  std::size_t index = 0;                  // position in [[pages]], found or not
};

// Collection names are compared after name_fix ("My-Docs" finds "my_docs").
// A page's `src` must be a relative path without "..", and the file found
// must lie inside its collection directory after symbolic links are
// resolved; anything else counts as not found.
// With a memo, sources already scanned in the same piece of work are not
// scanned (or pulled) again.
std::vector<ResolvedPage> resolve_book_pages(const BookConfig& book, ScanMemo* memo = nullptr);

}  // namespace orvo::library
