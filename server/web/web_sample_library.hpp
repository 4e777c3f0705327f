// The sample library of the web route tests and benchmark: under
// <dir>/books, one library with one exported book "guide" ("The Guide") of
// two pages from the collection <dir>/handbook; the page "setup" already has
// its Q&A pair, so a search finds it without any AI call.
#pragma once

#include <filesystem>
#include <string>

#include "core/fs/atomic_write.hpp"
#include "library/ai/page_metadata.hpp"
#include "library/books/exported_book.hpp"

namespace orvo::server::testing {

inline constexpr const char* kPageText = "# Setup\n\nBoil eggs for seven minutes.\n";

inline bool write_sample_library(const std::filesystem::path& dir, const std::string& library_name) {
  const std::filesystem::path root = dir / "books";
  const std::filesystem::path coll = dir / "handbook";
  if (!core::write_file_atomic(coll / ".collection", "name: handbook\n").ok()) return false;
  if (!core::write_file_atomic(coll / "setup.md", kPageText).ok()) return false;
  library::DocumentMetadata m;
  m.content_hash = library::page_content_hash(kPageText);
  m.source_path = "setup.md";
  m.generated_at = "1";
  library::topics_map_insert(
      m.topics, "people",
      library::TopicQA{library::Category::People, {library::QAPair{"How long do eggs boil?", "Seven minutes.", {}, {}}}});
  if (!library::save_document_metadata(library::metadata_path_for(coll, "setup.md"), m).ok()) return false;

  library::ExportedBook book;
  book.title = "The Guide";
  book.namespace_ = library_name;
  book.folder = root / library_name / "books" / "guide";
  book.pages.push_back(library::ExportedPage{"setup", "handbook", coll, "Setup", {}, 2, "setup.md"});
  book.pages.push_back(library::ExportedPage{"guide/intro.md", "handbook", coll, {}, {}, 1, "intro.md"});
  return core::write_file_atomic(book.folder / "content" / "setup.md", kPageText).ok() &&
         core::write_file_atomic(book.folder / "content" / "intro.md", "Welcome.\n").ok() &&
         library::write_book_json(book).ok();
}

}  // namespace orvo::server::testing
