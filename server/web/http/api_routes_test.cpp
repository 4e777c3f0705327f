#include "server/web/http/api_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "library/vectorsdk/test_support.hpp"
#include "server/web/http/ai_summary.hpp"
#include "server/web/rpc/rpc_methods.hpp"
#include "server/web/web_test_support.hpp"

namespace orvo::server {
namespace {

using testing::Value;

class ApiRoutesTest : public testing::WebFixture {
 protected:
  // Keeps the entries named "guide", so that a test can compare the whole array whatever other
  // books the list holds.
  Value mine(const Value& books) {
    Value out = Value::array();
    for (const auto& b : books)
      if (b["name"] == "guide") out.push_back(b);
    return out;
  }
};

TEST_F(ApiRoutesTest, BooksAndNamespaces) {
  // The route has no parameters; the unknown one in the address must not change the answer.
  EXPECT_EQ(mine(call_json("GET", "/api/books?ignored=1")),
            (Value{{{"name", "guide"}, {"pageCount", 2}, {"tags", Value::array()}, {"title", "The Guide"}}}));
  Value ns = call_json("GET", "/api/namespaces");
  bool found = false;
  // Looks for the fixture's library among the entries, so other libraries in the list do no harm.
  for (const auto& e : ns["namespaces"])
    if (e == Value{{"displayName", "The Library"}, {"name", library_}}) found = true;
  EXPECT_TRUE(found) << ns.dump();
}

// First the missing and the empty query through the route, which must answer alike, then the
// parameters through read_web_search_query directly, where each parsed field can be compared.
TEST_F(ApiRoutesTest, SearchQueryReading) {
  EXPECT_EQ(call("GET", "/api/search").body, R"({"error":"No query provided"})");
  EXPECT_EQ(call("GET", "/api/search?q=").body, R"({"error":"No query provided"})");

  struct Case {
    std::string query;
    std::uint64_t limit;
    std::optional<std::string> ns;
    std::vector<std::string> topics;
  };
  // Both "%2B5" and "+5" must mean 5, although form decoding turns a bare plus into a space;
  // "%205" is a real space before the digit and falls back to 20. A repeated limit takes its last
  // value, and one too large for 64 bits gives 20 again.
  const std::vector<Case> cases = {
      {"q=x&limit=abc", 20, {}, {}},
      {"q=x&limit=-1", 20, {}, {}},
      {"q=x&limit=", 20, {}, {}},
      {"q=x&limit=%2B5", 5, {}, {}},
      {"q=x&limit=+5", 5, {}, {}},
      {"q=x&limit=+", 20, {}, {}},
      {"q=x&limit=%205", 20, {}, {}},
      {"q=x&limit=+5&limit=7", 7, {}, {}},
      {"q=x&limit=0", 0, {}, {}},
      {"q=x&limit=99999999999999999999999", 20, {}, {}},
      {"q=x&library=a&ns=b", 20, "a", {}},
      {"q=x&ns=b", 20, "b", {}},
      {"q=x&topics=business,%20technology,,&limit=1&limit=2", 2, {}, {"business", "technology"}},
  };
  for (const auto& c : cases) {
    core::http::Request r;
    r.method = "GET";
    r.target = "/api/search?" + c.query;
    // The context needs the raw query as well as the decoded pairs: the limit is read again from
    // the raw text to keep its plus sign.
    RequestContext ctx{r, "/api/search", c.query, {}, {}, {}};
    // The router's own decoding of the query, as the route sees it.
    std::string_view rest = c.query;
    // Cuts one pair off the front per pass. Without a further "&" the pair is all that is left and
    // `rest` becomes empty, which ends the loop; a pair without "=" gets an empty value. The
    // decoded results are dereferenced at once, so case queries must hold valid percent escapes.
    while (!rest.empty()) {
      auto amp = rest.find('&');
      auto pair = rest.substr(0, amp);
      auto eq = pair.find('=');
      ctx.query_params.emplace_back(*percent_decode(pair.substr(0, eq), true),
                                    *percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true));
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    const auto w = read_web_search_query(ctx);
    EXPECT_EQ(w.limit, c.limit) << c.query;
    EXPECT_EQ(w.namespace_name, c.ns) << c.query;
    EXPECT_EQ(w.topics, c.topics) << c.query;
  }
}

TEST_F(ApiRoutesTest, SearchThroughTheEmbedder) {
  start_embedder();
  Value v = call_json("GET", "/api/search?q=how+long+do+eggs+boil&library=" + library_);
  ASSERT_EQ(v["count"], 1) << v.dump();
  // The echoed query has spaces where the address had pluses, which shows that it was decoded.
  EXPECT_EQ(v["query"], "how long do eggs boil");
  const Value& hit = v["results"][0];
  EXPECT_EQ(hit["bookDir"], "guide");
  EXPECT_EQ(hit["pageNumber"], 2);
  EXPECT_EQ(hit["topic"], "people");
  EXPECT_EQ(hit["answer"], "Seven minutes.");
  EXPECT_TRUE(hit["lineNumber"].is_null());
  EXPECT_TRUE(hit["distance"].is_number());
  EXPECT_FALSE(hit.contains("link"));
  // A limit of 0 is a valid search with no hits, not an error. Comparing the whole body also pins
  // the sorted keys and the absence of a warning.
  EXPECT_EQ(call("GET", "/api/search?q=xyz&limit=0&ns=" + library_).body, R"({"count":0,"query":"xyz","results":[]})");
}

// The warning of each search door for one query: /rpc search.query and
// /api/search carry it as `warning` (with no hits), MCP search and ask as
// isError, GET /api/ai-summary as its `error`.
struct DoorWarnings {
  std::string rpc, web, mcp, ask, summary;
};

class SearchDoorsTest : public ApiRoutesTest {
 protected:
  // Asks all five doors in turn and collects the text each gives for finding nothing. `query` and
  // `library` are pasted unescaped into addresses and JSON, so they must be plain words such as
  // "eggs".
  DoorWarnings warnings(const std::string& query, const std::string& library) {
    DoorWarnings w;
    auto r = rpc::rpc_search_query(Value{{"query", query}, {"library", library}}, app_);
    if (r.ok()) {
      EXPECT_EQ((*r)["results"], Value::array()) << r->dump();
      w.rpc = r->value("warning", "");
    } else {
      // An rpc error is kept as text with a prefix of its own, so a door that fails outright
      // cannot pass for one that returned a warning.
      w.rpc = "error: " + r.error().message;
    }
    const Value v = call_json("GET", "/api/search?q=" + query + "&library=" + library);
    EXPECT_EQ(v["results"], Value::array()) << v.dump();
    EXPECT_EQ(v["count"], 0) << v.dump();
    w.web = v.value("warning", "");
    const Value m = call_json("POST", "/mcp",
                              R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search",)"
                              R"("arguments":{"query":")" + query + R"(","library":")" + library + R"("}}})",
                              "text/plain");
    // An MCP result not marked isError leaves the text empty, and the caller's search for the
    // expected pieces then fails.
    w.mcp = m["result"].value("isError", false) ? m["result"]["content"][0].value("text", "") : "";
    const Value a = call_json("POST", "/mcp",
                              R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ask",)"
                              R"("arguments":{"question":")" + query + R"(","library":")" + library + R"("}}})",
                              "text/plain");
    w.ask = a["result"].value("isError", false) ? a["result"]["content"][0].value("text", "") : "";
    // This door names the library `ns`, where the others say `library`.
    w.summary = call_json("GET", "/api/ai-summary?q=" + query + "&ns=" + library).value("error", "");
    return w;
  }

  // Searches until the library is indexed, so that a later search makes one
  // embedder call.
  void index_library() {
    const Value v = call_json("GET", "/api/search?q=how+long+do+eggs+boil&library=" + library_);
    // ASSERT leaves only this helper, so the calling test goes on after a failure here.
    ASSERT_EQ(v["count"], 1) << v.dump();
  }

  // A recording embedder in front of the stand-in, whose faults the cases
  // script.
  void start_recorder() {
    // The embedder must run first, because the recorder is given its socket. From then on the app
    // is pointed at the recorder, and build() follows the change of address.
    start_embedder();
    recorder_.emplace(tmp_.path() / "rec.sock", embedder_->socket());
    app_.embedder_url = "unix://" + (tmp_.path() / "rec.sock").string();
    build();
  }

  // Empty unless a case called start_recorder; the test clears it after each case.
  std::optional<library::testing::RecordingEmbedder> recorder_;
};

// Each case starts without an embedder, arranges its fault, asks every door and then restores that
// state. The cases share one fixture, so whatever an arrange step changes must be undone at the
// end of the loop.
TEST_F(SearchDoorsTest, EveryDoorSaysWhySearchFoundNothing) {
  const std::string not_running =
      "Search unavailable: embedder service not running. Start it with 'make embedder' or install orvo_embedder.";
  struct Case {
    const char* name;
    std::function<void()> arrange;  // before the search, the fixture's embedder absent
    std::string library;                            // empty: the fixture's
    std::vector<std::string> expected;              // pieces of the warning, in order
  };
  // The two cases with an unknown library expect the same text with and without an embedder: the
  // wrong name is reported ahead of the absent service.
  const std::vector<Case> cases = {
      {"no embedder", [] {}, "", {not_running}},
      {"a file where the socket should be",
       [this] {
         // An ordinary empty file at the socket's path cannot be connected to, and must read the
         // same as no file at all.
         ASSERT_TRUE(core::write_file_atomic(tmp_.path() / "no_embedder.sock", "").ok());
       },
       "",
       {not_running}},
      {"a library that does not exist", [this] { start_embedder(); }, "nope",
       {"Library 'nope' does not exist"}},
      {"a library that does not exist, no embedder", [] {}, "nope",
       {"Library 'nope' does not exist"}},
      {"an embedder that accepts and never answers",
       [this] {
         start_embedder();
         // Indexing needs an embedder that answers, so it has to come before the pause.
         index_library();
         embedder_->pause();
       },
       "",
       {"Search of library '", "' failed: ", "Timeout: no answer from "}},
      {"an embedder whose search fails",
       [this] {
         start_recorder();
         index_library();
         // Scripted after indexing, because index_library itself needs a search that succeeds.
         recorder_->script("search", [](const Value&) {
           return library::testing::rpc_error_body(-32603, "index file damaged");
         });
       },
       "",
       {"Search of library '", "' failed: ", "index file damaged"}},
      {"an embedder that answers garbage",
       [this] {
         start_recorder();
         index_library();
         // The reply is JSON cut off in the middle. Only the frame of the message is expected,
         // since the parser's wording is not part of what is tested.
         recorder_->script("search", [](const Value&) { return std::string("{\"jsonrpc\":\"2.0\",\"id\":1,"); });
       },
       "",
       {"Search of library '", "' failed: "}},
  };
  // The paused embedder never answers, so each door's search ends by timeout; 300 ms keeps those
  // waits short.
  app_.search_timeout_ms = 300;
  build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const DoorWarnings w = warnings("eggs", c.library.empty() ? library_ : c.library);
    for (const auto& [door, text] :
         {std::pair{"rpc", w.rpc}, {"web", w.web}, {"mcp", w.mcp}, {"ask", w.ask}, {"summary", w.summary}}) {
      // Each piece is looked for from where the one before was found, so order counts while the
      // text between is free. For "Search of library '" and then "' failed: ", the library's name
      // may stand in the gap.
      std::size_t at = 0;
      for (const auto& piece : c.expected) {
        at = text.find(piece, at);
        ASSERT_NE(at, std::string::npos) << door << ": " << text;
      }
    }
    // The pieces alone would let a door add words of its own; equality with the rpc text rules
    // that out.
    EXPECT_EQ(w.rpc, w.web);
    EXPECT_EQ(w.rpc, w.mcp);
    EXPECT_EQ(w.rpc, w.ask);
    EXPECT_EQ(w.rpc, w.summary);
    // Back to the fixture's state: no embedder.
    if (embedder_) embedder_->resume();
    // The recorder sits in front of the embedder's socket, so it goes first.
    recorder_.reset();
    embedder_.reset();
    std::error_code ec;
    // Most cases create no such file; with an error code the call does not throw, and the result
    // is ignored.
    std::filesystem::remove(tmp_.path() / "no_embedder.sock", ec);
    // Undoes the address set by start_recorder, so the next case again points at a socket nobody
    // serves.
    app_.embedder_url = "unix://" + (tmp_.path() / "no_embedder.sock").string();
    build();
  }
}

// An overlong query is cut and still answered: the hits arrive together with a warning, and that
// warning is the same text on the rpc, web and MCP search doors.
TEST_F(SearchDoorsTest, AMegabyteQueryIsAnsweredWithItsWarningOnEveryDoor) {
  start_embedder();
  index_library();
  // The question stands at the very front, so the part left after the cut still finds the egg
  // answer. The filler brings the text to at least 1048576 bytes.
  std::string words = "how long do eggs boil";
  while (words.size() < (1u << 20)) words += " and then some more";
  std::string in_url = words;
  // A plus decodes to a space, so the address carries the same words without growing as it would
  // with "%20".
  std::replace(in_url.begin(), in_url.end(), ' ', '+');
  const std::string warning_start = "Query cut to its first ";

  auto r = rpc::rpc_search_query(Value{{"query", words}, {"library", library_}}, app_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["results"][0]["answer"], "Seven minutes.");
  // A find result of 0 means that the warning starts with this text. The length named after it is
  // left open here, but the later comparisons require every door to name the same one.
  EXPECT_EQ(r->value("warning", "").find(warning_start), 0u) << r->value("warning", "");

  const Value web = call_json("GET", "/api/search?q=" + in_url + "&library=" + library_);
  EXPECT_EQ(web["results"][0]["answer"], "Seven minutes.");
  EXPECT_EQ(web.value("warning", "").find(warning_start), 0u) << web.value("warning", "");
  EXPECT_EQ(web.value("warning", ""), r->value("warning", ""));

  const Value m = call_json("POST", "/mcp",
                            Value{{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "tools/call"},
                                  {"params", {{"name", "search"}, {"arguments", {{"query", words}, {"library", library_}}}}}}
                                .dump(),
                            "text/plain");
  // A cut query is no failure for MCP, unlike the cases where nothing could be searched. The dump
  // is shortened to keep a failure message readable.
  ASSERT_FALSE(m["result"].value("isError", false)) << m.dump().substr(0, 500);
  const Value& content = m["result"]["content"];
  // The hits come first, as JSON text that has to be parsed again, and the warning is a second
  // content entry. The size is asserted before either is indexed.
  ASSERT_EQ(content.size(), 2u);
  auto hits = core::json::parse(content[0].value("text", ""));
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ((*hits)[0]["answer"], "Seven minutes.");
  EXPECT_EQ(content[1].value("text", ""), r->value("warning", ""));
}

// The key must be absent, not empty, both for a search with a hit and for one that asked for no
// hits.
TEST_F(ApiRoutesTest, ASearchThatRanAsAskedHasNoWarning) {
  start_embedder();
  EXPECT_FALSE(call_json("GET", "/api/search?q=xyz&limit=0&library=" + library_).contains("warning"));
  EXPECT_FALSE(call_json("GET", "/api/search?q=how+long+do+eggs+boil&library=" + library_).contains("warning"));
}

TEST_F(ApiRoutesTest, AiSummaryAnswers) {
  const std::string json = "application/json";
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;  // exact, or a prefix ending in "*"
  };
  // No model is started here, so the one complete request gets as far as the AI client and returns
  // its error with status 200; its extra members are ignored. Wrong shapes give 422 and text that
  // is not JSON gives 400, both before the handler.
  const std::vector<Case> cases = {
      {R"({"query":"","results":[]})", 200, R"({"error":"No query provided"})"},
      {R"({"query":"q","results":[]})", 200, R"({"error":"No search results to summarize"})"},
      {R"({"query":"q","results":[{"topic":"t","question":"q","answer":"a","x":1}],"extra":true})", 200,
       R"({"error":"AI error: Model Llama 3.3 70B not available on any configured provider"})"},
      {R"({"query":"q"})", 422, "*"},
      {R"({"query":"q","results":[{"topic":"t","question":"q"}]})", 422, "*"},
      {R"({"query":1,"results":[]})", 422, "*"},
      {"not json", 400, "*"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/ai-summary", c.body, json);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    // A lone "*" checks the status only; any other answer must match the whole body.
    if (c.answer != "*") {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
  }
  // The same body is answered with 200 when sent as JSON, so the content type alone causes the
  // refusal.
  EXPECT_EQ(call("POST", "/api/ai-summary", R"({"query":"q","results":[]})", "text/plain").status, 415u);
  EXPECT_EQ(call("GET", "/api/ai-summary").body, R"({"error":"No query provided"})");
  EXPECT_EQ(call("GET", "/api/ai-summary?q=&ns=x").body, R"({"error":"No query provided"})");
}

TEST_F(ApiRoutesTest, AiSummaryThroughTheStandIns) {
  start_llm();
  Value v = call_json("POST", "/api/ai-summary",
                      R"({"query":"eggs","results":[{"topic":"a","question":"q1","answer":"x"},)"
                      R"({"topic":"b","question":"q2","answer":"y"},{"topic":"c","question":"q3","answer":"z"}]})",
                      "application/json");
  // Three items were posted, and "sources" counts the items, whatever the model replies.
  EXPECT_EQ(v["sources"], 3) << v.dump();
  EXPECT_TRUE(v["summary"].is_string());

  // GET: without an embedder the search fails, so no AI call, and the
  // answer says why rather than that nothing was found.
  EXPECT_EQ(call("GET", "/api/ai-summary?q=eggs&ns=" + library_).body,
            R"({"error":"Search unavailable: embedder service not running. Start it with 'make embedder' or install )"
            R"(orvo_embedder."})");
  // The same route now has an embedder to search with, so the request gets past the search and
  // reaches the model.
  start_embedder();
  Value g = call_json("GET", "/api/ai-summary?q=how+long+do+eggs+boil&ns=" + library_);
  // At most the 10 hits of the search go into the summary.
  EXPECT_GE(g["sources"], 1) << g.dump();
  EXPECT_LE(g["sources"], 10) << g.dump();
  EXPECT_TRUE(g["summary"].is_string());
}

// Covers both sides of the 64-bit limit: the largest value parses, one more does not. A sign
// without digits and a trailing space are refused as well.
TEST(ApiRoutes, UnsignedDecimal) {
  EXPECT_EQ(parse_unsigned_decimal("+5"), 5u);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("+"), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("1 "), std::nullopt);
}

// Every item, the last included, ends in a blank line.
TEST(AiSummary, ContextIsNumberedWithBlankLines) {
  EXPECT_EQ(summary_context({{"t1", "q1", "a1"}, {"t2", "q2", "a2"}}), "1. [t1] Q: q1 A: a1\n\n2. [t2] Q: q2 A: a2\n\n");
}

}  // namespace
}  // namespace orvo::server
