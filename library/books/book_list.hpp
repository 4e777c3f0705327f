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
// load. Page tags come from <book dir>/.ai/*.toml, where the export puts the
// pages' metadata files.
std::optional<BookSummary> summarize_book(const std::filesystem::path& book_dir,
                                          const std::string& library);

// Walks the books root and replaces BOOK_LIST. Libraries and books appear in
// directory listing order.
void rebuild_book_list(const std::filesystem::path& books_root);
// The list as it stands; shared and immutable, so taking it copies nothing.
std::shared_ptr<const BookList> book_list_snapshot();
// A copy of the list (empty before the first rebuild).
BookList current_book_list();

// A copy of LIBRARY_NAMES, or of `startup_names` (the names the server
// started with) while nothing has been published.
LibraryNames current_library_names(const LibraryNames& startup_names);
// Merges `names` into LIBRARY_NAMES; a name already there takes the new
// display name.
void publish_library_names(const LibraryNames& names);

}  // namespace orvo::library
