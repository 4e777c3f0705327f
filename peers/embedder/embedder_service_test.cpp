#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "peers/embedder/embedder_service.hpp"
#include "peers/embedder/lexical_embedding.hpp"
#include "peers/embedder/store_fixture.hpp"
#include "peers/embedder/vector_store.hpp"

namespace orvo::peers {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

using ServiceTest = testing::StoreFixture;

TEST_F(ServiceTest, Envelopes) {
  EmbedderService service(*store_);
  struct Case {
    const char* body;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"kvs.list","params":{"namespace":"n"},"id":"abc"})",
       R"({"jsonrpc":"2.0","result":{"keys":[],"namespace":"n"},"id":"abc"})"},
      {R"({"jsonrpc":"2.0","method":"kvs.set","params":{"namespace":"n","key":"k","value":"v"}})", std::nullopt},
      {R"([{"jsonrpc":"2.0","method":"kvs.get","params":{"namespace":"n","key":"k"},"id":1},{"jsonrpc":"2.0","method":"nope","id":2}])",
       R"([{"jsonrpc":"2.0","result":{"key":"k","namespace":"n","success":true,"value":"v"},"id":1},{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: nope"},"id":2}])"},
      {"[]", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: empty batch"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"health","params":[1],"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: params must be an object"},"id":3})"},
      {R"({"jsonrpc":"2.0","method":"health","id":{}})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: `id` must be a string, number or null"},"id":null})"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"health\",\"id\":1,\"id\":2}", std::string("-32700")},
      {"\xff", std::string("-32700")},
  };
  for (const auto& c : cases) {
    auto answer = service.handle_body(c.body);
    if (!c.answer) {
      EXPECT_FALSE(answer.has_value()) << c.body;
    } else if (c.answer->front() == '-') {
      ASSERT_TRUE(answer.has_value());
      EXPECT_NE(answer->find("\"code\":" + *c.answer), std::string::npos) << *answer;
    } else {
      EXPECT_EQ(answer, c.answer) << c.body;
    }
  }

  core::http::Request get;
  get.method = "GET";
  get.target = "/rpc";
  EXPECT_EQ(service.handle_http(get).status, 405u);
  get.target = "/elsewhere";
  EXPECT_EQ(service.handle_http(get).status, 404u);
  core::http::Request note;
  note.method = "POST";
  note.target = "/rpc";
  note.body = R"({"jsonrpc":"2.0","method":"health"})";
  EXPECT_EQ(service.handle_http(note).status, 204u);
}

// A hit carries `metadata` exactly when its document did: the vector store
// reads an object there in place of the id's parts.
TEST_F(ServiceTest, SearchHitsCarryMetadataOnlyWhenTheDocumentHadIt) {
  EmbedderService service(*store_);
  auto added = service.handle_body(
      R"({"jsonrpc":"2.0","method":"index.add","id":1,"params":{"namespace":"lib","docs":[)"
      R"({"id":"handbook::setup::0::technology::0","text":"Q: How to install?\nA: Run make."},)"
      R"({"id":"b1","text":"Q: How to install the tool?\nA: Use apt.","metadata":{"book":"guide"}}]}})");
  ASSERT_TRUE(added.has_value());
  ASSERT_NE(added->find("\"added\":2"), std::string::npos) << *added;

  auto answer = service.handle_body(
      R"({"jsonrpc":"2.0","method":"search","id":2,"params":{"namespace":"lib","query":"install","top_k":5}})");
  ASSERT_TRUE(answer.has_value());
  auto parsed = core::json::parse(*answer);
  ASSERT_TRUE(parsed.ok()) << *answer;
  const Value& hits = (*parsed)["result"]["hits"];
  ASSERT_EQ(hits.size(), 2u) << *answer;
  for (const Value& hit : hits) {
    if (hit["id"] == "b1") {
      EXPECT_EQ(hit["metadata"], Value({{"book", "guide"}})) << *answer;
    } else {
      EXPECT_EQ(hit["id"], "handbook::setup::0::technology::0");
      EXPECT_FALSE(hit.contains("metadata")) << *answer;
    }
  }
}

}  // namespace
}  // namespace orvo::peers
