// A book's `book.toml`: its name, its pages (`[[pages]]`) and the scan
// sources (`[[scan]]`) from which the collections holding those pages come.
//
// load_book_config reads the file anew on every call and prints and logs
// nothing; callers report the error's text. Keys not listed in the records
// are ignored at every level; values are taken exactly as written. Any thread
// may call it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "library/ai/processor_error.hpp"

namespace orvo::library {

// One `[[scan]]` entry. A non-empty git_url takes precedence over path.
struct ScanConfig {
  std::optional<std::string> path;     // used as written: no "~" expansion
  std::optional<std::string> git_url;
  std::optional<bool> reset;           // absent reads as false
  std::optional<bool> pull;            // absent reads as false
  std::optional<std::string> namespace_;  // the key "namespace"; empty counts as absent
};

// One `[[pages]]` entry.
struct PageConfig {
  std::string src;         // required
  std::string collection;  // required
  std::optional<std::string> title;
  std::optional<std::string> category;
};

struct BookConfig {
  std::optional<std::string> name;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::vector<ScanConfig> scan;
  std::vector<PageConfig> pages;
  std::optional<std::string> git_code_path;
  std::optional<bool> git_structure_flat;
};

// Io for a file that cannot be read or is not UTF-8; TomlDeserialize for a
// syntax error, a missing required key or a value of the wrong type (the
// text names the key, the expected type and the line and column).
core::Result<BookConfig, ProcessorError> load_book_config(const std::filesystem::path& path);

}  // namespace orvo::library
