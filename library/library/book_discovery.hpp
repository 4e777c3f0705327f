// Discovery of book definitions: TOML files listing a book's pages
// ([[pages]]) or the sources it is scanned from ([[scan]]).
//
// read_book_toml summarises one file without interpreting its pages;
// scan_books finds the book.toml of every book of every library;
// find_book_definitions looks through one arbitrary directory. They read
// files only, print and log nothing, keep nothing; any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/fs/atomic_write.hpp"

namespace orvo::library {

struct BookInfo {
  std::string name;
  std::filesystem::path path;  // the definition file as given
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::uint64_t page_count = 0;
  std::uint64_t scan_count = 0;
  bool operator==(const BookInfo&) const = default;
};

struct BookScanError {
  enum class Kind { Io, Toml };
  Kind kind = Kind::Io;
  core::IoError io;  // Io
  std::string toml;  // Toml: the TOML reader's description
  std::string to_string() const;
};

// Nothing when the text holds neither "[[pages]]" nor "[[scan]]" (then it is
// not parsed at all). The name is the `name` string, else the file stem, or
// for a file named book.toml the name of its directory.
core::Result<std::optional<BookInfo>, BookScanError> read_book_toml(const std::filesystem::path& path);

// A book file that could not be read or parsed.
struct BookFileFault {
  std::filesystem::path path;
  BookScanError error;
};

// <root>/<library>/books/<book>/book.toml of every library (names beginning
// with "." skipped) and every book, sorted by name (stable). Broken book
// files are left out, and listed in `faults` when given, in the order they
// were met; an unlistable root or books/ directory fails.
core::Result<std::vector<BookInfo>, BookScanError> scan_books(const std::filesystem::path& books_root,
                                                              std::vector<BookFileFault>* faults = nullptr);

// Appends the book definitions among the *.toml files of `dir` and of its
// "*.book" subdirectories (one level), skipping hidden entries other than
// "*.book" ones and any path holding one of `exclusions`. Stops at the first
// definition that cannot be read or parsed.
core::Result<void, BookScanError> find_book_definitions(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& exclusions,
                                                        std::vector<BookInfo>& found);

}  // namespace orvo::library
