/*
 * Checks the link and title rules with tables, and the path from fetch to stored PDF against real
 * processes. The UrlPdf fixture starts an embedder on a socket in a test directory and a scripted
 * loopback server, and its tests are skipped where no browser is installed. They read records back
 * through the embedder to see what was stored, both after a successful rendering and after a
 * failed one. The refusal of HTML needs only a scripted server, so it runs without a browser.
 */
#include "library/pdf/url_pdf.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ai/test_support.hpp"
#include "core/hash/hash.hpp"
#include "core/json/json.hpp"
#include "embedder_sdk/embedder_client.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "library/pdf/page_pdf.hpp"
#include "library/pdf/pdf_store.hpp"
#include "library/pdf/pdf_test_support.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;

// The rows fix the edges of the rewriting: repeated "./" is removed, "../" stays, a title stays
// behind the address, and plain links and empty destinations are not touched. The last row has two
// images, so it also checks that the text between matches is copied.
TEST(RewriteMarkdownImageLinks, Table) {
  const std::string b = "https://h/docs/";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"![x](img/x.png)", "![x](https://h/docs/img/x.png)"},
      {"![x](./img/x.png)", "![x](https://h/docs/img/x.png)"},
      {"![x](././a.png)", "![x](https://h/docs/a.png)"},
      {"![x](../a.png)", "![x](https://h/docs/../a.png)"},
      {"![x](a.png \"T\")", "![x](https://h/docs/a.png \"T\")"},
      {"![x](https://o/a.png) ![y](data:image/png;base64,AA)", "![x](https://o/a.png) ![y](data:image/png;base64,AA)"},
      {"[page](page.md)", "[page](page.md)"},
      {"![x]()", "![x]()"},
      {"no images at all\n", "no images at all\n"},
      {"a ![x](p.png) b ![y](q.png)", "a ![x](https://h/docs/p.png) b ![y](https://h/docs/q.png)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_markdown_image_links(c.in, b), c.out) << c.in;
}

// Marks go one "# " at a time, so the second space of "#  Guide" is left in the result.
TEST(MarkdownTitle, LeadingMarksOnly) {
  EXPECT_EQ(markdown_title("# Guide"), "Guide");
  EXPECT_EQ(markdown_title("# # Guide"), "Guide");
  EXPECT_EQ(markdown_title("#  Guide"), " Guide");
}

// Rows that expect "a.md" have no usable level-one heading and fall back to the URL's last
// segment, its query cut off. A heading inside a quote counts, and so does one underlined with
// "=".
TEST(TitleForMarkdown, FirstLevelOneHeadingOfTheParsedDocument) {
  struct Case {
    const char* markdown;
    const char* title;
  };
  const Case cases[] = {
      {"intro\n# First\n# Second", "First"},
      {"## Not level one", "a.md"},
      {"", "a.md"},
      {"#\n", "a.md"},
      // Lines in code blocks and HTML blocks are not headings.
      {"```sh\n# install it\nmake\n```\n# Real title\n", "Real title"},
      {"~~~\n# only code\n~~~\n", "a.md"},
      {"    # indented code\n\n# After code", "After code"},
      {"<div>\n# inside html\n</div>\n\n# Outside", "Outside"},
      {"> # Quoted heading\n", "Quoted heading"},
      {"Underlined\n==========\n# Later\n", "Underlined"},
      {"\r\n# Crlf title\r\nbody\r\n", "Crlf title"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_for_markdown(c.markdown, "https://h/docs/a.md?x=1"), c.title) << c.markdown;
}

// Whether `pdfimages -list` output names an image of that size.
bool has_image_of_size(const std::string& listing, int width, int height) {
  // The listing's title row and rule drop out by themselves: "width" does not parse as a number,
  // and the rule has too few words. Columns after the height are ignored.
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream cols(line);
    std::string page, num, type;
    int w = 0, h = 0;
    if (cols >> page >> num >> type >> w >> h && w == width && h == height) return true;
  }
  return false;
}

// The Markdown comes from a loopback server that records every request; the
// page's images point at that same server and at local files.
class UrlPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns before `dir_` is set, and TearDown still runs; its check for an empty path is
    // there for this case.
    if (!locate_chrome().ok()) GTEST_SKIP() << "no browser installed";
    dir_ = make_test_dir("url-pdf");
    embedder_.emplace(ORVO_BIN_DIR, dir_ / "rpc.sock", dir_ / "data");
    ASSERT_TRUE(embedder_->running());
    // One image for each way a picture can be named: a relative path that will point at the
    // loopback server, a file: address, a reference-style link, which the rewriting does not match
    // and so reaches the page as written, and inline data, which must be drawn.
    const std::string md =
        "# Remote Notes\n\nBody text from the web.\n\n"
        "![same server](img/pic.png)\n\n"
        "![local file](file:///etc/hostname)\n\n"
        "![reference][r]\n\n"
        "![allowed](data:image/png;base64,"
        "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==)\n\n"
        "[r]: file:///etc/passwd\n";
    // The literal is split where a hex escape is followed by a letter that is itself a hex digit
    // ("\x9c" before "c", "\xae" before "B"); joined, the escape would swallow it. The bytes
    // contain zeros, so the length below comes from sizeof, less the terminator.
    static const char kPng[] =
        "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
        "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae" "B`\x82";
    // The second reply stands ready in case the browser asks for the picture, so a request that
    // should not happen would get a real image and show up in the PDF.
    source_.emplace(std::vector<ai::testing::ScriptedPeer::Reply>{
        {200, md, {}, {{"Content-Type", "text/markdown; charset=utf-8"}}},
        {200, std::string(kPng, sizeof kPng - 1), {}, {{"Content-Type", "image/png"}}}});
    ASSERT_TRUE(source_->ok());
  }
  void TearDown() override {
    // Server and embedder stop before the directory is removed, since the embedder's socket and
    // data lie inside it.
    source_.reset();
    embedder_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string embedder_url() const { return "unix://" + (dir_ / "rpc.sock").string(); }
  std::optional<std::string> kv(const std::string& key) { return pdf_record(embedder_url(), key); }

  fs::path dir_;
  // Both are optional so that SetUp can skip before starting them and TearDown can end them in its
  // own order.
  std::optional<embedder_sdk::LitePeerProcess> embedder_;
  std::optional<ai::testing::ScriptedPeer> source_;
};

TEST_F(UrlPdf, LocalAndPrivateImagesAreNeitherFetchedNorDrawn) {
  const std::string url = source_->base_url("/docs/notes.md");
  auto md = fetch_markdown_url(url);
  ASSERT_TRUE(md.ok()) << md.error();
  const std::string markdown = rewrite_markdown_image_links(*md, source_->base_url("/docs/"));
  // Makes sure the page really points at the server; otherwise the request count below would prove
  // nothing.
  ASSERT_NE(markdown.find(source_->base_url("/docs/img/pic.png")), std::string::npos);
  const std::string title = title_for_markdown(markdown, url);
  EXPECT_EQ(title, "Remote Notes");

  auto hash = generate_url_pdf(dir_ / "books", embedder_url(), url, title, markdown);
  ASSERT_TRUE(hash.ok()) << hash.error();
  // Pins the name to SHA-256 of the text directly followed by the title. Changing that order would
  // orphan the PDFs already in a cache.
  EXPECT_EQ(*hash, core::sha256_hex(markdown + title));
  const fs::path pdf = dir_ / "books" / ".pdf_cache" / ("url_" + *hash + ".pdf");
  const PdfFacts facts = pdf_facts(pdf);
  EXPECT_NE(facts.text.find("Body text from the web."), std::string::npos);
  // The served picture is 1x1; the browser draws only its own broken-image
  // marks and shadows.
  EXPECT_FALSE(has_image_of_size(facts.images, 1, 1)) << facts.images;
  EXPECT_TRUE(has_image_of_size(facts.images, 2, 2)) << facts.images;  // the data: image is drawn
  // An assertion that stops the test, because the next line indexes the first request.
  ASSERT_EQ(source_->request_count(), 1u);  // the Markdown itself, nothing else
  EXPECT_EQ(source_->requests()[0].target, "/docs/notes.md");

  EXPECT_EQ(kv("pdf:md:" + *hash), markdown);
  // The two fields given as nullopt do not appear in the JSON at all.
  EXPECT_EQ(kv("pdf:meta:" + *hash),
            R"({"source_url":")" + url + R"(","style":"dark","title":"Remote Notes","type":"url"})");

  // The same content again: no second rendering, no second version.
  const auto written = fs::last_write_time(pdf);
  EXPECT_EQ(generate_url_pdf(dir_ / "books", embedder_url(), url, title, markdown).value(), *hash);
  // An unchanged write time shows that the second call found the file and did not print again.
  EXPECT_EQ(fs::last_write_time(pdf), written);
  const auto versions = core::json::parse(kv(pdf_versions_key_for_url(url)).value()).value();
  ASSERT_EQ(versions.size(), 1u);

  // Another title is another PDF and a second entry in the URL's list.
  auto retitled = generate_url_pdf(dir_ / "books", embedder_url(), url, "Other", markdown);
  ASSERT_TRUE(retitled.ok());
  EXPECT_NE(*retitled, *hash);
  EXPECT_EQ(core::json::parse(kv(pdf_versions_key_for_url(url)).value()).value().size(), 2u);
}

// The URL is never fetched here; it only serves as the key of the version list. The error must
// begin with the given prefix, and both the version list and the metadata must be absent
// afterwards.
TEST_F(UrlPdf, FailedRenderingStoresNothing) {
  const fs::path books = dir_ / "books";
  fs::create_directories(books);
  // A file where the cache directory should be makes the PDF unwritable.
  { std::ofstream(books / ".pdf_cache") << "x"; }
  auto r = generate_url_pdf(books, embedder_url(), "https://h/a.md", "T", "# T\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("PDF generation failed: Failed to write PDF file: ", 0), 0u) << r.error();
  EXPECT_FALSE(kv(pdf_versions_key_for_url("https://h/a.md")).has_value());
  // The hash input is the Markdown "# T\n" followed by the title "T".
  EXPECT_FALSE(kv("pdf:meta:" + core::sha256_hex("# T\nT")).has_value());
}

// The charset parameter is part of the test: the type must be recognised with it attached.
TEST(FetchMarkdownUrl, RefusesHtmlAnswers) {
  ai::testing::ScriptedPeer html({{200, "<html></html>", {}, {{"Content-Type", "text/html; charset=utf-8"}}}});
  ASSERT_TRUE(html.ok());
  auto r = fetch_markdown_url(html.base_url("/a.md"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("HTML"), std::string::npos);
}

}  // namespace
}  // namespace orvo::library
