/*
 * Exercises load_book_config on real files: each test writes TOML text into a temporary directory,
 * loads it and checks the record or the error. Successful loads cover full, empty and inline
 * forms; failures are split by kind into TOML and I/O errors. The looped cases reuse one file
 * name, so each load has to see the text written just before it.
 */
#include "library/doctree/book_config.hpp"

#include <gtest/gtest.h>

#include "library/doctree/test_dir.hpp"

namespace orvo::library {
namespace {

using testing::TempDir;

// Two entries of each kind, one fuller than the other, show that file order is kept and that
// absent keys stay absent. Unknown keys sit both at the root and inside an entry.
TEST(LoadBookConfig, FullFile) {
  TempDir tmp;
  const auto path = tmp.write("book.toml", R"(
name = "guide"
title = "The Guide"
author = "Ann"
git_code_path = "~/code/books"
git_structure_flat = true
unknown_root = 1

[[scan]]
git_url = "https://host/acme/docs.git"
reset = true
pull = false
namespace = ""
extra = "ignored"

[[scan]]
path = "~/not/expanded"

[[pages]]
src = "intro"
collection = "Getting-Started"
title = "Introduction"
category = "basics"

[[pages]]
src = "setup"
collection = "ops"
)");
  auto r = load_book_config(path);
  // ASSERT rather than EXPECT: the test must stop here, since a failed result holds no record to
  // look at.
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const BookConfig& b = *r;
  // Comparing an optional with a plain value also proves presence, as an empty optional equals no
  // value.
  EXPECT_EQ(b.name, "guide");
  EXPECT_EQ(b.title, "The Guide");
  EXPECT_EQ(b.author, "Ann");
  EXPECT_EQ(b.git_code_path, "~/code/books");
  EXPECT_EQ(b.git_structure_flat, true);
  ASSERT_EQ(b.scan.size(), 2u);
  EXPECT_EQ(b.scan[0].git_url, "https://host/acme/docs.git");
  EXPECT_EQ(b.scan[0].reset, true);
  EXPECT_EQ(b.scan[0].pull, false);
  EXPECT_EQ(b.scan[0].namespace_, "");  // present and empty
  EXPECT_FALSE(b.scan[0].path.has_value());
  EXPECT_EQ(b.scan[1].path, "~/not/expanded");
  EXPECT_FALSE(b.scan[1].reset.value_or(false));
  EXPECT_FALSE(b.scan[1].pull.value_or(false));
  ASSERT_EQ(b.pages.size(), 2u);
  EXPECT_EQ(b.pages[0].src, "intro");
  EXPECT_EQ(b.pages[0].collection, "Getting-Started");  // not normalised while reading
  EXPECT_EQ(b.pages[0].title, "Introduction");
  EXPECT_EQ(b.pages[0].category, "basics");
  EXPECT_EQ(b.pages[1].src, "setup");
  EXPECT_FALSE(b.pages[1].title.has_value());
}

// Keys must match exactly: `[[scans]]` is not `[[scan]]`, so its path is not picked up.
TEST(LoadBookConfig, EmptyAndUnknownOnlyFilesAreEmptyBooks) {
  TempDir tmp;
  for (const char* text : {"", "# comment\n", "other = 1\n[[scans]]\npath = \"x\"\n[misc]\na = true\n"}) {
    auto r = load_book_config(tmp.write("book.toml", text));
    ASSERT_TRUE(r.ok()) << text;
    // Tests presence, not truth: a git_structure_flat that was present but false would fail here
    // too.
    EXPECT_FALSE(r->name || r->title || r->author || r->git_code_path || r->git_structure_flat) << text;
    EXPECT_TRUE(r->scan.empty()) << text;
    EXPECT_TRUE(r->pages.empty()) << text;
  }
}

// An inline array of tables parses to the same kind of node as repeated `[[scan]]` headers, so
// table_array needs no second path.
TEST(LoadBookConfig, InlineArraysReadTheSame) {
  TempDir tmp;
  auto r = load_book_config(tmp.write(
      "book.toml", "scan = [{ path = \"a\", pull = true }]\npages = [{ src = \"s\", collection = \"c\" }]\n"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->scan.size(), 1u);
  EXPECT_EQ(r->scan[0].path, "a");
  EXPECT_EQ(r->scan[0].pull, true);
  ASSERT_EQ(r->pages.size(), 1u);
  EXPECT_EQ(r->pages[0].collection, "c");
}

TEST(LoadBookConfig, DeserializationErrorsNameTheKey) {
  struct Case {
    const char* text;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {"[[pages]]\nsrc = \"a\"\n", {"missing field `collection`", "struct PageConfig", "line 1"}},
      {"[[pages]]\ncollection = \"c\"\n", {"missing field `src`"}},
      {"[[scan]]\npull = \"yes\"\n", {"`pull`", "a boolean", "string \"yes\"", "line 2"}},
      {"name = 5\n", {"`name`", "a string", "integer `5`"}},
      {"git_structure_flat = \"true\"\n", {"`git_structure_flat`", "a boolean"}},
      {"scan = [\"x\"]\n", {"`scan`", "struct ScanConfig"}},
      {"[pages]\nsrc = \"a\"\n", {"`pages`", "a sequence", "map"}},
      {"name = \"a\"\nname = \"b\"\n", {"line 2"}},
      {"name = \n", {"line 1"}},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    auto r = load_book_config(tmp.write("book.toml", c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, ProcessorError::Kind::TomlDeserialize) << c.text;
    const auto display = r.error().to_string();
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(display.rfind("TOML deserialization error: ", 0), 0u) << display;
    // Fragments are searched for one by one, leaving the wording between them free to change.
    for (const auto& m : c.mentions) EXPECT_NE(display.find(m), std::string::npos) << display << " / " << m;
  }
}

TEST(LoadBookConfig, IoErrors) {
  TempDir tmp;
  // Latin-1 "é": not UTF-8, an I/O error rather than a TOML one.
  auto latin1 = load_book_config(tmp.write("latin1.toml", "title = \"caf\xe9\"\n"));
  // In UTF-8 the byte e9 opens a three-byte sequence, and the quote after it cannot continue one,
  // so the load ends before the TOML parser runs.
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error().kind, ProcessorError::Kind::Io);
  EXPECT_EQ(latin1.error().to_string(), "IO error: stream did not contain valid UTF-8");

  auto missing = load_book_config(tmp / "missing.toml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ProcessorError::Kind::Io);
  EXPECT_NE(missing.error().to_string().find("No such file"), std::string::npos);

  // A directory exists but cannot be read as a file; only the error kind is checked here, not its
  // text.
  auto dir = load_book_config(tmp.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().kind, ProcessorError::Kind::Io);
}

}  // namespace
}  // namespace orvo::library
