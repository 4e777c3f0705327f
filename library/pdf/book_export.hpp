// Export of a book into a self-contained folder: each page's Markdown under
// content/ (as "<folder>/<name>.<ext>", the name its source file's, the
// folder that of the page's source in its book file, none for most pages; a
// page name that repeats within the book goes
// below a folder named after its collection, so every page keeps its own
// file), the images and files of the pages' collections under img/ and
// files/, the pages' metadata under .ai/ at the same relative place, and
// book.json.
//
// An export into an existing folder refreshes it: content and metadata are
// replaced, every collection image or file whose bytes differ from the copy
// in the folder is copied again, and the book's image and file lists name
// every collection file present in the folder, not only the new ones. Files
// are written to a temporary name and renamed. Symbolic links in a
// collection are not followed, and page names must be single path
// components, so an export never reads or writes outside its places.
//
// Thread safety: exports into different folders run side by side; nothing
// coordinates two exports into one folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "library/books/book_error.hpp"
#include "library/books/exported_book.hpp"

namespace orvo::library {

struct BookCreator {
  std::string name;
  std::uint8_t role = 0;  // 0: author
};

enum class PageSize : std::uint8_t { A4, Letter, A5, B5, Custom };

struct BookDescription {
  std::string title;
  std::string subtitle;
  std::vector<BookCreator> creators;
  std::vector<std::string> keywords;
  std::string font_family;
  std::string font_size;
  std::string custom_css;
  PageSize page_size = PageSize::A4;
  bool generate_toc = false;
  std::uint8_t toc_depth = 0;
};

struct ExportPageSource {
  std::string collection;
  std::string pagename;
  std::filesystem::path source_path;
  std::filesystem::path collection_path;
  std::optional<std::string> title;
  std::optional<std::string> chapter_title;
  std::uint64_t page_number = 0;
  // The folder of the page's source as the book file names it ("api" for
  // "api/MockAgent"), kept below content/ so readers can name the page by
  // its source; empty for a source without one.
  std::string folder;
};

// The folder part of a page source, normalised; empty when it has none or
// it is not a plain relative path (absolute, "..", not UTF-8).
std::string source_folder(std::string_view src);

// The files and folders an export read and wrote, for callers that want to
// know later whether running it again would change anything.
struct ExportFiles {
  std::vector<std::filesystem::path> inputs;
  std::vector<std::filesystem::path> outputs;
};

struct ExportOptions {
  bool clean = false;
  bool copy_images = false;
  bool copy_files = false;
  bool write_json = false;
  ExportFiles* files = nullptr;  // filled when set
};

ExportedBook new_exported_book(const BookDescription& description, const std::filesystem::path& folder);

core::Result<ExportedBook, BookError> export_book_folder(const BookDescription& description,
                                                         const std::vector<ExportPageSource>& pages,
                                                         const std::filesystem::path& folder,
                                                         const ExportOptions& options);

}  // namespace orvo::library
