#include "library/ops/book_indexing.hpp"

#include <gtest/gtest.h>

#include "library/doctree/test_dir.hpp"

namespace orvo::library::ops {
namespace {

using library::testing::TempDir;

ExportedBook book_in(const TempDir& dir, std::vector<std::string> pages) {
  ExportedBook book;
  book.title = "T";
  book.folder = dir.path();
  for (auto& p : pages) {
    ExportedPage page;
    page.relative_path = std::move(p);
    book.pages.push_back(std::move(page));
  }
  return book;
}

TEST(BookContentHash, KnownValuesAndWhatChangesThem) {
  TempDir dir;
  EXPECT_EQ(book_content_hash(book_in(dir, {})), "af5570f5a1810b7a");
  EXPECT_EQ(book_content_hash(book_in(dir, {"intro.md"})), "e0702e7493cededd");
  dir.write("content/intro.md", "abc");
  auto book = book_in(dir, {"intro.md"});
  EXPECT_EQ(book_content_hash(book), "df3c7cd11368174f");
  book.title = "Other";
  book.images = {"x.png"};
  EXPECT_EQ(book_content_hash(book), "df3c7cd11368174f");

  dir.write("content/intro.md", "abd");
  EXPECT_NE(book_content_hash(book), "df3c7cd11368174f");
  // Text that is not UTF-8 and paths that leave content/ feed only their
  // names, as a missing file does.
  dir.write("content/bad.md", "\xff\xfe");
  dir.write("outside.md", "abc");
  std::filesystem::create_symlink(dir.path() / "outside.md", dir.path() / "content/linked.md");
  TempDir empty;
  for (const char* page : {"bad.md", "../outside.md", "linked.md"}) {
    EXPECT_EQ(book_content_hash(book_in(dir, {page})), book_content_hash(book_in(empty, {page}))) << page;
  }
}

}  // namespace
}  // namespace orvo::library::ops
