// books.getPage and books.getPages on a book exported from a book file whose
// pages have names that end like one another's and sources in folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library/books/book_list.hpp"
#include "library/ops/book_export_all.hpp"
#include "server/web/rpc/rpc_test_support.hpp"

namespace orvo::server::rpc {
namespace {

using namespace testing;

// docs/books/api: Agent, api/MockAgent, api/Pool, guide/Agent (two pages
// named Agent, in different folders), exported from its book.toml.
class NavigationTest : public RpcFixture {
 protected:
  void SetUp() override {
    const auto coll = dir_.path() / "docs/collections/ref";
    dir_.write("docs/collections/ref/.collection", "name: ref\n");
    dir_.write("docs/collections/ref/Agent.md", "# Agent\n");
    dir_.write("docs/collections/ref/api/MockAgent.md", "# Mock agent\n");
    dir_.write("docs/collections/ref/api/Pool.md", "# Pool\n");
    dir_.write("docs/collections/ref/guide/Agent.md", "# Agent guide\n");
    std::string toml = "name = \"api\"\n\n[[scan]]\npath = \"" + coll.string() + "\"\nnamespace = \"docs\"\n";
    for (const char* src : {"Agent", "api/MockAgent", "api/Pool", "guide/Agent"}) {
      toml += std::string("\n[[pages]]\nsrc = \"") + src + "\"\ncollection = \"ref\"\n";
    }
    dir_.write("docs/books/api/book.toml", toml);
    library::ops::OpsConfig config;
    config.libraries_dir = dir_.path();
    config.skip_discover = true;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto exported = library::ops::export_all_books(config);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(exported.ok());
    library::rebuild_book_list(dir_.path());
  }

  Value page(const std::string& name) { return call(Value{{"book", "api"}, {"page", name}}, rpc_books_get_page); }
};

TEST_F(NavigationTest, OnePageIsCurrentAndItsNeighboursAreTheBooks) {
  struct Case {
    std::string page;  // as asked
    std::string content;
    std::string path;  // the answer's
    std::string own;   // its own path in the navigation
    std::string prev;
    std::string next;
  };
  // The two pages of file name Agent are named after their paths
  // ("agent", "guide_agent"); each is still found by its src.
  const Case cases[] = {
      {"Agent", "# Agent\n", "Agent.md", "agent", "", "api/MockAgent"},
      {"agent", "# Agent\n", "Agent.md", "agent", "", "api/MockAgent"},
      {"MockAgent", "# Mock agent\n", "api/MockAgent.md", "api/MockAgent", "agent", "api/Pool"},
      {"api/MockAgent", "# Mock agent\n", "api/MockAgent.md", "api/MockAgent", "agent", "api/Pool"},
      {"api/Pool", "# Pool\n", "api/Pool.md", "api/Pool", "api/MockAgent", "guide/Agent"},
      {"guide/Agent", "# Agent guide\n", "guide/Agent.md", "guide/Agent", "api/Pool", ""},
  };
  for (const Case& c : cases) {
    const Value answer = page(c.page);
    ASSERT_TRUE(answer.contains("content")) << c.page << ": " << answer.dump();
    EXPECT_EQ(answer["content"], c.content) << c.page;
    EXPECT_EQ(answer["path"], c.path) << c.page;
    EXPECT_EQ(answer["prevPath"], c.prev) << c.page;
    EXPECT_EQ(answer["nextPath"], c.next) << c.page;
    std::vector<std::string> current;
    for (const auto& other : answer["otherPages"]) {
      if (other["isCurrent"] == true) current.push_back(other["path"]);
    }
    EXPECT_EQ(current, std::vector<std::string>{c.own}) << c.page << ": " << answer.dump();
  }
  EXPECT_EQ(page("api/Missing"), error_value(404, "Page 'api/Missing' not found in 'api'"));
}

TEST_F(NavigationTest, PagesListTheirFolders) {
  std::vector<std::string> paths, names;
  for (const auto& p : call(Value{{"name", "api"}}, rpc_books_get_pages)) {
    paths.push_back(p["path"]);
    names.push_back(p["name"]);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"agent", "api/MockAgent", "api/Pool", "guide/Agent"}));
  EXPECT_EQ(names, (std::vector<std::string>{"agent", "MockAgent", "Pool", "guide_agent"}));
}

std::vector<std::string> listed(const Value& answer) {
  std::vector<std::string> out;
  for (const auto& p : answer["otherPages"]) out.push_back(p["path"]);
  return out;
}

// The page list is made once per version of the book list: a page made
// blank in place drops out of it only at the next rebuild, while the page's
// own file is read as it is now.
TEST_F(NavigationTest, PagesAreKeptUntilTheBookListChanges) {
  const std::vector<std::string> all{"agent", "api/MockAgent", "api/Pool", "guide/Agent"};
  EXPECT_EQ(listed(page("Agent")), all);
  dir_.write("docs/books/api/content/api/Pool.md", "---\ntitle: x\n---\n\n");
  dir_.write("docs/books/api/content/Agent.md", "# Agent, again\n");
  const Value again = page("Agent");
  EXPECT_EQ(listed(again), all);
  EXPECT_EQ(again["content"], "# Agent, again\n");

  library::rebuild_book_list(dir_.path());
  EXPECT_EQ(listed(page("Agent")), (std::vector<std::string>{"agent", "api/MockAgent", "guide/Agent"}));
  // A blank page is still found; it is not listed, so it has no neighbours.
  const Value blank = page("api/Pool");
  EXPECT_EQ(blank["prevPath"], "");
  EXPECT_EQ(blank["nextPath"], "");

  // A link put in the way of a page's file since is not followed out.
  namespace fs = std::filesystem;
  EXPECT_EQ(page("api/MockAgent")["content"], "# Mock agent\n");
  dir_.write("elsewhere/MockAgent.md", "secret\n");
  fs::remove_all(dir_.path() / "docs/books/api/content/api");
  fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "docs/books/api/content/api");
  EXPECT_EQ(page("api/MockAgent")["content"], "");
}

}  // namespace
}  // namespace orvo::server::rpc
