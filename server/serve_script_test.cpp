// `make serve` as a newcomer uses it: the start script on a scratch run
// directory, the README's three curl calls, Ctrl+C, and a second start.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/process/run.hpp"
#include "core/testing/hermetic.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServeScriptTest : public ::testing::Test {
 protected:

  core::Result<core::ChildProcess, core::ProcessError> start() {
    core::ProcessOptions o = core::testing::hermetic(
        {{"ORVO_SERVE_DIR", run_.string()}, {"ORVO_SERVE_NO_BUILD", "1"}, {"ORVO_BIN_DIR", ORVO_BIN_DIR}});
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

  struct Reply {
    int status = 0;  // 0 when curl reached nothing
    std::string body;
  };

  // One README call as curl makes it.
  Reply curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"curl", "-s", "-w", "\n%{http_code}", "--unix-socket", socket().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    core::ProcessOptions o = core::testing::hermetic();
    o.timeout = 20s;
    auto r = core::run_process(argv, o);
    if (!r.ok() || r.value().exit_code != 0) return {};
    const std::string& out = r.value().out;
    const auto cut = out.rfind('\n');
    if (cut == std::string::npos) return {};
    return {std::atoi(out.c_str() + cut + 1), out.substr(0, cut)};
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

    // The calls answer once the background start has exported and indexed
    // the sample books; a second start re-indexes nothing.
    // A fast restart may finish before the script's ready line.
    std::vector<std::string> init = lines;
    while (std::find(init.begin(), init.end(), "Background initialization complete.") == init.end()) {
      auto line = script.value().read_line(60s);
      ASSERT_TRUE(line.ok());
      init.push_back(line.value());
    }
    const bool indexed = std::any_of(init.begin(), init.end(),
                                     [](const std::string& l) { return l.starts_with("Indexing complete: 6 pages processed"); });
    EXPECT_EQ(indexed, round == 0);

    const Reply search = curl({"http://localhost/api/search?q=how+often+do+I+feed+a+starter"});
    EXPECT_EQ(search.status, 200);
    EXPECT_NE(search.body.find(R"("book":"sourdough")"), std::string::npos) << search.body;
    EXPECT_NE(search.body.find(R"("page":"starter")"), std::string::npos) << search.body;
    const Reply page = curl({"-H", "Content-Type: application/json", "-d",
                             R"({"jsonrpc":"2.0","method":"books.getPage","params":{"book":"sourdough","page":"starter"},"id":1})",
                             "http://localhost/rpc"});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("# Keeping a Starter"), std::string::npos) << page.body;
    const Reply health = curl({"http://localhost/health"});
    EXPECT_EQ(health.status, 200);
    EXPECT_NE(health.body.find(R"("health":"healthy")"), std::string::npos) << health.body;
    // The sample books live in a library of their own, under its display name.
    const Reply libraries = curl({"http://localhost/api/namespaces"});
    EXPECT_NE(libraries.body.find(R"({"displayName":"Orvo Examples","name":"orvo_examples"})"), std::string::npos)
        << libraries.body;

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
