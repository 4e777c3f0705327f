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

TEST(PageListTest, ListsReadablePagesInNumberOrderWithTitlesAndCurrent) {
  TempDir root;
  ExportedBook b = test_book("Guide");
  b.pages = {test_page("third", 3), test_page("blank", 1), test_page("intro", 1), test_page("guide/setup.md", 2),
             test_page("chapter.one", 2), test_page(".hidden", 5), test_page("titled", 6)};
  b.pages[6].title = "Own title";
  b.pages[2].relative_path = "intro.mdx";
  write_test_book(root, "lib", "guide", b);
  root.write("lib/books/guide/content/blank.md", "---\na: b\n---\n\n");
  root.write("lib/books/guide/content/intro.mdx", "# Intro\n");
  root.write("lib/books/guide/content/third.md", "\xff not utf-8");

  const auto pages = list_book_pages(root.path(), "guide", "docs/intro");
  std::vector<std::string> titles;
  for (const auto& p : pages) titles.push_back(p.title + (p.is_current ? "*" : ""));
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

TEST(PageListTest, ARelativePathLeavingTheContentFolderIsNotRead) {
  TempDir root;
  ExportedBook b = test_book("Guide");
  b.pages = {test_page("p", 1)};
  b.pages[0].relative_path = "../../../../blank.md";
  write_test_book(root, "lib", "guide", b);
  root.write("blank.md", "");
  EXPECT_EQ(list_book_pages(root.path(), "guide", std::nullopt).size(), 1u);
}

}  // namespace
}  // namespace orvo::library
