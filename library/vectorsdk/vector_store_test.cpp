/*
 * Checks the store's functions from the inside out: first the pure mapping of hits, then the
 * tree-less reader of an answer text against the tree reader, then whole calls over a Unix socket.
 * The socket tests mostly talk to a scripted embedder that keeps the parameters it receives and
 * whose reply for a method can be replaced between calls. Connecting asks "health", so that reply
 * has to be scripted before a store is made. The upload tests hold replies back on purpose to show
 * which parts are in the embedder together. The last test runs the same functions against a
 * separate peer process, so that client and peer have to agree on wording and shapes.
 */
#include "library/vectorsdk/vector_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "embedder_sdk/lite_peer_process.hpp"
#include "library/vectorsdk/test_support.hpp"

namespace orvo::library {
namespace {

using core::json::Value;
using testing::RecordingEmbedder;
using testing::rpc_error_body;
using testing::rpc_result_body;
using testing::TempDir;

// --- hit mapping -------------------------------------------------------------

std::optional<SearchQa> qa(std::string book, std::string page, std::uint64_t number, std::string topic,
                           std::string question, std::string answer, std::uint64_t index) {
  // The values are positional and follow the declaration order of SearchQa; a field added in the
  // middle there shifts them. The three trailing nullopt are line_number, title and content_hash.
  // The optional return type lets a case compare directly with SearchResult::qa.
  return SearchQa{std::move(book), std::move(page), number,        std::move(topic), std::move(question),
                  std::move(answer), index,        std::nullopt, std::nullopt, std::nullopt};
}

// Maps the hits of all cases in one call and compares the results by position, which also holds
// the mapping to one result per hit.
TEST(MapSearchHits, MetadataAndIdForms) {
  // Splits into the question "What is it?" and the answer "A tool."; the case with metadata must
  // show neither.
  const std::string text = "Q: What is it?\nA: A tool.";
  struct Case {
    const char* name;
    // The nested braces become a JSON object when they are key-value pairs; a true list needs
    // Value::array, as in the "not an object" case.
    Value hit;
    double score;
    std::optional<SearchQa> expected;
  };
  // An object in metadata decides everything: page_number is 0 in the second case although the id
  // says 3, since missing members are not filled from the id. Counts in metadata must be integers
  // of zero or more, so 3.0, -1 and "3" all read as 0. An id must have exactly five parts, or
  // there is no qa at all. A bad number inside such an id reads as 0 and keeps the qa:
  // 18446744073709551616 is one past the largest 64-bit count, while "+2" is accepted as 2.
  const std::vector<Case> cases = {
      {"id form", {{"id", "guide::intro::3::technology::0"}, {"score", 0.82}, {"text", text}}, 0.82,
       qa("guide", "intro", 3, "technology", "What is it?", "A tool.", 0)},
      {"metadata wins over id and text",
       {{"id", "guide::intro::3::technology::0"}, {"score", 0.5}, {"text", text},
        {"metadata", {{"book", "guide"}, {"page", "intro"}}}},
       0.5, qa("guide", "intro", 0, "", "", "", 0)},
      {"metadata numbers", {{"metadata", {{"page_number", 3}, {"pair_index", 2}, {"topic", "legal"}}}}, 0,
       qa("", "", 3, "legal", "", "", 2)},
      {"metadata float page number", {{"metadata", {{"page_number", 3.0}}}}, 0, qa("", "", 0, "", "", "", 0)},
      {"metadata negative page number", {{"metadata", {{"page_number", -1}}}}, 0, qa("", "", 0, "", "", "", 0)},
      {"metadata string page number", {{"metadata", {{"page_number", "3"}}}}, 0, qa("", "", 0, "", "", "", 0)},
      {"metadata not an object falls back to the id",
       {{"id", "b::p::1::t::4"}, {"metadata", "x"}, {"text", "plain"}}, 0, qa("b", "p", 1, "t", "plain", "", 4)},
      {"four parts", {{"id", "a::b::1::c"}, {"score", 0.3}}, 0.3, std::nullopt},
      {"six parts", {{"id", "a::b::1::c::0::x"}}, 0, std::nullopt},
      {"empty id", {{"id", ""}, {"score", 1}}, 1.0, std::nullopt},
      {"not an object", Value::array({1, 2}), 0, std::nullopt},
      {"bad number and plus sign", {{"id", "a::b::x::c::+2"}}, 0, qa("a", "b", 0, "c", "", "", 2)},
      {"overflowing number", {{"id", "a::b::18446744073709551616::c::1"}}, 0, qa("a", "b", 0, "c", "", "", 1)},
      {"second answer marker stays in the answer",
       {{"id", "a::b::1::c::0"}, {"text", "Q: one\nA: two\nA: three"}}, 0,
       qa("a", "b", 1, "c", "one", "two\nA: three", 0)},
      {"no question prefix", {{"id", "a::b::1::c::0"}, {"text", "just text"}}, 0,
       qa("a", "b", 1, "c", "just text", "", 0)},
      {"prefix without answer marker", {{"id", "a::b::1::c::0"}, {"text", "Q: only"}}, 0,
       qa("a", "b", 1, "c", "Q: only", "", 0)},
      {"integer score", {{"id", "x"}, {"score", 1}}, 1.0, std::nullopt},
      {"string score", {{"id", "x"}, {"score", "0.9"}}, 0.0, std::nullopt},
  };
  // Hits that give no qa still take a place in the list; dropping them would put results and cases
  // out of step.
  std::vector<Value> hits;
  for (const auto& c : cases) hits.push_back(c.hit);
  const auto results = map_search_hits(hits);
  // Has to stop the test on a mismatch, because the loop indexes the results with the case number.
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_DOUBLE_EQ(results[i].score, cases[i].score);
    EXPECT_EQ(results[i].qa, cases[i].expected);
  }
}

// --- reading a search answer ------------------------------------------------

// The answer of the tree reading: the answer record, then the hits mapped.
core::Result<std::vector<SearchResult>, RpcClientError> results_by_tree(std::string_view body) {
  // This is the reference for the comparison below: it goes through the public parser and the
  // mapping, and never through the tree-less reader.
  auto out = embedder_sdk::parse_search_response(body);
  if (!out.ok()) return core::Err{std::move(out).error()};
  // An answer record without a hits list counts as a search that found nothing, not as an error.
  return map_search_hits(std::move(out->hits).value_or(std::vector<Value>{}));
}

// The hits are pasted in as raw text without escaping, so a case can also put malformed JSON
// inside a sound envelope.
std::string answer_with_hits(std::string_view hits) {
  return R"({"jsonrpc":"2.0","result":{"hits":[)" + std::string(hits) + R"(],"namespace":"guide"},"id":7})";
}

// Each case is held to two things: whether the tree-less reader takes the text, and that
// search_results_from_reply gives what the tree gives, whichever path was used.
TEST(SearchReplyReading, CommonAnswersSkipTheTreeAndEveryAnswerReadsAsTheTreeReadsIt) {
  // Carries all eight metadata members that a result can take over. The adjacent literals join
  // into one line of JSON, and the \n inside them is the two-character JSON escape, not a line
  // break.
  const std::string hit =
      R"({"id":"g::p::1::t::0","score":0.8234523412,"text":"Q: q\nA: a","metadata":{"answer":"a","book":"Guide",)"
      R"("content_hash":"58ed1c93","page":"intro","page_number":3,"pair_index":2,"question":"q","topic":"Tech"}})";
  struct Case {
    const char* name;
    std::string body;
    // False means the text is left to the tree, not that it is an error: a hit without metadata is
    // declined here and still read from its id and text.
    bool common;  // read without the tree
  };
  // The declined cases are where a direct reading could differ from the tree: repeated members,
  // where the last one counts, members of an unexpected type, unknown members, and broken JSON.
  // The "cut short" text ends at 120 characters, which falls inside the metadata of the hit.
  // 18446744073709551615 is the largest 64-bit count and still belongs to the common form, as do a
  // negative and a fractional count. A new metadata member that the reader should take needs its
  // case moved from false to true.
  const std::vector<Case> cases = {
      {"two hits", answer_with_hits(hit + "," + hit), true},
      {"no hits", answer_with_hits(""), true},
      {"whitespace everywhere", " {\n \"jsonrpc\" : \"2.0\" ,\t\"id\" : 1 , \"result\" : { \"hits\" : [ " + hit +
                                    " ] } } \r\n",
       true},
      {"members in another order",
       R"({"id":3,"result":{"namespace":"g","hits":[{"metadata":{"topic":"x","book":"b"},"score":1.5,"id":"i"}]},"jsonrpc":"2.0"})",
       true},
      {"empty metadata", answer_with_hits(R"({"score":0.5,"metadata":{}})"), true},
      {"escapes and non-ASCII",
       answer_with_hits(R"({"score":0.5,"metadata":{"question":"caf\u00e9 \"x\"\n\ud83d\ude00","answer":"été"}})"), true},
      {"integer, negative zero and subnormal scores",
       answer_with_hits(R"({"score":2,"metadata":{}},{"score":-0.0,"metadata":{}},{"score":4e-320,"metadata":{}})"), true},
      {"counts: negative, fraction, largest",
       answer_with_hits(R"({"score":1,"metadata":{"page_number":-3,"pair_index":1.5}},)"
                        R"({"score":1,"metadata":{"page_number":18446744073709551615,"pair_index":0}})"),
       true},
      {"score past 64-bit integers", answer_with_hits(R"({"score":123456789012345678901234567890,"metadata":{}})"),
       true},
      {"hit without metadata", answer_with_hits(R"({"id":"g::p::1::t::0","score":0.5,"text":"Q: q\nA: a"})"), false},
      {"null metadata", answer_with_hits(R"({"id":"g::p::1::t::0","score":0.5,"metadata":null})"), false},
      {"hit that is not an object", answer_with_hits("3"), false},
      {"string score", answer_with_hits(R"({"score":"0.9","metadata":{"book":"b"}})"), false},
      {"member a hit does not know", answer_with_hits(R"({"score":1,"rank":1,"metadata":{}})"), false},
      {"member metadata does not know", answer_with_hits(R"({"score":1,"metadata":{"line_number":3}})"), false},
      {"repeated metadata member keeps the last", answer_with_hits(R"({"score":1,"metadata":{"book":"a","book":"b"}})"),
       false},
      {"repeated score keeps the last", answer_with_hits(R"({"score":1,"score":2,"metadata":{}})"), false},
      {"text member of another type", answer_with_hits(R"({"score":1,"metadata":{"book":5,"page":null}})"), false},
      {"null content hash", answer_with_hits(R"({"score":1,"metadata":{"content_hash":null}})"), false},
      {"null hits", R"({"jsonrpc":"2.0","result":{"hits":null},"id":1})", false},
      {"no hits member", R"({"jsonrpc":"2.0","result":{"namespace":"g"},"id":1})", false},
      {"hits that are not a list", R"({"jsonrpc":"2.0","result":{"hits":{}},"id":1})", false},
      {"namespace of another type", R"({"jsonrpc":"2.0","result":{"hits":[],"namespace":4},"id":1})", false},
      {"result as a positional record", R"({"jsonrpc":"2.0","result":[[],"g"],"id":1})", false},
      {"error answer", R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"no such namespace"},"id":1})", false},
      {"null error beside the result", R"({"jsonrpc":"2.0","error":null,"result":{"hits":[]},"id":1})", false},
      {"null result", R"({"jsonrpc":"2.0","result":null,"id":1})", false},
      {"no result", R"({"jsonrpc":"2.0","id":1})", false},
      {"no id", R"({"jsonrpc":"2.0","result":{"hits":[]}})", false},
      {"negative id", R"({"jsonrpc":"2.0","result":{"hits":[]},"id":-1})", false},
      {"fractional id", R"({"jsonrpc":"2.0","result":{"hits":[]},"id":1.0})", false},
      {"no jsonrpc", R"({"result":{"hits":[]},"id":1})", false},
      {"repeated id", R"({"jsonrpc":"2.0","result":{"hits":[]},"id":1,"id":2})", false},
      {"not an object", "[]", false},
      {"cut short", answer_with_hits(hit).substr(0, 120), false},
      {"text after the answer", answer_with_hits(hit) + " x", false},
      {"invalid escape", answer_with_hits(R"({"score":1,"metadata":{"book":"\q"}})"), false},
      {"lone surrogate", answer_with_hits(R"({"score":1,"metadata":{"book":"\udc00"}})"), false},
      {"control character in a string", answer_with_hits("{\"score\":1,\"metadata\":{\"book\":\"a\tb\"}}"), false},
      {"number out of range", answer_with_hits(R"({"score":1e999,"metadata":{}})"), false},
      {"leading zero", answer_with_hits(R"({"score":01,"metadata":{}})"), false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pins the path itself. Without this line a reader that declined everything would still pass,
    // since the tree would give the right results.
    EXPECT_EQ(read_common_search_reply(c.body).has_value(), c.common);
    const auto expected = results_by_tree(c.body);
    const auto got = search_results_from_reply(c.body);
    // The message asks the side that failed for its error: when got is fine, the error is in
    // expected. Going on after a mismatch would read a value or an error that is not there.
    ASSERT_EQ(got.ok(), expected.ok()) << (got.ok() ? expected.error().to_string() : got.error().to_string());
    if (!got.ok()) {
      // Text and kind must both match, so a caller cannot tell from an error which path read the
      // answer.
      EXPECT_EQ(got.error().to_string(), expected.error().to_string());
      EXPECT_EQ(got.error().kind, expected.error().kind);
      continue;
    }
    ASSERT_EQ(got->size(), expected->size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      // Compares bits rather than values: -0.0 == 0.0 would hold, and rounding in the last digit
      // or a subnormal such as 4e-320 turned into zero must show up as well.
      EXPECT_EQ(std::bit_cast<std::uint64_t>((*got)[i].score), std::bit_cast<std::uint64_t>((*expected)[i].score)) << i;
      EXPECT_EQ((*got)[i].qa, (*expected)[i].qa) << i;
    }
  }
}

// --- against a scripted embedder --------------------------------------------

class ScriptedStoreTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test has its own directory, socket and script. Models count as
  // loaded by default, which lets connect() succeed without further scripting.
  void SetUp() override {
    embedder_ = std::make_unique<RecordingEmbedder>(socket());
    health_models(true);
  }
  std::string socket() const { return (dir_.path() / "e.sock").string(); }
  std::string url() const { return "unix://" + socket(); }
  // Captures the flag by value, because the handler stays in the embedder after this function has
  // returned.
  void health_models(bool loaded) {
    embedder_->script("health", [loaded](const Value&) {
      return rpc_result_body({{"models_loaded", loaded}, {"status", "ok"}});
    });
  }
  // Uses EXPECT because ASSERT does not compile in a function that returns a value; a failed
  // connection is therefore reported, but does not end the test here. "guide" becomes the
  // namespace that the later calls are checked for.
  VectorStore connect() {
    auto s = vector_store_connect({url(), "guide"});
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return std::move(s).value();
  }

  // Declared before embedder_, so it is destroyed after it and the directory still exists while
  // the embedder shuts down.
  TempDir dir_;
  std::unique_ptr<RecordingEmbedder> embedder_;
};

// Goes through the refusals in the order connecting can meet them: no socket, an embedder without
// models, and a "health" call that answers an error.
TEST_F(ScriptedStoreTest, ConnectFailures) {
  const std::string missing = "unix://" + (dir_.path() / "none.sock").string();
  auto nothing = vector_store_connect({missing, "guide"});
  ASSERT_FALSE(nothing.ok());
  // Compares the beginning alone, since what follows "Connection error: " is not fixed by this
  // test.
  EXPECT_TRUE(nothing.error().to_string().starts_with("Vector store error: Orvo Embedder not available at " +
                                                      missing + ": Connection error: "))
      << nothing.error().to_string();
  EXPECT_EQ(embedder_->total_calls(), 0u);

  // The call itself succeeds here; the false in models_loaded is what refuses the connection, and
  // the message then carries no address.
  health_models(false);
  auto no_models = vector_store_connect({url(), "guide"});
  ASSERT_FALSE(no_models.ok());
  EXPECT_EQ(no_models.error().to_string(), "Vector store error: Orvo Embedder has no models loaded");

  // Replaces the earlier reply. An RPC error reads as "RPC error <code>: <message>" after the same
  // "not available" prefix as a missing socket.
  embedder_->script("health", [](const Value&) { return rpc_error_body(-32000, "down"); });
  auto failed = vector_store_connect({url(), "guide"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(),
            "Vector store error: Orvo Embedder not available at " + url() + ": RPC error -32000: down");
}

TEST_F(ScriptedStoreTest, CreateNamespaceReadsExistingAsFalse) {
  VectorStore store = connect();
  struct Case {
    // For an ok case the created flag is compared and error is ignored; for a failed one it is the
    // other way round.
    std::string body;
    bool ok;
    bool created;
    std::string error;
  };
  // Both error replies have the code -32000, so the message decides: "already exists" in lower
  // case means the namespace was there, while "Already Exists" stays an error. Changing the match
  // to ignore case would break the last row.
  const std::vector<Case> cases = {
      {rpc_result_body({{"created", true}, {"name", "guide"}}), true, true, ""},
      {rpc_result_body({{"created", false}, {"name", "guide"}}), true, false, ""},
      {rpc_error_body(-32000, "Namespace guide already exists"), true, false, ""},
      {rpc_error_body(-32000, "Already Exists"), false, false,
       "Vector store error: Failed to create namespace: RPC error -32000: Already Exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The handler refers to the body of the current case. That holds because the call below blocks
    // until it is answered, and the next round installs a new handler.
    embedder_->script("namespace.create", [&](const Value&) { return c.body; });
    auto r = vector_store_create_namespace(store);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) EXPECT_EQ(r.value(), c.created);
    else EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The namespace travels as "name" in this call, and nothing else is sent with it.
  EXPECT_EQ(embedder_->calls().back().second, (Value{{"name", "guide"}}));
}

// Checks the stored record first, then the three ways a reply is judged: success false, an RPC
// error, and a result of another shape.
TEST_F(ScriptedStoreTest, SetPageHashWritesTheRecordAndReadsRefusals) {
  VectorStore store = connect();
  embedder_->script("kvs.set", [](const Value&) { return rpc_result_body({{"success", true}}); });
  ASSERT_TRUE(set_page_hash(store, "guide", "intro", "0123456789abcdef").ok());
  const Value params = embedder_->calls().back().second;
  EXPECT_EQ(params["key"], "page:guide:intro");
  EXPECT_EQ(params["namespace"], "guide");
  const std::string value = params["value"].get<std::string>();
  ASSERT_TRUE(value.starts_with("0123456789abcdef:"));
  // The hash has 16 characters and the colon makes 17, so substr(17) starts at the seconds. The
  // tolerance of five seconds allows for the time between writing and checking.
  EXPECT_NEAR(std::stod(value.substr(17)), static_cast<double>(std::time(nullptr)), 5.0);

  // The RPC succeeds, yet a success of false in its result must still come back as a failure.
  embedder_->script("kvs.set", [](const Value&) { return rpc_result_body({{"success", false}}); });
  auto refused = set_page_hash(store, "guide", "intro", "h");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Vector store error: KVS set page hash failed: Vector store error: KVS set failed: the service answered "
            "success false");

  embedder_->script("kvs.set", [](const Value&) { return rpc_error_body(-32603, "disk full"); });
  auto failed = set_page_hash(store, "guide", "intro", "h");
  ASSERT_FALSE(failed.ok());
  // The prefix appears twice because the error of the inner "KVS set" step is turned into text,
  // its own prefix included, and wrapped by the page-hash step.
  EXPECT_EQ(failed.error().to_string(),
            "Vector store error: KVS set page hash failed: Vector store error: KVS set failed: RPC error -32603: disk "
            "full");

  // Any other shape of answer is a success.
  embedder_->script("kvs.set", [](const Value&) { return rpc_result_body("stored"); });
  EXPECT_TRUE(set_page_hash(store, "guide", "intro", "h").ok());
}

TEST_F(ScriptedStoreTest, ModelInfoShapes) {
  VectorStore store = connect();
  struct Case {
    Value result;
    std::string model;
    std::uint16_t dims;
  };
  // The dimension keeps the low 16 bits of a signed integer: 65543 gives 7 and -1 gives 65535. A
  // number too large for a signed 64-bit integer, or a fraction, gives 0. The model id is taken
  // from a string alone, so a list holding "m1" leaves it empty. A config that is absent or not an
  // object leaves both fields at their defaults, and the call still succeeds.
  const std::vector<Case> cases = {
      {{{"config", {{"models_loaded", "m1"}, {"embed_dim", 384}}}}, "m1", 384},
      {{{"config", {{"models_loaded", "m1"}, {"embed_dim", 65536 + 7}}}}, "m1", 7},
      {{{"config", {{"models_loaded", Value::array({"m1"})}, {"embed_dim", -1}}}}, "", 65535},
      {{{"config", {{"models_loaded", 3}, {"embed_dim", 18446744073709551615ull}}}}, "", 0},
      {{{"config", {{"embed_dim", 3.5}}}}, "", 0},
      {{{"config", "text"}}, "", 0},
      {Value::object(), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    embedder_->script("stats", [&](const Value&) { return rpc_result_body(c.result); });
    auto info = vector_store_model_info(store);
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    EXPECT_EQ(info->model_id, c.model);
    EXPECT_EQ(info->dims, c.dims);
  }
  // Unlike an odd shape of result, an RPC error does fail the call.
  embedder_->script("stats", [](const Value&) { return rpc_error_body(-1, "no"); });
  auto failed = vector_store_model_info(store);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Vector store error: Failed to get stats: RPC error -1: no");
}

TEST_F(ScriptedStoreTest, GetVectorNotFoundIsNoVector) {
  VectorStore store = connect();
  // The code is -32001 here and in the next reply, so the lower-case "not found" in the message is
  // what turns the error into an empty result.
  embedder_->script("vectors.get", [](const Value&) { return rpc_error_body(-32001, "Vector not found: x"); });
  auto missing = vector_store_get_vector(store, "x");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // The same error with capitals is not recognised and stays a failure.
  embedder_->script("vectors.get", [](const Value&) { return rpc_error_body(-32001, "Vector Not Found: x"); });
  auto failed = vector_store_get_vector(store, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Vector store error: Get vector failed: RPC error -32001: Vector Not Found: x");

  // A successful reply without a "vector" member also means that there is no vector.
  embedder_->script("vectors.get", [](const Value&) { return rpc_result_body({{"id", "x"}}); });
  auto absent = vector_store_get_vector(store, "x");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  embedder_->script("vectors.get", [](const Value&) { return rpc_result_body({{"vector", {0.1, 2.5}}}); });
  auto two = vector_store_get_vector(store, "x");
  ASSERT_TRUE(two.ok() && two->has_value());
  // The first star opens the Result and the second the optional. The JSON numbers are doubles and
  // are narrowed to float, so 0.1 has to equal 0.1f and not 0.1.
  EXPECT_EQ(**two, (std::vector<float>{0.1f, 2.5f}));
}

TEST_F(ScriptedStoreTest, SearchWithoutHitsIsEmpty) {
  VectorStore store = connect();
  // The result has no "hits" member at all, which must read as an empty list.
  embedder_->script("search", [](const Value&) { return rpc_result_body({{"namespace", "guide"}}); });
  auto r = vector_store_search(store, "q", 3, true);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // Compares the whole parameter object, so a filter or any other member added to the plain search
  // fails here.
  EXPECT_EQ(embedder_->calls().back().second,
            (Value{{"query", "q"}, {"top_k", 3}, {"namespace", "guide"}, {"use_reranker", true}}));

  // A missing namespace comes back as a general "Vector store error", not as "Collection not
  // found".
  embedder_->script("search", [](const Value&) { return rpc_error_body(-32001, "Namespace not found: guide"); });
  auto failed = vector_store_search(store, "q", 3, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Vector store error: Search failed: RPC error -32001: Namespace not found: guide");
}

// --- against our embedder stand-in ------------------------------------------

TEST_F(ScriptedStoreTest, LargeUploadsGoInPartsAndAddUp) {
  VectorStore store = connect();
  // Parts arrive on separate connections, so the handler may run on several threads at once.
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  embedder_->script("index.add", [&](const Value& params) {
    std::lock_guard<std::mutex> lock(mutex);
    sizes.push_back(params["docs"].size());
    // The total is the same 7 in each reply, which tells the two rules apart: three parts must
    // still give 7 and not 21, while their added counts are summed.
    return rpc_result_body({{"added", params["docs"].size()}, {"namespace", "guide"}, {"total", 7}});
  });
  struct Case {
    std::size_t docs;
    std::vector<std::size_t> parts;
  };
  const std::size_t k = kMaxDocumentsPerUpload;
  // With 200 documents a part, these are 1, 200, 201 and 405 documents: the smallest upload,
  // exactly one full part, one document over, and two full parts with a rest of 5.
  const Case cases[] = {
      {1, {1}},
      {k, {k}},
      {k + 1, {k, 1}},
      {2 * k + 5, {k, k, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.docs);
    // Needs no lock, since the previous upload has returned and none of its parts is still being
    // answered.
    sizes.clear();
    std::vector<Value> docs;
    for (std::size_t i = 0; i < c.docs; ++i) docs.push_back({{"id", "d" + std::to_string(i)}, {"text", "t"}});
    auto added = vector_store_add_documents(store, std::move(docs));
    ASSERT_TRUE(added.ok()) << added.error().to_string();
    // Parts go out together and may arrive in either order.
    std::sort(sizes.begin(), sizes.end());
    auto parts = c.parts;
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(sizes, parts);
    EXPECT_EQ(added->added, static_cast<std::int64_t>(c.docs));
    EXPECT_EQ(added->total, 7);
  }
  // A failed part ends the upload with its error; with an id given twice
  // the parts go one after the other, so nothing after it is sent.
  int calls = 0;
  // The plain counter is enough because the repeated id makes the parts go one by one. The second
  // of three parts gets the error.
  embedder_->script("index.add", [&calls](const Value&) {
    return ++calls == 2 ? rpc_error_body(-32000, "disk full") : rpc_result_body({{"added", 1}});
  });
  // 600 copies of one document make three parts, and the shared id "x" turns off sending them
  // together.
  std::vector<Value> docs(3 * k, Value{{"id", "x"}, {"text", "t"}});
  auto failed = vector_store_add_documents(store, std::move(docs));
  ASSERT_FALSE(failed.ok());
  // The upload hands on the RPC error itself, so the text has no "Vector store error" prefix.
  EXPECT_EQ(failed.error().to_string(), "RPC error -32000: disk full");
  EXPECT_EQ(calls, 2);
}

// Parts of an upload overlap: the first is held until the second has been
// answered (or a generous wait has passed, which a client sending one part
// after the other would need), so the answers come back out of order.
TEST_F(ScriptedStoreTest, UploadPartsOverlapAndEachIsSentOnce) {
  VectorStore store = connect();
  const std::size_t k = kMaxDocumentsPerUpload;
  struct Case {
    std::size_t docs;
    std::optional<std::size_t> failing;  // the part that answers an error
  };
  // These are 2, 4, 4, 5 and 9 parts. The failing ones cover the held first part, one in the
  // middle, and an early failure in an upload too long to be sent whole.
  const Case cases[] = {{k + 5, std::nullopt}, {4 * k, std::nullopt}, {4 * k, 0}, {5 * k, 2}, {9 * k, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.docs) + " documents");
    std::mutex mutex;
    std::condition_variable answered;
    bool second_answered = false;
    std::map<std::string, int> received;  // by document id
    std::vector<std::size_t> parts;       // by first id's number, in order of arrival
    std::size_t stored = 0;
    embedder_->script("index.add", [&](const Value& params) {
      const auto& docs = params["docs"];
      // The id "d400" gives 400 / 200 = part 2. This relies on the parts being cut in the order of
      // the documents.
      const std::size_t part = std::stoul(docs[0]["id"].get<std::string>().substr(1)) / k;
      std::unique_lock<std::mutex> lock(mutex);
      parts.push_back(part);
      for (const auto& d : docs) ++received[d["id"].get<std::string>()];
      // Waiting releases the mutex, which lets the handler of part 1 come in and set the flag.
      if (part == 0) answered.wait_for(lock, std::chrono::seconds(20), [&] { return second_answered; });
      // Has to come before the failure check below: when part 1 is the failing one, part 0 would
      // otherwise wait the full 20 seconds.
      if (part == 1) {
        second_answered = true;
        answered.notify_all();
      }
      if (c.failing && part == *c.failing) return rpc_error_body(-32000, "disk full");
      // A running count under the mutex, so the part answered last reports the full number and the
      // others less. Taking the total from any fixed part would give a wrong figure.
      stored += docs.size();
      return rpc_result_body({{"added", docs.size()}, {"namespace", "guide"}, {"total", stored}});
    });
    std::vector<Value> docs;
    for (std::size_t i = 0; i < c.docs; ++i) docs.push_back({{"id", "d" + std::to_string(i)}, {"text", "t"}});
    auto added = vector_store_add_documents(store, std::move(docs));
    std::lock_guard<std::mutex> lock(mutex);
    // When part 0 is the failing one, a client that waited for its answer would never send part 1
    // and the flag would stay false.
    EXPECT_TRUE(second_answered);
    // Up to the failed part, and at most the parts sent beside it.
    const std::size_t all = (c.docs + k - 1) / k;
    // At least the parts up to the failing one must have arrived, and at most those that fit
    // beside it. For 9 parts with part 1 failing that is between 2 and 1 + 4 = 5; for 5 parts with
    // part 2 failing, between 3 and 5.
    ASSERT_GE(parts.size(), c.failing ? *c.failing + 1 : all);
    ASSERT_LE(parts.size(), c.failing ? std::min(all, *c.failing + kUploadPartsInFlight) : all);
    // Each part sent once, the parts sent the first ones, and nothing of a
    // part left out.
    std::set<std::size_t> distinct(parts.begin(), parts.end());
    EXPECT_EQ(distinct.size(), parts.size());
    // Together with the check for repeats this rules out gaps: five different parts whose highest
    // number is 4 can only be 0 to 4.
    EXPECT_EQ(*distinct.rbegin(), parts.size() - 1);
    for (const auto& [id, times] : received) EXPECT_EQ(times, 1) << id;
    // The last part may be short: 205 documents in 2 parts give min(205, 400) = 205.
    EXPECT_EQ(received.size(), std::min(c.docs, parts.size() * k));
    if (c.failing) {
      ASSERT_FALSE(added.ok());
      EXPECT_EQ(added.error().to_string(), "RPC error -32000: disk full");
      continue;
    }
    ASSERT_TRUE(added.ok()) << added.error().to_string();
    EXPECT_EQ(added->added, static_cast<std::int64_t>(c.docs));
    // The first part answered last: the largest count is the namespace's.
    EXPECT_EQ(added->total, static_cast<std::int64_t>(c.docs));
    EXPECT_EQ(added->namespace_, "guide");
  }
}

// Several parts are in the embedder at once, never more than
// kUploadPartsInFlight: each part is held until that many are in (or a
// wait that fewer parts at once would need for every part has passed).
TEST_F(ScriptedStoreTest, UploadKeepsSeveralPartsInTheEmbedder) {
  VectorStore store = connect();
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t in_flight = 0;
  std::size_t most_at_once = 0;
  embedder_->script("index.add", [&](const Value& params) {
    std::unique_lock<std::mutex> lock(mutex);
    // Counts the arriving part before taking the maximum, so the part itself is included.
    most_at_once = std::max(most_at_once, ++in_flight);
    arrived.notify_all();
    // Waits on the maximum, which never falls, rather than on in_flight. Once four parts have been
    // in together, later ones pass at once, even when too few remain to make four again.
    arrived.wait_for(lock, std::chrono::seconds(2), [&] { return most_at_once >= kUploadPartsInFlight; });
    --in_flight;
    return rpc_result_body({{"added", params["docs"].size()}});
  });
  // 3 * 4 * 200 = 2400 documents make 12 parts, three times what may be in the embedder together.
  // The ids differ, so sending them together is allowed.
  const std::size_t docs_count = 3 * kUploadPartsInFlight * kMaxDocumentsPerUpload;
  std::vector<Value> docs;
  for (std::size_t i = 0; i < docs_count; ++i) docs.push_back({{"id", "d" + std::to_string(i)}, {"text", "t"}});
  auto added = vector_store_add_documents(store, std::move(docs));
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  EXPECT_EQ(added->added, static_cast<std::int64_t>(docs_count));
  std::lock_guard<std::mutex> lock(mutex);
  // Equality checks both sides: a smaller number means less overlap than promised, a larger one
  // that the limit was passed.
  EXPECT_EQ(most_at_once, kUploadPartsInFlight);
}

// Takes one namespace through its whole use with a running peer: create, upload, search, model
// info and vectors. The steps build on each other, so most of them stop the test on failure.
TEST(LiteStoreTest, UploadSearchAndVectors) {
  TempDir dir;
  // Declared after dir, so it is destroyed before the directory that holds its socket and data.
  embedder_sdk::LitePeerProcess peer(ORVO_BIN_DIR, dir.path() / "e.sock", dir.path() / "data");
  ASSERT_TRUE(peer.running());
  auto store = vector_store_connect({peer.url(), "guide"});
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  auto created = vector_store_create_namespace(*store);
  ASSERT_TRUE(created.ok() && created.value());
  // The peer's own reply to a second creation must be one that the client reads as "existed
  // already".
  auto again = vector_store_create_namespace(*store);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value());

  std::vector<Value> docs;
  // With the one added after the loop this makes 1001 documents, so the upload needs six parts,
  // the last holding a single document. None of them has metadata.
  for (int i = 0; i < 1000; ++i) {
    docs.push_back({{"id", qa_document_id("guide", "p" + std::to_string(i), i, "technology", 0)},
                    {"text", qa_document_text("Question number " + std::to_string(i), "filler")}});
  }
  docs.push_back({{"id", qa_document_id("guide", "boil", 7, "people", 1)},
                  {"text", qa_document_text("How long do eggs boil?", "About seven minutes.")}});
  auto added = vector_store_add_documents(*store, docs);
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  // The namespace was new, so its total equals the number uploaded; a lost part or an id stored
  // twice would show here.
  EXPECT_EQ(added->total, 1001);

  auto hits = vector_store_search(*store, "how long do eggs boil", 2, true);
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  ASSERT_FALSE(hits->empty());
  // Closes the circle: the id and text built by qa_document_id and qa_document_text must come back
  // as the same fields, page number 7 and pair index 1 included.
  EXPECT_EQ((*hits)[0].qa, qa("guide", "boil", 7, "people", "How long do eggs boil?", "About seven minutes.", 1));

  auto info = vector_store_model_info(*store);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->model_id.empty());
  // Guards the size comparison below, which would say little if the peer gave no dimension.
  ASSERT_GT(info->dims, 0);
  // Spelled out by hand, this is the id that qa_document_id made for the egg question, so it also
  // pins the order of the five parts.
  auto v = vector_store_get_vector(*store, "guide::boil::7::people::1");
  ASSERT_TRUE(v.ok() && v->has_value());
  EXPECT_EQ((*v)->size(), info->dims);
  // The peer's own reply for an unknown id has to be one that the client takes as "no vector"
  // rather than as a failure.
  auto none = vector_store_get_vector(*store, "guide::nothing::0::x::0");
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace orvo::library
