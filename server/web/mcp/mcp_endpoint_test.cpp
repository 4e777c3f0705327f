/*
 * Tests the MCP endpoint through real POST /mcp calls against the fixture's small library with one
 * book, "guide". The envelope tests compare answers byte for byte. The tool tests go through
 * helpers that build a tools/call request, take its result and parse the JSON held as text inside
 * it. The embedder and the language model are started only in the search and ask test, so the
 * others show what works without them. One last test calls the serializer directly.
 */
#include "server/web/mcp/mcp_endpoint.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "server/web/mcp/mcp_tools.hpp"
#include "server/web/rpc/rpc_dispatch.hpp"
#include "server/web/web_test_support.hpp"

namespace orvo::server {
namespace {

namespace fs = std::filesystem;
using testing::Value;

class McpTest : public testing::WebFixture {
 protected:
  // Checks the status and content type on every call, since errors also travel as 200, and returns
  // the raw body so that member order can be compared.
  std::string mcp(const std::string& body) {
    auto r = call("POST", "/mcp", body, "text/plain");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    return r.body;
  }
  // The result of a tools/call, and its single text item.
  Value tool(const std::string& name, const std::string& arguments_json) {
    // The arguments are pasted in as they stand and must be valid JSON; the name is put between
    // quotes without escaping.
    auto answer = core::json::parse(mcp(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
                                        R"(","arguments":)" + arguments_json + "}}"));
    EXPECT_TRUE(answer.ok());
    // An unreadable answer has already failed the test above; the null value only gives the caller
    // something to go on with.
    return answer.ok() ? (*answer)["result"] : Value();
  }
  // Reads the first content item only. A tool's note, where there is one, follows as a second
  // item.
  static std::string text_of(const Value& result) { return result["content"][0]["text"].get<std::string>(); }
  // For tools expected to succeed: the payload is JSON written as a string inside the JSON answer,
  // so it is parsed a second time here.
  static Value value_of(const Value& result) {
    EXPECT_FALSE(result.contains("isError")) << result.dump();
    return core::json::parse(text_of(result)).value();
  }
};

TEST_F(McpTest, EnvelopeAnswers) {
  struct Case {
    std::string body;
    std::string answer;
  };
  // The ids cover absent, number, null, string and object; the object keeps "z" before "a", which
  // a sorting type would swap. Method names are case-sensitive, so "Ping" is unknown. The client's
  // "2099-01-01" does not change the version in the answer. Four ways of giving no usable tool
  // name share one error, whereas an unknown tool is a flagged result.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", R"({"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"1.0","method":"ping","id":7})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping","id":null})", R"({"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping","id":"a-1","params":null})", R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping","id":{"z":1,"a":2}})", R"({"jsonrpc":"2.0","id":{"z":1,"a":2},"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"Ping","id":3})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: Ping"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: notifications/cancelled"}})"},
      {R"({"jsonrpc":"2.0","method":"initialize","id":1,"params":{"protocolVersion":"2099-01-01"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
       R"("serverInfo":{"name":"orvo-books","version":"0.1.5"}}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","id":2,"params":{"name":""}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Missing 'name' in tools/call params"}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","id":2})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Missing 'name' in tools/call params"}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","id":2,"params":["search"]})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Missing 'name' in tools/call params"}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","id":2,"params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Missing 'name' in tools/call params"}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","id":4,"params":{"name":"Search"}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"text":"Unknown tool: Search","type":"text"}],"isError":true}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp(c.body), c.answer) << c.body;
}

TEST_F(McpTest, UnreadableRequestsAreParseErrorsWithoutId) {
  // In turn: no JSON at all, no fields, no method, a batch array, a jsonrpc that is not a string,
  // and a method given twice. Two of them carry an id, which the answer must still leave out.
  for (const std::string body : {"", "{}", R"({"jsonrpc":"2.0","id":1})", R"([{"jsonrpc":"2.0","method":"ping"}])",
                                 R"({"jsonrpc":2,"method":"ping","id":1})", R"({"jsonrpc":"2.0","method":"ping","method":"x"})"}) {
    auto v = core::json::parse(mcp(body));
    ASSERT_TRUE(v.ok()) << body;
    EXPECT_FALSE(v->contains("id")) << body;
    EXPECT_EQ((*v)["error"]["code"], -32700) << body;
    // Only the prefix is fixed; the rest is the detail of what could not be read.
    EXPECT_TRUE((*v)["error"]["message"].get<std::string>().starts_with("Parse error: ")) << v->dump();
  }
}

TEST_F(McpTest, ToolListIsFixed) {
  auto v = core::json::parse(mcp(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")).value();
  const Value& tools = v["result"]["tools"];
  // The names are gathered in answer order, so the comparison below pins the order of the tools as
  // well as the set.
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    // Every schema is closed: a client that checks against it will refuse a misspelt argument.
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"libraries_list", "books_list", "book_pages", "page_read", "search", "ask"}));
  // A tool without parameters still has an empty properties object, but no "required" member at
  // all.
  EXPECT_EQ(tools[0]["inputSchema"]["properties"], Value::object());
  EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[3]["inputSchema"]["required"], (Value{"book", "page"}));
  // The whole object is compared, so a change to the limits or the wording shows up here.
  EXPECT_EQ(tools[4]["inputSchema"]["properties"]["limit"],
            (Value{{"type", "integer"}, {"minimum", 1}, {"maximum", 50},
                   {"description", "Maximum number of results (default: 10)"}}));
  EXPECT_EQ(tools[0]["description"],
            "List all available libraries (namespaces) with their book counts. Libraries group related books by "
            "topic (e.g. Lunderos, BrenVik, Vintrelo).");
}

TEST_F(McpTest, PageReadIsPrettyPrintedAndFindsRelativePaths) {
  auto result = tool("page_read", R"({"book":"guide","page":"setup"})");
  // Compares the exact text: two-space indentation, sorted keys, and the page's line breaks
  // escaped inside the content string.
  EXPECT_EQ(text_of(result),
            "{\n  \"book\": \"guide\",\n  \"content\": \"# Setup\\n\\nBoil eggs for seven minutes.\\n\",\n  \"page\": "
            "\"setup\",\n  \"page_number\": 2,\n  \"title\": \"Setup\"\n}");
  // By relative_path; the title falls back to the stem of the page name.
  Value intro = value_of(tool("page_read", R"({"book":"guide","page":"intro.md"})"));
  // The name comes back as it was asked for, though book_pages lists this same page as
  // "guide/intro.md".
  EXPECT_EQ(intro["page"], "intro.md");
  EXPECT_EQ(intro["title"], "intro");
  EXPECT_EQ(intro["content"], "Welcome.\n");
}

// A page file that links out of the book's content folder is read by no
// reader of pages: each answers as it does for a page whose file is missing.
TEST_F(McpTest, PageLinksOutOfTheBookAreNotRead) {
  const fs::path content = root_ / library_ / "books" / "guide" / "content";
  tmp_.write("private.md", "PRIVATE NOTES");
  // The file is swapped for a link of the same name, so the book still lists the page "setup"
  // while its content now lies outside the content folder.
  fs::remove(content / "setup.md");
  fs::create_symlink(tmp_.path() / "private.md", content / "setup.md");
  fs::remove(content / "intro.md");  // the missing page to compare with
  // Calls the RPC handler directly, as a second reader of pages beside the MCP tool.
  const auto get_page = [&](const std::string& page) {
    return rpc::handle_rpc_request(
        app_, R"({"jsonrpc":"2.0","id":1,"method":"books.getPage","params":{"book":"guide","page":")" + page + "\"}}");
  };
  struct Case {
    std::string name;
    std::function<std::string(const std::string& page)> read;
    std::string answer_prefix;  // of the linked page's answer
  };
  // The two readers report a missing file differently: page_read gives an error text, while
  // books.getPage gives empty content, which dumps as two quote characters.
  const std::vector<Case> cases = {
      {"page_read",
       [&](const std::string& page) { return text_of(tool("page_read", R"({"book":"guide","page":")" + page + "\"}")); },
       "Failed to read page content"},
      {"books.getPage",
       [&](const std::string& page) {
         auto answer = core::json::parse(get_page(page));
         // "unparsed" does not match the expected prefix, so an unreadable answer fails the case
         // instead of passing it.
         return answer.ok() ? (*answer)["result"]["content"].dump() : std::string("unparsed");
       },
       "\"\""},
  };
  for (const auto& c : cases) {
    // The linked page must not show the private text and must answer like the deleted one; the
    // same prefix is then checked on "intro.md", so a link can't be told from a missing file by
    // it.
    const std::string linked = c.read("setup");
    EXPECT_EQ(linked.find("PRIVATE"), std::string::npos) << c.name << ": " << linked;
    EXPECT_TRUE(linked.starts_with(c.answer_prefix)) << c.name << ": " << linked;
    EXPECT_TRUE(c.read("intro.md").starts_with(c.answer_prefix)) << c.name;
  }
}

TEST_F(McpTest, ToolErrorsAreResultsFlaggedIsError) {
  struct Case {
    std::string name;
    std::string arguments;
    std::string text;
  };
  // A parameter of the wrong type gets the same message as one left out, as with "book":7. An
  // empty question does count as given: it passes that check and fails later, for want of content.
  // A book name with "../" is answered as an unknown book.
  const std::vector<Case> cases = {
      {"page_read", "{}", "Missing required parameter: book"},
      {"page_read", R"({"book":"guide"})", "Missing required parameter: page"},
      {"page_read", R"({"book":"guide","page":"nope"})", "Page not found: nope in book guide"},
      {"page_read", R"({"book":"../guide","page":"setup"})", "Book not found: ../guide"},
      {"book_pages", R"({"book":"../x"})", "Book not found: ../x"},
      {"book_pages", R"({"book":7})", "Missing required parameter: book"},
      {"search", R"({"query":5})", "Missing required parameter: query"},
      {"ask", "{}", "Missing required parameter: question"},
      {"ask", R"({"question":""})", "No relevant content found for this question"},
  };
  for (const auto& c : cases) {
    auto result = tool(c.name, c.arguments);
    EXPECT_EQ(text_of(result), c.text) << c.name << " " << c.arguments;
    // The flag is what tells these texts from a tool's normal output, since both arrive as a
    // result.
    EXPECT_EQ(result["isError"], true) << c.name;
  }
}

TEST_F(McpTest, BookAndLibraryListings) {
  Value pages = value_of(tool("book_pages", R"({"book":"guide"})"));
  // Page numbers start at 1. The first page has no title of its own and is listed under the stem
  // of its file name.
  EXPECT_EQ(pages, (Value{{{"name", "guide/intro.md"}, {"page_number", 1}, {"title", "intro"}},
                          {{"name", "setup"}, {"page_number", 2}, {"title", "Setup"}}}));

  const Value guide = {{"name", "guide"}, {"page_count", 2}, {"tags", Value::array()}, {"title", "The Guide"}};
  // A list that is not narrowed to one library may hold entries from elsewhere, so only the
  // fixture's own book or library is kept for the comparison.
  auto mine = [&](const Value& list) {
    Value out = Value::array();
    for (const auto& e : list)
      if (e["name"] == "guide" || e["name"] == library_) out.push_back(e);
    return out;
  };
  EXPECT_EQ(value_of(tool("books_list", R"({"library":")" + library_ + "\"}")), Value::array({guide}));
  // An unknown library gives an empty list, not an error.
  EXPECT_EQ(value_of(tool("books_list", R"({"library":"elsewhere"})")), Value::array());
  // A library that is not a string is treated as not given, so all books come back and have to be
  // filtered.
  EXPECT_EQ(mine(value_of(tool("books_list", R"({"library":3})"))), Value::array({guide}));
  // Without arguments at all, as with {}.
  auto bare = core::json::parse(mcp(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"books_list"}})"));
  EXPECT_EQ(mine(core::json::parse(text_of((*bare)["result"])).value()), Value::array({guide}));

  EXPECT_EQ(mine(value_of(tool("libraries_list", "{}"))),
            Value::array({{{"book_count", 1}, {"display_name", "The Library"}, {"name", library_}}}));
}

// The servers are started one by one: search needs only the embedder, and ask is tried once before
// the language model runs and once after.
TEST_F(McpTest, SearchAndAskThroughTheStandIns) {
  start_embedder();
  Value hits = value_of(tool("search", R"({"query":"how long do eggs boil","library":")" + library_ + "\"}"));
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["book_dir"], "guide");
  EXPECT_EQ(hits[0]["page"], "setup");
  EXPECT_EQ(hits[0]["question"], "How long do eggs boil?");
  EXPECT_EQ(hits[0]["answer"], "Seven minutes.");
  EXPECT_TRUE(hits[0].contains("relevance_percent"));
  // A limit of 0 and an empty query both give an empty list instead of an error, and the limit "5"
  // sent as a string does not make the search fail.
  EXPECT_EQ(value_of(tool("search", R"({"query":"eggs","limit":0,"library":")" + library_ + "\"}")), Value::array());
  EXPECT_EQ(value_of(tool("search", R"({"query":"","library":")" + library_ + "\"}")), Value::array());
  EXPECT_EQ(value_of(tool("search", R"({"query":"eggs","limit":"5","library":")" + library_ + "\"}")).size(), 1u);

  // No provider key: the chat fails.
  auto failed = tool("ask", R"({"question":"how long do eggs boil","library":")" + library_ + "\"}");
  // The failed chat is reported like any other tool failure, as a flagged result with its own
  // prefix.
  EXPECT_EQ(failed["isError"], true);
  EXPECT_TRUE(text_of(failed).starts_with("AI error: ")) << text_of(failed);

  start_llm();
  Value asked = value_of(tool("ask", R"({"question":"how long do eggs boil","library":")" + library_ + "\"}"));
  EXPECT_FALSE(asked["answer"].get<std::string>().empty());
  // The page left out while no provider answered is in now too.
  ASSERT_EQ(asked["sources"].size(), 2u) << asked["sources"].dump();
  // The first source is compared whole, so its members and its relevance are pinned; for the
  // second, only the page matters.
  EXPECT_EQ(asked["sources"][0], (Value{{"book", "guide"}, {"page", "setup"}, {"relevance_percent", 95}, {"topic", "people"}}));
  EXPECT_EQ(asked["sources"][1]["page"], "guide/intro.md");
}

// Calls the serializer without a server, which makes it possible to give it a response that no
// request would easily produce.
TEST(McpSerialize, LeavesOutAbsentMembers) {
  McpResponse r;
  r.error = McpError{-1, "x"};
  // The absent id and result are left out entirely, not written as null.
  EXPECT_EQ(serialize_mcp_response(r).value(), R"({"jsonrpc":"2.0","error":{"code":-1,"message":"x"}})");
  McpResponse bad;
  // The byte 0xFF never occurs in valid UTF-8, so the result can't be written. The serializer
  // reports this as an error value, which handle_mcp_request turns into a -32603 answer.
  bad.result = Value("\xff");
  EXPECT_FALSE(serialize_mcp_response(bad).ok());
}

}  // namespace
}  // namespace orvo::server
