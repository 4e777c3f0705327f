// The client against a recording peer: a small service on the project's
// listener that keeps every request and answers what the test sets.
#include "embedder_sdk/embedder_client.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/http/server.hpp"
#include "core/logger/logger.hpp"
#include "core/time/now.hpp"
#include "embedder_sdk/blocking.hpp"
#include "embedder_sdk/sdk_client.hpp"

namespace orvo::embedder_sdk {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// mkdtemp overwrites the six X's in place, which is why the template is a mutable string, and
// creates the directory under a name not yet in use, so parallel runs do not meet. On failure the
// path is empty.
fs::path make_temp_dir(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "_XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// Log records of these tests go below a temporary directory.
class LogEnvironment : public ::testing::Environment {
 public:
  // The directory and the clock go into the configuration before logging_init, so that the first
  // record already lands in the temporary directory.
  void SetUp() override {
    core::set_debug_logging(true);  // the Debug lines are part of what is checked
    dir = make_temp_dir("orvo_embedder_client_logs");
    core::LoggerConfig cfg = core::logger_config_default();
    cfg.log_dir = dir;
    // The same constant lets a test work out the name of the log file it reads back.
    cfg.clock_secs = [] { return kDay; };  // one day file, whatever the run's date
    core::logging_init(cfg);
  }
  // The logger stops before its directory is removed, so that it has no reason to write below a
  // path that is gone.
  void TearDown() override {
    core::logger_shutdown();
    fs::remove_all(dir);
  }
  // Static, so that a test can reach the log directory without the environment object, which
  // GoogleTest holds.
  static inline fs::path dir;
  // 2025-12-31 23:59:59 UTC, the last second of its day.
  static constexpr std::int64_t kDay = 1767225599;
};
// Registered while static objects are initialized, before the tests run. GoogleTest takes
// ownership of the object and deletes it, so nothing here frees it.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Answers JSON-RPC requests on a Unix socket from a table keyed by method name, and records a
// request before answering it. The server runs answer() while the test's thread changes replies
// and reads calls, so mu_ guards replies_, stalls_ and calls_. The path and the directory are set
// at construction and need no lock.
class RecordingPeer {
 public:
  struct Call {
    std::string method;
    std::string params;  // as written, members in the order received
    // Stays 0 when the body is not an object or has no id.
    std::uint64_t id = 0;
  };

  RecordingPeer() : dir_(make_temp_dir("orvo_recording_peer")), path_((dir_ / "rpc.sock").string()) {
    // Set before the server listens, so a client can connect without the test preparing a health
    // answer.
    reply("health", R"({"status":"ok","models_loaded":true})");
    core::http::ServerOptions o;
    o.io_threads = 1;
    // The handler holds this, so the peer has to stay at one address while the server runs; the
    // mutex member already rules out copying and moving it.
    auto s = core::http::Server::listen_unix(
        path_, [this](const core::http::Request& r) { return answer(r); }, o);
    // A failed listen is reported here and leaves server_ empty; the test then goes on and fails
    // at its first connection.
    EXPECT_TRUE(s.ok());
    if (s.ok()) server_ = std::move(s).value();
  }
  ~RecordingPeer() {
    // The server goes first because its handler uses the members below and its socket file lies in
    // dir_.
    server_.reset();
    fs::remove_all(dir_);
  }

  // The "result" member's JSON text for a method (raw, so any shape goes).
  void reply(const std::string& method, std::string result) {
    std::lock_guard lock(mu_);
    // The member name is stored with the text, so one table can hold a result or an error and
    // answer() inserts either unchanged. A later call for the same method replaces the entry.
    replies_[method] = "\"result\":" + std::move(result);
  }
  // The method's answer comes only after `delay` (a service that hangs).
  void stall(const std::string& method, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    // The delay holds for later calls of the method too, until it is set again; 0 ms lifts it.
    stalls_[method] = delay;
  }
  // Takes the place of a result set earlier, and reply() puts one back. The message is inserted
  // without escaping, so it must be plain text without quotes or backslashes.
  void reply_error(const std::string& method, int code, const std::string& message) {
    std::lock_guard lock(mu_);
    replies_[method] = "\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}";
  }

  // Returns a copy made under the lock, so the caller can walk it while further requests are being
  // recorded.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  Call last() {
    std::lock_guard lock(mu_);
    // Before the first request this is an empty Call, not a read past the list.
    return calls_.empty() ? Call{} : calls_.back();
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  const std::string& path() const { return path_; }
  std::string url() const { return "unix://" + path_; }

  // Captures the health line so that it does not mix with the test's output, then forgets the
  // health request, so that a test counts just the requests it makes itself.
  EmbedderClient connect(const std::string& ns = "state") {
    CaptureStdout();
    auto c = EmbedderClient::connect(EmbedderConfig{url(), ns, 30000});
    GetCapturedStdout();
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().to_string());
    clear();
    return std::move(c).value();
  }

 private:
  core::http::Response answer(const core::http::Request& r) {
    // The order-keeping parser is used because tests compare params as text, which also checks the
    // order in which the client writes its members.
    auto body = core::json::parse_ordered(r.body);
    Call call;
    // A body that does not parse as an object is still recorded, as an empty Call, so an
    // unexpected request shows up in the count.
    if (body.ok() && body->is_object()) {
      call.method = body->value("method", "");
      // The marker tells a request without params apart from one that sends an empty object.
      call.params = body->contains("params") ? core::json::dump((*body)["params"]) : "<none>";
      call.id = body->value("id", 0u);
    }
    std::string reply;
    std::chrono::milliseconds stall{0};
    {
      // Recording and looking up happen under one lock, so a request sees one state of both
      // tables.
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      auto it = replies_.find(call.method);
      // A method without a set reply gets an empty object, so tests that look only at the request
      // need not prepare an answer.
      reply = it != replies_.end() ? it->second : "\"result\":{}";
      if (auto s = stalls_.find(call.method); s != stalls_.end()) stall = s->second;
    }
    // Sleeps outside the lock; holding it would block calls() and reply() on the test's thread for
    // the whole stall.
    std::this_thread::sleep_for(stall);
    // The request's own id is echoed, as JSON-RPC requires for pairing an answer with its request.
    return core::http::Response::json(
        200, "{\"jsonrpc\":\"2.0\"," + reply + ",\"id\":" + std::to_string(call.id) + "}");
  }

  fs::path dir_;
  std::string path_;
  std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, std::chrono::milliseconds> stalls_;
  std::vector<Call> calls_;
  // Declared last, after the members its handler uses, so they exist before it and would outlive
  // it even without the explicit reset.
  std::unique_ptr<core::http::Server> server_;
};

TEST(SocketPathFromUrlTest, EveryUnixSchemeIsRemoved) {
  // A URL made of schemes alone gives an empty path, and one with another scheme passes through
  // unchanged; it fails later, when it is used as a socket path.
  const std::pair<const char*, const char*> cases[] = {
      {"unix:///run/e/rpc.sock", "/run/e/rpc.sock"},
      {"/run/e/rpc.sock", "/run/e/rpc.sock"},
      {"unix://a/unix://b", "a/b"},
      {"unix://unix://", ""},
      {"unixunix://://x", "unix://x"},
      {"http://localhost:8080", "http://localhost:8080"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(socket_path_from_url(url), path) << url;
}

TEST(EmbedderClientTest, ConnectPrintsTheHealthLineAndKeepsTheConfiguration) {
  RecordingPeer peer;
  struct Case {
    const char* health;
    const char* line;
  };
  // The rows cover an object with further members, an empty object, a status that needs escaping
  // and the array form. In the array, fields are read by position: the second element is
  // models_loaded and the fourth is status.
  const Case cases[] = {
      {R"({"status":"ok","models_loaded":true,"doc_count":12,"reranker_available":false})",
       "orvo_embedder available: status=Some(\"ok\"), models_loaded=Some(true)\n"},
      {"{}", "orvo_embedder available: status=None, models_loaded=None\n"},
      {R"({"status":"warming \"up\"\n","models_loaded":false,"version":"9"})",
       "orvo_embedder available: status=Some(\"warming \\\"up\\\"\\n\"), models_loaded=Some(false)\n"},
      {R"([1,false,true,"degraded"])",
       "orvo_embedder available: status=Some(\"degraded\"), models_loaded=Some(false)\n"},
  };
  for (const auto& c : cases) {
    peer.reply("health", c.health);
    // The capture spans the connect alone, so the comparison below also proves that nothing else
    // is printed.
    CaptureStdout();
    auto client = EmbedderClient::connect(EmbedderConfig{peer.url(), "orvobooks_state", 30000});
    EXPECT_EQ(GetCapturedStdout(), c.line) << c.health;
    ASSERT_TRUE(client.ok()) << client.error().to_string();
    EXPECT_EQ(client->url(), peer.url());
    EXPECT_EQ(client->namespace_name(), "orvobooks_state");
    EXPECT_EQ(client->timeout_ms(), 30000u);
    // The transport holds the path without the scheme, while url() above keeps the text as
    // configured.
    EXPECT_EQ(client->rpc().rpc().socket_path(), peer.path());
  }
  // A bare path is used as it stands.
  CaptureStdout();
  auto bare = EmbedderClient::connect(EmbedderConfig{peer.path(), "s", 5000});
  GetCapturedStdout();
  EXPECT_TRUE(bare.ok());

  // The line is also one Info record under orvo_books.embedder.
  core::logger_flush();
  // The logger's own helpers give the directory and the file name from the source and the fixed
  // day, so the test does not repeat the layout.
  auto dir = core::log_source_dir(LogEnvironment::dir.string(), kEmbedderLogSource);
  ASSERT_TRUE(dir.ok());
  auto log = core::read_file(fs::path(dir.value()) / core::log_file_name(LogEnvironment::kDay));
  ASSERT_TRUE(log.ok()) << log.error().to_string();
  // Looks for the text of the last row, which shows that what went to stdout also reached the
  // file.
  EXPECT_NE(log->find("orvo_embedder available: status=Some(\"degraded\"), models_loaded=Some(false)"),
            std::string::npos);
}

TEST(EmbedderClientTest, ConnectFailuresAreHealthCheckFailedAndSilent) {
  RecordingPeer peer;
  struct Case {
    const char* name;
    std::string url;
    const char* health;  // nullptr: leave the default
    std::string contains;
  };
  // The first two rows have no service at their address. The others reach the peer but get an
  // answer that does not read as health output; a null result counts as no result at all.
  const Case cases[] = {
      {"http address", "http://localhost:8080", nullptr, "Connection error: "},
      {"no socket", "unix://" + peer.path() + ".missing", nullptr, "Connection error: "},
      {"fractional doc_count", peer.url(), R"({"doc_count":2.5})",
       "Deserialization error: Failed to deserialize result: invalid type: floating point `2.5`, expected i64"},
      {"models_loaded as text", peer.url(), R"({"models_loaded":"true"})", "expected a boolean"},
      {"null result", peer.url(), "null", "Response contains neither result nor error"},
      {"too short array", peer.url(), "[1,true]", "struct HealthOutput with 4 elements"},
  };
  for (const auto& c : cases) {
    // A reply stays set for the rows after it. The rows with nullptr never reach the peer, so what
    // it holds does not matter to them.
    if (c.health != nullptr) peer.reply("health", c.health);
    CaptureStdout();
    auto client = EmbedderClient::connect(EmbedderConfig{c.url, "s", 30000});
    // The availability line may appear only after a good check, so a failed connect has to leave
    // stdout empty.
    EXPECT_EQ(GetCapturedStdout(), "") << c.name;
    ASSERT_FALSE(client.ok()) << c.name;
    EXPECT_EQ(client.error().kind, EmbedderError::Kind::HealthCheckFailed) << c.name;
    const std::string text = client.error().to_string();
    // Two prefixes are expected: the one to_string adds for the kind, then the one connect puts
    // before the cause.
    EXPECT_TRUE(text.starts_with("Health check failed: orvo_embedder not available: ")) << text;
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.name << ": " << text;
  }
}

TEST(EmbedderClientTest, RequestIdsCountFromOnePerClient) {
  RecordingPeer peer;
  // Uses the SDK client directly, because EmbedderClient::connect would already have spent id 1 on
  // its own health call.
  auto sdk = EmbedderSdkClient::connect(peer.path());
  ASSERT_TRUE(sdk.ok());
  ASSERT_TRUE(rpc_call_health(sdk.value()).ok());
  ASSERT_TRUE(rpc_call_stats(sdk.value(), StatsParams{}).ok());
  ASSERT_TRUE(rpc_call_namespace_list(sdk.value()).ok());
  auto calls = peer.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id, 1u);
  EXPECT_EQ(calls[1].id, 2u);
  EXPECT_EQ(calls[2].id, 3u);
  // Pins the whole request text, member order included, without a connection.
  EXPECT_EQ(serialize_health_request(1), R"({"jsonrpc":"2.0","method":"health","params":{},"id":1})");
}

TEST(EmbedderClientTest, EveryCallSendsItsExactParams) {
  RecordingPeer peer;
  // The handle's namespace differs from those passed in the rows, so the expected text shows which
  // of the two was sent.
  const EmbedderClient client = peer.connect("orvobooks_state");
  const RpcClient& rpc = client.rpc().rpc();
  SearchParams full{"fox", 5, "lib", false, std::map<std::string, std::string>{{"book", "b"}}};
  // The document's members are given out of order on purpose: the expected text has them sorted,
  // at both levels, while the params around them keep the order docs, namespace.
  IndexAddParams docs{{core::json::parse(R"({"text":"t","metadata":{"z":1,"a":"x"},"id":"1"})").value()},
                      "lib"};

  struct Case {
    const char* method;
    // A lambda lets a row go through the handle, the free functions or the raw RPC calls. Results
    // are dropped, since the peer answers {} and embed, for one, fails on that; the request has
    // been recorded by then.
    std::function<void()> call;
    std::string params;
  };
  const Case cases[] = {
      {"health", [&] { (void)rpc_call_health(rpc); }, "{}"},
      {"embed", [&] { (void)client.embed({"a", "b"}); }, R"({"texts":["a","b"]})"},
      {"index.add", [&] { (void)rpc_call_index_add(rpc, IndexAddParams{}); }, R"({"docs":[]})"},
      {"index.add", [&] { (void)rpc_call_index_add(rpc, docs); },
       R"({"docs":[{"id":"1","metadata":{"a":"x","z":1},"text":"t"}],"namespace":"lib"})"},
      {"vectors.add",
       [&] { (void)rpc_call_vectors_add(rpc, VectorsAddParams{{core::json::parse(R"({"vector":[1,0.5],"id":"v"})").value()}, std::nullopt}); },
       R"({"entries":[{"id":"v","vector":[1,0.5]}]})"},
      {"vectors.get", [&] { (void)rpc_call_vectors_get(rpc, VectorsGetParams{"", std::nullopt}); }, R"({"id":""})"},
      {"search", [&] { (void)rpc_call_search(rpc, SearchParams{"fox", {}, {}, {}, {}}); }, R"({"query":"fox"})"},
      {"search", [&] { (void)rpc_call_search(rpc, full); },
       R"({"query":"fox","top_k":5,"namespace":"lib","use_reranker":false,"filters":{"book":"b"}})"},
      {"stats", [&] { (void)rpc_call_stats(rpc, StatsParams{"lib"}); }, R"({"namespace":"lib"})"},
      {"namespace.create", [&] { CaptureStdout(); (void)client.create_namespace("lib"); GetCapturedStdout(); },
       R"({"name":"lib"})"},
      {"namespace.list", [&] { (void)client.list_namespaces(); }, "{}"},
      {"kvs.set", [&] { (void)client.kvs_set("k", R"({"a":[1,"x"]})"); },
       R"({"key":"k","namespace":"orvobooks_state","value":"{\"a\":[1,\"x\"]}"})"},
      {"kvs.get", [&] { (void)client.kvs_get("k", "orvobooks_pdf"); }, R"({"key":"k","namespace":"orvobooks_pdf"})"},
      {"kvs.list", [&] { (void)client.kvs_list(); }, R"({"namespace":"orvobooks_state"})"},
      {"kvs.list", [&] { (void)client.kvs_list(std::nullopt, ""); }, R"({"namespace":"orvobooks_state","prefix":""})"},
      {"kvs.list", [&] { (void)embedder_kvs_list(client, "p", "book:"); }, R"({"namespace":"p","prefix":"book:"})"},
      {"kvs.delete", [&] { (void)client.kvs_delete("k"); }, R"({"key":"k","namespace":"orvobooks_state"})"},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the count of one below proves that the operation sent a single
    // request with no retry or extra check.
    peer.clear();
    c.call();
    auto calls = peer.calls();
    ASSERT_EQ(calls.size(), 1u) << c.method;
    EXPECT_EQ(calls[0].method, c.method);
    EXPECT_EQ(calls[0].params, c.params) << c.method;
  }
}

TEST(EmbedderClientTest, EmbedMapsVectorsAndRefusesMismatchedAnswers) {
  RecordingPeer peer;
  const EmbedderClient client = peer.connect();

  // Nothing is sent for no texts.
  CaptureStdout();
  auto none = client.embed({});
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // connect() had cleared the record, so an empty list here means that the call above sent
  // nothing.
  EXPECT_TRUE(peer.calls().empty());

  struct Good {
    const char* result;
    std::vector<std::string> texts;
    std::vector<std::vector<float>> vectors;
    // Debug output is on for these tests, so a successful embed prints this line and a failed one
    // prints nothing.
    const char* line;
  };
  // Entries that are not numbers are skipped, a repeated "embeddings" member takes its last value,
  // and doubles beyond the float range become infinity. The last row tests that edge:
  // 3.4028235677973e38 still rounds to the largest float, 3.4028235677974e38 goes to infinity, and
  // 1e-50 becomes 0.
  const Good good[] = {
      {R"({"dimensions":3,"embeddings":[{"values":[1,2,3]},{"values":[4,5.5,-6]}]})", {"a", "b"},
       {{1, 2, 3}, {4, 5.5f, -6}}, "DEBUG: Generated 2 embeddings with Some(3) dimensions via orvo_embedder\n"},
      {R"({"embeddings":[{"values":[1,2.5,"x",-3,null]}]})", {"a"}, {{1, 2.5f, -3}},
       "DEBUG: Generated 1 embeddings with None dimensions via orvo_embedder\n"},
      {R"({"embeddings":[{"values":[1]}],"embeddings":[{"values":[2]}]})", {"a"}, {{2}},
       "DEBUG: Generated 1 embeddings with None dimensions via orvo_embedder\n"},
      {R"({"embeddings":[{"values":[1e300,-1e300]}]})", {"a"},
       {{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}},
       "DEBUG: Generated 1 embeddings with None dimensions via orvo_embedder\n"},
      {R"({"embeddings":[{"values":[3.4028235e38,-3.4028235e38,3.4028235677973e38,3.4028235677974e38,1e-50]}]})",
       {"a"},
       {{std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
         std::numeric_limits<float>::infinity(), 0.0f}},
       "DEBUG: Generated 1 embeddings with None dimensions via orvo_embedder\n"},
  };
  for (const auto& g : good) {
    peer.reply("embed", g.result);
    CaptureStdout();
    auto v = client.embed(g.texts);
    EXPECT_EQ(GetCapturedStdout(), g.line) << g.result;
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    // Compared exactly, without a tolerance, because the expected values are the floats that the
    // conversion has to give.
    EXPECT_EQ(v.value(), g.vectors) << g.result;
  }

  struct Bad {
    const char* result;
    std::size_t texts;
    EmbedderError::Kind kind;
    std::string text;
  };
  using K = EmbedderError::Kind;
  // The kind tells two failures apart. An answer that can be read but has the wrong count, an
  // empty vector or unequal lengths is EmbeddingFailed; one that cannot be read, such as a
  // fractional dimensions, is OrvoEmbedderUnavailable. An entry without a "values" array reads as
  // an empty vector.
  const Bad bad[] = {
      {"{}", 2, K::EmbeddingFailed, "Embedding failed: the service gave 0 embeddings for 2 texts"},
      {R"({"embeddings":[{"values":[1]},{"values":[2]}]})", 3, K::EmbeddingFailed,
       "Embedding failed: the service gave 2 embeddings for 3 texts"},
      {R"({"embeddings":[{"values":[1]},[2]]})", 2, K::EmbeddingFailed, "Embedding failed: embedding 1 is empty"},
      {R"({"embeddings":[{"values":"1"}]})", 1, K::EmbeddingFailed, "Embedding failed: embedding 0 is empty"},
      {R"({"embeddings":[{"value":[1]}]})", 1, K::EmbeddingFailed, "Embedding failed: embedding 0 is empty"},
      {R"({"embeddings":[{"values":[1,2]},{"values":[3]}]})", 2, K::EmbeddingFailed,
       "Embedding failed: embedding 1 has 1 values, expected 2"},
      {R"({"dimensions":768.5})", 1, K::OrvoEmbedderUnavailable,
       "Embedding failed: Deserialization error: Failed to deserialize result: invalid type: floating point "
       "`768.5`, expected i64"},
      {R"([384,[],null])", 1, K::EmbeddingFailed, "Embedding failed: the service gave 0 embeddings for 1 texts"},
  };
  for (const auto& b : bad) {
    peer.reply("embed", b.result);
    CaptureStdout();
    // The same text repeated is enough, since the checks depend on how many texts there are and
    // not on what they say.
    auto v = client.embed(std::vector<std::string>(b.texts, "t"));
    EXPECT_EQ(GetCapturedStdout(), "") << b.result;
    ASSERT_FALSE(v.ok()) << b.result;
    EXPECT_EQ(v.error().kind, b.kind) << b.result;
    // Compares the text member, which lacks the words that to_string adds for the kind.
    EXPECT_EQ(v.error().text, b.text);
  }

  // An error reply takes the same path as a lost connection, so the full message starts with the
  // "not available" words although the service did answer.
  peer.reply_error("embed", -32000, "model crashed");
  auto rpc_error = client.embed({"a"});
  ASSERT_FALSE(rpc_error.ok());
  EXPECT_EQ(rpc_error.error().to_string(),
            "orvo_embedder not available: Embedding failed: RPC error -32000: model crashed");
}

TEST(EmbedderClientTest, TimeoutBoundsTheCheckAndEveryCall) {
  using namespace std::chrono_literals;
  RecordingPeer peer;
  struct Case {
    const char* name;
    const char* stalled;  // the method that hangs
    std::string prefix;   // of the failure
  };
  // In the first row the handle never comes to exist; in the second the health check passes and
  // the limit has to hold for the later call as well.
  const Case cases[] = {
      {"health at connect", "health", "Health check failed: orvo_embedder not available: Timeout: no answer from "},
      {"a call after it", "kvs.get", "orvo_embedder not available: KVS get failed: Timeout: no answer from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stall is five times the 300 ms limit. The 1200 ms bound below lies between the two, so
    // meeting it shows that the client gave up and did not wait for the late answer.
    peer.stall(c.stalled, 1500ms);
    const auto t0 = std::chrono::steady_clock::now();
    CaptureStdout();
    auto client = EmbedderClient::connect(EmbedderConfig{peer.url(), "s", 300});
    GetCapturedStdout();
    std::string failure;
    // One variable takes the failure from whichever step produced it, so both rows share the
    // checks. It stays empty if neither fails, and the prefix check then reports that.
    if (!client.ok()) {
      failure = client.error().to_string();
    } else if (auto got = client->kvs_get("k"); !got.ok()) {
      failure = got.error().to_string();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
    EXPECT_TRUE(failure.starts_with(c.prefix)) << failure;
    // Lifts the stall, so that the health check of the next row is answered at once.
    peer.stall(c.stalled, 0ms);
  }
}

TEST(EmbedderClientTest, EmbedWithoutAServiceNamesTheConnection) {
  // Optional because the handle has to outlive the peer's block and has no public default
  // constructor.
  std::optional<EmbedderClient> client;
  std::string path;
  {
    RecordingPeer peer;
    // Connected while the peer is alive; the end of this block stops the server and removes the
    // socket, and the handle is left with nothing to talk to.
    client.emplace(peer.connect());
    path = peer.path();
  }
  auto v = client->embed({"a"});
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().to_string().starts_with("orvo_embedder not available: Embedding failed: Connection error: "))
      << v.error().to_string();
}

TEST(EmbedderClientTest, CreateAndListNamespaces) {
  RecordingPeer peer;
  const EmbedderClient client = peer.connect();
  struct Case {
    const char* result;
    bool created;
    const char* line;
  };
  // A null or absent "created" reads as false, just like an explicit false. In the array form the
  // first element is "created".
  const Case cases[] = {
      {R"({"created":true,"name":"other"})", true, "Created namespace 'lib'\n"},
      {R"({"created":false,"name":"lib"})", false, "DEBUG: Namespace 'lib' already exists\n"},
      {R"({"created":null})", false, "DEBUG: Namespace 'lib' already exists\n"},
      {"{}", false, "DEBUG: Namespace 'lib' already exists\n"},
      {R"([true,"lib"])", true, "Created namespace 'lib'\n"},
  };
  for (const auto& c : cases) {
    peer.reply("namespace.create", c.result);
    CaptureStdout();
    auto r = client.create_namespace("lib");
    EXPECT_EQ(GetCapturedStdout(), c.line) << c.result;
    ASSERT_TRUE(r.ok()) << c.result;
    EXPECT_EQ(r.value(), c.created) << c.result;
  }
  // A value of the wrong type is not read as false: it makes the answer unreadable, and the call
  // fails. An array needs both elements, so [true] fails although its first one is usable.
  const std::pair<const char*, const char*> faults[] = {
      {R"({"created":"yes"})", "expected a boolean"},
      {R"("made")", "expected struct NamespaceCreateOutput"},
      {R"([true])", "struct NamespaceCreateOutput with 2 elements"},
  };
  for (const auto& [result, wanted] : faults) {
    peer.reply("namespace.create", result);
    CaptureStdout();
    auto r = client.create_namespace("lib");
    // Neither the "Created" nor the "already exists" line may appear when the outcome is unknown.
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().to_string().starts_with("orvo_embedder not available: Namespace create failed: "));
    EXPECT_NE(r.error().text.find(wanted), std::string::npos) << r.error().text;
  }

  // Five entries have to give five records: a name of 7 and the bare "b" leave the name empty, and
  // counts of -1 and 2.5 become 0 without losing the entry.
  peer.reply("namespace.list",
             R"({"namespaces":[{"name":"a","doc_count":3},{"name":7},"b",{"doc_count":-1},{"name":"c","doc_count":2.5}]})");
  auto list = client.list_namespaces();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value(), (std::vector<NamespaceInfo>{{"a", 3}, {"", 0}, {"", 0}, {"", 0}, {"c", 0}}));
  // An absent and a null list both mean no namespaces.
  for (const char* empty : {"{}", R"({"namespaces":null})"}) {
    peer.reply("namespace.list", empty);
    auto l = client.list_namespaces();
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(l->empty());
  }
  // A list of the wrong type fails the call, whereas an odd entry inside a proper list is
  // tolerated.
  peer.reply("namespace.list", R"({"namespaces":"a"})");
  auto bad = client.list_namespaces();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text.starts_with("Namespace list failed: "));
  EXPECT_NE(bad.error().text.find("expected a sequence"), std::string::npos);
}

TEST(EmbedderClientTest, KeyValueResultShapes) {
  RecordingPeer peer;
  const EmbedderClient client = peer.connect();
  // A value is returned only for a boolean true with a string beside it: 1 and "true" do not count
  // as true, and 5 is not turned into text. The array form, which the typed calls accept, reads as
  // absent here because kvs_get looks members up by name.
  const std::pair<const char*, std::optional<std::string>> gets[] = {
      {R"({"success":true,"value":""})", ""},
      {R"({"success":true,"value":"{\"a\":1}"})", R"({"a":1})"},
      {R"({"success":true})", std::nullopt},
      {R"({"success":false,"value":"v"})", std::nullopt},
      {R"({"success":"true","value":"v"})", std::nullopt},
      {R"({"success":1,"value":"v"})", std::nullopt},
      {R"({"success":true,"value":5})", std::nullopt},
      {R"([true,"v"])", std::nullopt},
  };
  for (const auto& [result, want] : gets) {
    peer.reply("kvs.get", result);
    auto v = client.kvs_get("k");
    ASSERT_TRUE(v.ok()) << result;
    EXPECT_EQ(v.value(), want) << result;
  }

  // Non-strings are dropped while the second "a" stays; an answer of another shape is an empty
  // list, not an error.
  const std::pair<const char*, std::vector<std::string>> lists[] = {
      {R"({"keys":["a",1,null,"b","a"]})", {"a", "b", "a"}},
      {"{}", {}},
      {R"({"keys":"a"})", {}},
      {R"("a")", {}},
  };
  for (const auto& [result, want] : lists) {
    peer.reply("kvs.list", result);
    auto v = client.kvs_list();
    ASSERT_TRUE(v.ok()) << result;
    EXPECT_EQ(v.value(), want) << result;
  }
}

TEST(EmbedderClientTest, KeyValueWritesFailOnNullOrRefusedAnswers) {
  RecordingPeer peer;
  const EmbedderClient client = peer.connect();
  struct Case {
    const char* result;  // nullptr: an error reply
    std::string error;   // empty: success
  };
  // Answers without a boolean false count as done, even a bare false or the text "false". A null
  // result fails earlier, in the RPC layer, so its message differs from that of a refusal.
  const Case cases[] = {
      {"false", ""},
      {"{}", ""},
      {R"({"success":true})", ""},
      {R"({"success":"false"})", ""},
      {"null", "Invalid response: Response contains neither result nor error"},
      {R"({"success":false})", "the service reported no success"},
      {R"({"success":false,"error":"disk full"})", "the service reported no success (disk full)"},
      {nullptr, "RPC error -32000: read-only"},
  };
  for (const auto& c : cases) {
    // Both writes go through the same refusal check, so each row has to hold for both, with just
    // the operation's name differing in the message.
    for (const std::string method : {"kvs.set", "kvs.delete"}) {
      if (c.result != nullptr) {
        peer.reply(method, c.result);
      } else {
        peer.reply_error(method, -32000, "read-only");
      }
      auto r = method == "kvs.set" ? client.kvs_set("k", "v") : client.kvs_delete("k");
      const char* label = c.result != nullptr ? c.result : "error reply";
      if (c.error.empty()) {
        EXPECT_TRUE(r.ok()) << method << " " << label;
        continue;
      }
      ASSERT_FALSE(r.ok()) << method << " " << label;
      EXPECT_EQ(r.error().kind, EmbedderError::Kind::OrvoEmbedderUnavailable);
      const std::string prefix = method == "kvs.set" ? "KVS set failed: " : "KVS delete failed: ";
      EXPECT_EQ(r.error().text, prefix + c.error) << method << " " << label;
    }
  }
  // kvs_get does fail on an error reply; it is a "success" of false that it reads as a missing
  // value.
  peer.reply_error("kvs.get", -32000, "gone");
  auto g = client.kvs_get("k");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().to_string(), "orvo_embedder not available: KVS get failed: RPC error -32000: gone");
}

TEST(EmbedderClientTest, OneHandleServesManyThreads) {
  RecordingPeer peer;
  peer.reply("kvs.get", R"({"success":true,"value":"v"})");
  const EmbedderClient client = peer.connect();
  // Atomic because the worker threads below all count into it.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto v = client.kvs_get("k");
        // GoogleTest assertions are left out of the threads; they count good answers, and the
        // total is checked after the join.
        if (v.ok() && v.value() == "v") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 20 calls each make 160.
  EXPECT_EQ(ok.load(), 160);
  // A set drops repeats, so 160 distinct ids for 160 calls show that no two threads were given the
  // same one. The health request is not among them, since connect() cleared it.
  std::set<std::uint64_t> ids;
  for (const auto& c : peer.calls()) ids.insert(c.id);
  EXPECT_EQ(ids.size(), 160u);
}

TEST(BlockingRuntimeTest, FormFollowsTheThreadAndResultsPassUnchanged) {
  RecordingPeer peer;
  auto plain = BlockingRuntime::create();
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->form(), BlockingRuntime::Form::Owned);

  core::http::BlockingPool pool(1);
  // Starts empty, so a task that never ran fails the comparison instead of passing by chance.
  std::optional<BlockingRuntime::Form> on_pool;
  pool.post([&] { on_pool = BlockingRuntime::create()->form(); });
  // on_pool is written on the pool's thread and read here without a lock, so the test relies on
  // shutdown having finished the task.
  pool.shutdown(std::chrono::seconds(5));
  EXPECT_EQ(on_pool, BlockingRuntime::Form::Current);

  const BlockingRuntime& rt = plain.value();
  CaptureStdout();
  auto client = block_on_embedder_health(rt, EmbedderConfig{peer.url(), "state", 30000});
  GetCapturedStdout();
  ASSERT_TRUE(client.ok());
  peer.reply_error("kvs.get", -32000, "down");
  // The same failing call is made through the bridge and then directly; equal texts show that the
  // bridge adds nothing to the error.
  auto failed = block_on_kvs_get(rt, client.value(), std::nullopt, "k");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), client->kvs_get("k").error().to_string());
  // A failure leaves the bridge and the client usable.
  peer.reply("kvs.get", R"({"success":true,"value":"x"})");
  // This form takes the namespace before the key, while the member function takes the key first.
  // The params check below would catch the two being swapped.
  auto value = block_on_kvs_get(rt, client.value(), "other", "k");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "x");
  EXPECT_EQ(peer.last().params, R"({"key":"k","namespace":"other"})");
}

}  // namespace
}  // namespace orvo::embedder_sdk
