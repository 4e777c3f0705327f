/*
 * Finds the name to show for a library: the display_name in its library.toml when that is not
 * empty, otherwise one derived from the library name. The derived form comes from a small fixed
 * table or, failing that, from upper-casing the first character. library_display_names applies
 * this to the directories from list_namespaces that hold an exported book.
 */
#include "library/library/display_names.hpp"

#include <sys/stat.h>

#include <array>
#include <system_error>
#include <utility>

#include "core/text/case.hpp"

namespace orvo::library {
namespace fs = std::filesystem;

namespace {

// Compared whole and by case: "Default" matches no row and only passes through the upper-casing,
// which leaves it as it is.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFixedNames = {{
    {"default", "Orvo Books"},
    {"orvobooks", "Orvo Books"},
    {"brenvik", "BrenVik"},
    {"lunderos", "Lunderos"},
    {"vintrelo", "Vintrelo"},
}};

// Stops at the first hit. A missing or unreadable folder counts as holding no book.
bool holds_exported_book(const fs::path& books) {
  std::error_code ec;
  fs::directory_iterator it(books, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    // Succeeds only for a directory (links followed) holding a book.json.
    struct stat st {};
    if (::stat((it->path() / "book.json").c_str(), &st) == 0) return true;
  }
  return false;
}

}  // namespace

std::string library_display_name(std::string_view name) {
  for (const auto& [library, display] : kFixedNames) {
    if (name == library) return std::string(display);
  }
  return core::upper_case_first(name);
}

std::string library_display_name_in(const fs::path& books_root, std::string_view name) {
  if (auto config = load_library_config(books_root, name); config && !config->display_name.empty()) {
    return config->display_name;
  }
  return library_display_name(name);
}

LibraryConfig new_library_config(std::string_view name) {
  return LibraryConfig{std::string(name), library_display_name(name), {}};
}

std::map<std::string, std::string> library_display_names(const fs::path& books_root) {
  std::map<std::string, std::string> names;
  for (const std::string& ns : list_namespaces(books_root)) {
    if (holds_exported_book(books_root / ns / "books")) names.emplace(ns, library_display_name_in(books_root, ns));
  }
  if (names.empty()) names.emplace("default", "Orvo Books");
  return names;
}

}  // namespace orvo::library
