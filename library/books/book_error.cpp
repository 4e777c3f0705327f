/*
 * Builds the BookError values that need more than one text field and renders both error types for
 * display. A factory sets the kind together with the fields that kind uses, and to_string later
 * picks the fields by kind alone. Setting a kind by hand without its field therefore shows a
 * prefix with nothing useful behind it.
 */
#include "library/books/book_error.hpp"

#include <fmt/format.h>

#include "core/text/utf8.hpp"

namespace orvo::library {

// The IoError is kept whole and turned into text only in to_string; the text field stays empty.
BookError BookError::from_io(core::IoError e) {
  BookError b;
  b.kind = Kind::Io;
  b.io = std::move(e);
  return b;
}

BookError BookError::book_file_not_found(const std::filesystem::path& p) {
  // A path may hold bytes that are not UTF-8. They are replaced here, so text is for display and
  // may not name the file any more.
  return make(Kind::BookFileNotFound, core::utf8_lossy(p.native()));
}

BookError BookError::page_not_found(std::string page, std::string collection) {
  // The page goes into text and the collection into second, the order in which to_string quotes
  // them.
  BookError b = make(Kind::PageNotFound, std::move(page));
  b.second = std::move(collection);
  return b;
}

BookError BookError::from_doctree(DocTreeError e) {
  BookError b;
  b.kind = Kind::DocTree;
  b.doctree = std::move(e);
  return b;
}

std::string BookError::to_string() const {
  switch (kind) {
    case Kind::Io: return "IO error: " + io.to_string();
    case Kind::TomlParse: return "TOML parse error: " + text;
    case Kind::Json: return "JSON error: " + text;
    case Kind::BookFileNotFound: return "Book file not found: " + text;
    case Kind::CollectionNotFound: return "Collection not found: " + text;
    case Kind::PageNotFound: return fmt::format("Page '{}' not found in collection '{}'", text, second);
    case Kind::ExportDirectory: return "Export directory error: " + text;
    case Kind::DocTree: return "DocTree error: " + doctree_error_display(doctree);
    case Kind::NotInitialized: return "Book not initialized - call initialize() first";
    case Kind::InvalidConfig: return "Invalid configuration: " + text;
  }
  // Reached only if kind holds a value outside the enum. With no default case above, compilers
  // that warn about switches can point out a newly added kind.
  return {};
}

std::string LibError::to_string() const {
  switch (kind) {
    case Kind::ReadFile: return "Failed to read file: " + io.to_string();
    case Kind::TomlConfig: return "Failed to parse TOML config: " + text;
    case Kind::SlideSourceNotFound: return "Slide source not found: " + text;
    case Kind::CollectionNotFound: return "Collection not found: " + text;
    case Kind::InvalidConfig: return "Invalid configuration: " + text;
    case Kind::PdfGeneration: return "PDF generation failed: " + text;
    // Unlike BookError, this kind carries text that is already rendered, not a DocTreeError.
    case Kind::DocTree: return "DocTree error: " + text;
    case Kind::GitClone: return "Git clone failed: " + text;
    case Kind::ChromeNotAvailable: return "Chrome not available: " + text;
    case Kind::Multiple: return "Multiple errors occurred";
  }
  return {};
}

}  // namespace orvo::library
