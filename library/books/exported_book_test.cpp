/*
 * Pins the exact text of book.json, the faults its reader reports and the order in which a lookup
 * tries a name. The JSON tests work on strings alone, while the load, write and lookup tests use
 * real folders below a temporary directory. The later lookup tests change files between two
 * lookups to show that neither the cache of parsed books nor the book list brings back outdated
 * answers. Several of them sleep for over a second first, because files and folders have to settle
 * before anything about them is kept.
 */
#include "library/books/exported_book.hpp"

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "library/books/book_list.hpp"
#include "library/books/book_test_support.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::test_book;
using testing::test_page;
using testing::write_test_book;

TEST(BookJsonTest, WritesEveryMemberInOrderWithNulls) {
  ExportedBook b = test_book("Guide \"1\"");
  b.author = "Ann";
  b.pages.push_back(test_page("intro", 1, "/c/guide"));
  b.pages[0].title = "Intro";
  b.images = {"a.png"};
  // Filled by position: page_size, font_family, font_size, custom_css. One style thus shows both
  // given and null members.
  b.style = ExportedStyle{"letter", std::nullopt, "12pt", std::nullopt};
  b.keywords = {"k\u00e9"};
  // Must leave no trace in the text. The parsed book comes back without it, so it is copied across
  // before the two are compared.
  b.folder = "/never/written";
  // The raw string is broken off around the accented letter because escapes are not processed
  // inside raw literals; adjacent literals are joined again. The letter has to appear as itself,
  // not as a JSON escape.
  const std::string want = R"({
  "title": "Guide \"1\"",
  "subtitle": null,
  "author": "Ann",
  "namespace": null,
  "pages": [
    {
      "pagename": "intro",
      "collection": "guide",
      "collection_path": "/c/guide",
      "title": "Intro",
      "chapter_title": null,
      "page_number": 1,
      "relative_path": "intro.md"
    }
  ],
  "images": [
    "a.png"
  ],
  "files": [],
  "style": {
    "page_size": "letter",
    "font_family": null,
    "font_size": "12pt",
    "custom_css": null
  },
  "keywords": [
    "k)" "\u00e9" R"("
  ],
  "generate_toc": true,
  "toc_depth": 3
})";
  auto text = book_json_text(b);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, want);

  auto back = parse_book_json(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  back->folder = b.folder;
  EXPECT_EQ(*back, b);
}

TEST(BookJsonTest, EmptyListsAndNoStyle) {
  auto text = book_json_text(test_book("T"));
  ASSERT_TRUE(text.ok());
  // Searching for the comma and line feed as well shows that an empty list stays on one line.
  EXPECT_NE(text->find("\"pages\": [],\n"), std::string::npos);
  EXPECT_NE(text->find("\"style\": null,\n"), std::string::npos);
  EXPECT_NE(text->back(), '\n');
}

TEST(BookJsonTest, CollectionPathMustBeUtf8) {
  ExportedBook b = test_book("T");
  // The byte 0xff occurs in no valid UTF-8 text.
  b.pages.push_back(test_page("p", 1, "/c/\xff"));
  auto text = book_json_text(b);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().to_string(), "JSON error: path contains invalid UTF-8 characters");
}

// Holds the members the reader insists on and no others. Both helpers below depend on its
// spelling: one on the opening brace at the start, the other on the empty page list.
constexpr const char* kMinimal = R"({"title":"T","pages":[],"images":[],"files":[],"generate_toc":false,"toc_depth":2})";

std::string with(std::string_view members) {
  std::string s = kMinimal;
  // Goes in right behind the opening brace, ahead of the minimal members. Adding one that the base
  // already has makes a repeat, which is how the duplicate title case comes about.
  s.insert(1, std::string(members) + ",");
  return s;
}

std::string with_page(std::string_view page) {
  std::string s = kMinimal;
  // Ten is the length of "pages":[] with its quotes. Were that text not found, replace would throw
  // rather than test the wrong input.
  s.replace(s.find("\"pages\":[]"), 10, "\"pages\":[" + std::string(page) + "]");
  return s;
}

TEST(BookJsonTest, ReadsStrictly) {
  struct Case {
    std::string text;
    const char* fault;  // nullptr: reads
  };
  // The first three cases read: unknown members are skipped and optional ones may be null. A page
  // may carry an unknown "name", but a later case shows that it does not stand in for pagename.
  // The toc_depth of 256 is the first value past the range of a u8.
  const Case cases[] = {
      {kMinimal, nullptr},
      {with(R"("unknown":{"x":[1,2]},"subtitle":null,"style":null)"), nullptr},
      {with_page(R"({"pagename":"p","collection":"c","page_number":0,"relative_path":"p.md","name":"x"})"),
       nullptr},
      {R"({"pages":[],"images":[],"files":[],"generate_toc":false,"toc_depth":2})", "missing field `title`"},
      {R"({"title":"T","images":[],"files":[],"toc_depth":2})", "missing field `pages`"},
      {R"({"title":"T","pages":[],"images":[],"generate_toc":false,"toc_depth":2})", "missing field `files`"},
      {R"({"title":"T","pages":[],"images":[],"files":[],"toc_depth":2})", "missing field `generate_toc`"},
      {R"({"title":"T","pages":[],"images":[],"files":[],"generate_toc":false})", "missing field `toc_depth`"},
      {with_page(R"({"name":"p","collection":"c","page_number":0,"relative_path":"p.md"})"),
       "missing field `pagename`"},
      {with_page(R"({"pagename":"p","page_number":0,"relative_path":"p.md"})"), "missing field `collection`"},
      {with_page(R"({"pagename":"p","collection":"c","relative_path":"p.md"})"), "missing field `page_number`"},
      {with_page(R"({"pagename":"p","collection":"c","page_number":0})"), "missing field `relative_path`"},
      {with(R"("style":{"font_size":"9pt"})"), "missing field `page_size`"},
      {with(R"("title":null)").substr(0), "duplicate field `title`"},
      {R"({"title":null,"pages":[],"images":[],"files":[],"generate_toc":false,"toc_depth":2})",
       "invalid type: null, expected a string"},
      {R"({"title":"T","pages":null,"images":[],"files":[],"generate_toc":false,"toc_depth":2})",
       "invalid type: null, expected a sequence"},
      {R"({"title":"T","pages":[],"images":[],"files":[],"generate_toc":false,"toc_depth":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"title":"T","pages":[],"images":[],"files":[],"generate_toc":false,"toc_depth":-1})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"title":"T","pages":[],"images":[],"files":[],"generate_toc":0,"toc_depth":1})",
       "expected a boolean"},
      {with_page(R"({"pagename":"p","collection":"c","page_number":-1,"relative_path":"p.md"})"),
       "expected u64"},
      {with_page(R"({"pagename":"p","collection":"c","page_number":1.5,"relative_path":"p.md"})"),
       "expected u64"},
      {with_page(R"({"pagename":"p","collection":"c","page_number":1e2,"relative_path":"p.md"})"),
       "expected u64"},
      {with(R"("keywords":["a",1])"), "expected a string"},
      {with(R"("style":"a4")"), "expected struct ExportedStyle"},
      {with_page(R"("p")"), "expected struct ExportedPage"},
      {"[1]", "struct ExportedBook"},
      {std::string(kMinimal) + " x", "trailing"},
  };
  for (const Case& c : cases) {
    auto r = parse_book_json(c.text);
    if (c.fault == nullptr) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error());
    } else {
      // Ends the whole test at the first text that reads when it should not, since the next line
      // needs an error to look at.
      ASSERT_FALSE(r.ok()) << c.text;
      // Looks for the fault anywhere in the message, so the words around it are not pinned.
      EXPECT_NE(r.error().find(c.fault), std::string::npos) << c.text << ": " << r.error();
    }
  }
}

TEST(BookJsonTest, AbsentOptionalMembersReadAsDefaults) {
  auto r = parse_book_json(with_page(R"({"pagename":"p","collection":"c","page_number":0,"relative_path":"p.md"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->keywords.empty());
  EXPECT_EQ(r->style, std::nullopt);
  EXPECT_EQ(r->subtitle, std::nullopt);
  EXPECT_EQ(r->namespace_, std::nullopt);
  // The path is not an optional, so absence shows as an empty path.
  EXPECT_TRUE(r->pages.at(0).collection_path.empty());
}

TEST(LoadExportedBookTest, ReportsEachKindOfFailure) {
  TempDir dir;
  auto missing = load_exported_book(dir / "nobook");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "Export directory error: book.json not found in " + (dir / "nobook").string());

  // A directory in the place of book.json exists, so the book does not count as missing; the read
  // is what fails, and the kind is Io.
  fs::create_directories(dir / "dirbook/book.json");
  auto is_dir = load_exported_book(dir / "dirbook");
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error().kind, BookError::Kind::Io);

  // Cut short after the colon. The parser's position has to survive into the Json error that the
  // caller sees.
  dir.write("bad/book.json", "{\"title\":");
  auto bad = load_exported_book(dir / "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, BookError::Kind::Json);
  EXPECT_NE(bad.error().to_string().find("line 1"), std::string::npos) << bad.error().to_string();

  dir.write("good/book.json", kMinimal);
  auto good = load_exported_book(dir / "good");
  ASSERT_TRUE(good.ok());
  // The file does not hold its own folder, so this value can only come from the argument of the
  // load.
  EXPECT_EQ(good->folder, dir / "good");
}

TEST(WriteBookJsonTest, WritesIntoTheFolderAndRepeatsExactly) {
  TempDir dir;
  ExportedBook b = test_book("T");
  b.folder = dir / "missing";
  // Writing does not create the folder.
  EXPECT_FALSE(write_book_json(b).ok());
  b.folder = dir.path();
  ASSERT_TRUE(write_book_json(b).ok());
  auto first = core::read_file(dir / "book.json");
  // A second write of an unchanged book must succeed and leave the same bytes.
  ASSERT_TRUE(write_book_json(b).ok());
  EXPECT_EQ(core::read_file(dir / "book.json").value(), first.value());
  // The folder written to is the one loaded from, so the records compare equal with the folder
  // included.
  EXPECT_EQ(load_exported_book(dir.path()).value(), b);
}

// Gives each test its own root with one namespace, beta, and three books whose titles differ from
// their folder names. GoogleTest makes a new fixture object per test, so the files start afresh,
// while the process-wide caches can live on from one test to the next.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_book(root_, "beta", "guide", test_book("Beta Guide"));
    write_test_book(root_, "beta", "manual", test_book("The Manual"));
    // The folder name itself begins with the namespace prefix, so "beta_x" could also be taken to
    // mean a folder "x", which does not exist here.
    write_test_book(root_, "beta", "beta_x", test_book("Prefixed folder"));
  }
  // Uses the copying lookup, which calls the shared one, so the cache and the book list both take
  // part. An absent result means no book at all.
  std::optional<std::string> title_of(std::string_view name) {
    auto b = load_exported_book_by_name(root_.path(), name);
    if (!b) return std::nullopt;
    return b->title;
  }
  TempDir root_;
};

TEST_F(LookupTest, FindsByFolderPrefixAndTitle) {
  EXPECT_EQ(title_of("guide"), "Beta Guide");
  EXPECT_EQ(title_of("beta_guide"), "Beta Guide");
  EXPECT_EQ(title_of("beta_x"), "Prefixed folder");  // the folder wins over the prefix
  EXPECT_EQ(title_of("The Manual"), "The Manual");
  EXPECT_EQ(title_of("nothing"), std::nullopt);
  EXPECT_EQ(load_exported_book_by_name(root_.path(), "guide")->folder, root_ / "beta/books/guide");
}

TEST_F(LookupTest, AnEarlierNamespaceWinsWhateverStepFindsIt) {
  // This book matches "guide" in the last step, by its title, and still wins over the folder of
  // that name in beta.
  write_test_book(root_, "alpha", "other", test_book("guide"));
  EXPECT_EQ(title_of("guide"), "guide");
  // Nothing in alpha fits: the prefix is another namespace's and the title is just "guide", so the
  // search gets as far as beta.
  EXPECT_EQ(title_of("beta_guide"), "Beta Guide");
}

TEST_F(LookupTest, SkipsBrokenBooksAndNamesThatLeaveTheBooksFolder) {
  // The folder matches but its text does not parse, so alpha is passed over rather than failing
  // the lookup.
  root_.write("alpha/books/guide/book.json", "{ broken");
  EXPECT_EQ(title_of("guide"), "Beta Guide");
  // A book.json two levels up must not be reachable through the name.
  root_.write("beta/book.json", kMinimal);
  // Seen from beta/books, ".." is beta itself, where the file just written would load. Such names
  // are compared with titles only.
  EXPECT_EQ(title_of(".."), std::nullopt);
  EXPECT_EQ(title_of("../.."), std::nullopt);
  // Refused although it would end up inside books/: a name has to be a single path component to be
  // tried as a folder.
  EXPECT_EQ(title_of("guide/../manual"), std::nullopt);
}

TEST_F(LookupTest, SeesABookChangedOnDisk) {
  EXPECT_EQ(title_of("guide"), "Beta Guide");
  EXPECT_EQ(title_of("Beta Guide"), "Beta Guide");
  write_test_book(root_, "beta", "guide", test_book("Renamed guide, longer"));
  EXPECT_EQ(title_of("guide"), "Renamed guide, longer");
  // The old title has to go together with the old content.
  EXPECT_EQ(title_of("Beta Guide"), std::nullopt);
  // The folder itself stays, but without book.json no step can load a book from it.
  fs::remove(root_ / "beta/books/guide/book.json");
  EXPECT_EQ(title_of("guide"), std::nullopt);
}

TEST_F(LookupTest, AKeptBookIsReadAgainOnceItsFileChanges) {
  // Books are kept only once their file has settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(title_of("guide"), "Beta Guide");
  // Asked twice, so that a kept book gets the chance to answer before the file changes.
  EXPECT_EQ(title_of("guide"), "Beta Guide");
  write_test_book(root_, "beta", "guide", test_book("Beta Gxxde"));  // same size, in place
  // The text has the same length and sits in the same file, so only the file's times give the
  // change away.
  EXPECT_EQ(title_of("guide"), "Beta Gxxde");
  ExportedBook renamed = test_book("Written by rename");
  renamed.folder = root_ / "beta/books/guide";
  // Replaces the file instead of rewriting it in place, so this time the file's identity changes
  // as well.
  ASSERT_TRUE(write_book_json(renamed).ok());
  EXPECT_EQ(title_of("guide"), "Written by rename");
}

TEST_F(LookupTest, TheTitleStepFollowsTheDiskAfterARebuild) {
  // The list names title candidates only for books/ folders that had
  // settled when it was built.
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };
  settle();
  rebuild_book_list(root_.path());
  EXPECT_EQ(title_of("The Manual"), "The Manual");
  // A book exported after the rebuild adds a folder, which the list has not seen.
  write_test_book(root_, "beta", "added", test_book("Added later"));
  // The new folder alters books/ itself, so the list no longer answers for this library and the
  // disk is scanned.
  EXPECT_EQ(title_of("Added later"), "Added later");

  // A folder that held no book.json at the rebuild, exported since.
  root_.write("beta/books/pending/book.toml", "[[pages]]\n");
  settle();
  rebuild_book_list(root_.path());
  // Writing inside pending/ leaves the modification time of books/ alone, so that time cannot
  // reveal the new book. It has to be found all the same.
  write_test_book(root_, "beta", "pending", test_book("Exported after the rebuild"));
  EXPECT_EQ(title_of("Exported after the rebuild"), "Exported after the rebuild");
  // A listed book whose title changed on disk is not returned under the old one.
  write_test_book(root_, "beta", "manual", test_book("Retitled manual"));
  EXPECT_EQ(title_of("The Manual"), std::nullopt);
  // The folder step still finds the book; just the old title has stopped working.
  EXPECT_EQ(title_of("manual"), "Retitled manual");
}

TEST_F(LookupTest, AnExportThatRetitlesAListedBookIsFoundByItsNewTitle) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  rebuild_book_list(root_.path());
  // Shows that the old title works before the change, without which the last check would prove
  // nothing.
  ASSERT_EQ(title_of("The Manual"), "The Manual");
  // Re-exported in place: the books/ folder itself does not change.
  ExportedBook retitled = test_book("Second edition");
  retitled.folder = root_ / "beta/books/manual";
  // Unlike write_test_book, which only writes the file, this also makes the book list forget its
  // titles. The next lookup depends on that, as books/ looks unchanged.
  ASSERT_TRUE(write_book_json(retitled).ok());
  EXPECT_EQ(title_of("Second edition"), "Second edition");
  EXPECT_EQ(title_of("The Manual"), std::nullopt);
}

}  // namespace
}  // namespace orvo::library
