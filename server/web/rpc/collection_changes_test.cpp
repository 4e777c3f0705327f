/*
 * Drives the add, remove and export handlers through the RPC fixture against real files, and
 * compares their answers as well as what is left on disk. SetUp writes three books in two
 * libraries before each test; only the removal test depends on them, while the add test provokes
 * refusals alone and the export test builds its own trees. No embedder answers here, so a removal
 * leaves no line about its state key.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "library/books/book_list.hpp"
#include "server/web/rpc/rpc_test_support.hpp"

namespace orvo::server::rpc {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class ChangesTest : public RpcFixture {
 protected:
  ChangesTest() : RpcFixture("root") {}
  void SetUp() override {
    auto guide = test_book("Guide");
    // The slash in "sub/two" covers the step that turns page names into cache file names.
    guide.pages = {test_page("one", 1), test_page("sub/two", 2)};
    auto other = test_book("Guide Two");
    other.pages = {test_page("one", 1)};
    // This book sits in directory guide2 but in collection "other", so removing "guide" must
    // neither pick it nor touch its files through the shared prefix.
    other.pages[0].collection = "other";
    auto copy = test_book("Copy");
    copy.pages = {test_page("one", 1)};
    write_test_book(dir_, "root/alpha", "guide", guide);
    write_test_book(dir_, "root/alpha", "guide2", other);
    write_test_book(dir_, "root/beta", "copy", copy);  // same collection, later library
  }
  std::set<std::string> cache_files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(app_.libraries_dir / ".pdf_cache")) out.insert(e.path().filename());
    return out;
  }
};

TEST_F(ChangesTest, RemoveDeletesOnlyTheBooksOwnFiles) {
  const std::string h = "0123456789abcdef";
  // Nine cache files, of which the first four belong to "guide". The other five are near misses:
  // those of the neighbour guide2, one that is not a PDF and one without a hash.
  for (const std::string& f : std::vector<std::string>{"book_guide_" + h + ".pdf", "book_guide.hash", "page_guide_one_" + h + ".pdf",
                              "page_guide_sub_two_" + h + ".pdf", "book_guide2_" + h + ".pdf", "book_guide2.hash",
                              "page_guide2_one_" + h + ".pdf", "book_guide_notes.txt", "book_guide_x.pdf"}) {
    dir_.write("root/.pdf_cache/" + f, "x");
  }
  // Loads the list while the book still exists, so the later snapshot check shows that the removal
  // itself refreshed it.
  library::rebuild_book_list(app_.libraries_dir);

  Value r = call(Value{{"name", "guide"}}, rpc_collections_remove);
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["book"], "Guide");
  EXPECT_EQ(r["namespace"], "alpha");
  EXPECT_EQ(r["collection"], "guide");
  const std::string details = r["details"];
  // The prefix test pins the folder's deletion as the first detail, with another line after it.
  EXPECT_EQ(details.rfind("Deleted " + (app_.libraries_dir / "alpha/books/guide").string() + "\n", 0), 0u) << details;
  EXPECT_EQ(details.find("KVS"), std::string::npos);  // no embedder
  EXPECT_NE(details.find("Deleted cache page_guide_sub_two_" + h + ".pdf"), std::string::npos);

  EXPECT_FALSE(fs::exists(app_.libraries_dir / "alpha/books/guide"));
  EXPECT_TRUE(fs::exists(app_.libraries_dir / "beta/books/copy"));  // only the first book goes
  // Comparing the whole set catches both a file left over and one deleted too much.
  EXPECT_EQ(cache_files(), (std::set<std::string>{"book_guide2_" + h + ".pdf", "book_guide2.hash",
                                                  "page_guide2_one_" + h + ".pdf", "book_guide_notes.txt",
                                                  "book_guide_x.pdf"}));
  auto list = library::book_list_snapshot();
  ASSERT_TRUE(list);
  for (const auto& b : *list) EXPECT_NE(b.name, "guide");

  EXPECT_EQ(call(Value{{"name", "nothing"}}, rpc_collections_remove),
            (Value{{"code", 404}, {"message", "Collection 'nothing' not found in any library"}}));
  EXPECT_EQ(call(Value::array({"guide"}), rpc_collections_remove),
            (Value{{"code", -32602}, {"message", "Invalid params: missing 'name' parameter"}}));
}

TEST_F(ChangesTest, AddParams) {
  const Value no_source{{"code", -32602}, {"message", "Invalid params: at least one of 'path' or 'gitUrl' is required"}};
  EXPECT_EQ(call(Value::object(), rpc_collections_add), no_source);
  // A "gitUrl" of another type hides "git_url".
  EXPECT_EQ(call(Value{{"gitUrl", 5}, {"git_url", "https://example.invalid/r.git"}}, rpc_collections_add), no_source);
  for (const char* ns : {"", ".", "..", "a/b"}) {
    // A path is present in each call, so the code can only come from the namespace check, which
    // runs before any import.
    Value r = call(Value{{"path", "/tmp"}, {"namespace", ns}}, rpc_collections_add);
    EXPECT_EQ(r["code"], -32602) << ns;
  }
}

TEST_F(ChangesTest, ExportToDir) {
  dir_.write("src/docs/guide/.collection", "");
  dir_.write("src/docs/guide/a.md", "a");
  dir_.write("src/docs/guide/.hidden", "h");
  dir_.write("src/docs/guide/.ai/meta.toml", "m");
  dir_.write("src/docs/guide/img/p.png", "p");
  // The markers under node_modules and .git, and the one placed behind src/linked below, would
  // each raise collectionCount above 1 if the walk went there.
  dir_.write("src/node_modules/x/.collection", "");
  dir_.write("src/.git/y/.collection", "");
  dir_.write("outside/secret.txt", "secret");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "src/docs/guide/link");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "src/linked");
  dir_.write("outside/.collection", "");

  const std::string dest = (dir_ / "dest").string();
  // A "pull" that is not a boolean must not fail an export from a path.
  Value r = call(Value{{"path", (dir_ / "src").string()}, {"destination", dest}, {"pull", "yes"}}, rpc_collections_export_to_dir);
  EXPECT_EQ(r["collectionCount"], 1) << r.dump();
  // .collection, a.md, .hidden, img/p.png and the link.
  EXPECT_EQ(r["collections"], Value::array({Value{{"files", 5}, {"name", "guide"},
                                                  {"source", (dir_ / "src/docs/guide").string()}}}));
  EXPECT_EQ(r["totalFiles"], 5);
  EXPECT_EQ(r["errors"], Value::array());
  EXPECT_TRUE(fs::exists(dir_ / "dest/guide/.hidden"));
  EXPECT_TRUE(fs::exists(dir_ / "dest/guide/img/p.png"));
  EXPECT_FALSE(fs::exists(dir_ / "dest/guide/.ai"));
  // The link is copied as a link, not followed into what it points at.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "dest/guide/link")));
  EXPECT_FALSE(fs::exists(dir_ / "dest/outside"));

  // No marker anywhere: the whole tree, named after the source.
  dir_.write("plain/x/y.md", "y");
  Value plain = call(Value{{"path", (dir_ / "plain").string()}, {"destination", dest + "2"}}, rpc_collections_export_to_dir);
  EXPECT_EQ(plain["collections"], Value::array({Value{{"files", 1}, {"name", "plain"}}}));
  EXPECT_TRUE(fs::exists(dir_ / "dest2/x/y.md"));

  struct Case {
    Value params;
    Value answer;
  };
  // The first case names a source that is never looked at: the missing destination is reported
  // before it.
  const Case cases[] = {
      {Value{{"path", "/x"}}, Value{{"code", -32602}, {"message", "Invalid params: missing 'destination' parameter"}}},
      {Value{{"destination", dest}},
       Value{{"code", -32602}, {"message", "Invalid params: at least one of 'path' or 'gitUrl' is required as source"}}},
      {Value{{"path", (dir_ / "none").string()}, {"destination", dest}},
       Value{{"code", -32000}, {"message", "Source path does not exist: " + (dir_ / "none").string()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.params, rpc_collections_export_to_dir), c.answer) << c.params.dump();
  // The text starts like a git option instead of a URL. Only the start of the message is compared,
  // as the rest comes from the git layer.
  Value bad_git = call(Value{{"gitUrl", "--upload-pack=touch /tmp/x"}, {"destination", dest}}, rpc_collections_export_to_dir);
  EXPECT_EQ(bad_git["code"], -32000);
  EXPECT_EQ(bad_git["message"].get<std::string>().rfind("Failed to clone git repo: ", 0), 0u) << bad_git;
}

}  // namespace
}  // namespace orvo::server::rpc
