#include "library/books/book_list.hpp"

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "library/books/book_test_support.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::test_book;
using testing::test_page;
using testing::write_test_book;

std::string metadata_with_tags(std::string_view tags) {
  return "content_hash = \"h\"\nsource_path = \"p.md\"\ngenerated_at = \"2024-01-01T00:00:00Z\"\ntags = " +
         std::string(tags) + "\n";
}

const BookSummary* find(const BookList& list, std::string_view name) {
  for (const BookSummary& s : list) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// One test: the list is process-wide, so the order of rebuilds matters.
TEST(BookListTest, RebuildsFromExportedBooksAndSwapsWhole) {
  EXPECT_TRUE(current_book_list().empty());

  TempDir root;
  ExportedBook guide = test_book("Guide");
  guide.keywords = {"b", "a"};
  guide.pages = {test_page("intro", 1, "/src/guide"), test_page("setup", 2, "/src/guide"),
                 test_page("extra", 3, "/src/more"), test_page("blank", 4, "")};
  write_test_book(root, "alpha", "guide", guide);
  root.write("alpha/books/guide/.ai/intro.toml", metadata_with_tags("[\"a\", \"c\"]"));
  root.write("alpha/books/guide/.ai/broken.toml", "not = [toml");
  root.write("alpha/books/guide/.ai/nohash.toml", "tags = [\"z\"]\n");
  for (const char* skipped : {"x.md", ".toml", "y.TOML"}) {
    root.write(std::string("alpha/books/guide/.ai/") + skipped, metadata_with_tags("[\"skipped\"]"));
  }
  root.write("alpha/books/guide/.ai/sub/deep.toml", metadata_with_tags("[\"deep\"]"));

  ExportedBook other = test_book("");
  other.namespace_ = "elsewhere";
  write_test_book(root, "beta", ".old", other);
  write_test_book(root, ".hidden", "secret", test_book("Secret"));
  fs::create_directories(root / "beta/books/unexported");
  root.write("beta/books/invalid/book.json", "{}");

  rebuild_book_list(root.path());
  const BookList list = current_book_list();
  ASSERT_EQ(list.size(), 2u);
  const BookSummary* g = find(list, "guide");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(*g, (BookSummary{"guide", (root / "alpha/books/guide").string(), "Guide", {"a", "b", "c"}, "alpha",
                            {"/src/guide", "/src/more"}, 4}));
  const BookSummary* old = find(list, ".old");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->namespace_, "elsewhere");
  EXPECT_EQ(old->title, "");
  EXPECT_TRUE(old->tags.empty());
  EXPECT_EQ(find(list, "secret"), nullptr);

  auto snapshot = book_list_snapshot();
  rebuild_book_list(root / "missing");
  EXPECT_TRUE(current_book_list().empty());
  EXPECT_EQ(snapshot->size(), 2u);  // a reader's snapshot outlives the swap

  // Readers during rebuilds see a whole list, old or new, never a part.
  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        const std::size_t n = current_book_list().size();
        if (n != 0 && n != 2) ++partial;
      }
    });
  }
  for (int i = 0; i < 20; ++i) rebuild_book_list(i % 2 == 0 ? root.path() : root / "missing");
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(partial, 0);
}

TEST(LibraryNamesTest, StartupNamesUntilSomethingIsPublished) {
  const LibraryNames startup{{"default", "Orvo Books"}};
  EXPECT_EQ(current_library_names(startup), startup);
  publish_library_names({{"alpha", "Alpha"}});
  publish_library_names({{"beta", "Beta"}, {"alpha", "ALPHA"}});
  EXPECT_EQ(current_library_names(startup), (LibraryNames{{"alpha", "ALPHA"}, {"beta", "Beta"}}));

  // A deleted library is gone for good, even the last one: no fall-back to
  // the start-up names brings it back.
  remove_library_name("alpha", startup);
  EXPECT_EQ(current_library_names(startup), (LibraryNames{{"beta", "Beta"}}));
  remove_library_name("beta", startup);
  EXPECT_EQ(current_library_names(startup), LibraryNames{});
  EXPECT_EQ(current_library_count(startup), 0u);
}

TEST(LibraryNamesTest, CountFollowsTheNamesInForce) {
  const LibraryNames startup{{"default", "Orvo Books"}, {"more", "More"}};
  EXPECT_EQ(current_library_count(startup), current_library_names(startup).size());
  publish_library_names({{"gamma", "Gamma"}});
  EXPECT_EQ(current_library_count(startup), current_library_names(startup).size());
  remove_library_name("gamma", startup);
  EXPECT_EQ(current_library_count(startup), current_library_names(startup).size());
}

}  // namespace
}  // namespace orvo::library
