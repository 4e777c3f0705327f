// The JSON-RPC API of the started server, on its socket, with the embedder
// stand-in beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/http/test_conn.hpp"
#include "core/json/json.hpp"
#include "core/process/run.hpp"
#include "core/testing/hermetic.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "library/books/book_test_support.hpp"

namespace orvo::server::rpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::http::testkit::Conn;
using core::json::Value;

class RpcServerTest : public ::testing::Test {
 protected:
  // The book files are written and the embedder is running before the server is spawned, so the
  // server finds both from its first look. A failed ASSERT here skips the test body.
  void SetUp() override {
    auto book = library::testing::test_book("Field Guide");
    book.pages = {library::testing::test_page("intro", 1)};
    library::testing::write_test_book(tmp_, "books/alpha", "guide", book);
    tmp_.write("books/alpha/books/guide/content/intro.md", "# Intro\n\nHello.\n");
    fs::create_directories(dir_ / "s/orvo_embedder");
    embedder_.emplace(ORVO_BIN_DIR, dir_ / "s/orvo_embedder/rpc.sock", dir_ / "embedder-data");
    ASSERT_TRUE(embedder_->running());

    core::ProcessOptions o;
    // Home, sockets and books root all point into the temporary folder, which keeps the server
    // away from the real user's files and lets tests run side by side.
    o.env = {{"HOME", (dir_ / "home").string()},
             {"ORVO_SOCKET_DIR", (dir_ / "s").string()},
             {"ORVO_BOOKS_LIBRARIES_DIR", (dir_ / "books").string()},
             {"ORVO_PROC_SOCKET", (dir_ / "s/proc.sock").string()}};
    // Taken out of the child's environment, so that a value set on the machine running the tests
    // can't alter the replies compared below.
    o.env_remove = {"ORVOBOOKS_PASSWORD", "ORVO_SECRET", "ORVO_EMBEDDER_URL"};
    core::ChildOutput out;
    out.capture_stdout = true;
    out.inherit_stderr = false;
    auto child = core::ChildProcess::spawn({std::string(ORVO_BIN_DIR) + "/orvo_books_server", "serve"},
                                             core::testing::hermetic(o), out);
    ASSERT_TRUE(child.ok());
    server_.emplace(std::move(child).value());
    // Reads the server's output until a line that begins with the bottom left corner of its start
    // box; rfind with position 0 is a prefix test. The 20 s apply to each line, not to the whole
    // start.
    for (;;) {
      auto line = server_->read_line(20s);
      ASSERT_TRUE(line.ok());
      if (line.value().rfind("╚", 0) == 0) break;
    }
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when server_ may still be empty.
    if (server_) server_->stop(10s);
  }

  // Opens a new connection for each request, so no reply can be mixed up with an earlier one.
  // Content-Length counts bytes and is sent as 0 for an empty body.
  Conn::Reply exchange(const std::string& method, const std::string& target, const std::string& body = "") {
    Conn c = Conn::unix_socket((dir_ / "s/orvo_books/rpc.sock").string());
    EXPECT_TRUE(c.ok());
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_TRUE(c.send(req));
    return c.read_reply(30s);
  }
  std::string rpc(const std::string& body) { return exchange("POST", "/rpc", body).body; }

  library::testing::TempDir tmp_;
  // Must stay below tmp_: members are initialised in declaration order and this one reads tmp_.
  const fs::path dir_ = tmp_.path();
  std::optional<embedder_sdk::LitePeerProcess> embedder_;
  std::optional<core::ChildProcess> server_;
};

// Searches on an embedder that takes connections and answers none hold at
// most the peer's limit of pool threads: the rest fail at once, and routes
// that need no embedder answer while they all wait.
TEST_F(RpcServerTest, SearchesWaitingOnAStoppedEmbedderLeaveEveryOtherRouteFree) {
  embedder_->pause();
  // Well above the 128 searches that may wait, so at least 472 of the 600 have to be refused.
  constexpr int kSearches = 600;
  std::vector<Conn> searches;
  for (int i = 0; i < kSearches; ++i) {
    Conn c = Conn::unix_socket((dir_ / "s/orvo_books/rpc.sock").string());
    ASSERT_TRUE(c.ok()) << i;
    // The number makes each query different, so no search can be answered from another one's
    // result.
    ASSERT_TRUE(c.send("GET /api/search?library=alpha&q=hello+" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The connection is kept with its reply unread, so all the searches are open at the same time.
    searches.push_back(std::move(c));
  }
  // All of them sent and the embedder still stopped: these must not wait
  // for any of them (10 s only bounds a hang, it is no measure).
  const auto health = exchange("GET", "/health");
  EXPECT_EQ(health.status, 200);
  // A stopped embedder shows up in the body only; the status stays 200.
  EXPECT_NE(health.body.find("\"embedder\":false"), std::string::npos) << health.body;
  const auto list = exchange("POST", "/rpc", R"({"jsonrpc":"2.0","method":"books.list","id":1})");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("Field Guide"), std::string::npos) << list.body;

  embedder_->resume();
  int refused = 0, answered = 0;
  for (auto& c : searches) {
    const auto reply = c.read_reply(60s);
    // Any other status is left out of the count and makes the check on answered fail below.
    if (reply.status != 200) continue;
    ++answered;
    // A refusal also arrives with status 200 and is told apart by its text, so a refused search
    // counts in both numbers.
    if (reply.body.find("Too many calls waiting on ") != std::string::npos) ++refused;
  }
  EXPECT_EQ(answered, kSearches);
  EXPECT_GE(refused, kSearches - 128);
}

TEST_F(RpcServerTest, EnvelopeMethodsAndRoutesOnTheSocket) {
  auto reply = exchange("POST", "/api/web/books/rpc", R"({"jsonrpc":"2.0","method":"books.list","id":7})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","result":[{"name":"guide","pageCount":1,"path":")" +
                            (dir_ / "books/alpha/books/guide").string() + R"(","title":"Field Guide"}],"id":7})");
  // A top-level array is read by position as version, method, params and id. A batch holding one
  // request object therefore gives a parse error with a null id, while the next call gets through
  // and has its id "x" echoed.
  EXPECT_EQ(rpc("[{\"jsonrpc\":\"2.0\",\"method\":\"books.list\",\"id\":1}]"),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})");
  EXPECT_EQ(rpc(R"(["2.0","libraries.get",{"name":"nope"},"x"])"),
            R"({"jsonrpc":"2.0","error":{"code":404,"message":"Library 'nope' not found"},"id":"x"})");

  auto health = core::json::parse(rpc(R"({"jsonrpc":"2.0","method":"server.health","id":1})"));
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health.value()["result"]["embedderConnected"], true);
  EXPECT_EQ(health.value()["result"]["collectionsCount"], 1);

  auto search = core::json::parse(rpc(R"({"jsonrpc":"2.0","method":"search.query","params":{"query":"hello"},"id":2})"));
  ASSERT_TRUE(search.ok());
  EXPECT_EQ(search.value()["result"]["query"], "hello");
  EXPECT_FALSE(search.value()["result"].contains("warning"));  // the embedder is there

  auto descriptor = exchange("GET", "/.well-known/orvoservice.json");
  EXPECT_EQ(descriptor.status, 200);
  EXPECT_NE(descriptor.body.find(R"("socket":"rpc")"), std::string::npos);
  auto discover = exchange("GET", "/openrpc.json");
  EXPECT_EQ(discover.body, exchange("GET", "/rpc/discover").body);

  const std::string healthy =
      R"({"embedder":true,"health":"healthy","libraries":true,"service":"orvo_books","status":"ok","version":"0.1.5"})";
  EXPECT_EQ(exchange("GET", "/health").body, healthy);
  embedder_->stop();
  // The healthy outcome stands for its keep time; the first check after it
  // finds the embedder gone.
  const std::string degraded =
      R"({"embedder":false,"health":"degraded","libraries":true,"service":"orvo_books","status":"ok","version":"0.1.5"})";
  Conn::Reply reply_after_stop;
  // Up to 100 tries 50 ms apart, about 5 s of waiting. The loop stops at the first body that
  // differs from the healthy one, and the checks after it decide whether that is the degraded one.
  for (int i = 0; i < 100; ++i) {
    reply_after_stop = exchange("GET", "/health");
    if (reply_after_stop.body != healthy) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(reply_after_stop.status, 200);
  EXPECT_EQ(reply_after_stop.body, degraded);
}

}  // namespace
}  // namespace orvo::server::rpc
