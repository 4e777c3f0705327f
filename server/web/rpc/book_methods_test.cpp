// books.getPage and books.getPages on a book exported from a book file whose
// pages have names that end like one another's and sources in folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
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

// A page's answer as the tree writer writes it: its own fields, its
// content, and the book's listed pages (books.getPages) with the current
// one, at `current` among them (npos: not listed), marked and its
// neighbours named.
struct TreeAnswer {
  std::string book;
  std::string content;
  std::size_t current;
  std::string page;
  std::uint64_t number;
  std::string path;
  std::string title;

  std::string write(const Value& listed) const {
    Value others = Value::array();
    for (std::size_t i = 0; i < listed.size(); ++i) {
      others.push_back(Value{{"displayTitle", listed[i]["title"]}, {"isCurrent", i == current}, {"path", listed[i]["path"]}});
    }
    const bool in = current < listed.size();
    const Value prev = in && current > 0 ? listed[current - 1]["path"] : Value("");
    const Value next = in && current + 1 < listed.size() ? listed[current + 1]["path"] : Value("");
    const Value answer{{"book", book},        {"content", content}, {"nextPath", next}, {"otherPages", others},
                       {"page", page},        {"pageNumber", number}, {"path", path},  {"prevPath", prev},
                       {"title", title}};
    return core::json::write(answer).value();
  }
};

std::string get_page_body(const std::string& book, const std::string& page) {
  return core::json::write(Value{{"jsonrpc", "2.0"}, {"method", "books.getPage"},
                                 {"params", Value{{"book", book}, {"page", page}}}, {"id", 1}})
      .value();
}

std::string enveloped(const std::string& result) { return R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":1})"; }

// Both ways of answering give the bytes of the tree: the pool's, which
// keeps the book's page answers, and the listener's from them. The book of
// folders with a blank page, and a book of a hundred pages.
TEST_F(NavigationTest, AnswersAreTheTreesBytesOnThePoolAndFromMemory) {
  dir_.write("docs/books/api/content/api/Pool.md", "---\ntitle: x\n---\n\n");
  auto hundred = library::testing::test_book("Hundred");
  for (std::uint64_t i = 0; i < 100; ++i) {
    const std::string name = "p" + std::to_string(i);
    hundred.pages.push_back(library::testing::test_page(name, i + 1));
    hundred.pages.back().title = "Page \"" + std::to_string(i) + "\"";
    dir_.write("docs/books/hundred/content/" + name + ".md", "# Page " + std::to_string(i) + "\n\tbody\n");
  }
  library::testing::write_test_book(dir_, "docs", "hundred", hundred);
  library::rebuild_book_list(dir_.path());

  const std::size_t npos = std::string::npos;
  const TreeAnswer cases[] = {
      {"api", "# Agent\n", 0, "agent", 1, "Agent.md", "agent"},
      {"api", "# Mock agent\n", 1, "MockAgent", 2, "api/MockAgent.md", "MockAgent"},
      {"api", "---\ntitle: x\n---\n\n", npos, "Pool", 3, "api/Pool.md", "Pool"},
      {"api", "# Agent guide\n", 2, "guide_agent", 4, "guide/Agent.md", "guide_agent"},
      {"hundred", "# Page 0\n\tbody\n", 0, "p0", 1, "p0.md", "Page \"0\""},
      {"hundred", "# Page 49\n\tbody\n", 49, "p49", 50, "p49.md", "Page \"49\""},
      {"hundred", "# Page 99\n\tbody\n", 99, "p99", 100, "p99.md", "Page \"99\""},
  };
  for (const TreeAnswer& c : cases) {
    const std::string tree = c.write(call(Value{{"name", c.book}}, rpc_books_get_pages));
    const std::string body = get_page_body(c.book, c.path);
    const auto pool = rpc_books_get_page_text(Value{{"book", c.book}, {"page", c.path}}, app_);
    ASSERT_TRUE(pool.ok()) << c.path;
    EXPECT_EQ(pool.value(), tree) << c.path;
    EXPECT_EQ(answer_rpc_from_memory(app_, body), std::optional<std::string>(enveloped(tree))) << c.path;
    EXPECT_EQ(handle_rpc_request(app_, body), enveloped(tree)) << c.path;
  }
}

// From memory a page's file is read as it is now, and only when that takes
// no more than opening a small regular file with no link in its way; any
// other is left to the pool, which answers as it always has.
TEST_F(NavigationTest, PagesFromMemoryAreTheirFilesAsTheyAreNow) {
  namespace fs = std::filesystem;
  const std::string body = get_page_body("api", "api/Pool");
  const auto content = [&]() -> std::optional<std::string> {
    const auto answer = answer_rpc_from_memory(app_, body);
    if (!answer) return std::nullopt;
    return core::json::parse(*answer).value()["result"]["content"].get<std::string>();
  };
  const auto pool_content = [&] { return page("api/Pool")["content"].get<std::string>(); };
  EXPECT_EQ(content(), std::nullopt);  // not kept yet
  EXPECT_EQ(pool_content(), "# Pool\n");
  EXPECT_EQ(content(), "# Pool\n");

  const fs::path file = dir_.path() / "docs/books/api/content/api/Pool.md";
  dir_.write("docs/books/api/content/api/Pool.md", "# Lake\n");  // in place, same size
  EXPECT_EQ(content(), "# Lake\n");
  dir_.write("elsewhere/Pool.md", "# Pond, renamed over\n");
  fs::rename(dir_.path() / "elsewhere/Pool.md", file);
  EXPECT_EQ(content(), "# Pond, renamed over\n");

  const std::string large(64 * 1024 + 1, 'x');
  dir_.write("docs/books/api/content/api/Pool.md", large);
  EXPECT_EQ(content(), std::nullopt);
  EXPECT_EQ(pool_content(), large);

  dir_.write("docs/books/api/content/api/Pool.md", "\xff\xfe\n");  // not UTF-8
  EXPECT_EQ(content(), std::nullopt);
  EXPECT_EQ(pool_content(), "");

  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // never waited on
  EXPECT_EQ(content(), std::nullopt);
  fs::remove(file);
  EXPECT_EQ(content(), std::nullopt);
  EXPECT_EQ(pool_content(), "");

  dir_.write("elsewhere/secret/Pool.md", "secret\n");
  fs::remove_all(dir_.path() / "docs/books/api/content/api");
  fs::create_directory_symlink(dir_.path() / "elsewhere/secret", dir_.path() / "docs/books/api/content/api");
  EXPECT_EQ(content(), std::nullopt);
  EXPECT_EQ(pool_content(), "");
}

// Requests for a page in other forms: each one answered from memory is
// answered as the pool answers it, and only a readable kept page is.
TEST_F(NavigationTest, RequestFormsFromMemoryAreAnsweredAsOnThePool) {
  (void)page("Agent");  // keeps the book's page answers
  struct Case {
    const char* name;
    std::string body;
    bool from_memory;
  };
  const Case cases[] = {
      {"plain", R"({"jsonrpc":"2.0","method":"books.getPage","params":{"book":"api","page":"api/Pool"},"id":1})", true},
      {"members in another order", R"({"params":{"page":"Agent","book":"api"},"id":"x","method":"books.getPage","jsonrpc":"2.0"})", true},
      {"whitespace", " {\"jsonrpc\" : \"2.0\", \"method\":\"books.getPage\",\"params\": { \"book\" :\"api\" ,\n\"page\":\"MockAgent\" } ,\"id\":7}", true},
      {"a repeated name keeps its last value",
       R"({"jsonrpc":"2.0","method":"books.getPage","params":{"book":"api","page":"Agent","page":"api/Pool"},"id":1})", true},
      {"an escape", R"({"jsonrpc":"2.0","method":"books.getPage","params":{"book":"api","page":"api\/Pool"},"id":1})", true},
      {"five members", R"({"jsonrpc":"2.0","method":"books.getPage","params":{"a":"1","b":"2","c":"3","book":"api","page":"Agent"},"id":1})", true},
      {"a value not a string", R"({"jsonrpc":"2.0","method":"books.getPage","params":{"book":"api","page":1},"id":1})", false},
      {"no page", R"({"jsonrpc":"2.0","method":"books.getPage","params":{"book":"api"},"id":1})", false},
      {"empty params", R"({"jsonrpc":"2.0","method":"books.getPage","params":{},"id":1})", false},
      {"params as a list", R"({"jsonrpc":"2.0","method":"books.getPage","params":["api","Agent"],"id":1})", false},
      {"a page not in the book", R"({"jsonrpc":"2.0","method":"books.getPage","params":{"book":"api","page":"nope"},"id":1})", false},
      {"a book not kept", R"({"jsonrpc":"2.0","method":"books.getPage","params":{"book":"other","page":"Agent"},"id":1})", false},
      {"cut short", R"({"jsonrpc":"2.0","method":"books.getPage","params":{"book":"api","page":"Agent"},"id":1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = answer_rpc_from_memory(app_, c.body);
    ASSERT_EQ(answer.has_value(), c.from_memory);
    if (answer) {
      EXPECT_EQ(*answer, handle_rpc_request(app_, c.body));
    }
  }
}

}  // namespace
}  // namespace orvo::server::rpc
