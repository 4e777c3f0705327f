// The process-wide book list and library names.
//
// BOOK_LIST holds one BookSummary per exported book of every library, so that
// listing books and choosing a default namespace need no walk of the disk.
// rebuild_book_list builds a new list without any lock held and swaps it in
// whole; readers get an immutable snapshot (or a copy of it) and never see a
// partly built list. LIBRARY_NAMES maps library name to display name; it is
// published into by merging and read as a copy.
//
// Thread safety: all functions may be called from any thread at any time.
// Each of the two values has its own lock, held only for a swap or a copy;
// no function holds both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::library {

struct BookSummary {
  std::string name;       // the book directory's name
  std::string path;       // <root>/<ns>/books/<book>, invalid UTF-8 replaced
  std::string title;
  std::vector<std::string> tags;  // keywords and page tags, sorted, unique
  std::string namespace_;         // from book.json, else the library directory
  std::vector<std::string> source_paths;  // collection paths, sorted, unique
  std::uint64_t page_count = 0;
  bool operator==(const BookSummary&) const = default;
};

using BookList = std::vector<BookSummary>;
// Library name to display name.
using LibraryNames = std::map<std::string, std::string>;

// The summary of one book folder, or nothing when its book.json does not
// load. Page tags come from the metadata copies of the book's pages, where
// the export puts them: <book dir>/.ai/<the page's content path, ending in
// .toml>. They are kept in the book's tag digest (tag_digest.hpp) and read
// from there while a file is unchanged; a missing or damaged digest is
// written again, so the answer is the same with it or without.
std::optional<BookSummary> summarize_book(const std::filesystem::path& book_dir,
                                          const std::string& library);

// Walks the books root and replaces BOOK_LIST. Libraries and books appear in
// directory listing order.
void rebuild_book_list(const std::filesystem::path& books_root);
// The list as it stands; shared and immutable, so taking it copies nothing.
std::shared_ptr<const BookList> book_list_snapshot();
// A copy of the list (empty before the first rebuild).
BookList current_book_list();

// The candidates of a lookup by title in `library`, in listing order, as the
// last rebuild of `books_root` found them: the folders of the books titled
// `title` and the folders that held no loadable book.json then. Nothing when
// the list was not built from that root or a book folder of the library has
// come or gone since (its books/ folder changed), or a book.json has been
// written through write_book_json since. A book retitled on disk by another
// process is found by its new title only after the next rebuild.
std::optional<std::vector<std::filesystem::path>> listed_books_titled(const std::filesystem::path& books_root,
                                                                      const std::string& library,
                                                                      std::string_view title);

// Drops the title candidates of the last rebuild, so title lookups read the
// disk until the next one; called after this process writes a book.json.
void forget_listed_titles();

// Grows with every rebuild and every book.json this process writes, so that
// what is derived from the exported books can be kept until it changes.
// Never blocks.
std::uint64_t book_list_version();
// Grows whenever LIBRARY_NAMES changes; never blocks.
std::uint64_t library_names_version();

// Forgets the page tags kept in memory between rebuilds (benchmarks measure
// cold rebuilds with it and drop_cached_books); the digests on disk stay.
void drop_cached_tags();

// A copy of LIBRARY_NAMES, or of `startup_names` (the names the server
// started with) while nothing has been published.
LibraryNames current_library_names(const LibraryNames& startup_names);
// The number of those names, without the copy.
std::size_t current_library_count(const LibraryNames& startup_names);
// Whether `name` is one of those names, without the copy.
bool has_library_name(const std::string& name, const LibraryNames& startup_names);
// Merges `names` into LIBRARY_NAMES; a name already there takes the new
// display name.
void publish_library_names(const LibraryNames& names);
// Drops a deleted library's name; while nothing has been published, from a
// copy of `startup_names`, which then stands in for them.
void remove_library_name(const std::string& name, const LibraryNames& startup_names);

}  // namespace orvo::library
