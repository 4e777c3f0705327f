/*
 * Checks the embedder at two levels. The service tests feed request text straight into an
 * EmbedderService over a store from the fixture and look at the answer text or its parsed result.
 * The program tests start the orvo_embedder_lite binary and judge it from outside, by its output,
 * exit code, file modes and clean stop. Temporary folders keep the program runs apart, and each
 * process is stopped before its folder is removed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "core/process/run.hpp"
#include "core/testing/planted_files.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "peers/embedder/sentence_encoder.hpp"
#include "peers/embedder/text_embedder.hpp"

#include "peers/embedder/embedder_service.hpp"
#include "peers/embedder/lexical_embedding.hpp"
#include "peers/embedder/store_fixture.hpp"
#include "peers/embedder/vector_store.hpp"

namespace orvo::peers {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

using ServiceTest = testing::StoreFixture;

// Runs a table of bodies against one service, so the cases share a store and their order counts:
// the `kvs.get` in the batch finds the value that the notification before it has set.
TEST_F(ServiceTest, Envelopes) {
  EmbedderService service(*store_);
  struct Case {
    const char* body;
    // Read in three ways: empty means no answer may come, a text starting with "-" is an error
    // code to look for, and anything else must equal the answer exactly.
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
      // Parse errors are matched by code only, since the rest of the message comes from the JSON
      // parser and may change with it.
      EXPECT_NE(answer->find("\"code\":" + *c.answer), std::string::npos) << *answer;
    } else {
      // Compares whole texts, so the order of the members is tested too. A missing answer fails
      // here as well.
      EXPECT_EQ(answer, c.answer) << c.body;
    }
  }

  core::http::Request get;
  get.method = "GET";
  get.target = "/rpc";
  EXPECT_EQ(service.handle_http(get).status, 405u);
  // The same GET with another path now gives 404, which pins the order of the two checks.
  get.target = "/elsewhere";
  EXPECT_EQ(service.handle_http(get).status, 404u);
  core::http::Request note;
  note.method = "POST";
  note.target = "/rpc";
  // Has no `id`, so the method runs and the reply has no body.
  note.body = R"({"jsonrpc":"2.0","method":"health"})";
  EXPECT_EQ(service.handle_http(note).status, 204u);
}

// A hit carries `metadata` exactly when its document did: the vector store
// reads an object there in place of the id's parts.
TEST_F(ServiceTest, SearchHitsCarryMetadataOnlyWhenTheDocumentHadIt) {
  EmbedderService service(*store_);
  // The `\n` inside these raw strings reaches the parser as a JSON escape, not as a line break.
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
  // Must hold before the loop, which would otherwise pass on an empty list. `top_k` is 5, so it
  // does not cut the two documents.
  ASSERT_EQ(hits.size(), 2u) << *answer;
  for (const Value& hit : hits) {
    // Hits are told apart by id because the test does not depend on which of the two ranks first.
    if (hit["id"] == "b1") {
      EXPECT_EQ(hit["metadata"], Value({{"book", "guide"}})) << *answer;
    } else {
      EXPECT_EQ(hit["id"], "handbook::setup::0::technology::0");
      EXPECT_FALSE(hit.contains("metadata")) << *answer;
    }
  }
}

// Sends one request through the full text path and returns its `result`. It uses EXPECT and not
// ASSERT because a gtest ASSERT can only return from a void function; on failure the caller gets a
// null value and its own checks fail in turn.
Value call(EmbedderService& service, const std::string& method, Value params) {
  Value req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
  auto answer = service.handle_body(core::json::dump(req));
  EXPECT_TRUE(answer.has_value());
  // The fallback text keeps the parse valid when no answer came, so only the check above reports
  // that.
  auto parsed = core::json::parse(answer.value_or("{}"));
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? parsed.value()["result"] : Value();
}

TEST_F(ServiceTest, WithTheSentenceEncoderSearchesByMeaning) {
  // Done before the service is made, since the service keeps a reference to the store it is given.
  reopen(sentence_text_embedder(testing::test_encoder()));
  EmbedderService service(*store_);
  Value docs = Value::array();
  // Two pages share the word "bank" in different senses, and the other two are asked about in
  // other words than their own, so matching words alone would not reliably rank them.
  const std::pair<const char*, const char*> pages[] = {
      {"river", "We walked along the river bank and watched the fishermen at the water's edge."},
      {"money", "The central bank raised interest rates to slow down inflation."},
      {"starter", "Feed the sourdough starter with flour and water twice a day."},
      {"cli", "Run npm uninstall to remove a dependency from package.json."},
  };
  for (const auto& [id, text] : pages) docs.push_back({{"id", id}, {"text", text}});
  auto added = call(service, "index.add", {{"namespace", "m"}, {"docs", docs}});
  EXPECT_EQ(added["added"], 4);
  struct Case {
    const char* query;
    const char* first;
  };
  const Case cases[] = {
      // The two senses of "bank".
      {"Where can I sit by the bank of the stream?", "river"},
      {"Which bank sets the cost of borrowing money?", "money"},
      // Questions that share no content word with their page.
      {"How do I look after a yeast culture for bread?", "starter"},
      {"How can I delete a package my project no longer needs?", "cli"},
  };
  for (const auto& c : cases) {
    // Asks for two of the four pages, so the size check also shows that `top_k` limits the list.
    // Only the first place is compared, as the runner-up has no fixed meaning here.
    auto hits = call(service, "search", {{"namespace", "m"}, {"query", c.query}, {"top_k", 2}});
    ASSERT_EQ(hits["hits"].size(), 2u) << c.query;
    EXPECT_EQ(hits["hits"][0]["id"], c.first) << c.query;
  }
  auto health = call(service, "health", Value::object());
  EXPECT_EQ(health["model"], kSentenceModelId);
  auto embedded = call(service, "embed", {{"texts", {"one", "two"}}});
  EXPECT_EQ(embedded["dimensions"], kSentenceDimensions);
  // Looks at the second vector, which shows that each text gets one of its own in full length.
  EXPECT_EQ(embedded["embeddings"][1]["values"].size(), kSentenceDimensions);
  auto stored = call(service, "vectors.get", {{"namespace", "m"}, {"id", "starter"}});
  // Read back from the store, so this covers the vector written by `index.add` and not just a
  // fresh one.
  EXPECT_EQ(stored["vector"].size(), kSentenceDimensions);
  EXPECT_EQ(call(service, "stats", {{"namespace", "m"}})["config"]["models_loaded"], kSentenceModelId);
}

// Without model files the program says it runs lexical only, and what its
// vectors are.
TEST(EmbedderProgramTest, SaysWhatItsVectorsAre) {
  auto help = core::run_process({std::string(ORVO_BIN_DIR) + "/orvo_embedder_lite", "--help"});
  ASSERT_TRUE(help.ok());
  EXPECT_NE(help->out.find("512-dimensional"), std::string::npos) << help->out;
  EXPECT_NE(help->out.find("lexical only"), std::string::npos) << help->out;

  // The process id in the name keeps test runs at the same time out of each other's folder.
  const fs::path empty = fs::temp_directory_path() / ("orvo_no_model_" + std::to_string(::getpid()));
  fs::create_directories(empty);
  // A data directory that is a file stops the program right after the model
  // is looked for.
  const fs::path file = empty / "not-a-dir";
  std::ofstream(file) << "x";
  // Covers both ways to have no model: a folder without model files and an empty folder name.
  for (const std::string& dir : {empty.string(), std::string()}) {
    auto run = core::run_process({std::string(ORVO_BIN_DIR) + "/orvo_embedder_lite", "--model-dir", dir,
                                  "--data-dir", file.string(), "--socket", (empty / "s.sock").string()});
    ASSERT_TRUE(run.ok());
    // `run.ok()` says only that the program could be run; the nonzero code shows that it gave up
    // on the data directory and did not stay up serving.
    EXPECT_NE(run->exit_code, 0);
    EXPECT_NE(run->err.find("vectors are lexical only"), std::string::npos) << run->err;
  }
  fs::remove_all(empty);

  // Lexical only, health and stats name the lexical model.
  const fs::path data = fs::temp_directory_path() / ("orvo_lexical_" + std::to_string(::getpid()));
  // Opened without naming an embedder, which gives the lexical one, as the two checks below
  // confirm.
  auto store = EmbedderStore::open(data);
  ASSERT_TRUE(store.ok());
  EmbedderService service(*store.value());
  EXPECT_EQ(call(service, "health", Value::object())["model"], kLexicalModelId);
  EXPECT_EQ(call(service, "embed", {{"texts", {"x"}}})["dimensions"], kLexicalDimensions);
  // Closes the store before its files are removed. The service still refers to it, so it must not
  // be called after this line.
  store.value().reset();
  fs::remove_all(data);
}

// The store holds every indexed text and the socket answers namespace.list:
// both are for the embedder's own user only, whatever the umask it was
// started under, also where an earlier run left them wider.
TEST(EmbedderProgramTest, SocketAndStoreAreOwnerOnlyUnderAnyUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    bool left_wide;  // an earlier run made the data folder and database 0777/0666
  };
  // With umask 0 nothing is masked, so the program has to narrow the modes itself. With 022, group
  // and others would still keep read access if it relied on the umask.
  const Case cases[] = {{"fresh, umask 0", 0, false},
                        {"fresh, umask 022", 022, false},
                        {"left wide, umask 0", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpl = (fs::temp_directory_path() / "orvo_embedder_modes_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    const fs::path data = dir / "var" / "data";
    const fs::path db = data / "embedder.sqlite3";
    // A child process inherits the umask, so it is set before the peer starts. It belongs to the
    // whole test process and is put back right after, before any check on the peer can leave the
    // test.
    const mode_t saved = ::umask(c.umask);
    // Only the data folder and the database are left wide; `var` is made 0700 at once. The umask
    // is 0 in this case, so mkdir really gives 0777.
    if (c.left_wide) {
      ASSERT_EQ(::mkdir((dir / "var").c_str(), 0700), 0);
      ASSERT_EQ(::mkdir(data.c_str(), 0777), 0);
      // Creates an empty file, which SQLite accepts as a new database, so the program can open it
      // as usual.
      std::ofstream(db).close();
      ::chmod(db.c_str(), 0666);
    }
    embedder_sdk::LitePeerProcess peer(ORVO_BIN_DIR, dir / "sockets" / "embedder" / "rpc.sock", data,
                                       {"--model-dir", ""});
    ::umask(saved);
    ASSERT_TRUE(peer.running());
    struct Want {
      fs::path path;
      unsigned mode;
    };
    // Read while the peer is still running, because SQLite normally removes the `-wal` and `-shm`
    // files when the last connection closes.
    const Want wants[] = {
        {dir / "sockets", 0700}, {dir / "sockets" / "embedder", 0700}, {peer.socket(), 0600},
        {dir / "var", 0700},     {data, 0700},                         {db, 0600},
        {db.string() + "-wal", 0600}, {db.string() + "-shm", 0600},
    };
    for (const Want& w : wants) {
      struct stat st {};
      // lstat looks at the entry itself, so a symbolic link in its place would not pass with the
      // mode of its target.
      ASSERT_EQ(::lstat(w.path.c_str(), &st), 0) << w.path;
      // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so a stray
      // one of those fails too.
      EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    }
    EXPECT_EQ(peer.stop(), 0);
    fs::remove_all(dir);
  }
}

// A model folder whose files are no regular files never holds the start:
// the embedder falls back to lexical vectors, serves, and stops on SIGTERM.
TEST(EmbedderProgramTest, AModelFolderOfOtherFilesFallsBackToLexical) {
  // Each form gets its own folder and process, so a start that hangs or fails is reported under
  // the name of that form.
  for (const auto form : core::testing::kPlantedForms) {
    SCOPED_TRACE(core::testing::planted_form_name(form));
    std::string tmpl = (fs::temp_directory_path() / "orvo_embedder_model_forms_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    ASSERT_TRUE(core::testing::plant(dir / "model" / "vocab.json", form));
    embedder_sdk::LitePeerProcess peer(ORVO_BIN_DIR, dir / "rpc.sock", dir / "data",
                                       {"--model-dir", (dir / "model").string()});
    // EXPECT lets the test go on to stop the peer and remove the folder even if the start failed.
    EXPECT_TRUE(peer.running());
    // Exit code 0 shows that the peer ended by its own orderly shutdown and was not killed.
    EXPECT_EQ(peer.stop(), 0);
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace orvo::peers
