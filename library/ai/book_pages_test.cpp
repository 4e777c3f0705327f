/*
 * Runs resolve_book_pages on a real directory tree, built afresh for each test, and checks which
 * file a page entry leads to, what is left out and which warning is printed. The fixture makes one
 * collection; a test adds files and links to it, then asks found for a single page or resolve for
 * a whole book. Both output streams are captured during the call, and standard error can be handed
 * back for comparison.
 */
#include "library/ai/book_pages.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/atomic_write.hpp"
#include "core/logger/logger.hpp"
#include "library/ai/testdata/scripted_llm.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;

class BookPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's trees.
    root_ = fs::temp_directory_path() /
            ("pageai_book_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // The scanner's error lines are also logged below HOME.
    home_ = std::make_unique<testing::ScopedEnv>("HOME", root_.c_str());
    coll_ = root_ / "lib" / "my_docs";
    fs::create_directories(coll_);
    write(".collection", "");
  }
  void TearDown() override {
    core::logger_flush();  // the log writer may still be filing lines below HOME
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void write(const std::string& rel, const std::string& text = "# x\n") {
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(core::write_file_atomic(coll_ / rel, text).ok());
  }
  BookConfig book(std::vector<PageConfig> pages) {
    BookConfig b;
    ScanConfig s;
    s.path = (root_ / "lib").string();
    b.scan.push_back(s);
    b.pages = std::move(pages);
    return b;
  }
  std::vector<ResolvedPage> resolve(const BookConfig& b, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    auto r = resolve_book_pages(b);
    ::testing::internal::GetCapturedStdout();
    const std::string e = ::testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return r;
  }
  // The path found for one page, relative to the collection; "" when left out.
  std::string found(const std::string& src, const std::string& collection = "my_docs") {
    auto r = resolve(book({PageConfig{src, collection, std::nullopt, std::nullopt}}));
    if (r.empty()) return "";
    // fs::relative resolves symbolic links on both sides, so a page reached through a file link is
    // shown under its target's name: alias.md comes out as "real.md".
    return fs::relative(r[0].path, fs::canonical(coll_)).string();
  }

  fs::path root_;
  fs::path coll_;
  std::unique_ptr<testing::ScopedEnv> home_;
};

TEST_F(BookPages, FileFormsInOrder) {
  write("intro.md");
  // With both intro.md and intro.mdx present, the case "intro" shows that .md is tried first.
  write("intro.mdx");
  write("both.mdx");
  write("guide/_.md");
  write("only_mdx/_.mdx");
  write("chapters/deep.md");
  write("chapters/sub/walked.mdx");
  write("plain.txt");
  write("notes.v2.md");
  // The path "dironly" exists but is no regular file, and the walk finds no dironly.md, so the
  // page is left out although the directory holds Markdown.
  fs::create_directories(coll_ / "dironly");
  write("dironly/other.md");
  write(".ai/hidden.md");
  // The case "upper" needs a case-sensitive file system, since the direct file forms ask the file
  // system itself.
  write("Upper.md");
  struct Case {
    const char* src;
    const char* path;
  } cases[] = {
      {"intro", "intro.md"},
      {"both", "both.mdx"},
      {"guide", "guide/_.md"},
      {"only_mdx", "only_mdx/_.mdx"},
      {"chapters/deep", "chapters/deep.md"},
      {"deep", "chapters/deep.md"},         // found by the walk
      {"walked", "chapters/sub/walked.mdx"},
      {"plain.txt", "plain.txt"},           // S itself
      {"notes.v2", "notes.v2.md"},          // two dots inside a name are fine
      {"dironly", ""},                      // a directory is no page
      {"hidden", ""},                       // never from .ai/
      {"upper", ""},                        // case-sensitive
      {"../my_docs/intro", ""},             // parent components refused
      {"missing", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.src), c.path) << c.src;
  // intro.md does exist at this place; the page is refused for its absolute src before any file is
  // looked for.
  EXPECT_EQ(found((coll_ / "intro").string()), "");  // absolute refused
}

TEST_F(BookPages, SymlinkOutOfTheCollectionIsRefused) {
  ASSERT_TRUE(core::write_file_atomic(root_ / "secret.md", "secret").ok());
  // The link lies in the collection but its target is two levels up, beside lib. The direct form
  // and the walk both test the resolved path, so neither accepts it.
  fs::create_symlink(root_ / "secret.md", coll_ / "escape.md");
  write("real.md");
  fs::create_symlink(coll_ / "real.md", coll_ / "alias.md");
  EXPECT_EQ(found("escape"), "");
  EXPECT_EQ(found("alias"), "real.md");  // a link that stays inside is fine
}

TEST_F(BookPages, DirectoryLinksAreNotFollowed) {
  write(".ai/secret.md");
  write("chapters/real.md");
  write(".ai/target.md");
  // The target stays inside the collection, so the containment check alone would pass
  // "notai/secret". It is refused because the resolved parent is .ai and not the notai that was
  // named.
  fs::create_directory_symlink(coll_ / ".ai", coll_ / "notai");
  fs::create_directory_symlink("chapters", coll_ / "alias");
  fs::create_directories(coll_ / "sub");
  // The link text is relative to sub, so it leads to .ai/target.md in the collection. Its own path
  // has no .ai in it; only the resolved path shows where it goes.
  fs::create_symlink("../.ai/target.md", coll_ / "sub/linked.md");
  struct Case {
    const char* src;
    const char* path;
  } cases[] = {
      {"secret", ""},                      // the walk does not enter notai
      {"notai/secret", ""},                // nor do the file forms
      {"alias/real", ""},
      {"real", "chapters/real.md"},        // the directory's own path still works
      {"chapters/real", "chapters/real.md"},
      {"linked", ""},                      // the walk takes no file link into .ai either
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.src), c.path) << c.src;
}

TEST_F(BookPages, CollectionNamesCompareNormalised) {
  write("intro.md");
  EXPECT_EQ(found("intro", "My-Docs"), "intro.md");
  std::string err;
  auto r = resolve(book({PageConfig{"intro", "other", std::nullopt, std::nullopt}}), &err);
  EXPECT_TRUE(r.empty());
  // Comparing the whole text also proves that nothing else went to standard error.
  EXPECT_EQ(err, "Warning: Collection 'other' not found for page 'intro'\n");
}

TEST_F(BookPages, ResultKeepsEntriesAndIndexes) {
  write("a.md");
  std::string err;
  auto r = resolve(book({PageConfig{"a", "my_docs", "Title A", std::nullopt},
                         PageConfig{"nope", "my_docs", std::nullopt, std::nullopt},
                         PageConfig{"a", "My-Docs", std::nullopt, std::nullopt}}),
                   &err);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].src, "a");
  EXPECT_EQ(r[0].title, "Title A");
  EXPECT_EQ(r[0].index, 0u);
  EXPECT_EQ(r[1].collection, "My-Docs");
  // The index counts the entries of the book, not the results: "nope" at position 1 is dropped, so
  // the second result carries 2.
  EXPECT_EQ(r[1].index, 2u);
  // Both sides are made canonical because the temporary directory may itself be reached through a
  // link.
  EXPECT_EQ(fs::canonical(r[0].collection_path), fs::canonical(coll_));
  EXPECT_EQ(err, "Warning: Page 'nope' not found in collection 'my_docs'\n");
}

TEST_F(BookPages, NoCollectionsFound) {
  BookConfig b;
  ScanConfig s;
  s.path = (root_ / "does_not_exist").string();
  b.scan.push_back(s);
  b.pages = {PageConfig{"a", "my_docs", std::nullopt, std::nullopt}};
  std::string err;
  EXPECT_TRUE(resolve(b, &err).empty());
  // Only a part is compared, as the scan of a missing directory may report lines of its own.
  EXPECT_THAT(err, ::testing::HasSubstr("Warning: Collection 'my_docs' not found for page 'a'\n"));
  EXPECT_TRUE(resolve(book({})).empty());
}

}  // namespace
}  // namespace orvo::library
