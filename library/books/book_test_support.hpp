// Builds small books roots for the tests of this folder.
#pragma once

#include <string>
#include <string_view>

#include "library/books/exported_book.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::library::testing {

// The relative path is the pagename plus ".md", so "intro" points at intro.md directly below
// content/. Both titles stay absent.
inline ExportedPage test_page(std::string pagename, std::uint64_t number, std::string collection_path = {}) {
  ExportedPage p;
  p.pagename = pagename;
  p.collection = "guide";
  p.collection_path = collection_path;
  p.page_number = number;
  p.relative_path = pagename + ".md";
  return p;
}

// Leaves the folder empty: write_test_book takes the place from its own arguments, while
// write_book_json needs the caller to set it.
inline ExportedBook test_book(std::string title) {
  ExportedBook b;
  b.title = std::move(title);
  b.generate_toc = true;
  b.toc_depth = 3;
  return b;
}

// Writes `book` as <root>/<ns>/books/<folder>/book.json.
inline void write_test_book(const TempDir& root, std::string_view ns, std::string_view folder,
                            const ExportedBook& book) {
  auto text = book_json_text(book);
  // A book that cannot be turned into text leaves an empty book.json.
  root.write(std::string(ns) + "/books/" + std::string(folder) + "/book.json", text.ok() ? *text : "");
}

}  // namespace orvo::library::testing
