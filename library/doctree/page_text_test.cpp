/*
 * Pins down how links, titles and summaries are read from page text, mostly with tables of an
 * input and its expected result. The link tests go from whole texts, where line, column and order
 * count, down to single targets, where only the classification counts. The title and summary
 * tables share the notion of a heading but hold it to different strictness. The tables stream
 * their input into each expectation, so a failure names its row.
 */
#include "library/doctree/page_text.hpp"

#include <gtest/gtest.h>

namespace orvo::library {
namespace {

TEST(ExtractLinks, LineColumnAndKinds) {
  // The second column counts the "!" as part of the match: "[intro](intro.md)" fills bytes 4 to
  // 20, " and " follows, and the "!" sits at byte 26, with its "[" at 27.
  const auto links = extract_links("one\ntwo\nSee [intro](intro.md) and ![](img/a.png).\n", "docs");
  // A wrong count must end the test here, since the lines below index the vector.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].raw, "[intro](intro.md)");
  EXPECT_EQ(links[0].text, "intro");
  EXPECT_EQ(links[0].target, "intro.md");
  EXPECT_EQ(links[0].line, 3u);
  EXPECT_EQ(links[0].column, 4u);
  EXPECT_EQ(links[0].link_kind, LinkKind::Internal);
  EXPECT_EQ(links[0].collection, "docs");
  EXPECT_EQ(links[0].page, "intro.md");
  EXPECT_EQ(links[0].target_kind, TargetKind::Page);
  EXPECT_EQ(links[1].raw, "![](img/a.png)");
  EXPECT_EQ(links[1].text, "");
  EXPECT_EQ(links[1].column, 26u);
  EXPECT_EQ(links[1].page, "img/a.png");
  EXPECT_EQ(links[1].target_kind, TargetKind::Image);
}

// An empty target is no match, and the search resumes just after its "]". In "[a]()x) [c](d)" the
// later ")" therefore never closes the first link, and "[c](d)" is still found.
TEST(ExtractLinks, MatchingRules) {
  struct Case {
    const char* line;
    std::vector<std::string> raws;
  };
  const Case cases[] = {
      {"[a](f(x).md)", {"[a](f(x)"}},  // the target stops at the first ")"
      {"[b]()", {}},
      {"[a [b](c)", {"[a [b](c)"}},     // leftmost "[" wins
      {"[x] (y) [z](w)", {"[z](w)"}},
      {"[a]()x) [c](d)", {"[c](d)"}},
      {"![i](a.png)![j](b.png)", {"![i](a.png)", "![j](b.png)"}},
      {"[[[[[[[[ no close", {}},
      {"[unclosed](target", {}},
      {"[](x)", {"[](x)"}},
  };
  for (const auto& c : cases) {
    const auto links = extract_links(c.line, "c");
    std::vector<std::string> raws;
    for (const auto& l : links) raws.push_back(l.raw);
    // Comparing whole vectors checks count and order too, so an extra or missing match fails.
    EXPECT_EQ(raws, c.raws) << c.line;
  }
}

TEST(ExtractLinks, CrLfGivesSameColumns) {
  const auto lf = extract_links("x [a](b.md)\n  [c](d)\n", "k");
  const auto crlf = extract_links("x [a](b.md)\r\n  [c](d)\r\n", "k");
  ASSERT_EQ(lf.size(), 2u);
  ASSERT_EQ(crlf.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lf[i].line, crlf[i].line);
    EXPECT_EQ(lf[i].column, crlf[i].column);
    EXPECT_EQ(lf[i].target, crlf[i].target);
  }
}

// Lines without a "[" are skipped in one search; the numbering and the
// one-line rule must not notice.
TEST(ExtractLinks, LinesBetweenLinksKeepTheirNumbers) {
  const auto links = extract_links(
      "[a](1)\n\nplain\r\n[no link\n](x)\nmore\n\n\ntext [b](2) [c](3)\r\nlast [d](4)", "k");
  ASSERT_EQ(links.size(), 4u);
  const std::pair<const char*, std::uint64_t> want[] = {{"1", 1}, {"2", 9}, {"3", 9}, {"4", 10}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(links[i].target, want[i].first);
    EXPECT_EQ(links[i].line, want[i].second) << links[i].target;
  }
  EXPECT_EQ(links[3].column, 5u);
}

TEST(ClassifyLink, Table) {
  struct Case {
    const char* target;
    bool image;
    LinkKind kind;
    const char* collection;
    const char* page;
    TargetKind target_kind;
  };
  const Case cases[] = {
      {"Other-Docs:Setup.md#install", false, LinkKind::Internal, "other_docs", "Setup.md", TargetKind::Page},
      {"#top", false, LinkKind::Anchor, "", "", TargetKind::Page},
      {"https://x.org/a.png", true, LinkKind::External, "", "", TargetKind::Page},
      {"http://x", false, LinkKind::External, "", "", TargetKind::Page},
      {"mailto:a@b", false, LinkKind::External, "", "", TargetKind::Page},
      {"ftp://f/x.pdf", false, LinkKind::External, "", "", TargetKind::Page},
      {"HTTP://x.org/p", false, LinkKind::Internal, "http", "//x.org/p", TargetKind::Page},
      {"files/report.PDF", false, LinkKind::Internal, "own", "files/report.PDF", TargetKind::File},
      {"sub/", false, LinkKind::Internal, "own", "sub/", TargetKind::Page},
      {"intro", false, LinkKind::Internal, "own", "intro", TargetKind::Page},
      {"diagram", true, LinkKind::Internal, "own", "diagram", TargetKind::Image},
      {"notes.", false, LinkKind::Internal, "own", "notes.", TargetKind::File},
      {"pics/a.JPEG", false, LinkKind::Internal, "own", "pics/a.JPEG", TargetKind::Image},
      {"a/b.MDX", false, LinkKind::Internal, "own", "a/b.MDX", TargetKind::Page},
      {"a/..", false, LinkKind::Internal, "own", "a/..", TargetKind::Page},
      {"a/x.pdf/./", false, LinkKind::Internal, "own", "a/x.pdf/./", TargetKind::File},
      {"page.md#sec", false, LinkKind::Internal, "own", "page.md", TargetKind::Page},
      {"c:d:e.md", false, LinkKind::Internal, "c", "d:e.md", TargetKind::Page},
      {".hidden", false, LinkKind::Internal, "own", ".hidden", TargetKind::Page},
  };
  for (const auto& c : cases) {
    // "own" is expected back only where an internal target has no colon before its fragment.
    const auto r = classify_link(c.target, c.image, "own");
    EXPECT_EQ(r.link_kind, c.kind) << c.target;
    EXPECT_EQ(r.collection, c.collection) << c.target;
    EXPECT_EQ(r.page, c.page) << c.target;
    EXPECT_EQ(r.target_kind, c.target_kind) << c.target;
  }
}

// Lines are trimmed first, so "# " shrinks to "#" and has no blank left to make it a heading. "##
// Sub" fails because a second "#" follows the first.
TEST(ExtractTitle, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"# Hello World", "Hello World"},
      {"   # Indented", "Indented"},
      {"#Hello", std::nullopt},
      {"## Sub", std::nullopt},
      {"## Sub\n# Real\n# Later", "Real"},
      {"#\t Tabbed  \r\n", "Tabbed"},
      {"# ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_title(c.text), c.title) << c.text;
}

// Any line starting with "#" opens the summary, so "#word" counts here though it gives no title.
// Blank lines are skipped until text is collected and end it afterwards; another heading ends it
// at once, even with nothing collected.
TEST(ExtractSummary, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> summary;
  };
  const Case cases[] = {
      {"# T\n\nLine one\nLine two\n\nMore", "Line one Line two"},
      {"# T\nA\nB\nC\nD", "A B C"},
      {"# T\n## U\ntext", std::nullopt},
      {"Intro\n# T\nBody", "Body"},
      {"no heading at all", std::nullopt},
      {"#word\n  x  \n", "x"},
      {"# T\n\n\n", std::nullopt},
      {"# T\r\n\r\nA\r\nB\r\n", "A B"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_summary(c.text), c.summary) << c.text;
}

}  // namespace
}  // namespace orvo::library
