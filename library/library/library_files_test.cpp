/*
 * Checks the listing of libraries, the exact TOML and JSON text that is written, which input the
 * readers accept, and that bad names leave the disk alone. The text tests work on strings alone,
 * and the others on a temporary directory. Exact output and a round trip are checked separately,
 * since a writer and a reader could agree on a changed format.
 */
#include "library/library/library_files.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/fs/atomic_write.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ListNamespacesTest, MissingAndEmptyRootsGiveNothing) {
  TempDir dir;
  EXPECT_TRUE(list_namespaces(dir / "missing").empty());
  EXPECT_TRUE(list_namespaces(dir.path()).empty());
}

TEST(ListNamespacesTest, ListsVisibleDirectoriesAndLinksToThemSortedByBytes) {
  TempDir dir, elsewhere;
  // The two names with a leading dot must not be listed.
  for (const char* d : {"beta", "Alpha", ".git", ".pdf_cache"}) fs::create_directories(dir / d);
  dir.write("notes.txt", "x");
  fs::create_directory_symlink(elsewhere.path(), dir / "gamma");
  // This link has no target, so unlike "gamma" it does not count as a directory.
  fs::create_symlink(dir / "nowhere", dir / "broken");
  EXPECT_EQ(list_namespaces(dir.path()), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
}

TEST(LibraryTomlTest, WritesTheExactText) {
  EXPECT_EQ(library_config_to_toml(LibraryConfig{"docs", "", {}}),
            "name = \"docs\"\ndisplay_name = \"\"\nscans = []\n");
  // One scan has only a git_url and the other only a path, so each must leave out the line of its
  // unset field. The quotes in the display name make the writer choose a single-quoted literal.
  const LibraryConfig two{"docs", "Docs \"A\"",
                          {ScanSource{"https://h/o/r.git", std::nullopt, true, false},
                           ScanSource{std::nullopt, "/src/docs", false, true}}};
  EXPECT_EQ(library_config_to_toml(two),
            "name = \"docs\"\n"
            "display_name = 'Docs \"A\"'\n"
            "\n[[scans]]\ngit_url = \"https://h/o/r.git\"\npull = true\nreset = false\n"
            "\n[[scans]]\npath = \"/src/docs\"\npull = false\nreset = true\n");
  EXPECT_EQ(library_config_from_toml(library_config_to_toml(two)), two);
}

TEST(LibraryTomlTest, ReadsOnlyTheRecordShape) {
  struct Case {
    const char* text;
    std::optional<LibraryConfig> want;
  };
  // An unknown key is ignored, and an empty [[scans]] still adds one scan with default values. The
  // rejected rows cover a missing name, a repeated key, a table in place of a list and values of
  // the wrong type.
  const Case cases[] = {
      {"name = \"a\"\n", LibraryConfig{"a", "", {}}},
      {"name = \"a\"\nextra = 1\n[[scans]]\n", LibraryConfig{"a", "", {ScanSource{}}}},
      {"name = \"a\"\nscans = [[\"u\", \"p\", true]]\n",
       LibraryConfig{"a", "", {ScanSource{"u", "p", true, false}}}},
      {"display_name = \"A\"\n", std::nullopt},
      {"name = \"a\"\nname = \"b\"\n", std::nullopt},
      {"name = \"a\"\n[scans]\npull = true\n", std::nullopt},
      {"name = \"a\"\n[[scans]]\npull = \"yes\"\n", std::nullopt},
      {"name = 5\n", std::nullopt},
      {"name = \"a\"\ndisplay_name = [\"x\"]\n", std::nullopt},
      {"not toml at all", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(library_config_from_toml(c.text), c.want) << c.text;
}

TEST(LibraryTomlTest, SaveCreatesTheLibraryAndLoadReadsItBack) {
  TempDir dir;
  const fs::path root = dir / "books";
  const LibraryConfig config{"docs", "Docs", {ScanSource{std::nullopt, "/x", true, true}}};
  ASSERT_TRUE(save_library_config(root, config).ok());
  EXPECT_TRUE(fs::is_directory(root / "docs/collections"));
  EXPECT_TRUE(fs::is_directory(root / "docs/books"));
  EXPECT_EQ(load_library_config(root, "docs"), config);
  EXPECT_EQ(load_library_config(root, "other"), std::nullopt);
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the file is there but must load as nothing.
  dir.write("books/docs/library.toml", "\xff\xfe");
  EXPECT_EQ(load_library_config(root, "docs"), std::nullopt);
}

TEST(LibraryTomlTest, NamesThatAreNotOneComponentTouchNothing) {
  TempDir dir;
  const fs::path root = dir / "books";
  for (const char* bad : {"", ".", "..", "a/b", "../escape"}) {
    auto saved = save_library_config(root, LibraryConfig{bad, "", {}});
    // Has to be an ASSERT, because the next line reads the error, which exists only after a
    // failure.
    ASSERT_FALSE(saved.ok()) << bad;
    EXPECT_EQ(saved.error().code, EINVAL);
    EXPECT_FALSE(ensure_library_dirs(root, bad).ok());
    EXPECT_EQ(load_library_config(root, bad), std::nullopt);
    EXPECT_EQ(book_dir(root, "docs", bad), std::nullopt);
    EXPECT_EQ(book_toml_path(root, bad, "guide"), std::nullopt);
  }
  // Even the root is still missing, which shows that the names were refused before the first
  // directory was made.
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(dir / "escape"));
  // A path comes back although nothing of it exists on disk.
  EXPECT_EQ(book_toml_path(root, "docs", "guide"), root / "docs/books/guide/book.toml");
}

TEST(DocTreeStateTest, ReadsTheScanSummary) {
  TempDir dir;
  dir.write("lib/doctree.toml", "collections = [\"a\", \"b\"]\nlast_scan_ts = 17\ntotal_pages = 4\nother = true\n");
  EXPECT_EQ(load_doctree_state(dir.path(), "lib"), (DocTreeState{{"a", "b"}, 17, 4}));
  EXPECT_EQ(load_doctree_state(dir.path(), "missing"), std::nullopt);
  EXPECT_EQ(doctree_state_from_toml("total_pages = -1\n"), std::nullopt);
  EXPECT_EQ(doctree_state_from_toml("collections = \"a\"\n"), std::nullopt);
  // An empty document is valid TOML and no field is required here, in contrast to LibraryConfig,
  // where a missing name gives nothing.
  EXPECT_EQ(doctree_state_from_toml(""), DocTreeState{});
}

TEST(LibraryJsonTest, WritesCompactMembersInOrder) {
  const LibraryConfig config{"docs", "Docs",
                             {ScanSource{"https://h/o/r", std::nullopt, true, false}, ScanSource{}}};
  // The second scan has neither git_url nor path: unset fields are left out, not written as null,
  // while pull and reset are written even when false.
  EXPECT_EQ(library_config_to_json(config),
            R"({"name":"docs","display_name":"Docs","scans":[{"git_url":"https://h/o/r","pull":true,)"
            R"("reset":false},{"pull":false,"reset":false}]})");
  EXPECT_EQ(library_config_to_json(LibraryConfig{"a", "", {}}), R"({"name":"a","display_name":"","scans":[]})");
  EXPECT_EQ(library_config_from_json(library_config_to_json(config)), config);
}

TEST(LibraryJsonTest, ReadsByTheMirrorRules) {
  struct Case {
    const char* text;
    std::optional<LibraryConfig> want;
  };
  // Null is accepted for git_url but rejects the record for name, display_name and pull. Order and
  // unknown members do not matter, whereas a repeated name or text after the closing brace is a
  // fault.
  const Case cases[] = {
      {R"({"name":"a"})", LibraryConfig{"a", "", {}}},
      {R"( {"scans":[{"git_url":null,"path":"/p"}],"name":"a","x":[1]} )",
       LibraryConfig{"a", "", {ScanSource{std::nullopt, "/p", false, false}}}},
      {R"(["a","A"])", LibraryConfig{"a", "A", {}}},
      {R"({"display_name":"A"})", std::nullopt},
      {R"({"name":null})", std::nullopt},
      {R"({"name":"a","display_name":null})", std::nullopt},
      {R"({"name":"a","name":"b"})", std::nullopt},
      {R"({"name":"a"} x)", std::nullopt},
      {R"({"name":"a","scans":[{"pull":"yes"}]})", std::nullopt},
      {R"({"name":"a","scans":[{"pull":null}]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(library_config_from_json(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace orvo::library
