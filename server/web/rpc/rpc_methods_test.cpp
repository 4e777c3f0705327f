/*
 * Calls the handlers directly with params values and compares result values, so no envelope or id
 * is involved except in the docs test, which goes through the dispatcher. The fixture writes a
 * library with a good book, one whose book does not load and a folder with no book, then rebuilds
 * the book list; tests add further files where they need them. Searching and indexing are checked
 * as they answer without an embedder, and docs.build without a process manager. The last test
 * holds the search text writer against a tree built by hand.
 */
#include "server/web/rpc/rpc_methods.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>

#include "library/books/book_list.hpp"
#include "library/vectorsdk/search_service.hpp"
#include "server/web/rpc/rpc_test_support.hpp"

namespace orvo::server::rpc {
namespace {

using namespace testing;

// alpha/books/guide: three pages, the second without a title and without
// a file; beta/books/broken: a book.json that does not load.
class MethodsTest : public RpcFixture {
 protected:
  void SetUp() override {
    auto book = test_book("The Guide");
    book.author = "Ann";
    // Not in sorted order, so that libraries.get can show the keywords come back as stored.
    book.keywords = {"k2", "k1"};
    book.images = {"a.png"};
    auto p1 = test_page("intro", 1);
    p1.title = "Introduction";
    auto p2 = test_page("part/second.step", 2);
    // An empty collection keeps this page out of the collection counts while the book still counts
    // it: guide has three pages but gives only two to the collection of that name.
    p2.collection = "";
    auto p3 = test_page("third", 3);
    p3.title = "Third";
    p3.relative_path = "../../outside.md";
    book.pages = {p1, p2, p3};
    write_test_book(dir_, "alpha", "guide", book);
    dir_.write("alpha/books/guide/content/intro.md", "---\nx: 1\n---\n# Intro\ntext\n");
    dir_.write("alpha/books/guide/content/part/second.step.md", "second page\n");
    dir_.write("alpha/outside.md", "secret\n");
    // The book.json exists, so libraries.list counts the book; it does not parse, so the book list
    // and libraries.get leave it out.
    dir_.write("beta/books/broken/book.json", "{ not json");
    // A folder under books without a book.json is no book, so gamma does not appear as a library
    // and libraries.get answers 404 for it.
    dir_.write("gamma/books/empty/readme.txt", "no book here");
    // Comes last, because the list is made from the files written above.
    library::rebuild_book_list(dir_.path());
  }
};

// The value that call gives for a failed handler, with the code and message as members, so that
// errors can be compared in the same way as results.
Value error(std::int64_t code, const std::string& message) { return error_value(code, message); }

TEST_F(MethodsTest, BookListAndGet) {
  const std::string path = (dir_.path() / "alpha/books/guide").string();
  // The name is the book's folder and the title comes from its book.json; a lookup goes by the
  // folder name.
  const Value summary{{"name", "guide"}, {"pageCount", 3}, {"path", path}, {"title", "The Guide"}};
  EXPECT_EQ(call(nullptr, rpc_books_list), Value::array({summary}));
  EXPECT_EQ(call(Value{{"name", "guide"}}, rpc_books_get), summary);
  // books.get also takes its name by position, as the first element of an array.
  EXPECT_EQ(call(Value::array({"guide"}), rpc_books_get), summary);
  const auto missing = error(-32602, "Invalid params: missing 'name' parameter");
  // A name of the wrong type counts as missing, just as null params or an empty array do.
  EXPECT_EQ(call(Value{{"name", 5}}, rpc_books_get), missing);
  EXPECT_EQ(call(nullptr, rpc_books_get), missing);
  EXPECT_EQ(call(Value::array(), rpc_books_get_pages), missing);
  // Names are matched with their letter case, so Guide does not find guide.
  EXPECT_EQ(call(Value{{"name", "Guide"}}, rpc_books_get), error(404, "Book not found: Guide"));
}

// For part/second.step the folder is dropped first, leaving second.step, and then the part from
// the dot, leaving second.
TEST_F(MethodsTest, BookPages) {
  // The page without a title shows the stem of its pagename.
  EXPECT_EQ(call(Value{{"name", "guide"}}, rpc_books_get_pages),
            Value::array({Value{{"name", "intro"}, {"pageNumber", 1}, {"path", "intro"}, {"title", "Introduction"}},
                          Value{{"name", "part/second.step"},
                                {"pageNumber", 2},
                                {"path", "part/second.step"},
                                {"title", "second"}},
                          Value{{"name", "third"}, {"pageNumber", 3}, {"path", "third"}, {"title", "Third"}}}));
  // An unknown book gives an empty list here, where books.get answers 404.
  EXPECT_EQ(call(Value{{"name", "nobody"}}, rpc_books_get_pages), Value::array());
}

TEST_F(MethodsTest, BookPage) {
  // A page can be asked for by its relative path, with the .md, or by its pagename, without it.
  // Both lead to the same object, whose page member holds the pagename and whose path member holds
  // the relative path.
  Value by_path = call(Value{{"book", "guide"}, {"page", "part/second.step.md"}}, rpc_books_get_page);
  Value by_name = call(Value{{"book", "guide"}, {"page", "part/second.step"}}, rpc_books_get_page);
  EXPECT_EQ(by_path, by_name);
  EXPECT_EQ(by_path["page"], "part/second.step");
  EXPECT_EQ(by_path["path"], "part/second.step.md");
  // Without a title the page object shows the whole pagename, while its entry in otherPages shows
  // only the stem, second.
  EXPECT_EQ(by_path["title"], "part/second.step");
  EXPECT_EQ(by_path["content"], "second page\n");
  // The neighbours are given as pagenames, which can be sent back as the page param.
  EXPECT_EQ(by_path["prevPath"], "intro");
  EXPECT_EQ(by_path["nextPath"], "third");
  // The current page stays in the list, marked by isCurrent, and the entries keep the order of the
  // book's pages.
  EXPECT_EQ(by_path["otherPages"],
            Value::array({Value{{"displayTitle", "Introduction"}, {"isCurrent", false}, {"path", "intro"}},
                          Value{{"displayTitle", "second"}, {"isCurrent", true}, {"path", "part/second.step"}},
                          Value{{"displayTitle", "Third"}, {"isCurrent", false}, {"path", "third"}}}));

  Value first = call(Value{{"book", "guide"}, {"page", "intro"}}, rpc_books_get_page);
  // The front matter between the dashes is part of the content; the handler does not strip it.
  EXPECT_EQ(first["content"], "---\nx: 1\n---\n# Intro\ntext\n");
  // An empty string, not null, says that there is no page on that side.
  EXPECT_EQ(first["prevPath"], "");
  EXPECT_EQ(first["nextPath"], "part/second.step");
  EXPECT_EQ(first["book"], "guide");
  EXPECT_EQ(first["pageNumber"], 1);

  // A relative path that climbs out of content/ is not read; the last page
  // has no next one.
  Value last = call(Value{{"book", "guide"}, {"page", "third"}}, rpc_books_get_page);
  EXPECT_EQ(last["content"], "");
  EXPECT_EQ(last["nextPath"], "");
  EXPECT_EQ(last["prevPath"], "part/second.step");
}

TEST_F(MethodsTest, BookPageErrors) {
  struct Case {
    Value params;
    Value answer;
  };
  // The checks run in order: book, then page, then the lookups, where an unknown book and an
  // unknown page have their own 404 texts. A book that is not a string counts as missing. Params
  // must be named here: an array fails on book, although books.get accepts one.
  const Case cases[] = {
      {Value::array({"guide", "intro"}), error(-32602, "Invalid params: missing 'book' parameter")},
      {nullptr, error(-32602, "Invalid params: missing 'book' parameter")},
      {Value{{"book", 1}, {"page", "intro"}}, error(-32602, "Invalid params: missing 'book' parameter")},
      {Value{{"book", "guide"}}, error(-32602, "Invalid params: missing 'page' parameter")},
      {Value{{"book", "nobody"}, {"page", "intro"}}, error(404, "Book 'nobody' not found")},
      {Value{{"book", "guide"}, {"page", "nope"}}, error(404, "Page 'nope' not found in 'guide'")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.params, rpc_books_get_page), c.answer) << c.params.dump();
}

TEST_F(MethodsTest, Libraries) {
  Value list = call(Value{{"ignored", 1}}, rpc_libraries_list)["libraries"];
  // Keyed by name, so the test does not depend on the order in which the libraries are listed.
  std::map<std::string, Value> by_name;
  for (const auto& l : list) by_name[l["name"]] = l;
  // Two and not three: gamma has no book. A wrong size stops the test, since the lookups below
  // would quietly add empty entries to the map.
  ASSERT_EQ(by_name.size(), 2u) << list.dump();
  EXPECT_EQ(by_name["alpha"], (Value{{"bookCount", 1}, {"displayName", "Alpha"}, {"name", "alpha"}}));
  // The broken book counts here but not in libraries.get.
  EXPECT_EQ(by_name["beta"]["bookCount"], 1);

  Value beta = call(Value{{"name", "beta"}}, rpc_libraries_get);
  EXPECT_EQ(beta, (Value{{"bookCount", 0}, {"books", Value::array()}, {"displayName", "Beta"}, {"name", "beta"},
                         {"totalPages", 0}}));

  Value alpha = call(Value{{"name", "alpha"}}, rpc_libraries_get);
  EXPECT_EQ(alpha["bookCount"], 1);
  EXPECT_EQ(alpha["totalPages"], 3);
  // The collections are gathered from the pages: two pages name guide and one names none, so guide
  // appears once. Fields the book leaves unset are present as null rather than left out.
  EXPECT_EQ(alpha["books"][0], (Value{{"author", "Ann"},
                                      {"collections", Value::array({"guide"})},
                                      {"fileCount", 0},
                                      {"generateToc", true},
                                      {"imageCount", 1},
                                      {"keywords", Value::array({"k2", "k1"})},
                                      {"name", "guide"},
                                      {"namespace", nullptr},
                                      {"pageCount", 3},
                                      {"style", nullptr},
                                      {"subtitle", nullptr},
                                      {"title", "The Guide"},
                                      {"tocDepth", 3}}));

  EXPECT_EQ(call(Value{{"name", "gamma"}}, rpc_libraries_get), error(404, "Library 'gamma' not found"));
  // This handler reads named params only; an array counts as a missing name.
  EXPECT_EQ(call(Value::array({"alpha"}), rpc_libraries_get), error(-32602, "Invalid params: missing 'name' parameter"));
}

// Runs without the fixture, whose books would keep the default entry from appearing.
TEST(LibrariesEmpty, DefaultLibraryWhenNoBook) {
  library::testing::TempDir dir;
  AppState app;
  app.libraries_dir = dir.path();
  app.embedder_url = "unix://" + (dir.path() / "none.sock").string();
  auto list = rpc_libraries_list(nullptr, app);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value(),
            (Value{{"libraries", Value::array({Value{{"bookCount", 0}, {"displayName", "Orvo Books"}, {"name", "default"}}})}}));

  auto health = rpc_server_health(nullptr, app);
  ASSERT_TRUE(health.ok());
  Value h = health.value();
  // With no book on disk this is 1, the same as the number of libraries listed above.
  EXPECT_EQ(h["collectionsCount"], 1);
  EXPECT_EQ(h["embedderConnected"], false);
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["uptime"], 0);
  EXPECT_EQ(h["version"], "0.1.5");
  // Only the form of the time is checked, not its value. The pattern must match the whole string,
  // with the fraction absent or of 3, 6 or 9 digits.
  EXPECT_TRUE(std::regex_match(h["startTime"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << h["startTime"];
}

TEST(Rfc3339, FractionDigits) {
  using namespace std::chrono;
  const sys_time<seconds> base{seconds(1700000000)};
  struct Case {
    nanoseconds fraction;
    const char* text;
  };
  // 120 milliseconds fit in three digits and give .120; 5 microseconds need six, .000005; 7
  // nanoseconds need all nine. A zero fraction drops the dot as well.
  const Case cases[] = {
      {nanoseconds(0), "2023-11-14T22:13:20+00:00"},
      {milliseconds(120), "2023-11-14T22:13:20.120+00:00"},
      {microseconds(5), "2023-11-14T22:13:20.000005+00:00"},
      {nanoseconds(7), "2023-11-14T22:13:20.000000007+00:00"},
  };
  for (const auto& c : cases) {
    // The cast brings the sum to the clock's own tick. The last case needs a clock that ticks in
    // nanoseconds, as a coarser one would cut off the 7.
    EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(base + c.fraction)), c.text);
  }
}

// The limit has no effect on the empty log list, and clearing answers ok with a message that the
// logs are append-only.
TEST_F(MethodsTest, FixedAdminLogAnswers) {
  EXPECT_EQ(call(Value{{"limit", 5}}, rpc_admin_logs_get), (Value{{"logs", Value::array()}}));
  EXPECT_EQ(call(nullptr, rpc_admin_logs_clear), (Value{{"message", "OrvoProc logs are append-only"}, {"ok", true}}));
  EXPECT_EQ(call(nullptr, rpc_discover)["openrpc"], "1.3.2");
}

// Two different refusals: params that are not an object are rejected as such, while an object
// whose query is absent or not a string is treated as having an empty query.
TEST_F(MethodsTest, SearchParamsAndWarning) {
  EXPECT_EQ(call(Value::array({"q"}), rpc_search_query),
            error(-32602, "Invalid params: expected object with 'query' field"));
  EXPECT_EQ(call(nullptr, rpc_search_query), error(-32602, "Invalid params: expected object with 'query' field"));
  EXPECT_EQ(call(Value::object(), rpc_search_query), error(-32602, "Invalid params: 'query' cannot be empty"));
  EXPECT_EQ(call(Value{{"query", 3}}, rpc_search_query), error(-32602, "Invalid params: 'query' cannot be empty"));
  // No embedder: no hits, and the warning says why.
  std::filesystem::create_directories(app_.libraries_dir / "alpha");
  // A missing embedder is not an error for the caller: the result keeps its usual shape, with the
  // query echoed and no hits, and gains a warning member.
  EXPECT_EQ(call(Value{{"query", "how"}, {"library", "alpha"}}, rpc_search_query),
            (Value{{"count", 0},
                   {"query", "how"},
                   {"results", Value::array()},
                   {"warning",
                    "Search unavailable: embedder service not running. Start it with 'make embedder' or install "
                    "orvo_embedder."}}));
}

}  // namespace
}  // namespace orvo::server::rpc

namespace orvo::server::rpc {
namespace {

using namespace testing;

TEST_F(MethodsTest, BooksScan) {
  // A folder of its own, apart from the fixture's libraries, so the counts below come from these
  // files alone.
  library::testing::TempDir scan;
  scan.write("zeta.toml", "name = \"zeta\"\ntitle = \"Zeta\"\n[[pages]]\nname = \"a\"\n[[pages]]\nname = \"b\"\n");
  // Lies one folder down and has no title: the scan must go into x.book, and the title must come
  // back as null.
  scan.write("x.book/alpha.toml", "name = \"alpha\"\n[[scan]]\npath = \"p\"\n");
  // The config.orvo makes the folder a book and gives its title; the book's name is the folder's,
  // novel.
  scan.write("ebooks/novel/config.orvo", "!!site\n  title: \"My Novel\"\n");
  scan.write("ebooks/novel/ch1.orvo", "x");
  // Not an .orvo file, so it adds nothing to the page count: novel has three files but a pageCount
  // of 2.
  scan.write("ebooks/novel/notes.txt", "x");
  // Its folder has no config.orvo, so this file makes no book; the total stays at 3.
  scan.write("ebooks/loose.orvo", "x");
  const std::string root = scan.path().string();
  Value r = call(Value{{"path", root}}, rpc_books_scan);
  EXPECT_EQ(r["path"], root);
  EXPECT_EQ(r["count"], 3);
  EXPECT_EQ(r["tomlCount"], 2);
  EXPECT_EQ(r["orvoscriptCount"], 1);
  ASSERT_EQ(r["books"].size(), 3u) << r.dump();
  // TOML books come first, sorted by name and not by path, then the orvoscript ones: novel stands
  // after zeta, so the two kinds are not sorted together.
  EXPECT_EQ(r["books"][0]["name"], "alpha");
  EXPECT_EQ(r["books"][0]["scanCount"], 1);
  EXPECT_EQ(r["books"][0]["title"], nullptr);
  EXPECT_EQ(r["books"][1], (Value{{"format", "toml"}, {"name", "zeta"}, {"pageCount", 2},
                                  {"path", root + "/zeta.toml"}, {"scanCount", 0}, {"title", "Zeta"}}));
  EXPECT_EQ(r["books"][2], (Value{{"format", "orvoscript"}, {"name", "novel"}, {"pageCount", 2},
                                  {"path", root + "/ebooks/novel"}, {"scanCount", 0}, {"title", "My Novel"}}));

  // A malformed TOML file empties the TOML part only.
  scan.write("broken.toml", "[[pages]]\nname = \n");
  r = call(Value{{"path", root}}, rpc_books_scan);
  // The two good TOML books drop out along with the broken one, while the orvoscript book is still
  // found.
  EXPECT_EQ(r["tomlCount"], 0);
  EXPECT_EQ(r["orvoscriptCount"], 1);

  // The path exists but is a file, so the answer is an empty scan and not the 404 given for a path
  // that does not exist.
  EXPECT_EQ(call(Value{{"path", root + "/zeta.toml"}}, rpc_books_scan)["count"], 0);
  // A path that is not a string is treated as absent, and the scan falls back to the libraries
  // folder.
  EXPECT_EQ(call(Value{{"path", 42}}, rpc_books_scan)["path"], dir_.path().string());
  EXPECT_EQ(call(Value{{"path", root + "/none"}}, rpc_books_scan), error(404, "Path not found: " + root + "/none"));
}

TEST_F(MethodsTest, BooksExportAndReindex) {
  // Export names a book by its title, not its folder. That is why the name guide selects nothing
  // below and The Guide selects one; a name without a match is an empty result, not an error.
  const Value entry{{"images", 1}, {"library", "alpha"}, {"name", "The Guide"}, {"pages", 3},
                    {"path", (dir_.path() / "alpha/books/guide").string()}};
  EXPECT_EQ(call(nullptr, rpc_books_export), (Value{{"count", 1}, {"exported", Value::array({entry})}}));
  EXPECT_EQ(call(Value{{"name", "guide"}}, rpc_books_export)["count"], 0);
  EXPECT_EQ(call(Value{{"name", "The Guide"}}, rpc_books_export)["count"], 1);

  // With the embedder down every selected book is one connect failure.
  Value r = call(Value{{"force", true}}, rpc_books_reindex);
  EXPECT_EQ(r["count"], 0);
  EXPECT_EQ(r["books"], Value::array());
  // One error for the one book that loads; the broken book in beta is not selected. A wrong size
  // stops the test before the first element is read.
  ASSERT_EQ(r["errors"].size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the message is the connect failure's own
  // text, which the test leaves open.
  EXPECT_EQ(r["errors"][0].get<std::string>().rfind("The Guide: connect failed: ", 0), 0u) << r["errors"][0];
  EXPECT_TRUE(r["duration"].is_number_float());
  // A name that selects no book makes no connection attempt that is reported, so the errors stay
  // empty.
  EXPECT_EQ(call(Value{{"name", "other"}}, rpc_books_reindex)["errors"], Value::array());
}

TEST_F(MethodsTest, DocsMethodsAnswerThroughTheDispatcher) {
  // Nothing creates this socket, so a docs method that gets as far as connecting must fail.
  app_.proc_socket = (dir_.path() / "no-proc.sock").string();
  // The params are checked before the connection: with the process manager down, a missing param
  // still gives -32602 and not the -32000 seen below.
  const std::string missing = handle_rpc_request(app_, R"({"jsonrpc":"2.0","method":"docs.jobStatus","params":{},"id":4})");
  EXPECT_NE(missing.find(R"("error":{"code":-32602,)"), std::string::npos) << missing;
  // The tail "id":4} is seven characters long. The handler runs without the request id, so this
  // shows the dispatcher putting it back.
  EXPECT_EQ(missing.substr(missing.size() - 7), R"("id":4})");
  const std::string down =
      handle_rpc_request(app_, R"({"jsonrpc":"2.0","method":"docs.build","params":{"path":"/tmp/site"},"id":5})");
  EXPECT_NE(down.find(R"("error":{"code":-32000,)"), std::string::npos) << down;
}

}  // namespace
}  // namespace orvo::server::rpc

namespace orvo::server::rpc {
namespace {

using namespace testing;

TEST_F(MethodsTest, CollectionsFromExportedBooks) {
  auto other = test_book("Other Book");
  // Given a collection path, which no page of guide has; collections.get takes its path from here.
  auto a = test_page("a", 1, "/src/guide-copy");
  auto b = test_page("b", 2);
  b.collection = "extra";
  other.pages = {a, b};
  write_test_book(dir_, "zeta", "other", other);

  Value list = call(nullptr, rpc_collections_list);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // Collections are sorted by name, so extra stands before guide although its book is in the later
  // library.
  EXPECT_EQ(list[0], (Value{{"books", Value::array({"Other Book"})}, {"name", "extra"}, {"namespace", "zeta"},
                            {"page_count", 1}, {"path", ""}, {"processed", true}}));
  // alpha's two pages come first; the page without a collection counts nowhere.
  EXPECT_EQ(list[1], (Value{{"books", Value::array({"The Guide", "Other Book"})}, {"name", "guide"},
                            {"namespace", "alpha"}, {"page_count", 3}, {"path", ""}, {"processed", true}}));

  Value got = call(Value{{"name", "guide"}}, rpc_collections_get);
  // The pages intro and third of The Guide and page a of Other Book make three.
  EXPECT_EQ(got["page_count"], 3);
  EXPECT_EQ(got["books"], Value::array({"The Guide", "Other Book"}));
  // The first match with a collection path fixes path and namespace.
  EXPECT_EQ(got["path"], "/src/guide-copy");
  // The namespace follows the path to zeta, while collections.list above gives alpha, the library
  // of the first page, for the same collection.
  EXPECT_EQ(got["namespace"], "zeta");
  EXPECT_EQ(got["pages"][0], (Value{{"book", "The Guide"}, {"page_number", 1}, {"pagename", "intro"},
                                    {"relative_path", "intro.md"}, {"title", "Introduction"}}));
  EXPECT_EQ(call(Value{{"name", "Guide"}}, rpc_collections_get), error(404, "Collection 'Guide' not found"));
}

TEST_F(MethodsTest, CollectionFixedAnswers) {
  struct Case {
    MethodResult (*method)(const Value&, const AppState&);
    Value params;
    Value answer;
  };
  // Missing params are reported before anything is looked up, and the two-param methods name both
  // params in one message whichever is absent. For names without a match, getPages answers an
  // empty array and process a 404, also for a name that holds a path such as ../alpha.
  const Case cases[] = {
      {rpc_collections_get, nullptr, error(-32602, "Invalid params: missing 'name' parameter")},
      {rpc_collections_get_pages, Value{{"name", "nothing"}}, Value::array()},
      {rpc_collections_get_pages, Value{{"name", 1}}, error(-32602, "Invalid params: missing 'name' parameter")},
      {rpc_collections_get_page, Value{{"collection", "c"}},
       error(-32602, "Invalid params: missing 'collection' or 'pageId' parameter")},
      {rpc_collections_get_page, Value{{"collection", "c"}, {"pageId", "p"}}, Value::object()},
      {rpc_collections_get_image, Value{{"imageId", "i"}},
       error(-32602, "Invalid params: missing 'collection' or 'imageId' parameter")},
      {rpc_collections_get_image, Value{{"collection", "c"}, {"imageId", "i"}}, Value::object()},
      {rpc_collections_get_metadata, Value{{"name", "c"}}, Value::object()},
      {rpc_collections_put_metadata, Value{{"name", "c"}},
       error(-32602, "Invalid params: missing 'name' or 'metadata' parameter")},
      {rpc_collections_put_metadata, Value{{"name", "c"}, {"metadata", {{"k", 1}}}}, true},
      {rpc_collections_process, Value::array({"guide"}), error(-32602, "Invalid params: missing 'name' parameter")},
      {rpc_collections_process, Value{{"name", "../alpha"}}, error(404, "Collection '../alpha' not found")},
      {rpc_collections_process, Value{{"name", "nobook"}}, error(404, "Collection 'nobook' not found")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.params, c.method), c.answer) << c.params.dump();

  // With the embedder down indexing cannot start.
  Value down = call(Value{{"name", "guide"}}, rpc_collections_process);
  // Unlike books.reindex, which lists connect failures in its result, this method fails as a
  // whole. The collection must exist for the call to get this far, otherwise the answer would be
  // the 404 above.
  EXPECT_EQ(down["code"], -32603);
  EXPECT_EQ(down["message"].get<std::string>().rfind("Internal error: Orvo Embedder connection failed: ", 0), 0u)
      << down;
}

TEST_F(MethodsTest, CollectionsScanDefaultsToTheCollectionsFolder) {
  // The empty .collection file marks the folder as a collection, and the folder's name becomes the
  // collection's.
  dir_.write("collections/notes/.collection", "");
  dir_.write("collections/notes/a.md", "# A\n");
  // Without a path the scan looks in the collections folder under the libraries folder; giving a
  // gitUrl does not change that here.
  Value r = call(Value{{"gitUrl", "https://example.invalid/x.git"}}, rpc_collections_scan);
  ASSERT_EQ(r["collections"].size(), 1u) << r.dump();
  EXPECT_EQ(r["collections"][0]["name"], "notes");
  EXPECT_EQ(r["errors"], Value::array());
  // A path that does not exist is reported inside the result, as one entry in errors, where
  // books.scan answers 404.
  Value missing = call(Value{{"path", (dir_.path() / "none").string()}}, rpc_collections_scan);
  EXPECT_EQ(missing["collections"], Value::array());
  EXPECT_EQ(missing["errors"].size(), 1u) << missing.dump();
}

// The search result written as text is byte for byte what writing its tree
// gives: member order, escapes, number forms, a missing line number or a
// score that is not finite as null, the warning only when there is one.
TEST(SearchResultText, IsWhatWritingTheTreeGives) {
  // Leaves line_number unset, which must be written as null and not left out.
  library::SearchHit plain;
  plain.book = "The Guide";
  plain.page = "intro";
  plain.title = "Introduction";
  plain.page_number = 1;
  plain.topic = "technology";
  plain.question = "How long?";
  plain.answer = "Ten minutes.";
  // The sum is 0.30000000000000004 as a double, not 0.3, so a writer that shortens its digits
  // would differ from the tree.
  plain.distance = 0.1 + 0.2;
  plain.relevance_percent = 95;
  library::SearchHit odd = plain;
  // Quote, backslash and control bytes must be escaped in JSON. In the source the space after \x01
  // is needed: b is a hex digit and would otherwise join the escape.
  odd.question = "Quotes \" and \\ and a tab\t and a \x01 byte";
  odd.answer = "caf\xc3\xa9 \xe2\x82\xac";
  odd.line_number = 42;
  // A whole number held as a double; the text must show it in the same form as the tree writer
  // does.
  odd.distance = 3.0;
  // The largest unsigned 64-bit value; handled as signed it would come out as -1.
  odd.page_number = 18446744073709551615ull;
  library::SearchHit tiny = plain;
  tiny.distance = -1.5e-300;
  library::SearchHit not_finite = plain;
  not_finite.distance = std::numeric_limits<double>::quiet_NaN();
  // The reference: builds the result as a value and writes it with the tree writer. Changing a
  // member of the search result means changing it both here and in search_result_text.
  auto tree = [](const std::vector<library::SearchHit>& hits, const std::string& query, const std::string& warning) {
    Value results = Value::array();
    for (const auto& h : hits) {
      results.push_back(Value{{"answer", h.answer},
                              {"book", h.book},
                              {"distance", std::isfinite(h.distance) ? Value(h.distance) : Value(nullptr)},
                              {"lineNumber", h.line_number ? Value(*h.line_number) : Value(nullptr)},
                              {"page", h.page},
                              {"pageNumber", h.page_number},
                              {"question", h.question},
                              {"relevance", h.relevance_percent},
                              {"title", h.title},
                              {"topic", h.topic}});
    }
    // The count is read before results is moved from, because the elements of a braced list are
    // evaluated from left to right.
    Value out{{"count", results.size()}, {"query", query}, {"results", std::move(results)}};
    if (!warning.empty()) out["warning"] = warning;
    return core::json::write(out).value();
  };
  struct Case {
    std::vector<library::SearchHit> hits;
    std::string query;
    std::string warning;
  };
  // Covers no hits with and without a warning, one hit, and several hits, where separators matter.
  // The query and the warning carry characters that need escapes, as they are written outside the
  // hits.
  const Case cases[] = {
      {{}, "how", ""},
      {{}, "how \"now\"", "Search unavailable: \\ not running"},
      {{plain}, "how", ""},
      {{plain, odd, tiny, not_finite}, "caf\xc3\xa9\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(search_result_text(c.hits, c.query, c.warning), tree(c.hits, c.query, c.warning));
  library::SearchHit broken = plain;
  broken.answer = "bad \xff byte";
  // One bad byte in one field empties the whole text rather than dropping the hit; the empty text
  // is how callers learn that the result cannot be written.
  EXPECT_EQ(search_result_text({broken}, "how", ""), "");
}

}  // namespace
}  // namespace orvo::server::rpc
