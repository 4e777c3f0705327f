/*
 * Tests the file routes at two levels: tables of inputs for the pure helpers, and requests sent
 * through the fixture's call() against files laid out in a temporary folder. The library root is
 * the "books" folder in it, so whatever is written beside that folder lies outside the library.
 * The embedder runs only in the test that starts it; the cached PDF test relies on its absence to
 * see how the routes fail.
 */
#include "server/web/http/file_routes.hpp"

#include <gtest/gtest.h>

#include "embedder_sdk/embedder_client.hpp"
#include "library/pdf/pdf_store.hpp"
#include "server/web/web_test_support.hpp"

namespace orvo::server {
namespace {

namespace fs = std::filesystem;

// Requests read what the test wrote to disk or, through kvs_set, to the embedder under the
// namespace the routes use. kvs_set needs start_embedder() first, and a failed assertion in it
// leaves only the helper, not the test that called it.
class FileRoutesTest : public testing::WebFixture {
 protected:
  fs::path book_dir() const { return root_ / library_ / "books" / "guide"; }
  void kvs_set(const std::string& key, const std::string& value) {
    auto c = embedder_sdk::embedder_connect(pdf_records_config(app_));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(embedder_sdk::embedder_kvs_set(*c, std::nullopt, key, value).ok());
  }
};

// Besides known types, covers names without a usable extension, upper case, which does not match,
// and an extension that is not valid UTF-8.
TEST(FileRoutes, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.png", "image/png"}, {"x.tar.gz", "application/octet-stream"}, {"X.PNG", "application/octet-stream"},
      {"a.md", "text/plain"},   {".png", "application/octet-stream"},     {"..", "application/octet-stream"},
      {"d.svg", "image/svg+xml"}, {"noext", "application/octet-stream"},  {"a.htm", "text/html"},
      {"a.\xff", "application/octet-stream"}};
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for_extension(path), type) << path;
}

// Pins the odd cases: malformed escapes survive, a single digit at the end still decodes, and
// "%C3%A9" becomes two characters of two bytes each, not one "é".
TEST(FileRoutes, ImagePathDecoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a+b.png", "a b.png"}, {"x%41.png", "xA.png"}, {"%zz", "%zz"}, {"a%", "a%"}, {"a%4", "a\x04"},
      {"%C3%A9", "\xC3\x83\xC2\xA9"}, {"%2e%2E", ".."}};
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_image_path(in), out) << in;
}

// The rejected values cover upper case, 15 digits, a path, 32 digits, which lies between the two
// accepted lengths, and the empty text.
TEST(FileRoutes, ContentHashes) {
  EXPECT_TRUE(is_content_hash("0123456789abcdef"));
  EXPECT_TRUE(is_content_hash(std::string(64, 'a')));
  for (const std::string& bad : std::vector<std::string>{"0123456789ABCDEF", "0123456789abcde", "../../../../etc/x", std::string(32, 'a'), ""})
    EXPECT_FALSE(is_content_hash(bad)) << bad;
}

TEST_F(FileRoutesTest, ImagesAreServedFromBooksAndCollectionsOnly) {
  tmp_.write("books/" + library_ + "/books/guide/content/pic.png", "PNG1");
  tmp_.write("books/" + library_ + "/books/guide/content/chapter/img/deep.gif", "GIF1");
  // Lies outside the library root, so the search can reach it only through a page's collection
  // path.
  tmp_.write("handbook/img/coll.svg", "<svg/>");
  tmp_.write("handbook/img/a b.png", "SPACE");
  tmp_.write("secret.txt", "SECRET");
  fs::create_directories(book_dir() / "content" / "adir");
  // The name exists in the book, so the search finds it, but it resolves to a file outside the
  // book folder and must be refused.
  fs::create_symlink(tmp_.path() / "secret.txt", book_dir() / "content" / "link.txt");
  tmp_.write("outside/other.png", "OUT");
  // Here the link is a folder in the middle of the path, which the existence check follows; the
  // comparison of resolved paths is what refuses it.
  fs::create_symlink(tmp_.path() / "outside", book_dir() / "content" / "linkdir");
  // A link whose target stays in the same book is served, so links as such are not forbidden.
  fs::create_symlink(book_dir() / "content" / "pic.png", book_dir() / "content" / "inner.png");

  struct Case {
    std::string target;
    unsigned status;
    std::string body;
    std::string type;
  };
  // The 404 cases expect an empty body, as the route does not say why it failed. The two built
  // from relative_path() put the slash back, plain or encoded, and so ask for the absolute path of
  // the secret file.
  const std::vector<Case> cases = {
      {"/img/pic.png", 200, "PNG1", "image/png"},
      {"/img/deep.gif", 200, "GIF1", "image/gif"},
      {"/img/coll.svg", 200, "<svg/>", "image/svg+xml"},
      {"/img/a+b.png", 200, "SPACE", "image/png"},
      {"/img/missing.png", 404, "", ""},
      {"/img/adir", 404, "", ""},
      {"/img/../../secret.txt", 404, "", ""},
      {"/img/%2e%2e/%2e%2e/%2e%2e/secret.txt", 404, "", ""},
      {"/img/%252e%252e/%252e%252e/secret.txt", 404, "", ""},
      {"/img//" + (tmp_.path() / "secret.txt").relative_path().string(), 404, "", ""},
      {"/img/%2F" + (tmp_.path() / "secret.txt").relative_path().string(), 404, "", ""},
      {"/img/link.txt", 404, "", ""},
      {"/img/linkdir/other.png", 404, "", ""},
      {"/img/inner.png", 200, "PNG1", "image/png"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // Failed requests leave the type empty in the table, and their header is not checked.
    if (!c.type.empty()) {
      EXPECT_EQ(r.header("content-type").value_or(""), c.type) << c.target;
    }
  }
}

// The collections book.json names: a folder that is neither inside the
// library nor a collection is no place to serve images from, nor is one
// reached through a link that leaves the library.
TEST_F(FileRoutesTest, ImagesOfCollectionsNamedInBookJsonStayInTheLibrary) {
  tmp_.write("elsewhere/img/plain.png", "ELSEWHERE");
  tmp_.write("books/" + library_ + "/collections/local/img/local.png", "LOCAL");
  tmp_.write("books/" + library_ + "/collections/local/img/stolen.png", "");
  // The placeholder has to go first, because create_symlink fails on a name that exists.
  fs::remove(root_ / library_ / "collections/local/img/stolen.png");
  fs::create_symlink(tmp_.path() / "elsewhere/img/plain.png", root_ / library_ / "collections/local/img/stolen.png");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", root_ / library_ / "collections/linked");
  // This marker is what makes a folder outside the library servable; "elsewhere" has none.
  tmp_.write("marked/.collection", "name: marked\n");
  tmp_.write("marked/img/marked.png", "MARKED");
  struct Case {
    fs::path collection_path;
    std::string image;
    unsigned status;
    std::string body;
  };
  // The first two fail because the collection resolves to an unmarked folder outside the library.
  // In the third the collection is accepted, but the image in it resolves to a place outside that
  // collection. The last two show that a folder in the library needs no marker and a marked one
  // may lie elsewhere.
  const Case cases[] = {
      {tmp_.path() / "elsewhere", "plain.png", 404, ""},
      {root_ / library_ / "collections/linked", "plain.png", 404, ""},
      {root_ / library_ / "collections/local", "stolen.png", 404, ""},
      {root_ / library_ / "collections/local", "local.png", 200, "LOCAL"},
      {tmp_.path() / "marked", "marked.png", 200, "MARKED"},
  };
  // Each round overwrites the same book, so it names one collection at a time and an earlier case
  // cannot answer for a later one.
  for (const auto& c : cases) {
    library::ExportedBook book;
    book.title = "Stray";
    book.namespace_ = library_;
    book.folder = root_ / library_ / "books" / "stray";
    book.pages.push_back(library::ExportedPage{"p", "c", c.collection_path, "P", {}, 1, "p.md"});
    fs::create_directories(book.folder);
    ASSERT_TRUE(library::write_book_json(book).ok());
    // The collection search walks the current book list, so the new book must be in it before the
    // request.
    library::rebuild_book_list(root_);
    auto r = call("GET", "/img/" + c.image);
    EXPECT_EQ(r.status, c.status) << c.collection_path;
    EXPECT_EQ(r.body, c.body) << c.collection_path;
  }
}

TEST_F(FileRoutesTest, CachedPdfByHash) {
  const fs::path cache = library::pdf_cache_dir(root_);
  tmp_.write("books/.pdf_cache/book_guide_0123456789abcdef.pdf", "%PDF-cached");
  // The upper-case suffix keeps this file out of the listing, so its hash goes on to regeneration
  // and fails there.
  tmp_.write("books/.pdf_cache/page_x_fedcba9876543210.PDF", "%PDF-upper");
  auto r = call("GET", "/pdf/0123456789abcdef");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body_bytes(), "%PDF-cached");
  EXPECT_EQ(r.header("content-type").value_or(""), "application/pdf");
  EXPECT_EQ(r.header("content-disposition").value_or(""), "inline; filename=\"book_guide_0123456789abcdef.pdf\"");
  // Sent from the file mapped, not from a copy; a file replaced since is
  // served as it is now.
  EXPECT_NE(r.body_holder, nullptr);
  EXPECT_TRUE(r.body.empty());
  // The text grows from 11 to 17 bytes, so the kept mapping is seen as stale by its size even if
  // the file times came out equal.
  tmp_.write("books/.pdf_cache/book_guide_0123456789abcdef.pdf", "%PDF-cached again");
  EXPECT_EQ(call("GET", "/pdf/0123456789abcdef").body_bytes(), "%PDF-cached again");

  // Added after the folder was first listed: no known name holds the hash, which forces a new
  // listing. The control byte in the name then makes the header check fail.
  tmp_.write("books/.pdf_cache/bad\x01name_1111111111111111.pdf", "%PDF");
  EXPECT_EQ(call("GET", "/pdf/1111111111111111").body, "failed to parse header value");
  EXPECT_EQ(call("GET", "/pdf/1111111111111111").status, 500u);

  // No embedder: the missing file cannot be regenerated.
  auto upper = call("GET", "/pdf/fedcba9876543210");
  EXPECT_EQ(upper.status, 404u);
  EXPECT_EQ(upper.body, "PDF service unavailable");
  EXPECT_EQ(call("GET", "/pdf/..%2F..%2Fbook").status, 404u);
  EXPECT_EQ(call("GET", "/api/pdf-versions/guide").body, "[]");
}

TEST_F(FileRoutesTest, PdfRegeneratedFromItsSnapshotAndVersionLists) {
  start_embedder();
  // With the embedder running but no markdown stored, the error differs from that of an
  // unreachable service.
  EXPECT_EQ(call("GET", "/pdf/aaaaaaaaaaaaaaaa").body, "PDF not found for this hash");

  kvs_set("pdf:md:bbbbbbbbbbbbbbbb", "# Snapshot\n\nText.\n");
  // Both names would leave the cache folder or point into a subfolder if used as they are: "../up"
  // is replaced by "unknown", and the slash in "guide/intro" by an underscore.
  kvs_set("pdf:meta:bbbbbbbbbbbbbbbb", R"({"type":"page","title":"T","book_name":"../up","page_name":"guide/intro"})");
  auto r = call("GET", "/pdf/bbbbbbbbbbbbbbbb");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(r.body.starts_with("%PDF")) << r.body.substr(0, 40);
  // A stored book name that is not one path component is not used.
  const std::string name = "page_unknown_guide_intro_bbbbbbbbbbbbbbbb.pdf";
  EXPECT_EQ(r.header("content-disposition").value_or(""), "inline; filename=\"" + name + "\"");
  // The new PDF stays in the cache folder under the name that was sent.
  EXPECT_TRUE(fs::exists(root_ / ".pdf_cache" / name));

  // Not valid JSON on purpose, to show that the stored text is passed through unparsed.
  kvs_set("pdf:versions:url:abc", "not json");
  // The key has a colon for the first slash only, so the request for a/b/c must find "a:b/c".
  kvs_set("pdf:versions:a:b/c", R"([{"hash":"h"}])");
  EXPECT_EQ(call("GET", "/api/pdf-versions/url/abc").body, "not json");
  EXPECT_EQ(call("GET", "/api/pdf-versions/a/b/c").body, R"([{"hash":"h"}])");
  EXPECT_EQ(call("GET", "/api/pdf-versions/guide").body, "[]");
  EXPECT_EQ(call("GET", "/api/pdf-versions/guide").header("content-type").value_or(""), "application/json");
}

}  // namespace
}  // namespace orvo::server
