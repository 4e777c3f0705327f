// The books root and the two files of each library in it.
//
// The books root holds one directory per library (namespace):
//   <root>/<ns>/library.toml   LibraryConfig, read and written here
//   <root>/<ns>/doctree.toml   DocTreeState, read here, written by nobody
//   <root>/<ns>/collections/   the library's collections
//   <root>/<ns>/books/<book>/  book.toml, and book.json with content/ once exported
// Every operation takes the books root explicitly and builds every path below
// it. Library and book names come from users, peers and directory listings,
// so each is checked to be one plain path component before a path is built.
//
// No state, no locks: any thread may call these. library.toml is replaced
// atomically, so a load during a save sees the old or the new text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/fs/atomic_write.hpp"

namespace orvo::library {

// Not empty, no "/" or NUL, and neither "." nor "..".
bool is_single_path_component(std::string_view name);
// A name a new library may take: a single path component without control
// characters, which would split the log lines and listings that show it.
bool is_valid_library_name(std::string_view name);

// True when the file name's extension is exactly "toml" (case counts; a
// name whose only dot is its first character has no extension).
bool has_toml_extension(const std::filesystem::path& file);

struct ScanSource {
  std::optional<std::string> git_url;
  std::optional<std::string> path;
  bool pull = false;
  bool reset = false;
  bool operator==(const ScanSource&) const = default;
};

struct LibraryConfig {
  std::string name;
  std::string display_name;
  std::vector<ScanSource> scans;
  bool operator==(const LibraryConfig&) const = default;
};

struct DocTreeState {
  std::vector<std::string> collections;
  std::uint64_t last_scan_ts = 0;
  std::uint64_t total_pages = 0;
  bool operator==(const DocTreeState&) const = default;
};

// Library directories below the root (links to directories count), without
// names beginning with "." or not valid UTF-8, sorted byte-wise. A missing or
// unreadable root gives an empty list.
std::vector<std::string> list_namespaces(const std::filesystem::path& books_root);

// Creates <root>/<ns>/collections, then <root>/<ns>/books.
core::Result<void, core::IoError> ensure_library_dirs(const std::filesystem::path& books_root,
                                                      std::string_view ns);

// The exact text of library.toml.
std::string library_config_to_toml(const LibraryConfig& config);
// Any TOML document of that shape; nothing for anything else.
std::optional<LibraryConfig> library_config_from_toml(std::string_view text);
// The compact JSON mirror kept in the key-value store.
std::string library_config_to_json(const LibraryConfig& config);
std::optional<LibraryConfig> library_config_from_json(std::string_view text);
std::optional<DocTreeState> doctree_state_from_toml(std::string_view text);

// Nothing for a missing or broken file alike.
std::optional<LibraryConfig> load_library_config(const std::filesystem::path& books_root,
                                                 std::string_view ns);
// Creates the library's directories, then replaces <root>/<name>/library.toml.
core::Result<void, core::IoError> save_library_config(const std::filesystem::path& books_root,
                                                      const LibraryConfig& config);
std::optional<DocTreeState> load_doctree_state(const std::filesystem::path& books_root,
                                               std::string_view ns);

// <root>/<ns>/books/<book> and .../book.toml; nothing for an invalid name.
std::optional<std::filesystem::path> book_dir(const std::filesystem::path& books_root,
                                              std::string_view ns, std::string_view book);
std::optional<std::filesystem::path> book_toml_path(const std::filesystem::path& books_root,
                                                    std::string_view ns, std::string_view book);

}  // namespace orvo::library
