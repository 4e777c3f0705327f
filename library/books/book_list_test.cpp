/*
 * These tests run rebuild_book_list over book trees written to temporary folders and compare the
 * resulting summaries with expected values. Helpers write pages with metadata, force rebuilds that
 * start with nothing in memory, and read the tag digests left on disk. The digest tests let files
 * settle, rebuild to create digests, disturb the tree, then rebuild and compare both the tags and
 * the digest's file list. The list and the library names belong to the process, not to a test, so
 * state carries over from one test to the next, and some checks depend on running before others.
 * The last two tests cover the published names and their fall-back to the start-up names.
 */
#include "library/books/book_list.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/atomic_write.hpp"
#include "core/testing/planted_files.hpp"
#include "library/books/book_test_support.hpp"
#include "library/books/tag_digest.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::test_book;
using testing::test_page;
using testing::write_test_book;

// `tags` is pasted in as raw TOML, so callers pass a whole array literal such as ["a", "c"],
// quotes and brackets included.
std::string metadata_with_tags(std::string_view tags) {
  return "content_hash = \"h\"\nsource_path = \"p.md\"\ngenerated_at = \"2024-01-01T00:00:00Z\"\ntags = " +
         std::string(tags) + "\n";
}

// The result points into `list` and is valid only while that list lives, so callers keep the list
// in a named variable. Null when no summary has the name.
const BookSummary* find(const BookList& list, std::string_view name) {
  for (const BookSummary& s : list) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// One test: the list is process-wide, so the order of rebuilds matters.
TEST(BookListTest, RebuildsFromExportedBooksAndSwapsWhole) {
  // Holds only while nothing in the process has rebuilt the list yet, so a test that rebuilds must
  // not run before this one.
  EXPECT_TRUE(current_book_list().empty());

  TempDir root;
  ExportedBook guide = test_book("Guide");
  // Out of order on purpose: joined with intro's "a" and "c" below, the expected tags are a, b, c,
  // which shows both the sorting and the removal of the second "a".
  guide.keywords = {"b", "a"};
  // Two pages share a source path and one has none, so four pages give two source paths while
  // page_count stays 4.
  guide.pages = {test_page("intro", 1, "/src/guide"), test_page("setup", 2, "/src/guide"),
                 test_page("extra", 3, "/src/more"), test_page("blank", 4, "")};
  write_test_book(root, "alpha", "guide", guide);
  root.write("alpha/books/guide/.ai/intro.toml", metadata_with_tags("[\"a\", \"c\"]"));
  // Neither this file nor nohash.toml belongs to a page of the book, so neither may affect its
  // tags.
  root.write("alpha/books/guide/.ai/broken.toml", "not = [toml");
  root.write("alpha/books/guide/.ai/nohash.toml", "tags = [\"z\"]\n");
  for (const char* skipped : {"x.md", ".toml", "y.TOML"}) {
    root.write(std::string("alpha/books/guide/.ai/") + skipped, metadata_with_tags("[\"skipped\"]"));
  }
  root.write("alpha/books/guide/.ai/sub/deep.toml", metadata_with_tags("[\"deep\"]"));

  ExportedBook other = test_book("");
  // Differs from the library directory "beta", so the check below shows that the namespace in
  // book.json wins over the directory name.
  other.namespace_ = "elsewhere";
  // A leading dot hides a library but not a book: ".old" is expected in the list, while "secret"
  // under ".hidden" is not.
  write_test_book(root, "beta", ".old", other);
  write_test_book(root, ".hidden", "secret", test_book("Secret"));
  // A folder without book.json and one whose book.json does not load are both left out, which
  // keeps the expected size at 2.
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
  // A root that does not exist gives an empty list; the previous books do not linger.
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
        // The two roots used below give either 2 books or none, so any other size would be a
        // half-built list.
        if (n != 0 && n != 2) ++partial;
      }
    });
  }
  // Even rounds list the two books and odd rounds list none, so readers keep meeting swaps in both
  // directions.
  for (int i = 0; i < 20; ++i) rebuild_book_list(i % 2 == 0 ? root.path() : root / "missing");
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(partial, 0);
}

// Files become stamps the digest may keep once they have been left alone
// for a second.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// A rebuild as at start-up: nothing kept in memory, the digests on disk.
BookList rebuild_cold(const fs::path& root) {
  drop_cached_books();
  drop_cached_tags();
  rebuild_book_list(root);
  return current_book_list();
}

// Nothing both when the file cannot be read and when its text does not parse, so a test that gets
// a value knows the digest is well formed.
std::optional<TagDigest> digest_of(const fs::path& book_dir) {
  auto text = core::read_file(book_dir / kTagDigestFile);
  if (!text.ok()) return std::nullopt;
  return parse_tag_digest(*text);
}

// Keeps the digest's own order, so comparing the result with a literal list checks the order of
// entries as well as their presence.
std::vector<std::string> digest_files(const TagDigest& digest) {
  std::vector<std::string> out;
  for (const auto& e : digest) out.push_back(e.file);
  return out;
}

// Pages p1 to p3; p1 and p2 have metadata, p3 has none.
ExportedBook three_page_book(const TempDir& root, const std::string& folder) {
  // The folder name doubles as the title. The book is returned so that a test can alter its pages
  // and write it again.
  ExportedBook book = test_book(folder);
  book.keywords = {"kw"};
  book.pages = {test_page("p1", 1, "/src"), test_page("p2", 2, "/src"), test_page("p3", 3, "/src")};
  write_test_book(root, "lib", folder, book);
  root.write("lib/books/" + folder + "/.ai/p1.toml", metadata_with_tags("[\"alpha\", \"shared\"]"));
  root.write("lib/books/" + folder + "/.ai/p2.toml", metadata_with_tags("[\"beta\"]"));
  return book;
}

// Each case gets a book of its own, so one run of rebuilds covers them all. After the changes the
// books are rebuilt three times: with the digests from before the change, with the digests that
// rebuild left, and with none. All three must give the same summaries.
TEST(BookListTest, TagsAreTheSameWithTheDigestAsWithout) {
  TempDir root;
  struct Case {
    std::string book;
    std::function<void(const fs::path& dir, ExportedBook& book)> change;
    std::vector<std::string> tags;
    std::optional<std::vector<std::string>> digest;  // the files it lists after the change; none: not readable
  };
  const std::vector<std::string> both = {".ai/p1.toml", ".ai/p2.toml"};
  // The keyword "kw" merged with the tags of p1 and p2, sorted.
  const std::vector<std::string> base = {"alpha", "beta", "kw", "shared"};
  // A failed ASSERT inside a lambda leaves only the lambda; the test itself goes on.
  auto write_meta = [&](const fs::path& file, std::string_view tags) {
    ASSERT_TRUE(core::write_file_atomic(file, metadata_with_tags(tags)).ok());
  };
  auto rewrite_book = [&](const std::string& folder, const ExportedBook& book) {
    write_test_book(root, "lib", folder, book);
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&, ExportedBook&) {}, base, both},
      {"rewritten_in_place_same_size",
       [&](const fs::path& dir, ExportedBook&) {
         // "beta" and "gamm" have the same length, so the size cannot give the change away and the
         // rebuild has to notice it by other means.
         const auto before = fs::file_size(dir / ".ai/p2.toml");
         root.write(fs::relative(dir / ".ai/p2.toml", root.path()).string(), metadata_with_tags("[\"gamm\"]"));
         ASSERT_EQ(fs::file_size(dir / ".ai/p2.toml"), before);
       },
       {"alpha", "gamm", "kw", "shared"}, both},
      {"replaced", [&](const fs::path& dir, ExportedBook&) { write_meta(dir / ".ai/p1.toml", "[\"delta\"]"); },
       {"beta", "delta", "kw"}, both},
      {"removed", [](const fs::path& dir, ExportedBook&) { fs::remove(dir / ".ai/p1.toml"); }, {"beta", "kw"},
       std::vector<std::string>{".ai/p2.toml"}},
      {"added", [&](const fs::path& dir, ExportedBook&) { write_meta(dir / ".ai/p3.toml", "[\"epsilon\"]"); },
       {"alpha", "beta", "epsilon", "kw", "shared"},
       std::vector<std::string>{".ai/p1.toml", ".ai/p2.toml", ".ai/p3.toml"}},
      {"made_unreadable",
       [](const fs::path& dir, ExportedBook&) {
         // The file loses its tag "beta" but is still expected in the digest, as an entry that
         // adds no tags.
         ASSERT_TRUE(core::write_file_atomic(dir / ".ai/p2.toml", "not = [toml").ok());
       },
       {"alpha", "kw", "shared"}, both},
      {"all_metadata_gone", [](const fs::path& dir, ExportedBook&) { fs::remove_all(dir / ".ai"); }, {"kw"},
       std::vector<std::string>{}},
      {"page_left_the_book",
       [&](const fs::path&, ExportedBook& book) {
         // Index 1 is p2. With the page gone from book.json, both its tag and its digest entry
         // must go.
         book.pages.erase(book.pages.begin() + 1);
         rewrite_book("page_left_the_book", book);
       },
       {"alpha", "kw", "shared"}, std::vector<std::string>{".ai/p1.toml"}},
      {"page_in_a_folder",
       [&](const fs::path& dir, ExportedBook& book) {
         // A second p1 in another folder: entries are told apart by their whole path, not by file
         // name. ".ai/other/p1.toml" sorts before ".ai/p1.toml".
         ExportedPage page = test_page("p1", 4, "/other");
         page.relative_path = "other/p1.md";
         book.pages.push_back(page);
         rewrite_book("page_in_a_folder", book);
         fs::create_directories(dir / ".ai/other");
         write_meta(dir / ".ai/other/p1.toml", "[\"zeta\"]");
       },
       {"alpha", "beta", "kw", "shared", "zeta"},
       std::vector<std::string>{".ai/other/p1.toml", ".ai/p1.toml", ".ai/p2.toml"}},
      {"page_path_leaving_the_folder",
       [&](const fs::path& dir, ExportedBook& book) {
         // Taken from .ai, "../../outside.md" leads to outside.toml beside the book folder and
         // "../p9.md" to p9.toml inside it. Files are written at exactly those places, so
         // following either path would add the tag "outside".
         for (const char* rel : {"../../outside.md", "../p9.md"}) {
           ExportedPage page = test_page("p9", 9, "/src");
           page.relative_path = rel;
           book.pages.push_back(page);
         }
         rewrite_book("page_path_leaving_the_folder", book);
         write_meta(dir.parent_path() / "outside.toml", "[\"outside\"]");
         write_meta(dir / "p9.toml", "[\"outside\"]");
       },
       base, both},
      {"digest_corrupted",
       [](const fs::path& dir, ExportedBook&) {
         ASSERT_TRUE(core::write_file_atomic(dir / kTagDigestFile, "\x01\x02 garbage\n").ok());
       },
       base, both},
      {"digest_cut_short",
       [](const fs::path& dir, ExportedBook&) {
         // Half the text is kept, so the digest starts out well formed and then breaks off.
         const std::string text = core::read_file(dir / kTagDigestFile).value();
         ASSERT_TRUE(core::write_file_atomic(dir / kTagDigestFile, text.substr(0, text.size() / 2)).ok());
       },
       base, both},
      {"digest_emptied",
       [](const fs::path& dir, ExportedBook&) { ASSERT_TRUE(core::write_file_atomic(dir / kTagDigestFile, "").ok()); },
       base, both},
      {"digest_of_another_version",
       [](const fs::path& dir, ExportedBook&) {
         std::string text = core::read_file(dir / kTagDigestFile).value();
         // Swaps only the first line and leaves the entries intact, so the digest can be turned
         // down only for its header.
         text.replace(0, text.find('\n'), "orvo-tag-digest 0");
         ASSERT_TRUE(core::write_file_atomic(dir / kTagDigestFile, text).ok());
       },
       base, both},
      {"digest_not_a_file",
       [](const fs::path& dir, ExportedBook&) {
         // A directory now stands where the digest belongs. No digest is readable there after the
         // rebuild, yet the tags must still be right.
         fs::remove(dir / kTagDigestFile);
         fs::create_directory(dir / kTagDigestFile);
       },
       base, std::nullopt},
      {"digest_removed", [](const fs::path& dir, ExportedBook&) { fs::remove(dir / kTagDigestFile); }, base, both},
      {"digest_a_fifo",
       [](const fs::path& dir, ExportedBook&) {
         // Opening a FIFO for reading normally waits for a writer, and none ever comes, so a plain
         // read would hang the rebuild. The old file goes first because mkfifo fails on an
         // existing path.
         fs::remove(dir / kTagDigestFile);
         ASSERT_EQ(::mkfifo((dir / kTagDigestFile).c_str(), 0644), 0);
       },
       base, both},
      {"digest_a_link_to_dev_zero",
       [](const fs::path& dir, ExportedBook&) {
         // Reading /dev/zero never reaches an end, so the rebuild must not try to read the digest
         // whole.
         ASSERT_TRUE(core::testing::plant(dir / kTagDigestFile, core::testing::PlantedForm::DevZero));
       },
       base, both},
      {"digest_huge_and_sparse",
       [](const fs::path& dir, ExportedBook&) {
         ASSERT_TRUE(core::testing::plant(dir / kTagDigestFile, core::testing::PlantedForm::HugeSparse));
       },
       base, both},
      {"metadata_a_fifo",
       [](const fs::path& dir, ExportedBook&) {
         // The same hazard in a metadata file: p2 adds no tags but remains listed in the digest.
         fs::remove(dir / ".ai/p2.toml");
         ASSERT_EQ(::mkfifo((dir / ".ai/p2.toml").c_str(), 0644), 0);
       },
       {"alpha", "kw", "shared"}, both},
      {"digest_lists_a_gone_file",
       [](const fs::path& dir, ExportedBook&) {
         TagDigest digest = digest_of(dir).value();
         // ".ai/gone.toml" sorts before ".ai/p1.toml", so inserting at the front keeps the entries
         // in order. Its tag must not show up, and the rewritten digest must drop it.
         digest.insert(digest.begin(), TagDigestEntry{".ai/gone.toml", digest.front().stamp, {"gone"}});
         ASSERT_TRUE(core::write_file_atomic(dir / kTagDigestFile, tag_digest_text(digest)).ok());
       },
       base, both},
  };
  // books[i] belongs to cases[i]; the change loop below relies on the matching index.
  std::vector<ExportedBook> books;
  for (const Case& c : cases) books.push_back(three_page_book(root, c.book));
  ExportedBook bare = test_book("bare");
  bare.keywords = {"kw"};
  bare.pages = {test_page("p1", 1, "/src")};
  write_test_book(root, "lib", "bare", bare);
  const fs::path dir = root / "lib/books";

  // Without this wait the metadata would be too fresh to enter the digests, and the check that
  // each lists both files would fail.
  settle();
  const BookList first = rebuild_cold(root.path());
  for (const Case& c : cases) {
    const auto digest = digest_of(dir / c.book);
    ASSERT_TRUE(digest.has_value()) << c.book;
    EXPECT_EQ(digest_files(*digest), both) << c.book;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].change(dir / cases[i].book, books[i]);
  // The changed files must settle too, or the rewritten digests would leave them out and differ
  // from the expected lists.
  settle();

  const BookList with_digest = rebuild_cold(root.path());
  const BookList with_rewritten_digest = rebuild_cold(root.path());
  std::vector<std::optional<std::vector<std::string>>> rewritten;
  for (const Case& c : cases) {
    const auto digest = digest_of(dir / c.book);
    rewritten.push_back(digest ? std::optional(digest_files(*digest)) : std::nullopt);
    // The file list is recorded first, since the digest is then deleted to force the next rebuild
    // to read the metadata itself. fs::remove also takes the empty directory of the
    // "digest_not_a_file" case.
    fs::remove(dir / c.book / kTagDigestFile);
  }
  const BookList without = rebuild_cold(root.path());
  // One more than the cases, for the "bare" book.
  ASSERT_EQ(without.size(), cases.size() + 1);
  ASSERT_EQ(with_digest.size(), without.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const BookSummary* plain = find(without, c.book);
    ASSERT_NE(plain, nullptr) << c.book;
    // Only this rebuild is held against literal tags; the other two are compared with it as whole
    // summaries.
    EXPECT_EQ(plain->tags, c.tags) << c.book;
    EXPECT_EQ(*find(with_digest, c.book), *plain) << c.book;
    EXPECT_EQ(*find(with_rewritten_digest, c.book), *plain) << c.book;
    EXPECT_EQ(rewritten[i], c.digest) << c.book;
  }
  // A book without metadata has nothing to keep: no digest is made for it.
  EXPECT_EQ(find(without, "bare")->tags, std::vector<std::string>{"kw"});
  EXPECT_FALSE(fs::exists(dir / "bare" / kTagDigestFile));
}

// The digest is what spares the reads: its entry stands for the file while
// the file keeps the stamp it was read under, and not a moment longer.
TEST(BookListTest, ADigestEntryStandsForItsFileWhileTheFileIsUnchanged) {
  TempDir root;
  three_page_book(root, "guide");
  const fs::path dir = root / "lib/books/guide";
  settle();
  rebuild_cold(root.path());
  TagDigest digest = digest_of(dir).value();
  ASSERT_EQ(digest_files(digest), (std::vector<std::string>{".ai/p1.toml", ".ai/p2.toml"}));
  // A tag that p1.toml does not contain. Seeing it in the summary proves that the tags came from
  // the digest and the file was not read.
  digest[0].tags = {"from_digest"};
  ASSERT_TRUE(core::write_file_atomic(dir / kTagDigestFile, tag_digest_text(digest)).ok());
  EXPECT_EQ(rebuild_cold(root.path()).at(0).tags, (std::vector<std::string>{"beta", "from_digest", "kw"}));

  // The same bytes written again: a new time, so the file is read.
  root.write("lib/books/guide/.ai/p1.toml", metadata_with_tags("[\"alpha\", \"shared\"]"));
  EXPECT_EQ(rebuild_cold(root.path()).at(0).tags, (std::vector<std::string>{"alpha", "beta", "kw", "shared"}));
}

// A metadata file changed within the last second could change again under
// the same stamp: its tags count, but it stays out of the digest until it
// settles.
TEST(BookListTest, AFileChangedWithinTheLastSecondStaysOutOfTheDigest) {
  TempDir root;
  three_page_book(root, "guide");
  const fs::path dir = root / "lib/books/guide";
  settle();
  // p1 has settled and only p2 is fresh, so the digest should hold p1 alone while the summary has
  // the tags of both.
  ASSERT_TRUE(testing::change_just_now(dir / ".ai/p2.toml"));
  EXPECT_EQ(rebuild_cold(root.path()).at(0).tags, (std::vector<std::string>{"alpha", "beta", "kw", "shared"}));
  const auto digest = digest_of(dir);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest_files(*digest), std::vector<std::string>{".ai/p1.toml"});
}

// Rebuilds side by side write the same digests under names of their own:
// each digest left is whole and no temporary file stays behind.
TEST(BookListTest, RebuildsSideBySideLeaveWholeDigests) {
  TempDir root;
  constexpr int kBooks = 6;
  for (int b = 0; b < kBooks; ++b) three_page_book(root, "book" + std::to_string(b));
  settle();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while threads run; the rest is shared
    // by reference, so the threads are joined before the test goes on.
    threads.emplace_back([&, t] {
      // Threads damage different books in the same round: in round 4, thread 3 picks book (3 + 4)
      // % 6 = 1 and thread 0 picks book 4. Each rebuild still covers all six books.
      for (int i = 0; i < 15; ++i) {
        // Damaged digests make every rebuild write them again.
        const fs::path digest = root / "lib/books" / ("book" + std::to_string((t + i) % kBooks)) / kTagDigestFile;
        (void)core::write_file_atomic(digest, "damaged");
        // Tags kept in memory from an earlier rebuild could otherwise answer in place of the
        // digests.
        drop_cached_tags();
        rebuild_book_list(root.path());
      }
    });
  }
  for (auto& th : threads) th.join();
  // With no other writer left, this rebuild repairs any digest that the last overlapping rounds
  // left damaged.
  rebuild_cold(root.path());
  for (int b = 0; b < kBooks; ++b) {
    const fs::path dir = root / "lib/books" / ("book" + std::to_string(b));
    const auto digest = digest_of(dir);
    ASSERT_TRUE(digest.has_value()) << b;
    EXPECT_EQ(digest_files(*digest), (std::vector<std::string>{".ai/p1.toml", ".ai/p2.toml"}));
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_FALSE(core::is_atomic_write_temp_name(e.path().filename().native())) << e.path();
    }
  }
  for (const BookSummary& s : current_book_list()) {
    EXPECT_EQ(s.tags, (std::vector<std::string>{"alpha", "beta", "kw", "shared"})) << s.name;
  }
}

// Needs to run before anything in the process publishes a name, since the first check expects the
// start-up names.
TEST(LibraryNamesTest, StartupNamesUntilSomethingIsPublished) {
  const LibraryNames startup{{"default", "Orvo Books"}};
  EXPECT_EQ(current_library_names(startup), startup);
  publish_library_names({{"alpha", "Alpha"}});
  // Merging replaces the display name of "alpha" and adds "beta". The start-up entry "default" is
  // absent from the result: once names are published, the start-up names are no longer mixed in.
  publish_library_names({{"beta", "Beta"}, {"alpha", "ALPHA"}});
  EXPECT_EQ(current_library_names(startup), (LibraryNames{{"alpha", "ALPHA"}, {"beta", "Beta"}}));

  // A deleted library is gone for good, even the last one: no fall-back to
  // the start-up names brings it back.
  remove_library_name("alpha", startup);
  EXPECT_EQ(current_library_names(startup), (LibraryNames{{"beta", "Beta"}}));
  remove_library_name("beta", startup);
  // Published but empty is not the same as never published: only the latter falls back to
  // `startup`.
  EXPECT_EQ(current_library_names(startup), LibraryNames{});
  EXPECT_EQ(current_library_count(startup), 0u);
}

// Compares the count with the names instead of fixed numbers, so it holds in either order. Run
// alone, the counts are 2, 1 and 0; after the test above they are 0, 1 and 0.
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
