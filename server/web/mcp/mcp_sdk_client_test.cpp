// The MCP endpoint as a real client sees it: the official TypeScript SDK
// client, over its streamable HTTP transport, against a running server.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/http/test_conn.hpp"
#include "core/process/run.hpp"
#include "core/testing/hermetic.hpp"
#include "core/testing/npm_judge.hpp"
#include "server/routes.hpp"
#include "server/web/web_test_support.hpp"

namespace orvo::server {
namespace {

using namespace std::chrono_literals;
using testing::Value;

// Runs the server inside the test process and lets a Node script talk to it over a Unix socket.
// The promise `stop_` links the two sides: start_server() gives its future to the server's stop
// hook, and TearDown() fulfils it, then joins the thread.
class McpSdkClientTest : public testing::WebFixture {
 protected:
  void TearDown() override {
    // An assertion that fails before start_server() leaves no thread, so there is nothing to stop.
    // Once the thread runs, it must be joined here: destroying a joinable std::thread ends the
    // whole process.
    if (server_.joinable()) {
      stop_.set_value(SIGTERM);
      server_.join();
    }
  }

  // The whole server, on its own thread, until the test ends.
  bool start_server() {
    // Set before the thread starts, so the server finds the directory in its environment; the path
    // below must match where it puts its socket.
    env_.emplace_back(std::make_unique<ai::testing::ScopedEnv>("ORVO_SOCKET_DIR", (tmp_.path() / "s").string()));
    socket_ = (tmp_.path() / "s/orvo_books/rpc.sock").string();
    ServerHooks hooks = default_server_hooks();
    hooks.io_threads = 2;
    // A promise gives out its future once, so a test may call start_server() only once. The future
    // is shared because get() on a plain one is not const and could not be called from this
    // lambda.
    hooks.wait_for_stop = [f = stop_.get_future().share()] { return f.get(); };
    server_ = std::thread([hooks = std::move(hooks), app = app_]() mutable {
      (void)run_server(std::move(app), "/nowhere/proc.sock", std::move(hooks));
    });
    // A successful connect is the sign of readiness, tried about every 20 ms for up to 20 s. On a
    // timeout the thread still runs and TearDown() stops it.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if (core::http::testkit::Conn::unix_socket(socket_).ok()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string socket_;
  std::promise<int> stop_;
  std::thread server_;
};

// The pinned SDK in the build tree, installed with npm the first time.
std::optional<std::string> mcp_sdk_dir() {
  auto judge = core::testing::install_npm_judge(std::string(ORVO_SOURCE_DIR) + "/server/web/mcp/testdata/mcp-sdk-judge",
                                                std::filesystem::path(ORVO_BIN_DIR).parent_path() / "npm" / "mcp-sdk");
  if (!judge.ok()) return std::nullopt;
  return judge->string();
}

TEST_F(McpSdkClientTest, InitializesListsToolsAndCallsSearchAndPageRead) {
  const auto sdk = mcp_sdk_dir();
  ASSERT_TRUE(sdk) << "npm could not install @modelcontextprotocol/sdk";
  start_embedder();
  ASSERT_TRUE(start_server());
  core::ProcessOptions options = core::testing::hermetic({{"MCP_SDK_DIR", *sdk}});
  options.timeout = 60s;
  auto run = core::run_process({"node", std::string(ORVO_SOURCE_DIR) + "/server/web/mcp/testdata/mcp_sdk_client.mjs",
                                socket_, "guide", library_},
                               options);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  ASSERT_TRUE(run->success()) << run->out << run->err;
  auto got = core::json::parse(run->out);
  ASSERT_TRUE(got.ok()) << run->out;
  const Value& v = *got;

  EXPECT_EQ(v["serverVersion"], (Value{{"name", "orvo-books"}, {"version", "0.1.5"}}));
  EXPECT_EQ(v["tools"], (Value{"libraries_list", "books_list", "book_pages", "page_read", "search", "ask"}));

  const Value& search = v["search"];
  EXPECT_FALSE(search.contains("isError"));
  // The tool's value travels as JSON text inside the first content item, hence a second parse.
  auto hits = core::json::parse(search["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(hits.ok());
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0]["book_dir"], "guide");
  EXPECT_EQ((*hits)[0]["answer"], "Seven minutes.");

  auto page = core::json::parse(v["page"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(page.ok());
  EXPECT_EQ((*page)["content"], testing::kPageText);
  EXPECT_EQ((*page)["page_number"], 2);

  // page_read checks `book` before `page`, so this text means that the book argument was accepted.
  EXPECT_EQ(v["missing"]["isError"], true);
  EXPECT_EQ(v["missing"]["content"][0]["text"], "Missing required parameter: page");

  // The client took the notification's JSON answer (200, not 202) without
  // complaint.
  bool saw_notification = false;
  for (const auto& p : v["posted"]) {
    if (p["request"] != "notifications/initialized") continue;
    saw_notification = true;
    EXPECT_EQ(p["status"], 200);
    EXPECT_EQ(p["body"], R"({"jsonrpc":"2.0","result":{}})");
  }
  // Without this flag the loop would pass even if the notification had never been posted.
  EXPECT_TRUE(saw_notification) << v["posted"].dump();
  EXPECT_EQ(v["errors"], Value::array()) << v["errors"].dump();
}

}  // namespace
}  // namespace orvo::server
