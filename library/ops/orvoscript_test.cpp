/*
 * Checks the parser on literal texts, and the conversion and placement of ebooks on real files in
 * temporary directories. The main conversion test compares the whole output with an expected text,
 * converts again to see the stored hash prevent a write, then adds a source to see it written
 * anew. Those steps must stay in order, since each relies on the file the earlier run left.
 */
#include "library/ops/orvoscript.hpp"

#include <gtest/gtest.h>

#include "core/fs/atomic_write.hpp"
#include "core/hash/hash.hpp"
#include "library/doctree/book_config.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::library::ops {
namespace {

namespace fs = std::filesystem;
using library::testing::TempDir;

TEST(Orvoscript, Tokenizing) {
  struct Case {
    const char* text;
    OrvoAction expected;
  };
  // Enclosing quotes go, but the other kind inside them stays. An unquoted blank ends a value, so
  // title:My Title leaves Title as a key without a value, and a repeated key keeps its last value,
  // here 2.
  const Case cases[] = {
      {"src:guide:intro", {{"src", "guide:intro"}}},
      {"title:'Getting started'", {{"title", "Getting started"}}},
      {R"(title:"It's here")", {{"title", "It's here"}}},
      {R"(title:'say "hi"')", {{"title", R"(say "hi")"}}},
      {"title:My Title", {{"title", "My"}, {"Title", ""}}},
      {"index", {{"index", ""}}},
      {"a:1\tb:2", {{"a", "1"}, {"b", "2"}}},
      {" key :v", {{"key", "v"}}},
      {"a:1 a:2", {{"a", "2"}}},
  };
  for (const auto& c : cases) {
    OrvoAction action;
    tokenize_orvoscript_params(c.text, action);
    EXPECT_EQ(action, c.expected) << c.text;
  }
}

TEST(Orvoscript, ParsingActions) {
  TempDir dir;
  // The first line precedes any action and yields a map without _action. The comment lines and the
  // line without a colon vanish, the carriage return is trimmed, title joins the action above it,
  // and !!!! counts as one marker.
  const auto file = dir.write("p.orvo",
                              "name:loose\n"
                              "// src:comment\n"
                              "# src:also\n"
                              "!!site.page src:guide:intro\r\n"
                              "  title:'Getting started'  \n"
                              "no colon here\n"
                              "!!!!site.page src:setup\n"
                              "!!bare\n");
  const std::vector<OrvoAction> expected = {
      {{"name", "loose"}},
      {{"_action", "site.page"}, {"src", "guide:intro"}, {"title", "Getting started"}},
      {{"_action", "site.page"}, {"src", "setup"}},
      {{"_action", "bare"}},
  };
  EXPECT_EQ(parse_orvoscript_actions(file), expected);
  // Unreadable and non-UTF-8 files contribute nothing.
  const fs::path bad = dir.write("bad.orvo", "!!site.page src:guide:caf\xe9\n");
  for (const fs::path& p : {dir / "missing.orvo", bad}) EXPECT_TRUE(parse_orvoscript_actions(p).empty()) << p;
}

TEST(Orvoscript, PrefixAndFileKinds) {
  EXPECT_EQ(strip_prefix_formatted("docs_guide", "docs"), "guide");
  EXPECT_EQ(strip_prefix_formatted("other_guide", "docs"), "other_guide");
  EXPECT_EQ(strip_prefix_formatted("docsguide", "docs"), "docsguide");
  EXPECT_TRUE(is_orvoscript_file("a.orvo"));
  EXPECT_TRUE(is_orvoscript_file("a.orvoscript"));
  // A leading dot does not begin an extension, and the comparison is case-sensitive.
  EXPECT_FALSE(is_orvoscript_file(".orvo"));
  EXPECT_FALSE(is_orvoscript_file("a.ORVO"));
}

// The tree has one directory for each way an ebook can go: my_guide has settings and pages,
// empty_one has a script but no page, and no_scripts has nothing to convert.
class EbookConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("repo/ebooks/my_guide/config.orvo",
               "!!site.config name:my_guide title:'A \"quoted\" \\ title'\n"
               "!!site.config_meta description:'Says \"hi\"'\n");
    dir_.write("repo/ebooks/my_guide/b.orvo", "!!site.page src:setup title:Setup\n");
    dir_.write("repo/ebooks/my_guide/a.orvo", "!!site.page src:guide:intro:more\n!!site.other src:x\n");
    // An excluded file: its page must not appear in the output, yet its text counts in the hash.
    dir_.write("repo/ebooks/my_guide/scan.orvo", "!!site.page src:never\n");
    dir_.write("repo/ebooks/empty_one/config.orvo", "!!site.config name:e\n");
    dir_.write("repo/ebooks/no_scripts/readme.md", "x");
  }
  fs::path out() const { return dir_ / "repo/.ai/ebooks"; }
  std::uint64_t convert() { return convert_orvoscript_ebooks(dir_ / "repo/ebooks", out(), "docs", dir_ / "repo"); }
  TempDir dir_;
};

TEST_F(EbookConversion, WritesEscapedBookFileAndSkipsUnchanged) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(convert(), 1u);
  const std::string first = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(first.find("  Skipping ebook 'empty_one': no pages found"), std::string::npos) << first;
  EXPECT_NE(first.find("  Converted ebook 'my_guide' → docs_my_guide.toml (2 pages)"), std::string::npos) << first;
  EXPECT_FALSE(fs::exists(out() / "docs_no_scripts.toml"));

  // The same files in the same name order as the conversion hashes them, with scan.orvo included.
  std::vector<std::string> sources;
  for (const char* f : {"a.orvo", "b.orvo", "config.orvo", "scan.orvo"}) {
    sources.push_back(core::read_file(dir_ / "repo/ebooks/my_guide" / f).value());
  }
  const std::string hash = core::hash_parts(sources);
  // The tree has no git origin, so the scan entry holds a path. The page setup comes second
  // because b.orvo sorts after a.orvo, and its collection is my_guide because its src names none.
  const std::string expected = "# Converted from OrvoScript: my_guide\n# source_hash = \"" + hash +
                               "\"\n"
                               "name = \"my_guide\"\n"
                               "title = \"A \\\"quoted\\\" \\\\ title\"\n"
                               "description = \"Says \\\"hi\\\"\"\n"
                               "\n[[scan]]\n"
                               "path = \"" +
                               (dir_ / "repo/collections").string() +
                               "\"\n"
                               "namespace = \"docs\"\n\n"
                               "[[pages]]\nsrc = \"intro:more\"\ncollection = \"guide\"\n\n"
                               "[[pages]]\nsrc = \"setup\"\ncollection = \"my_guide\"\ntitle = \"Setup\"\n\n";
  const auto written = core::read_file(out() / "docs_my_guide.toml").value();
  EXPECT_EQ(written, expected);

  // The file reads back with the book reader to the same values.
  auto config = load_book_config(out() / "docs_my_guide.toml");
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_EQ(config->title, "A \"quoted\" \\ title");
  ASSERT_EQ(config->pages.size(), 2u);
  EXPECT_EQ(config->pages[0].src, "intro:more");

  ::testing::internal::CaptureStdout();
  // The sources are unchanged, so the stored hash prevents the write and the count is 0.
  EXPECT_EQ(convert(), 0u);
  const std::string second = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(second.find("  Ebook 'my_guide' unchanged (hash " + hash.substr(0, 8) + ")"), std::string::npos) << second;

  // Any source, an excluded one included, changes the hash.
  dir_.write("repo/ebooks/my_guide/include.orvo", "x:y\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(convert(), 1u);
  ::testing::internal::GetCapturedStdout();
}

// Without config.orvo the directory name serves as the name and, with its underscore turned into a
// space, as the title. The blank line straight after the title shows that no description was
// written.
TEST_F(EbookConversion, DefaultsWithoutConfig) {
  TempDir dir;
  dir.write("ebooks/my_guide/pages.orvo", "!!site.page src:intro\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(convert_orvoscript_ebooks(dir / "ebooks", dir / "out", "docs", dir.path()), 1u);
  ::testing::internal::GetCapturedStdout();
  const auto text = core::read_file(dir / "out/docs_my_guide.toml").value();
  EXPECT_NE(text.find("name = \"my_guide\"\ntitle = \"my guide\"\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("collection = \"my_guide\""), std::string::npos) << text;
}

TEST(EbookPlacement, PrefixRulesAndUnsafeNames) {
  TempDir dir;
  // Each file holds its own name, so the content of a book.toml tells which file was copied.
  for (const char* f : {"docs_guide.toml", "docs_intro.TOML", "other_x.toml", "docs_..toml"}) {
    dir.write(std::string("out/") + f, f);
  }
  // Only docs_guide.toml counts: .TOML is not accepted as the extension, other_x lacks the prefix,
  // and docs_..toml leaves the book name ".", which is refused.
  EXPECT_EQ(place_ebook_files(dir / "out", dir / "root", "docs", /*require_prefix=*/true), 1u);
  EXPECT_EQ(core::read_file(dir / "root/docs/books/guide/book.toml").value(), "docs_guide.toml");
  // Without the prefix rule other_x.toml is copied as well, under its whole stem, which makes two.
  EXPECT_EQ(place_ebook_files(dir / "out", dir / "root2", "docs", /*require_prefix=*/false), 2u);
  EXPECT_TRUE(fs::exists(dir / "root2/docs/books/other_x/book.toml"));
  EXPECT_FALSE(fs::exists(dir / "root2/docs/book.toml"));
}

}  // namespace
}  // namespace orvo::library::ops
