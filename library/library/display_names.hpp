// Display names of libraries: the one rule that derives a display name from a
// library name, the starting configuration of a new library, and the map of
// the libraries that hold exported books.
//
// No state: any thread may call these.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "library/library/library_files.hpp"

namespace orvo::library {

// "default" and "orvobooks" give "Orvo Books", a few house names have fixed
// forms, any other name gets its first character's full upper-case mapping.
std::string library_display_name(std::string_view name);

// The display_name of <root>/<name>/library.toml, as its owner wrote it;
// library_display_name(name) when the file is missing, unreadable or names
// none.
std::string library_display_name_in(const std::filesystem::path& books_root, std::string_view name);

// name, its display name, no scans; nothing is written.
LibraryConfig new_library_config(std::string_view name);

// Library name to display name (library_display_name_in) for every library
// whose books/ folder holds a book folder with a book.json;
// {"default": "Orvo Books"} when none does.
std::map<std::string, std::string> library_display_names(const std::filesystem::path& books_root);

}  // namespace orvo::library
