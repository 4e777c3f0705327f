// The table of pages of an exported book, as readers see it: page order,
// display titles, the current page, and without pages whose Markdown is
// blank once front matter, import/export lines and component tags are gone.
//
// The page lists are kept per version of the book list (see BookPages),
// under a reader-writer lock; the cleaning patterns are compiled once. Any
// thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/result.hpp"
#include "library/books/exported_book.hpp"

namespace orvo::library {

struct BookPageEntry {
  std::string name;  // the page's pagename
  std::string title;  // its title, else the stem of pagename
  std::string path;  // page_path: how readers name the page
  std::uint64_t page_number = 0;
  bool is_current = false;
  bool operator==(const BookPageEntry&) const = default;
};

// The stem of a page name read as a path (its last component without the
// extension); the name itself when it has no final plain component.
std::string page_stem(const std::string& pagename);

// The name a page had below its collection, as its book file gives its
// source ("api/MockAgent"): its relative path without the extension; empty
// when that is not a plain relative path.
std::string page_source(const ExportedPage& page);

// The text that names a page in navigation: its pagename, or, for a page
// whose file lies in a folder below content/ (the folder of its source in
// its collection, or the collection's folder of a repeated name), its
// page_source, so that pages of one name in different folders each keep a
// name of their own.
std::string page_path(const ExportedPage& page);

// The first page of the book, in book.json order, that `page` names: its
// pagename, its relative_path or its page_source; null when none does.
const ExportedPage* find_book_page(const ExportedBook& book, std::string_view page);

// Whether `current_page` names the page `pagename` of relative path
// `relative_path`: it is one of them, or ends with "/" and the pagename (a
// whole name: "MockAgent" does not name the page "Agent").
bool names_page(std::string_view current_page, std::string_view pagename, std::string_view relative_path);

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

// A book's pages as readers see them, made from its files once per version
// of the book list (book_list_version: every rebuild and every book.json this
// process writes) and shared until that changes, so a read needs no walk of
// the namespaces, no path resolution and no file but the page's own. A page
// file changed in place since is read as it is now, but counts as blank or
// not as it did then.
struct BookPages {
  // Where a page's file was found when the pages were made.
  struct File {
    bool inside = false;  // content_file gave a path: it does not leave content/
    bool read = false;    // it was read then, so `path` is its real path
    std::filesystem::path path;
  };
  std::shared_ptr<const ExportedBook> book;
  // list_book_pages without a current page, and for each entry the position
  // of its page in book->pages.
  std::vector<BookPageEntry> entries;
  std::vector<std::size_t> entry_pages;
  // For each page of the book, in book order: its page_source and its file.
  std::vector<std::string> sources;
  std::vector<File> files;

  // The position in book->pages of the first page `page` names, as
  // find_book_page finds it.
  std::optional<std::size_t> find(std::string_view page) const;

  // Each name a page answers to (pagename, relative_path, page_source) and
  // the first page in book order that has it, so a lookup does not grow
  // with the book.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> by_name;
};

// The pages of the book `book_name` names (see load_exported_book_by_name),
// or null when none does.
std::shared_ptr<const BookPages> kept_book_pages(const std::filesystem::path& books_root,
                                                 std::string_view book_name);
// Forgets every kept page list (benchmarks measure cold reads with it).
void drop_kept_book_pages();

// The text of page `index` of the book, read through the file found then,
// and found again only when that one is gone or a link now stands in its
// way; the error says why there is none (outside content/, unreadable, not
// UTF-8).
core::Result<std::string, std::string> read_kept_page_text(const BookPages& pages, std::size_t index);

// The text of page `index` when reading it takes no more than opening the
// file found then (no link in its way), a regular file of at most
// `max_bytes` holding UTF-8; else none, and read_kept_page_text says what
// there is. For a thread that must not wait on anything else. The view is
// valid until the next read of this kind on the same thread.
std::optional<std::string_view> read_small_kept_page_text(const BookPages& pages, std::size_t index,
                                                          std::size_t max_bytes);

// The kept pages' entries (see kept_book_pages), each marked current when
// `current_page` names it (names_page). Empty when no book has that name.
// Pages are sorted by page_number, book order kept among equal numbers.
std::vector<BookPageEntry> list_book_pages(const std::filesystem::path& books_root,
                                           std::string_view book_name,
                                           std::optional<std::string_view> current_page);

}  // namespace orvo::library
