/*
 * Tests the URL-to-PDF routes from the pure address and title helpers up to whole HTTP calls. One
 * fixture test walks through refusals, listing and deletion with cache files and records it writes
 * itself. The other runs a loopback web site and converts its pages for real. In both, the
 * embedder is started at a chosen point, since listing answers differently with and without it.
 */
#include "server/web/http/url_pdf_routes.hpp"

#include <gtest/gtest.h>

#include "core/hash/hash.hpp"
#include "core/http/server.hpp"
#include "embedder_sdk/embedder_client.hpp"
#include "server/web/http/file_routes.hpp"
#include "server/web/web_test_support.hpp"

namespace orvo::server {
namespace {

using testing::Value;

class UrlPdfTest : public testing::WebFixture {};

// These helpers touch no state, so the test needs no fixture.
TEST(UrlPdf, FetchAddressAndTitles) {
  EXPECT_EQ(raw_fetch_address("https://github.com/o/r/blob/main/docs/a.md"),
            "https://raw.githubusercontent.com/o/r/main/docs/a.md");
  EXPECT_EQ(raw_fetch_address("https://forge.example/o/r/src/branch/main/a.md"),
            "https://forge.example/o/r/raw/branch/main/a.md");
  // "/blob/" on another host is an ordinary path and stays.
  EXPECT_EQ(raw_fetch_address("https://example.org/blob/a.md"), "https://example.org/blob/a.md");
  EXPECT_EQ(title_from_url("https://h/docs/getting_started.md?x=1"), "getting started");
  // The suffixes come off from the outside in: "a-b.md.mdx", "a-b.md", "a-b", and then the dash
  // becomes a space.
  EXPECT_EQ(title_from_url("https://h/docs/a-b.md.mdx"), "a b");
  EXPECT_EQ(title_from_url("https://h/docs/"), "");
  // "intro" lacks the "# ", so the second line is the first match. markdown_title drops its
  // doubled marker, the '\r' is gone, and "# Later" is never reached.
  EXPECT_EQ(url_pdf_title("", "intro\r\n# # Intro\r\n# Later\n", "https://h/x.md"), "Intro");
  EXPECT_EQ(url_pdf_title("Given", "# Intro\n", "https://h/x.md"), "Given");
  // Without a space after '#' the line is no title, so the name comes from the URL.
  EXPECT_EQ(url_pdf_title("", "#NoSpace\n", "https://h/the_doc.md"), "the doc");
}

// The order matters: the list is read empty, then with files only, then with the embedder running,
// and the deletions come last because they remove what the earlier steps check.
TEST_F(UrlPdfTest, ConvertRefusalsListAndDelete) {
  // The url is absent, of the wrong type, empty, and looked for in a body that is not an object;
  // all four get the same answer.
  for (const std::string body : {"{}", R"({"url":5})", R"({"url":""})", "[]"}) {
    auto r = call("POST", "/api/url-pdf/convert", body, "application/json");
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.body, R"({"error":"URL is required."})");
  }
  // Only http(s), and plain http on loopback only; a refused scheme is a failed fetch.
  for (const std::string url : {"file:///etc/passwd", "ftp://example.org/a.md", "http://example.org/a.md"}) {
    auto r = call("POST", "/api/url-pdf/convert", R"({"url":")" + url + "\"}", "application/json");
    EXPECT_EQ(r.status, 500u) << url;
    EXPECT_TRUE(r.body.starts_with(R"({"error":"Failed to fetch URL: )")) << r.body;
  }

  EXPECT_EQ(call("GET", "/api/url-pdfs").body, R"({"items":[]})");
  // Both are well-formed 64-digit hashes. The file whose hash sorts last is written first, so the
  // order expected later has to come from sorting.
  const std::string h1(64, 'b');
  const std::string h2(64, 'a');
  // The sizes sit on either side of 1 KiB, to pin the rounding down to 1 and 0.
  tmp_.write("books/.pdf_cache/url_" + h1 + ".pdf", std::string(1024, 'x'));
  tmp_.write("books/.pdf_cache/url_" + h2 + ".pdf", std::string(1023, 'x'));
  // This PDF shares the directory but not the "url_" prefix, so it must not raise the count above
  // two.
  tmp_.write("books/.pdf_cache/book_x_" + h2 + ".pdf", "x");
  // Without an embedder the items carry no titles.
  Value list = call_json("GET", "/api/url-pdfs");
  // Only the count is checked, because without the embedder the items come in directory order.
  ASSERT_EQ(list["items"].size(), 2u) << list.dump();

  start_embedder();
  auto c = embedder_sdk::embedder_connect(pdf_records_config(app_));
  ASSERT_TRUE(c.ok());
  // Only h1 gets a record, so the next list mixes a titled item with an untitled one.
  ASSERT_TRUE(embedder_sdk::embedder_kvs_set(*c, std::nullopt, "pdf:meta:" + h1,
                                             R"({"title":"Alpha","source_url":"https://h/a.md"})")
                  .ok());
  ASSERT_TRUE(embedder_sdk::embedder_kvs_set(*c, std::nullopt, "pdf:md:" + h1, "# Alpha").ok());
  list = call_json("GET", "/api/url-pdfs");
  // "aaaa..." (no title, sorted by its hash) before "alpha".
  EXPECT_EQ(list["items"], (Value{{{"hash", h2}, {"sizeKb", 0}, {"sourceUrl", ""}, {"title", ""}},
                                  {{"hash", h1}, {"sizeKb", 1}, {"sourceUrl", "https://h/a.md"}, {"title", "Alpha"}}}));

  EXPECT_EQ(call("POST", "/api/url-pdf/delete/" + h1).body, R"({"success":true})");
  EXPECT_FALSE(std::filesystem::exists(root_ / ".pdf_cache" / ("url_" + h1 + ".pdf")));
  // The outer dereference unwraps the Result of the call; the optional inside it is empty when the
  // key does not exist.
  EXPECT_EQ(*embedder_sdk::embedder_kvs_get(*c, std::nullopt, "pdf:meta:" + h1), std::nullopt);
  EXPECT_EQ(*embedder_sdk::embedder_kvs_get(*c, std::nullopt, "pdf:md:" + h1), std::nullopt);
  // Deleting a well-formed hash that has no file succeeds too, so a repeated delete is harmless to
  // the client.
  EXPECT_EQ(call("POST", "/api/url-pdf/delete/" + std::string(64, 'c')).body, R"({"success":true})");
  // Only a URL PDF's 64-digit hash is deleted: a book's 16-digit hash would
  // take the snapshot that /pdf/{hash} rebuilds the book's PDF from, and a
  // name that can never be a hash is the client's fault.
  const std::string book_hash = "0123456789abcdef";
  // Both the record and a file named after the short hash are put in place, so that a deletion let
  // through would be noticed in either.
  ASSERT_TRUE(embedder_sdk::embedder_kvs_set(*c, std::nullopt, "pdf:md:" + book_hash, "# Book").ok());
  tmp_.write("books/.pdf_cache/url_" + book_hash + ".pdf", "x");
  // In turn: too short by far, a path with encoded slashes, one digit short, one digit long, upper
  // case, and a letter that is not hexadecimal.
  for (const std::string& name : {book_hash, std::string("..%2F..%2Fx"), std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(64, 'A'), std::string(63, 'a') + "g"}) {
    auto r = call("POST", "/api/url-pdf/delete/" + name);
    EXPECT_EQ(r.status, 400u) << name;
    EXPECT_EQ(r.body, R"({"error":"Failed to delete PDF file: invalid hash"})") << name;
  }
  EXPECT_EQ(*embedder_sdk::embedder_kvs_get(*c, std::nullopt, "pdf:md:" + book_hash), "# Book");
  EXPECT_TRUE(std::filesystem::exists(root_ / ".pdf_cache" / ("url_" + book_hash + ".pdf")));
  // With the file and its Markdown record both gone, the PDF route can neither serve nor rebuild
  // this one.
  EXPECT_EQ(call("GET", "/pdf/" + h1).body, "PDF not found for this hash");
}

// A loopback site: Markdown, HTML in disguise, and an error status.
TEST_F(UrlPdfTest, ConvertsMarkdownFromTheWeb) {
  // Port 0 lets the system pick a free port, which is read back below to build the URLs.
  auto site = core::http::Server::listen_tcp("127.0.0.1", 0, [](const core::http::Request& r) {
    const std::string path(r.path());
    // There is no "# " line, so the title has to come from the URL; the relative image sends the
    // link rewriting through its work.
    if (path == "/docs/getting_started.md") return core::http::Response::text(200, "Plain text first.\n\n![x](pic.png)\n");
    if (path == "/titled.md") return core::http::Response::text(200, "intro\n# # Intro\n");
    // The doctype stands behind blank lines and spaces and is served as text, so the look at the
    // body has to find it.
    if (path == "/html.md") return core::http::Response::text(200, "\n\n  <!DOCTYPE html><html></html>");
    // Only a leading "<!" in the body counts as HTML, so a bare tag passes.
    if (path == "/html-tag.md") return core::http::Response::text(200, "<html>not refused</html>\n");
    if (path == "/moved.md") {
      auto moved = core::http::Response::text(301, "");
      moved.set_header("Location", "/titled.md");
      return moved;
    }
    return core::http::Response::text(404, "gone");
  });
  ASSERT_TRUE(site.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string((*site)->port());
  // The titles and source URLs listed later are read from the embedder's records, so it must run
  // before the conversion.
  start_embedder();
  auto convert = [&](const std::string& body) { return call("POST", "/api/url-pdf/convert", body, "application/json"); };

  auto refused = convert(R"({"url":")" + base + "/html.md\"}");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(core::json::parse(refused.body).value()["error"],
            "URL returned HTML instead of markdown. Please use a direct link to the raw .md file (e.g. append /raw/ or "
            "?raw=true to forge/GitHub URLs).");
  // The site's 404 is reported as a failed fetch, not converted as the text "gone".
  auto missing = convert(R"({"url":")" + base + "/none.md\"}");
  EXPECT_EQ(missing.status, 500u);
  EXPECT_TRUE(missing.body.starts_with(R"({"error":"Failed to fetch URL: )")) << missing.body;

  const std::string url = base + "/docs/getting_started.md";
  // An empty title counts as none given.
  auto done = convert(R"({"url":")" + url + R"(","title":""})");
  ASSERT_EQ(done.status, 200u) << done.body;
  Value v = core::json::parse(done.body).value();
  EXPECT_EQ(v["title"], "getting started");
  EXPECT_EQ(v["sourceUrl"], url);
  const std::string hash = v["hash"];
  EXPECT_TRUE(is_content_hash(hash)) << hash;
  EXPECT_EQ(call("GET", "/pdf/" + hash).status, 200u);
  Value listed = call_json("GET", "/api/url-pdfs");
  ASSERT_EQ(listed["items"].size(), 1u);
  // Unlike the conversion's own answer, these values were read back from the stored record.
  EXPECT_EQ(listed["items"][0]["sourceUrl"], url);
  EXPECT_EQ(listed["items"][0]["title"], "getting started");
  // Versions are looked up by the SHA-256 of the source URL, not by the PDF's hash; one conversion
  // gives one version.
  auto versions = core::json::parse(call("GET", "/api/pdf-versions/url/" + core::sha256_hex(url)).body).value();
  EXPECT_EQ(versions.size(), 1u);

  EXPECT_EQ(core::json::parse(convert(R"({"url":")" + base + "/titled.md\"}").body).value()["title"], "Intro");
  EXPECT_EQ(convert(R"({"url":")" + base + "/html-tag.md\"}").status, 200u);
  // "Intro" can only come from the page behind the redirect: the URL asked for would have given
  // the title "moved".
  auto moved = convert(R"({"url":")" + base + "/moved.md\"}");
  ASSERT_EQ(moved.status, 200u) << moved.body;
  EXPECT_EQ(core::json::parse(moved.body).value()["title"], "Intro");
}

}  // namespace
}  // namespace orvo::server
