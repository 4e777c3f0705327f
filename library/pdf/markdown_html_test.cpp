/*
 * Pins the exact output of the Markdown writer and its helpers, including the line breaks between
 * tags. Tables of cases run through one function and name the case that fails; `render` serves
 * those that don't look at the counters or the contents list. The image tests work on real files
 * in a directory made before each test and removed after it.
 */
#include "library/pdf/markdown_html.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "library/pdf/pdf_test_support.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;

// Starts from zeroed counters on every call, so a case's first level-1 heading gets the id
// section-1-0-0-0. No image directory is given, so image addresses stay as written.
std::string render(std::string_view md, bool numbered = false) {
  HeadingCounters counters{};
  std::vector<TocEntry> toc;
  return markdown_to_html(md, std::nullopt, numbered, counters, toc);
}

// Some cases fix a choice of this writer rather than usual Markdown output: a list written from 5
// loses its start number, the info string "text" leaves no class, header cells are plain td cells,
// link titles vanish, and raw inline tags go while the text between them stays.
TEST(MarkdownToHtml, ElementTable) {
  struct Case {
    const char* name;
    std::string md;
    std::string html;
  } cases[] = {
      {"empty", "", ""},
      {"paragraph and escaping", "a < b & c", "<p>a &lt; b &amp; c</p>\n"},
      {"inline code", "`<b>`", "<p><code>&lt;b&gt;</code></p>\n"},
      {"emphasis, strong, strike", "*e* **s** ~~d~~", "<p><em>e</em> <strong>s</strong> <del>d</del></p>\n"},
      {"soft and hard breaks", "a\nb  \nc", "<p>a b<br>\nc</p>\n"},
      {"thematic break", "---", "<hr>\n"},
      {"block quote", "> q", "<blockquote class=\"no-break\"><p>q</p>\n</blockquote>\n"},
      {"ordered list without start", "5. a\n6. b", "<ol>\n<li>a</li>\n<li>b</li>\n</ol>\n"},
      {"bullet list", "- a", "<ul>\n<li>a</li>\n</ul>\n"},
      {"loose list keeps paragraphs", "- a\n\n- b", "<ul>\n<li><p>a</p>\n</li>\n<li><p>b</p>\n</li>\n</ul>\n"},
      {"task list stays text", "- [ ] todo", "<ul>\n<li>[ ] todo</li>\n</ul>\n"},
      {"fenced code, no class", "```text\nx < y\n```", "<pre><code>x &lt; y\n</code></pre>\n"},
      {"indented code", "    code", "<pre><code>code\n</code></pre>\n"},
      {"mermaid", "```mermaid\ngraph TD\nA-->B\n```",
       "<div class=\"mermaid no-break\">\ngraph TD\nA--&gt;B\n</div>\n"},
      {"mermaid with more info is code", "```mermaid x\nA\n```", "<pre><code>A\n</code></pre>\n"},
      {"raw html dropped", "<div>block</div>\n\ntext <span>in</span>line", "<p>text inline</p>\n"},
      {"link, title dropped, quote escaped", "[t](http://x/\"a \"ti\")",
       "<p><a href=\"http://x/&quot;a\">t</a></p>\n"},
      {"table", "| a | b |\n|:--|--:|\n| 1 | 2 |\n| 3 | 4 |",
       "<table class=\"table table-bordered no-break\">\n<thead><tr><td>a</td><td>b</td></tr></thead>\n<tbody>\n"
       "<tr><td>1</td><td>2</td></tr>\n<tr><td>3</td><td>4</td></tr>\n</table>\n"},
      {"remote image and alt escaped", "![a \"q\" & *e*](https://h/x.png)",
       "<p><img src=\"https://h/x.png\" class=\"img-fluid no-break\" alt=\"a &quot;q&quot; &amp; e\">\n</p>\n"},
      {"image without dir unchanged", "![x](../pics/a.png)",
       "<p><img src=\"../pics/a.png\" class=\"img-fluid no-break\" alt=\"x\">\n</p>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.md), c.html) << c.name;
}

// Both calls share counters and list, as the pages of a book do. After the first page the counters
// stand at 1, 2; D raises the first to 2 and clears the rest, then E adds 1 at level 3, which
// gives "2.0.1." with a 0 for the skipped level.
TEST(MarkdownToHtml, HeadingsAreNumberedAcrossCallsAndRecorded) {
  HeadingCounters counters{};
  std::vector<TocEntry> toc;
  const std::string first = markdown_to_html("# A\n## B\n## C\n", std::nullopt, true, counters, toc);
  const std::string second = markdown_to_html("# 3. D\n### E\n", std::nullopt, true, counters, toc);
  EXPECT_EQ(first,
            "<h1 class=\"no-break\" id=\"section-1-0-0-0\">1. A</h1>\n"
            "<h2 class=\"no-break\" id=\"section-1-1-0-0\">1.1. B</h2>\n"
            "<h2 class=\"no-break\" id=\"section-1-2-0-0\">1.2. C</h2>\n");
  EXPECT_EQ(second,
            "<h1 class=\"no-break\" id=\"section-2-0-0-0\">2. D</h1>\n"
            "<h3 class=\"no-break\" id=\"section-2-0-1-0\">2.0.1. E</h3>\n");
  // E is absent because it is a level-3 heading, and D appears without the 3 typed in the source.
  const std::vector<TocEntry> expected = {{"A", "1.", "section-1-0-0-0", 1},
                                          {"B", "1.1.", "section-1-1-0-0", 2},
                                          {"C", "1.2.", "section-1-2-0-0", 2},
                                          {"D", "2.", "section-2-0-0-0", 1}};
  EXPECT_EQ(toc, expected);
  EXPECT_EQ(counters, (HeadingCounters{2, 0, 1, 0, 0, 0}));
}

// A page that opens at level 2 has counters 0, 1 and so prints "0.1.". In the level-5 case the
// fifth counter goes to 1 and then 2, but the id shows the first four, so three headings share
// section-0-0-0-1.
TEST(MarkdownToHtml, HeadingEdgeCases) {
  struct Case {
    const char* name;
    std::string md;
    bool numbered;
    std::string html;
  } cases[] = {
      {"first heading at level 2", "## X", true, "<h2 class=\"no-break\" id=\"section-0-1-0-0\">0.1. X</h2>\n"},
      {"manual number removed, numbering off", "# 3. Results", false,
       "<h1 class=\"no-break\" id=\"section-1-0-0-0\">Results</h1>\n"},
      {"level 5 shares the id of level 4", "#### D\n##### a\n##### b", false,
       "<h4 class=\"no-break\" id=\"section-0-0-0-1\">D</h4>\n<h5 class=\"no-break\" id=\"section-0-0-0-1\">a</h5>\n"
       "<h5 class=\"no-break\" id=\"section-0-0-0-1\">b</h5>\n"},
      {"heading text escaped, code kept as text", "# a<b `c&`", false,
       "<h1 class=\"no-break\" id=\"section-1-0-0-0\">a&lt;b c&amp;</h1>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.md, c.numbered), c.html) << c.name;
}

// Numbering is on, which shows that a front-matter title counts as a real level-1 heading: the
// level-3 Synopsis under it becomes "1.0.1.". For "# not" inside a fence, the search for a page
// heading has to skip the code, or the title would be left out.
TEST(MarkdownToHtml, FrontMatterIsNotPrintedAndItsTitleHeadsAPageWithoutOne) {
  struct Case {
    const char* name;
    std::string md;
    std::string html;
    std::vector<std::string> toc;  // titles recorded
  } cases[] = {
      {"title heads a page without a level-1 heading",
       "---\ntitle: npm-install\nsection: 1\n---\n\n### Synopsis\n\nInstall it.\n",
       "<h1 class=\"no-break\" id=\"section-1-0-0-0\">1. npm-install</h1>\n"
       "<h3 class=\"no-break\" id=\"section-1-0-1-0\">1.0.1. Synopsis</h3>\n<p>Install it.</p>\n",
       {"npm-install"}},
      {"the page's own heading wins", "---\ntitle: other\n---\n# Own\n\ntext\n",
       "<h1 class=\"no-break\" id=\"section-1-0-0-0\">1. Own</h1>\n<p>text</p>\n", {"Own"}},
      {"no title: the block only goes", "---\nsection: 1\n---\ntext\n", "<p>text</p>\n", {}},
      {"a heading inside code does not count", "---\ntitle: T\n---\n```\n# not\n```\n",
       "<h1 class=\"no-break\" id=\"section-1-0-0-0\">1. T</h1>\n<pre><code># not\n</code></pre>\n", {"T"}},
      {"a rule that opens no block is kept", "---\n\ntext\n", "<hr>\n<p>text</p>\n", {}},
  };
  for (const auto& c : cases) {
    HeadingCounters counters{};
    std::vector<TocEntry> toc;
    EXPECT_EQ(markdown_to_html(c.md, std::nullopt, true, counters, toc), c.html) << c.name;
    std::vector<std::string> titles;
    for (const auto& e : toc) titles.push_back(e.title);
    EXPECT_EQ(titles, c.toc) << c.name;
  }
}

// A number goes when each digit group ends in a full stop and no digit follows: "1.4. Setup" loses
// it, while "3.14", "2024 plans" and "1.2.3 Intro" stay whole. With nothing behind the number the
// title is empty. The no-break and em spaces check that wider Unicode blanks are removed like
// plain ones.
TEST(StripHeadingNumber, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {{"2. Setup", "Setup"},          {"1.4. Setup", "Setup"},  {"2.Setup", "Setup"},
               {"2.", ""},                     {"2024 plans", "2024 plans"}, {"3.14", "3.14"},
               {"1.2.3 Intro", "1.2.3 Intro"}, {"1.\u00a0Intro", "Intro"}, {"  7.\u2003 Wide  ", "Wide"},
               {"Plain", "Plain"}};
  for (const auto& c : cases) EXPECT_EQ(strip_heading_number(c.in), c.out) << c.in;
}

TEST(ImageMimeType, ExactLowerCase) {
  struct Case {
    std::string ext, mime;
  } cases[] = {{"png", "image/png"},       {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
               {"gif", "image/gif"},       {"svg", "image/svg+xml"}, {"webp", "image/webp"},
               {"PNG", "application/octet-stream"}, {"", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(image_mime_type(c.ext), c.mime) << c.ext;
}

class ImageDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_test_dir("img");
    // Each temporary stream closes at the end of its statement, so the bytes are written out
    // before a test reads them.
    std::ofstream(dir_ / "a.png") << "PNG";
    std::ofstream(dir_ / "a.PNG") << "big";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Folder parts are ignored, so "../pics/a.png" finds a.png in the test directory. "UE5H" is the
// Base64 form of the three bytes "PNG". A missing file and the name ".." both come back as file
// addresses, the second without a read.
TEST_F(ImageDir, LocalImagesAreInlinedByFileNameOnly) {
  const std::optional<fs::path> dir = dir_;
  struct Case {
    std::string dest, src;
  } cases[] = {
      {"../pics/a.png", "data:image/png;base64,UE5H"},
      {"img:a.png", "data:image/png;base64,UE5H"},
      {"a.PNG", "data:application/octet-stream;base64,Ymln"},
      {"b.png", "file://" + (dir_ / "b.png").string()},
      {"https://h/a.png", "https://h/a.png"},
      {"data:image/png;base64,AA", "data:image/png;base64,AA"},
      {"/etc/..", "file://" + (dir_ / "..").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_image_source(c.dest, dir), c.src) << c.dest;

  HeadingCounters counters{};
  std::vector<TocEntry> toc;
  // The parser resolves the reference first, so the writer sees "sub/a.png" and keeps just the
  // file name.
  EXPECT_EQ(markdown_to_html("![x][r]\n\n[r]: sub/a.png", dir, false, counters, toc),
            "<p><img src=\"data:image/png;base64,UE5H\" class=\"img-fluid no-break\" alt=\"x\">\n</p>\n");
}

// A double quote would end an attribute value but means nothing special in element text, so the
// default leaves it.
TEST(EscapeHtml, AttributeAlsoEscapesQuotes) {
  EXPECT_EQ(escape_html("a&<>\"b"), "a&amp;&lt;&gt;\"b");
  EXPECT_EQ(escape_html("a&<>\"b", true), "a&amp;&lt;&gt;&quot;b");
}

}  // namespace
}  // namespace orvo::library
