// The client against our own embedder service, orvo_embedder_lite, started
// on a temporary socket and data directory.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/logger/logger.hpp"
#include "core/process/run.hpp"
#include "embedder_sdk/embedder_client.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "embedder_sdk/sdk_client.hpp"

namespace orvo::embedder_sdk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The service as a child process: started with its arguments, stopped with
// SIGTERM (and reaped) when the test is done with it.
class LitePeer : public LitePeerProcess {
 public:
  // The base constructor blocks until the socket accepts, the child exits or its 30 second wait
  // runs out, so a finished construction does not prove a working service; start() checks that.
  LitePeer(const fs::path& socket, const fs::path& data_dir) : LitePeerProcess(ORVO_BIN_DIR, socket, data_dir) {}
};

// Gives each test its own service on a fresh directory. The tests compare whole namespace
// listings, which would break if data from another test were visible.
class LitePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_debug_logging(true);  // the Debug lines are part of what is checked
    std::string tmpl = (fs::temp_directory_path() / "orvo_lite_peer_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable string, and dir_ may be
    // taken from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // A fatal failure inside start() returns from start() alone, but gtest still sees it after
    // SetUp and skips the test body.
    start();
  }
  void TearDown() override {
    // The service goes first: it has its socket and data below dir_ and could still be writing
    // there while the tree is being deleted.
    peer_.reset();
    fs::remove_all(dir_);
  }

  // Calling this again reuses the same socket and data paths, which is how a restart is tested.
  // The new peer is built before the assignment destroys the old one, so the old one has to be
  // stopped first, or two services would share one directory.
  void start() {
    peer_ = std::make_unique<LitePeer>(socket(), dir_ / "data");
    ASSERT_TRUE(peer_->running());
  }
  fs::path socket() const { return dir_ / "rpc.sock"; }
  std::string url() const { return "unix://" + socket().string(); }

  // Captures standard output around the connection only and keeps it for the test to compare.
  // gtest allows one stdout capture at a time, so this must not be called while a test has its own
  // capture open.
  EmbedderClient connect(const std::string& ns = "orvobooks_state") {
    CaptureStdout();
    auto c = EmbedderClient::connect(EmbedderConfig{url(), ns, 30000});
    last_stdout_ = GetCapturedStdout();
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().to_string());
    return std::move(c).value();
  }

  // Without metadata the member is left out altogether rather than sent as null.
  static Value doc(const std::string& id, const std::string& text, Value metadata = nullptr) {
    Value d = {{"id", id}, {"text", text}};
    if (!metadata.is_null()) d["metadata"] = std::move(metadata);
    return d;
  }

  fs::path dir_;
  std::unique_ptr<LitePeer> peer_;
  // What the latest connect() printed.
  std::string last_stdout_;
};

TEST_F(LitePeerTest, HealthLineAndNamespaces) {
  EmbedderClient client = connect();
  // The line comes from connecting itself, before the test makes a call of its own, and is
  // compared to the last character.
  EXPECT_EQ(last_stdout_, "orvo_embedder available: status=Some(\"ok\"), models_loaded=Some(true)\n");

  // Both calls share one capture, so the order of the two lines is checked as well. The second
  // line shows up because SetUp turned debug logging on.
  CaptureStdout();
  auto first = client.create_namespace("guide");
  auto again = client.create_namespace("guide");
  EXPECT_EQ(GetCapturedStdout(), "Created namespace 'guide'\nDEBUG: Namespace 'guide' already exists\n");
  ASSERT_TRUE(first.ok() && again.ok());
  // The value says whether this call created the namespace; a name that already exists gives
  // false, not an error.
  EXPECT_TRUE(first.value());
  EXPECT_FALSE(again.value());

  auto list = client.list_namespaces();
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  // Only "guide" is listed: connecting with orvobooks_state as the namespace does not create it.
  EXPECT_EQ(list.value(), (std::vector<NamespaceInfo>{{"guide", 0}}));
}

TEST_F(LitePeerTest, IndexAddThenSearchFindsTheDocument) {
  EmbedderClient client = connect();
  const RpcClient& rpc = client.rpc().rpc();
  IndexAddParams add;
  add.namespace_ = "guide";
  // All three documents go into the namespace "guide", while the "book" in their metadata differs:
  // two say guide and one says other. The filter search below depends on that difference.
  add.docs = {
      doc("guide::intro::1::technology::0", "Q: What is a vector index?\nA: A table of embeddings.",
          {{"book", "guide"}, {"page", "intro"}, {"page_number", 1}, {"topic", "technology"}}),
      doc("guide::cooking::2::food::0", "Q: How long do eggs boil?\nA: About seven minutes.",
          {{"book", "guide"}, {"page", "cooking"}, {"page_number", 2}, {"topic", "food"}}),
      doc("other::garden::1::plants::0", "Q: When are tomatoes planted?\nA: In late spring.",
          {{"book", "other"}, {"page", "garden"}, {"page_number", 1}, {"topic", "plants"}}),
  };
  auto added = rpc_call_index_add(rpc, add);
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  // added counts this request and total the whole namespace; they agree here because the namespace
  // was empty before.
  EXPECT_EQ(added->added, 3);
  EXPECT_EQ(added->total, 3);
  EXPECT_EQ(added->namespace_, "guide");

  // Three documents are stored and two are asked for, so the size check below shows that the limit
  // is applied.
  auto found = rpc_call_search(rpc, SearchParams{"how long to boil eggs", 2, "guide", true, {}});
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  ASSERT_TRUE(found->hits);
  ASSERT_EQ(found->hits->size(), 2u);
  const Value& best = (*found->hits)[0];
  EXPECT_EQ(best["id"], "guide::cooking::2::food::0");
  EXPECT_EQ(best["text"], "Q: How long do eggs boil?\nA: About seven minutes.");
  EXPECT_EQ(best["metadata"]["page"], "cooking");
  // The page number comes back as a JSON number, not as a string.
  EXPECT_EQ(best["metadata"]["page_number"], 2);
  // Hits come best first, and the comparison is strict, so a tie between the first two fails.
  EXPECT_GT(best["score"].get<double>(), (*found->hits)[1]["score"].get<double>());

  // Metadata filters keep only equal members.
  auto filtered = rpc_call_search(
      rpc, SearchParams{"eggs", 10, "guide", std::nullopt, std::map<std::string, std::string>{{"book", "other"}}});
  ASSERT_TRUE(filtered.ok()) << filtered.error().to_string();
  // The limit of 10 exceeds the three stored documents, so the filter alone brings the result down
  // to one. It also drops the egg document, the better match for the query.
  ASSERT_EQ(filtered->hits->size(), 1u);
  EXPECT_EQ((*filtered->hits)[0]["metadata"]["book"], "other");

  // An unknown namespace is an error (callers index it then), an empty one is not.
  auto unknown = rpc_call_search(rpc, SearchParams{"test", 1, "nowhere", false, {}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, RpcClientError::Kind::Rpc);
  ASSERT_TRUE(client.create_namespace("empty").ok());
  auto empty = rpc_call_search(rpc, SearchParams{"test", 1, "empty", false, {}});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->hits->empty());

  auto stats = rpc_call_stats(rpc, StatsParams{"guide"});
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats->config)["embed_dim"], kEncoderDimensions);
  EXPECT_TRUE((*stats->config)["models_loaded"].is_string());
  EXPECT_EQ(*stats->documents, Value(3));

  auto listed = client.list_namespaces();
  ASSERT_TRUE(listed.ok());
  // The listing is ordered by name, not by creation, as "empty" was made after "guide". The failed
  // search did not create "nowhere".
  EXPECT_EQ(listed.value(), (std::vector<NamespaceInfo>{{"empty", 0}, {"guide", 3}}));
}

TEST_F(LitePeerTest, VectorsAddAndGetRoundTrip) {
  EmbedderClient client = connect();
  const RpcClient& rpc = client.rpc().rpc();
  // Whatever embed prints is captured and dropped, to keep it out of the test's output.
  CaptureStdout();
  auto vectors = client.embed({"alpha beta", "gamma delta"});
  GetCapturedStdout();
  ASSERT_TRUE(vectors.ok()) << vectors.error().to_string();
  ASSERT_EQ(vectors->size(), 2u);
  ASSERT_EQ((*vectors)[0].size(), std::size_t{kEncoderDimensions});

  VectorsAddParams add;
  add.namespace_ = "cache";
  for (std::size_t i = 0; i < 2; ++i) {
    Value v = Value::array();
    // The check further down compares floats exactly, so each number has to be written such that
    // reading it back gives the same float.
    for (float f : (*vectors)[i]) v.push_back(core::json::f32_as_written(f));
    add.entries.push_back({{"id", "d" + std::to_string(i)}, {"text", i == 0 ? "alpha beta" : "gamma delta"}, {"vector", v}});
  }
  auto added = rpc_call_vectors_add(rpc, add);
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  EXPECT_EQ(added->total, 2);

  auto got = rpc_call_vectors_get(rpc, VectorsGetParams{"d1", "cache"});
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->dimensions, kEncoderDimensions);
  EXPECT_EQ(got->text, "gamma delta");
  ASSERT_TRUE(got->vector);
  ASSERT_EQ(got->vector->size(), std::size_t{kEncoderDimensions});
  // Compared without a tolerance: storing and fetching must not change a component. Index 1 is
  // right because "d1" was built from the second embedded text.
  for (std::size_t j = 0; j < std::size_t{kEncoderDimensions}; ++j) EXPECT_EQ(static_cast<float>((*got->vector)[j]), (*vectors)[1][j]);

  // Precomputed vectors are searchable like indexed ones.
  auto found = rpc_call_search(rpc, SearchParams{"gamma", 1, "cache", std::nullopt, std::nullopt});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found->hits)[0]["id"], "d1");

  auto missing = rpc_call_vectors_get(rpc, VectorsGetParams{"nope", "cache"});
  ASSERT_FALSE(missing.ok());
  // For vectors a missing id is an error, whereas kvs_get reports a missing key as a success
  // without a value.
  EXPECT_NE(missing.error().to_string().find("not found"), std::string::npos) << missing.error().to_string();

  // A vector of another length than the namespace holds is refused.
  VectorsAddParams wrong;
  wrong.namespace_ = "cache";
  // Two components against the 512 of the vectors already in "cache".
  wrong.entries = {{{"id", "short"}, {"vector", {1.0, 2.0}}}};
  auto refused = rpc_call_vectors_add(rpc, wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, -32602);
}

TEST_F(LitePeerTest, KeyValueSetGetListDelete) {
  EmbedderClient client = connect("orvobooks_state");
  // The value is itself JSON with escaped quotes, so it must survive being escaped again as a
  // string inside the request.
  const std::string config = R"({"name":"alpha","display":"Alpha \"A\""})";
  ASSERT_TRUE(client.kvs_set("library_config:alpha", config).ok());
  ASSERT_TRUE(client.kvs_set("library_config:beta", "b").ok());
  ASSERT_TRUE(client.kvs_set("book:guide", "{}").ok());
  // The fourth key goes to another namespace, so that the listing below can show that namespaces
  // are kept apart.
  ASSERT_TRUE(client.kvs_set("pdf:md:1", "elsewhere", "orvobooks_pdf").ok());

  auto got = client.kvs_get("library_config:alpha");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), config);
  auto missing = client.kvs_get("library_config:gamma");
  ASSERT_TRUE(missing.ok());
  // A missing key is a successful call with an empty optional, which callers must tell apart from
  // a failed call.
  EXPECT_EQ(missing.value(), std::nullopt);
  auto other_ns = client.kvs_get("pdf:md:1", "orvobooks_pdf");
  ASSERT_TRUE(other_ns.ok());
  EXPECT_EQ(other_ns.value(), "elsewhere");

  auto prefixed = client.kvs_list(std::nullopt, "library_config:");
  ASSERT_TRUE(prefixed.ok());
  EXPECT_EQ(prefixed.value(), (std::vector<std::string>{"library_config:alpha", "library_config:beta"}));
  auto all = client.kvs_list();
  ASSERT_TRUE(all.ok());
  // Without a namespace argument the one given to connect() is used: three of the four keys
  // written, without "pdf:md:1".
  EXPECT_EQ(all->size(), 3u);

  // Setting an existing key replaces its value.
  ASSERT_TRUE(client.kvs_set("library_config:beta", "b2").ok());
  EXPECT_EQ(client.kvs_get("library_config:beta").value(), "b2");

  ASSERT_TRUE(client.kvs_delete("library_config:alpha").ok());
  EXPECT_EQ(client.kvs_get("library_config:alpha").value(), std::nullopt);
  // Deleting what is not there is still success.
  EXPECT_TRUE(client.kvs_delete("library_config:alpha").ok());
  EXPECT_EQ(client.kvs_list(std::nullopt, "library_config:").value(),
            (std::vector<std::string>{"library_config:beta"}));
}

TEST_F(LitePeerTest, RestartKeepsTheData) {
  {
    // The inner scope ends this client before the service is stopped, so the checks after the
    // restart run on a new connection.
    EmbedderClient client = connect();
    IndexAddParams add;
    add.namespace_ = "guide";
    add.docs = {doc("a", "persistent lighthouse keeper", {{"book", "guide"}}), doc("b", "unrelated words here")};
    ASSERT_TRUE(rpc_call_index_add(client.rpc().rpc(), add).ok());
    ASSERT_TRUE(client.kvs_set("book:guide", R"({"pages":3})").ok());
    CaptureStdout();
    // A namespace without documents has to survive the restart too, though there is no content to
    // infer it from.
    ASSERT_TRUE(client.create_namespace("kept_empty").ok());
    GetCapturedStdout();
  }
  // Zero means the service ended by itself after SIGTERM; stop() gives -1 when it had to be
  // killed.
  EXPECT_EQ(peer_->stop(), 0);
  // A leftover socket file would make a plain bind to the same path fail, and the next start uses
  // that path again.
  EXPECT_FALSE(fs::exists(socket())) << "the socket file is removed on SIGTERM";
  start();

  EmbedderClient client = connect();
  // Nothing is indexed again after the restart, so this hit and its metadata can only come from
  // the data directory.
  auto found = rpc_call_search(client.rpc().rpc(), SearchParams{"lighthouse keeper", 1, "guide", std::nullopt, std::nullopt});
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  ASSERT_EQ(found->hits->size(), 1u);
  EXPECT_EQ((*found->hits)[0]["id"], "a");
  EXPECT_EQ((*found->hits)[0]["metadata"]["book"], "guide");
  EXPECT_EQ(client.kvs_get("book:guide").value(), R"({"pages":3})");
  auto list = client.list_namespaces();
  ASSERT_TRUE(list.ok());
  // orvobooks_state is listed now because kvs_set wrote to it. Its count stays 0, as key-value
  // entries are not counted as documents.
  EXPECT_EQ(list.value(), (std::vector<NamespaceInfo>{{"guide", 2}, {"kept_empty", 0}, {"orvobooks_state", 0}}));
}

TEST_F(LitePeerTest, BadInputGetsJsonRpcErrorsAndTheServiceStaysUp) {
  EmbedderClient client = connect();
  const RpcClient& rpc = client.rpc().rpc();
  struct Case {
    const char* method;
    const char* params;
    std::int64_t code;
  };
  // Well-formed requests with a wrong method or wrong parameters. JSON-RPC defines -32601 as
  // method not found and -32602 as invalid params.
  const Case cases[] = {
      {"no.such.method", "{}", -32601},
      {"search", R"({"query":5})", -32602},
      {"search", R"({"query":"x","top_k":-1})", -32602},
      {"search", R"({"query":"x","filters":{"a":1}})", -32602},
      {"index.add", R"({"docs":[{"text":"no id"}]})", -32602},
      {"index.add", R"({"docs":"x"})", -32602},
      {"embed", R"({"texts":[1]})", -32602},
      {"kvs.set", R"({"key":"k"})", -32602},
      {"kvs.get", R"({"key":"","namespace":"n"})", -32602},
      {"namespace.create", R"({"name":""})", -32602},
      {"namespace.create", R"({})", -32602},
  };
  for (const auto& c : cases) {
    // Goes through the generic call because the typed parameter structs could not express such
    // input, for instance a number as the query. The parameter strings must be valid JSON
    // themselves, since they are parsed here first.
    auto r = openrpc::rpc_call(rpc, c.method, core::json::parse(c.params).value());
    ASSERT_FALSE(r.ok()) << c.method << " " << c.params;
    EXPECT_EQ(r.error().kind, RpcClientError::Kind::Rpc) << c.method << " " << c.params;
    EXPECT_EQ(r.error().code, c.code) << c.method << " " << c.params;
  }
  // Bodies that are broken as requests, with -32700 for text that is not JSON and -32600 for JSON
  // that is not a valid request. The quoted string, for example, parses but is not a request
  // object.
  const std::pair<const char*, std::int64_t> raw[] = {
      {"{not json", -32700},
      {"\"just a string\"", -32600},
      {R"({"jsonrpc":"1.0","method":"health","id":1})", -32600},
      {R"({"jsonrpc":"2.0","method":7,"id":1})", -32600},
  };
  for (const auto& [body, code] : raw) {
    // Posted directly, as rpc_call builds a proper request around its parameters and could not
    // send these.
    auto answer = openrpc::rpc_post_unix(socket().string(), "/rpc", body);
    // The post itself succeeds: the error is reported inside the answer's body, not as a transport
    // failure.
    ASSERT_TRUE(answer.ok()) << body;
    auto parsed = core::json::parse(answer.value());
    ASSERT_TRUE(parsed.ok()) << answer.value();
    EXPECT_EQ((*parsed)["error"]["code"], code) << body;
  }
  // The same process must still answer after all the bad requests above.
  EXPECT_TRUE(rpc_call_health(rpc).ok());
}

// Without the model the stand-in still serves, lexical only: vectors of
// hashed words, searches by the words a question shares with a text. Needs
// no model, so it runs where the model is missing too.
TEST(LitePeerLexicalFallback, WithoutTheModelFindsBySharedWords) {
  // Makes its own directory instead of using the fixture, whose SetUp starts the service with the
  // encoder and fails without the model.
  std::string tmpl = (fs::temp_directory_path() / "orvo_lite_lexical_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  {
    // The "--model-dir" in kLexicalOnly makes the constructor ignore a missing model. The
    // enclosing scope stops the service before its directory is removed.
    LitePeerProcess lexical(ORVO_BIN_DIR, dir / "rpc.sock", dir / "data", kLexicalOnly);
    ASSERT_TRUE(lexical.running()) << lexical.error();
    CaptureStdout();
    auto client = EmbedderClient::connect(EmbedderConfig{lexical.url(), "orvobooks_state", 30000});
    GetCapturedStdout();
    ASSERT_TRUE(client.ok()) << client.error().to_string();
    const RpcClient& rpc = client->rpc().rpc();
    IndexAddParams add;
    add.namespace_ = "guide";
    add.docs = {Value{{"id", "eggs"}, {"text", "Q: How long do eggs boil?\nA: About seven minutes."}},
                Value{{"id", "tomatoes"}, {"text", "Q: When are tomatoes planted?\nA: In late spring."}}};
    ASSERT_TRUE(rpc_call_index_add(rpc, add).ok());
    // "boil" and "eggs" both occur in the first document and neither in the second, so shared
    // words alone must rank the first on top.
    auto found = rpc_call_search(rpc, SearchParams{"boil eggs", 2, "guide", false, {}});
    ASSERT_TRUE(found.ok() && found->hits) << (found.ok() ? "" : found.error().to_string());
    ASSERT_FALSE(found->hits->empty());
    EXPECT_EQ((*found->hits)[0]["id"], "eggs");
    auto stats = rpc_call_stats(rpc, StatsParams{"guide"});
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ((*stats->config)["embed_dim"], 384);  // feature hashing, not the encoder's 512
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvo::embedder_sdk
