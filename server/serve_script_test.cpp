// `make serve` as a newcomer uses it: the start script on a scratch run
// directory, the README's three curl calls, Ctrl+C, and a second start.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/process/run.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServeScriptTest : public ::testing::Test {
 protected:

  core::Result<core::ChildProcess, core::ProcessError> start() {
    core::ProcessOptions o;
    o.env = {{"ORVO_SERVE_DIR", run_.string()}, {"ORVO_SERVE_NO_BUILD", "1"}, {"ORVO_BIN_DIR", ORVO_BIN_DIR}};
    o.working_dir = ORVO_SOURCE_DIR;
    core::ChildOutput out;
    out.capture_stdout = true;
    out.inherit_stderr = true;
    return core::ChildProcess::spawn({"bash", std::string(ORVO_SOURCE_DIR) + "/scripts/serve.sh"}, o, out);
  }

  // The script's lines up to the ready message.
  static std::vector<std::string> until_ready(core::ChildProcess& script) {
    std::vector<std::string> lines;
    while (true) {
      auto line = script.read_line(30s);
      if (!line.ok()) return lines;
      lines.push_back(line.value());
      if (line.value().starts_with("serve: orvo_books_server is ready on ")) return lines;
    }
  }

  // One README call: the HTTP status curl saw (0 when it reached nothing).
  int curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket",
                                  socket().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    core::ProcessOptions o;
    o.timeout = 20s;
    auto r = core::run_process(argv, o);
    if (!r.ok() || r.value().exit_code != 0) return 0;
    return std::atoi(r.value().out.c_str());
  }

  fs::path socket() const { return run_ / "sockets/orvo_books/rpc.sock"; }

  library::testing::TempDir dir_;
  const fs::path run_ = dir_.path();
};

TEST_F(ServeScriptTest, StartsTheSystemAnswersTheReadmeCallsAndStopsOnCtrlC) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto script = start();
    ASSERT_TRUE(script.ok());
    const auto lines = until_ready(script.value());
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "serve: orvo_books_server is ready on " + socket().string());
    const bool copied = std::any_of(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.starts_with("serve: sample library copied"); });
    EXPECT_EQ(copied, round == 0);  // the second start keeps the books root as it is
    EXPECT_TRUE(fs::exists(run_ / "books/orvo_examples/books/sourdough/book.toml"));

    // Each call reaches the server and gets an HTTP answer. The routes
    // themselves belong to the API modules; until they are mounted the
    // answer is the router's 404.
    const int search = curl({"http://localhost/api/search?q=how+often+do+I+feed+a+starter"});
    const int page = curl({"-H", "Content-Type: application/json", "-d",
                           R"({"jsonrpc":"2.0","method":"books.getPage","params":{"book":"sourdough","page":"starter"},"id":1})",
                           "http://localhost/rpc"});
    const int health = curl({"http://localhost/health"});
    for (int status : {search, page, health}) EXPECT_TRUE(status == 200 || status == 404) << status;

    ASSERT_EQ(::kill(script.value().pid(), SIGINT), 0);
    std::vector<std::string> tail;
    while (true) {
      auto line = script.value().read_line(30s);
      if (!line.ok()) break;
      tail.push_back(line.value());
    }
    EXPECT_NE(std::find(tail.begin(), tail.end(), "Server shut down cleanly."), tail.end());
    EXPECT_NE(std::find(tail.begin(), tail.end(), "serve: all stopped"), tail.end());
    EXPECT_EQ(script.value().stop(10s), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(run_ / "sockets/orvo_embedder/rpc.sock")));
  }
}

}  // namespace
}  // namespace orvo::server
