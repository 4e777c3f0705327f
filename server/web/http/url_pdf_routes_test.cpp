#include "server/web/http/url_pdf_routes.hpp"

#include <gtest/gtest.h>

#include "embedder_sdk/embedder_client.hpp"
#include "server/web/http/file_routes.hpp"
#include "server/web/web_test_support.hpp"

namespace orvo::server {
namespace {

using testing::Value;

class UrlPdfTest : public testing::WebFixture {};

TEST(UrlPdf, FetchAddressAndTitles) {
  EXPECT_EQ(raw_fetch_address("https://github.com/o/r/blob/main/docs/a.md"),
            "https://raw.githubusercontent.com/o/r/main/docs/a.md");
  EXPECT_EQ(raw_fetch_address("https://forge.example/o/r/src/branch/main/a.md"),
            "https://forge.example/o/r/raw/branch/main/a.md");
  EXPECT_EQ(raw_fetch_address("https://example.org/blob/a.md"), "https://example.org/blob/a.md");
  EXPECT_EQ(title_from_url("https://h/docs/getting_started.md?x=1"), "getting started");
  EXPECT_EQ(title_from_url("https://h/docs/a-b.md.mdx"), "a b");
  EXPECT_EQ(title_from_url("https://h/docs/"), "");
  EXPECT_EQ(url_pdf_title("", "intro\r\n# # Intro\r\n# Later\n", "https://h/x.md"), "Intro");
  EXPECT_EQ(url_pdf_title("Given", "# Intro\n", "https://h/x.md"), "Given");
  EXPECT_EQ(url_pdf_title("", "#NoSpace\n", "https://h/the_doc.md"), "the doc");
}

TEST_F(UrlPdfTest, ConvertRefusalsListAndDelete) {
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
  const std::string h1(64, 'b');
  const std::string h2(64, 'a');
  tmp_.write("books/.pdf_cache/url_" + h1 + ".pdf", std::string(1024, 'x'));
  tmp_.write("books/.pdf_cache/url_" + h2 + ".pdf", std::string(1023, 'x'));
  tmp_.write("books/.pdf_cache/book_x_" + h2 + ".pdf", "x");
  // Without an embedder the items carry no titles.
  Value list = call_json("GET", "/api/url-pdfs");
  ASSERT_EQ(list["items"].size(), 2u) << list.dump();

  start_embedder();
  auto c = embedder_sdk::embedder_connect(pdf_records_config(app_));
  ASSERT_TRUE(c.ok());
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
  EXPECT_EQ(*embedder_sdk::embedder_kvs_get(*c, std::nullopt, "pdf:meta:" + h1), std::nullopt);
  EXPECT_EQ(*embedder_sdk::embedder_kvs_get(*c, std::nullopt, "pdf:md:" + h1), std::nullopt);
  EXPECT_EQ(call("POST", "/api/url-pdf/delete/" + std::string(64, 'c')).body, R"({"success":true})");
  EXPECT_EQ(call("POST", "/api/url-pdf/delete/..%2F..%2Fx").status, 500u);
  EXPECT_EQ(call("GET", "/pdf/" + h1).body, "PDF not found for this hash");
}

}  // namespace
}  // namespace orvo::server
