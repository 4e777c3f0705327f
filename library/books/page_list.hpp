// The table of pages of an exported book, as readers see it: page order,
// display titles, the current page, and without pages whose Markdown is
// blank once front matter, import/export lines and component tags are gone.
//
// No state; the cleaning patterns are compiled once. Any thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::library {

struct BookPageEntry {
  std::string name;  // the page's pagename
  std::string title;  // its title, else the stem of pagename
  std::string path;  // the pagename again
  std::uint64_t page_number = 0;
  bool is_current = false;
  bool operator==(const BookPageEntry&) const = default;
};

// The stem of a page name read as a path (its last component without the
// extension); the name itself when it has no final plain component.
std::string page_stem(const std::string& pagename);

// A page's file below <folder>/content/, or nothing when `relative_path`
// is empty, absolute or has a ".." component, or when the file, its links
// resolved, lies outside <folder>/content/: a book's author must not make
// the server read other files. Every reader of page content goes through
// here. A path with nothing at it comes back unresolved, so that reading it
// fails as for any missing file.
std::optional<std::filesystem::path> content_file(const std::filesystem::path& folder,
                                                 const std::string& relative_path);

// True when `markdown` holds nothing but whitespace after cleaning.
bool is_blank_page(std::string_view markdown);

// Empty when no book has that name (see load_exported_book_by_name). Pages
// are sorted by page_number, book order kept among equal numbers.
std::vector<BookPageEntry> list_book_pages(const std::filesystem::path& books_root,
                                           std::string_view book_name,
                                           std::optional<std::string_view> current_page);

}  // namespace orvo::library
