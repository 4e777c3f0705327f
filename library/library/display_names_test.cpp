/*
 * Checks the derived display names, the override by library.toml and the choice of libraries that
 * enter the map. The name cases are a plain table, while the other tests build small library trees
 * in a temporary directory.
 */
#include "library/library/display_names.hpp"

#include <gtest/gtest.h>

#include "library/doctree/test_dir.hpp"

namespace orvo::library {
namespace {

using testing::TempDir;

TEST(DisplayNameTest, FixedRowsThenTheFirstCharacterUpperCased) {
  struct Case {
    const char* name;
    const char* want;
  };
  // Near misses such as "brenvik2" must take the general rule, not the fixed form.
  const Case cases[] = {
      {"", ""},
      {"default", "Orvo Books"},
      {"orvobooks", "Orvo Books"},
      {"Default", "Default"},
      {"ORVOBOOKS", "ORVOBOOKS"},
      {"brenvik", "BrenVik"},
      {"lunderos", "Lunderos"},
      {"vintrelo", "Vintrelo"},
      {"brenvik2", "Brenvik2"},
      {"research", "Research"},
      {"\xC3\xA9tudes", "\xC3\x89tudes"},  // études -> Études
      {"\xC3\x9F" "ach", "SSach"},         // ßach -> SSach
      {"1st", "1st"},
  };
  for (const Case& c : cases) EXPECT_EQ(library_display_name(c.name), c.want) << c.name;
  EXPECT_EQ(new_library_config("research"), (LibraryConfig{"research", "Research", {}}));
  EXPECT_EQ(new_library_config(""), (LibraryConfig{"", "", {}}));
}

TEST(DisplayNamesTest, OnlyLibrariesWithAnExportedBook) {
  TempDir root;
  EXPECT_EQ(library_display_names(root.path()), (std::map<std::string, std::string>{{"default", "Orvo Books"}}));
  root.write("alpha/books/guide/book.json", "{}");
  // A book.toml without a book.json is not an exported book, so beta stays out of the map.
  root.write("beta/books/unexported/book.toml", "");
  root.write("beta/books/book.json", "{}");  // a file directly in books/ is no book
  EXPECT_EQ(library_display_names(root.path()), (std::map<std::string, std::string>{{"alpha", "Alpha"}}));
}

TEST(DisplayNamesTest, TheLibraryFileNamesItsLibrary) {
  TempDir root;
  struct Case {
    const char* ns;
    const char* library_toml;  // nullptr: none
    const char* want;
  };
  // "blank" has a file that loads but an empty display_name, "broken" one that does not parse;
  // both fall back to the derived name, as does "none".
  const Case cases[] = {
      {"orvo_examples", "name = \"orvo_examples\"\ndisplay_name = \"Orvo Examples\"\n", "Orvo Examples"},
      {"blank", "name = \"blank\"\ndisplay_name = \"\"\n", "Blank"},
      {"broken", "display_name = [", "Broken"},
      {"none", nullptr, "None"},
  };
  std::map<std::string, std::string> want;
  for (const auto& c : cases) {
    // Each library gets an exported book, so that the map check at the end covers the same rows
    // again through library_display_names.
    root.write(std::string(c.ns) + "/books/guide/book.json", "{}");
    if (c.library_toml != nullptr) root.write(std::string(c.ns) + "/library.toml", c.library_toml);
    EXPECT_EQ(library_display_name_in(root.path(), c.ns), c.want) << c.ns;
    want[c.ns] = c.want;
  }
  EXPECT_EQ(library_display_names(root.path()), want);
}

}  // namespace
}  // namespace orvo::library
