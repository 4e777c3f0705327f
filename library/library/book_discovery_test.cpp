#include "library/library/book_discovery.hpp"

#include <gtest/gtest.h>

#include "library/doctree/test_dir.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kIntro = "title = \"Intro\"\n[[pages]]\nsrc = \"a\"\n[[pages]]\nsrc = \"b\"\n[[scan]]\npath = \"x\"\n";

TEST(ReadBookTomlTest, SummarisesDefinitionsAndNamesThem) {
  TempDir dir;
  struct Case {
    const char* rel;
    const char* text;
    std::optional<BookInfo> want;  // path filled in below
  };
  const Case cases[] = {
      {"intro/book.toml", "[[pages]]\n[[pages]]\n[[scan]]\n", BookInfo{"intro", {}, {}, {}, 2, 1}},
      {"a/guide.toml", kIntro, BookInfo{"guide", {}, "Intro", {}, 2, 1}},
      {"b/book.toml", "name = 5\nauthor = \"Ann\"\n# [[scan]]\n", BookInfo{"b", {}, {}, "Ann", 0, 0}},
      {"c/book.toml", "name = \"\"\n[[pages]]\n", BookInfo{"", {}, {}, {}, 1, 0}},
      {"d/.hidden", "[[scan]]\n", BookInfo{".hidden", {}, {}, {}, 0, 1}},
      {"e/book.toml", "name = \"n\"\ntitle = \"t\"\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const fs::path p = dir.write(c.rel, c.text);
    auto got = read_book_toml(p);
    ASSERT_TRUE(got.ok()) << c.rel;
    std::optional<BookInfo> want = c.want;
    if (want) want->path = p;
    EXPECT_EQ(*got, want) << c.rel;
  }
}

TEST(ReadBookTomlTest, ReportsUnreadableAndInvalidFiles) {
  TempDir dir;
  auto missing = read_book_toml(dir / "none.toml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, BookScanError::Kind::Io);
  auto binary = read_book_toml(dir.write("bin.toml", "[[pages]]\xff"));
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error().kind, BookScanError::Kind::Io);
  auto bad = read_book_toml(dir.write("bad.toml", "[[pages]]\nsrc = \n"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, BookScanError::Kind::Toml);
}

TEST(ScanBooksTest, FindsEveryBookOfEveryVisibleLibrarySortedByName) {
  TempDir dir;
  EXPECT_TRUE(scan_books(dir / "missing").value().empty());
  dir.write("lib2/books/manual/book.toml", "title = \"second\"\n[[pages]]\n");
  dir.write("lib1/books/manual/book.toml", "title = \"first\"\n[[pages]]\n");
  dir.write("lib1/books/.old/book.toml", "[[scan]]\n");
  dir.write("lib1/books/broken/book.toml", "[[pages]]\n=\n");
  dir.write("lib1/books/plain/book.toml", "title = \"no pages\"\n");
  dir.write(".hidden/books/secret/book.toml", "[[pages]]\n");
  fs::create_directories(dir / "nobooks");
  std::vector<BookFileFault> faults;
  auto books = scan_books(dir.path(), &faults);
  ASSERT_TRUE(books.ok());
  std::vector<std::string> names;
  for (const auto& b : *books) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{".old", "manual", "manual"}));
  // The broken file is named, with the reader's description.
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].path, dir / "lib1/books/broken/book.toml");
  EXPECT_EQ(faults[0].error.kind, BookScanError::Kind::Toml);
  EXPECT_FALSE(faults[0].error.to_string().empty());
  // Equal names keep the order in which their libraries were listed.
  const bool lib1_first = (*books)[1].path.string().find("lib1") != std::string::npos;
  fs::directory_iterator it(dir.path());
  std::vector<std::string> order;
  for (const auto& e : it) order.push_back(e.path().filename().string());
  const bool listing_lib1_first =
      std::find(order.begin(), order.end(), "lib1") < std::find(order.begin(), order.end(), "lib2");
  EXPECT_EQ(lib1_first, listing_lib1_first);
}

TEST(FindBookDefinitionsTest, LooksThroughOneDirectoryAndItsBookFolders) {
  TempDir dir;
  dir.write("notes.toml", "[[pages]]\n");
  dir.write("NOTES.TOML", "[[pages]]\n");
  dir.write(".old.toml", "[[pages]]\n");
  dir.write("plain.toml", "title = \"x\"\n");
  dir.write("guide.book/book.toml", "[[scan]]\n");
  dir.write("guide.book/inner/deep.toml", "[[pages]]\n");
  dir.write(".book/book.toml", "[[pages]]\n");
  dir.write("other/other.toml", "[[pages]]\n");
  dir.write("skipme/x.toml", "[[pages]]\n");
  dir.write("skipme.book/book.toml", "[[pages]]\n");
  std::vector<BookInfo> found;
  ASSERT_TRUE(find_book_definitions(dir.path(), {"skipme"}, found).ok());
  std::vector<std::string> names;
  for (const auto& b : found) names.push_back(b.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".book", "guide.book", "notes"}));

  dir.write("zbroken.toml", "[[pages]]\n=\n");
  found.clear();
  auto failed = find_book_definitions(dir.path(), {}, found);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, BookScanError::Kind::Toml);
  EXPECT_FALSE(find_book_definitions(dir / "missing", {}, found).ok());
}

}  // namespace
}  // namespace orvo::library
