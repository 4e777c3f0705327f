/*
 * Checks an exported book's page table: when cleaned Markdown counts as blank, which paths below
 * content/ resolve, and how listed pages are ordered, titled and marked current. The list tests
 * build a book in memory, store it with write_test_book and then put single page files in place
 * before the first list_book_pages call. That order matters, because blankness is decided once per
 * version of the book list and then kept.
 */
#include "library/books/page_list.hpp"

#include <gtest/gtest.h>

#include "library/books/book_test_support.hpp"

namespace orvo::library {
namespace {

using testing::TempDir;
using testing::test_book;
using testing::test_page;
using testing::write_test_book;

TEST(BlankPageTest, CleansFrontMatterImportsExportsAndComponentTags) {
  struct Case {
    const char* text;
    bool blank;
  };
  // Front matter is removed only when its closing line is there, so the unclosed block counts as
  // text. An import or component tag leaves nothing behind, but text between component tags stays,
  // and so do a lower-case HTML tag and a bare "export default".
  const Case cases[] = {
      {"", true},
      {"---\ntitle: x\n---\n\n", true},
      {"---\ntitle: x\nno closing line\n", false},
      {"import Card from '@site/card';\n<Card title=\"x\" />\n", true},
      {"import { A } from \"./a\"\n\n<Note>\n</Note>\n", true},
      {"<Note>\nreal text\n</Note>\n", false},
      {"<div></div>\n", false},
      {"export const meta = {a: 1};\n", true},
      {"export default\n", false},
      {"  \n\t\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_blank_page(c.text), c.blank) << c.text;
}

// Links in a book's content/ folder: followed while they stay inside it,
// refused (as a missing file is) once they lead out, even into the book's
// own folder.
TEST(ContentFileTest, ResolvesLinksAndRefusesThoseThatLeave) {
  namespace fs = std::filesystem;
  TempDir root;
  const fs::path book = root.path() / "book";
  const fs::path content = book / "content";
  root.write("book/content/page.md", "in");
  root.write("book/content/sub/inner.md", "inner");
  root.write("book/book.json", "{}");
  root.write("secret.md", "secret");
  fs::create_symlink("page.md", content / "same.md");
  fs::create_directory_symlink("sub", content / "indir");
  fs::create_symlink(root.path() / "secret.md", content / "out.md");
  fs::create_symlink("../book.json", content / "up.json");
  fs::create_directory_symlink(root.path(), content / "outdir");
  // This target does not exist, but the link already points out of content/, so it is refused,
  // while the plain missing.md below comes back as a path.
  fs::create_symlink(root.path() / "nothing.md", content / "dangling.md");
  struct Case {
    std::string relative;
    std::optional<fs::path> expected;
  };
  // Where the path ends up decides, not the way there: "outdir/book/content/page.md" leaves
  // through a link to the root and comes back in, so it is accepted. Accepted links are expected
  // as the path of their target, which holds only while the temporary root's own path contains no
  // link.
  const Case cases[] = {
      {"page.md", content / "page.md"},
      {"sub/inner.md", content / "sub/inner.md"},
      {"same.md", content / "page.md"},
      {"indir/inner.md", content / "sub/inner.md"},
      {"missing.md", content / "missing.md"},
      {"out.md", std::nullopt},
      {"up.json", std::nullopt},
      {"outdir/secret.md", std::nullopt},
      {"outdir/book/content/page.md", content / "page.md"},
      {"dangling.md", std::nullopt},
      {"../secret.md", std::nullopt},
      {(root.path() / "secret.md").string(), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_file(book, c.relative), c.expected) << c.relative;

  // A content folder that is itself a link out of the book is no content of it.
  root.write("elsewhere/page.md", "other");
  // remove_all deletes the links themselves and does not follow them, so what outdir and out.md
  // point to, the root included, survives.
  fs::remove_all(content);
  fs::create_directory_symlink(root.path() / "elsewhere", content);
  EXPECT_EQ(content_file(book, "page.md"), std::nullopt);
}

TEST(PageListTest, ListsReadablePagesInNumberOrderWithTitlesAndCurrent) {
  TempDir root;
  ExportedBook b = test_book("Guide");
  // The numbers are out of order and repeated on purpose: 1 and 2 each occur twice, so both the
  // sort and the book order among equals show in the result.
  b.pages = {test_page("third", 3), test_page("blank", 1), test_page("intro", 1), test_page("guide/setup.md", 2),
             test_page("chapter.one", 2), test_page(".hidden", 5), test_page("titled", 6)};
  b.pages[6].title = "Own title";
  b.pages[2].relative_path = "intro.mdx";
  write_test_book(root, "lib", "guide", b);
  root.write("lib/books/guide/content/blank.md", "---\na: b\n---\n\n");
  root.write("lib/books/guide/content/intro.mdx", "# Intro\n");
  // A page that cannot be read as UTF-8 is not blank: it must stay in the list.
  root.write("lib/books/guide/content/third.md", "\xff not utf-8");

  const auto pages = list_book_pages(root.path(), "guide", "docs/intro");
  std::vector<std::string> titles;
  for (const auto& p : pages) titles.push_back(p.title + (p.is_current ? "*" : ""));
  // "blank" is gone, and "setup" stays before "chapter" because both have number 2. Titles fall
  // back to the stem: "guide/setup.md" gives "setup", "chapter.one" gives "chapter", and ".hidden"
  // keeps its whole name since a leading dot starts no extension.
  EXPECT_EQ(titles, (std::vector<std::string>{"intro*", "setup", "chapter", "third", ".hidden", "Own title"}));
  EXPECT_EQ(pages[0].name, "intro");
  EXPECT_EQ(pages[0].path, "intro");
  EXPECT_EQ(pages[0].page_number, 1u);

  const auto by_relative = list_book_pages(root.path(), "guide", "intro.mdx");
  EXPECT_TRUE(by_relative.at(0).is_current);
  const auto none = list_book_pages(root.path(), "guide", std::nullopt);
  for (const auto& p : none) EXPECT_FALSE(p.is_current);
  EXPECT_TRUE(list_book_pages(root.path(), "missing", std::nullopt).empty());
}

// A current page is named by a whole name: "MockAgent" is not "Agent".
TEST(PageListTest, CurrentByWholeNames) {
  TempDir root;
  ExportedBook b = test_book("Guide");
  b.pages = {test_page("Agent", 1), test_page("MockAgent", 2)};
  write_test_book(root, "lib", "guide", b);
  struct Case {
    std::string current;
    std::vector<std::string> marked;
  };
  // A leading folder is accepted only before the pagename: "api/MockAgent" ends with "/MockAgent"
  // and matches, while "api/Agent.md" ends with a file name and marks nothing. "xAgent" lacks the
  // slash.
  const Case cases[] = {
      {"Agent", {"Agent"}},         {"MockAgent", {"MockAgent"}}, {"api/MockAgent", {"MockAgent"}},
      {"Agent.md", {"Agent"}},      {"xAgent", {}},               {"api/Agent.md", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> marked;
    for (const auto& p : list_book_pages(root.path(), "guide", c.current)) {
      if (p.is_current) marked.push_back(p.name);
    }
    EXPECT_EQ(marked, c.marked) << c.current;
  }
}

TEST(PageListTest, ARelativePathLeavingTheContentFolderIsNotRead) {
  TempDir root;
  ExportedBook b = test_book("Guide");
  b.pages = {test_page("p", 1)};
  // From lib/books/guide/content, four steps up reach the root, where the blank file is written
  // below.
  b.pages[0].relative_path = "../../../../blank.md";
  write_test_book(root, "lib", "guide", b);
  root.write("blank.md", "");
  // Had the blank file been read, the page would have been dropped, so one entry shows that it was
  // not.
  EXPECT_EQ(list_book_pages(root.path(), "guide", std::nullopt).size(), 1u);
}

}  // namespace
}  // namespace orvo::library
