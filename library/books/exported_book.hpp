// Exported books: the book.json record of a book folder, its exact written
// form, its strict reader, and the lookup of a book by name.
//
// A book folder <root>/<ns>/books/<book>/ holds book.json, content/ with the
// pages' Markdown, img/, files/ and .ai/ with the pages' metadata files.
// book.json is written pretty-printed with every member in a fixed order
// (absent values as null); the reader takes members in any order, ignores
// unknown ones and rejects repeats, wrong types and trailing text.
//
// Thread safety: every function may be called from any thread. The shared
// loads keep a process-wide cache of parsed books, each entry checked against
// its file's identity and modification time on every use, under a
// reader-writer lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "library/books/book_error.hpp"

namespace orvo::library {

struct ExportedStyle {
  std::string page_size;
  std::optional<std::string> font_family;
  std::optional<std::string> font_size;
  std::optional<std::string> custom_css;
  bool operator==(const ExportedStyle&) const = default;
};

struct ExportedPage {
  std::string pagename;
  std::string collection;
  std::filesystem::path collection_path;
  std::optional<std::string> title;
  std::optional<std::string> chapter_title;
  std::uint64_t page_number = 0;
  std::string relative_path;  // below the book's content/ folder
  bool operator==(const ExportedPage&) const = default;
};

struct ExportedBook {
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> author;
  std::optional<std::string> namespace_;  // the member "namespace"
  std::vector<ExportedPage> pages;
  std::vector<std::string> images;
  std::vector<std::string> files;
  std::optional<ExportedStyle> style;
  std::vector<std::string> keywords;
  bool generate_toc = false;
  std::uint8_t toc_depth = 0;
  // In memory only: the folder the book was read from or is written to.
  std::filesystem::path folder;
  bool operator==(const ExportedBook&) const = default;
};

// The exact text of book.json (no line feed at the end). Json fails for a
// collection_path that is not valid UTF-8, or any text that is not.
core::Result<std::string, BookError> book_json_text(const ExportedBook& book);
// Reads book.json text; the error is the reader's description of the fault.
core::Result<ExportedBook, std::string> parse_book_json(std::string_view text);

// Writes <book.folder>/book.json (the folder must exist), replacing it
// atomically.
core::Result<void, BookError> write_book_json(const ExportedBook& book);

// ExportDirectory "book.json not found in {dir}", Io, or Json.
core::Result<ExportedBook, BookError> load_exported_book(const std::filesystem::path& dir);

// As load_exported_book, but a book whose book.json is unchanged since it was
// last read is shared rather than read again; null when it does not load.
std::shared_ptr<const ExportedBook> load_exported_book_shared(const std::filesystem::path& dir);
// Forgets every shared book (benchmarks measure cold reads with it).
void drop_cached_books();

// The first book, across the namespaces in list_namespaces order, whose
// folder is `name`, or whose folder is `name` less a "<namespace>_" prefix,
// or whose title is `name`; within one namespace in that order of
// preference. A name that is not one path component is matched by title
// only. Failures only rule a candidate out. Folder steps read the disk; the
// title step takes its candidates from the book list while the library's
// books/ folder is unchanged since the list was built from this root, and
// reads the disk otherwise; every candidate is checked against its file.
std::optional<ExportedBook> load_exported_book_by_name(const std::filesystem::path& books_root,
                                                       std::string_view name);
// The same book, shared rather than copied; null when none.
std::shared_ptr<const ExportedBook> load_exported_book_by_name_shared(const std::filesystem::path& books_root,
                                                                     std::string_view name);

}  // namespace orvo::library
