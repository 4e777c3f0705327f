/*
 * Pins the exact display text of BookError and LibError. Each test is a table with one row per
 * kind, pairing a built error with its expected string, and a loop compares them in full. Since
 * callers put these texts into their own messages, a changed word should show up here; a new kind
 * needs a new row.
 */
#include "library/books/book_error.hpp"

#include <gtest/gtest.h>

namespace orvo::library {
namespace {

TEST(BookErrorTest, DisplaysTheFixedTexts) {
  struct Case {
    BookError error;
    const char* want;
  };
  // The path row holds the lone byte 0xFF, which is not valid UTF-8, and expects the bytes EF BF
  // BD, the replacement character U+FFFD. The dot after each escape ends it, as it is not a hex
  // digit.
  const Case cases[] = {
      {BookError::from_io(core::io_error_from_errno(ENOENT)), "IO error: No such file or directory (os error 2)"},
      {BookError::toml_parse("bad"), "TOML parse error: bad"},
      {BookError::json("bad"), "JSON error: bad"},
      {BookError::book_file_not_found("/a/\xff.toml"), "Book file not found: /a/\xEF\xBF\xBD.toml"},
      {BookError::collection_not_found("c"), "Collection not found: c"},
      {BookError::page_not_found("intro", "guide"), "Page 'intro' not found in collection 'guide'"},
      {BookError::export_directory("x"), "Export directory error: x"},
      {BookError::from_doctree(DocTreeError::collection_not_found("c")), "DocTree error: Collection not found: c"},
      {BookError::not_initialized(), "Book not initialized - call initialize() first"},
      {BookError::invalid_config("x"), "Invalid configuration: x"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row.
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.want);
}

TEST(LibErrorTest, DisplaysTheFixedTexts) {
  using K = LibError::Kind;
  struct Case {
    LibError error;
    const char* want;
  };
  // The two-line row shows that carried text passes through with its newline, and the last row
  // that Multiple drops its text.
  const Case cases[] = {
      {LibError::read_file(core::io_error_from_errno(EACCES)), "Failed to read file: Permission denied (os error 13)"},
      {LibError::make(K::TomlConfig, "t"), "Failed to parse TOML config: t"},
      {LibError::make(K::SlideSourceNotFound, "s"), "Slide source not found: s"},
      {LibError::make(K::CollectionNotFound, "c"), "Collection not found: c"},
      {LibError::make(K::InvalidConfig, "i"), "Invalid configuration: i"},
      {LibError::make(K::PdfGeneration, "p"), "PDF generation failed: p"},
      {LibError::make(K::DocTree, "d"), "DocTree error: d"},
      {LibError::make(K::GitClone, "g"), "Git clone failed: g"},
      {LibError::make(K::ChromeNotAvailable, "line 1\nline 2"), "Chrome not available: line 1\nline 2"},
      {LibError::make(K::Multiple, "ignored"), "Multiple errors occurred"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.want);
}

}  // namespace
}  // namespace orvo::library
