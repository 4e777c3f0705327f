// The executable as the process manager runs it.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/http/test_conn.hpp"
#include "core/process/run.hpp"
#include "core/testing/hermetic.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::http::testkit::Conn;

const std::string kServer = std::string(ORVO_BIN_DIR) + "/orvo_books_server";

class ServerProcessTest : public ::testing::Test {
 protected:
  core::ProcessOptions options(std::vector<std::pair<std::string, std::string>> extra = {}) const {
    core::ProcessOptions o;
    o.env = {{"HOME", (dir_ / "home").string()},
             {"ORVO_SOCKET_DIR", (dir_ / "s").string()},
             {"ORVO_BOOKS_LIBRARIES_DIR", (dir_ / "books").string()}};
    // The case's own variables replace the defaults; all others are unset.
    for (auto& e : extra) {
      std::erase_if(o.env, [&](const auto& d) { return d.first == e.first; });
      o.env.push_back(std::move(e));
    }
    for (const char* v : {"ORVOBOOKS_PASSWORD", "ORVO_SECRET", "ORVOBOOKS_AI_CONCURRENCY", "ORVO_EMBEDDER_URL"}) {
      if (std::none_of(o.env.begin(), o.env.end(), [&](const auto& d) { return d.first == v; }))
        o.env_remove.push_back(v);
    }
    o.timeout = 20s;
    return core::testing::hermetic(std::move(o));
  }

  library::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(ServerProcessTest, CommandLineExitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int exit_code;
    std::string out, err;  // expected within the stream
  };
  const Case cases[] = {
      {{}, {}, 2, "", "Usage: orvo_books_server"},
      {{"--version"}, {}, 0, "0.1.5", ""},
      {{"serve", "--help"}, {}, 0, "--ai-concurrency", ""},
      {{"serve", "--ai-concurrency", "x"}, {}, 2, "", "--ai-concurrency"},
      {{"serve"}, {{"ORVOBOOKS_AI_CONCURRENCY", "many"}}, 2, "", "--ai-concurrency"},
      {{"serve"}, {{"ORVO_BOOKS_LIBRARIES_DIR", ""}}, 2, "", "--libraries-dir"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kServer};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
    auto r = core::run_process(argv, options(c.env));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().exit_code, c.exit_code);
    EXPECT_NE(r.value().out.find(c.out), std::string::npos) << r.value().out;
    EXPECT_NE(r.value().err.find(c.err), std::string::npos) << r.value().err;
  }
}

TEST_F(ServerProcessTest, BindFailureIsExitOneAfterTheStartupLines) {
  // Too long for a Unix socket address.
  const std::string long_dir = (dir_ / std::string(100, 'd')).string();
  auto r = core::run_process({kServer, "serve", "--password", "p"}, options({{"ORVO_SOCKET_DIR", long_dir}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().exit_code, 1);
  EXPECT_EQ(r.value().out.rfind("Starting Orvo Books Server v0.1.5\n  Libraries dir: " + (dir_ / "books").string() +
                                    "\n  AI concurrency: 20\n  Auth:      Basic Auth enabled (user: orvo)\n",
                                0),
            0u)
      << r.value().out;
  EXPECT_NE(r.value().err.find("Error: Failed to bind Unix socket at " + long_dir + "/orvo_books/rpc.sock: "),
            std::string::npos)
      << r.value().err;
}

TEST_F(ServerProcessTest, ServesUntilSignalledThenExitsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    core::ChildOutput out;
    out.capture_stdout = true;
    out.inherit_stderr = false;
    auto child = core::ChildProcess::spawn({kServer, "serve"}, options(), out);
    ASSERT_TRUE(child.ok());
    std::vector<std::string> lines;
    while (lines.empty() || lines.back().rfind("╚", 0) != 0) {
      auto line = child.value().read_line(15s);
      ASSERT_TRUE(line.ok());
      lines.push_back(line.value());
    }
    const std::string socket = (dir_ / "s/orvo_books/rpc.sock").string();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) {
                             return l.starts_with("║  Socket:    " + socket + " ") && l.ends_with("║");
                           }),
              lines.end());
    // An empty books root: the one default library.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  Library: default (Orvo Books)"), lines.end());
    Conn c = Conn::unix_socket(socket);
    ASSERT_TRUE(c.send("GET /no/such/route HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.read_reply().status, 404);

    ASSERT_EQ(::kill(child.value().pid(), sig), 0);
    std::vector<std::string> tail;
    while (tail.empty() || tail.back() != "Server shut down cleanly.") {
      auto line = child.value().read_line(15s);
      ASSERT_TRUE(line.ok());
      if (!line.value().empty()) tail.push_back(line.value());
    }
    // The background start prints its own lines beside the shutdown's.
    EXPECT_NE(std::find(tail.begin(), tail.end(), sig == SIGINT ? "Received Ctrl+C" : "Received SIGTERM"), tail.end());
    EXPECT_EQ(child.value().stop(10s), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  }
}

// Secrets given on the command line leave the process list once read.
TEST_F(ServerProcessTest, SecretOptionValuesLeaveTheProcessList) {
  core::ChildOutput out;
  out.capture_stdout = true;
  out.inherit_stderr = false;
  auto child = core::ChildProcess::spawn(
      {kServer, "serve", "--password", "hunter2-pw", "--orvo-secret=hunter2-key", "--skip-discover"}, options(), out);
  ASSERT_TRUE(child.ok());
  for (std::string line; line.rfind("╚", 0) != 0;) {
    auto next = child.value().read_line(15s);
    ASSERT_TRUE(next.ok());
    line = next.value();
  }
  std::ifstream in("/proc/" + std::to_string(child.value().pid()) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(cmdline.find("hunter2"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--orvo-secret="), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--password"), std::string::npos) << cmdline;
  // The server still asks for the password it was given.
  Conn c = Conn::unix_socket((dir_ / "s/orvo_books/rpc.sock").string());
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.read_reply().status, 401);
  Conn with_password = Conn::unix_socket((dir_ / "s/orvo_books/rpc.sock").string());
  ASSERT_TRUE(with_password.send("GET /no/such/route HTTP/1.1\r\nHost: x\r\nAuthorization: Basic b3J2bzpodW50ZXIyLXB3\r\n\r\n"));
  EXPECT_EQ(with_password.read_reply().status, 404);
  ASSERT_EQ(::kill(child.value().pid(), SIGTERM), 0);
  EXPECT_EQ(child.value().stop(10s), 0);
}

// Gone, or a zombie waiting for whoever adopted it to reap it.
bool ended_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ServerProcessTest, AKilledServerLeavesNoChildHoldingItsSocketAndRestartsAtOnce) {
  // A git that answers its version and then hangs in the clone, as one
  // waiting on a slow remote would.
  fs::create_directories(dir_ / "bin");
  std::ofstream(dir_ / "bin/git") << "#!/bin/sh\n"
                                     "case \"$1\" in --version) echo 'git version 2.39.5'; exit 0;; esac\n"
                                     "echo $$ > \"$ORVO_TEST_GIT_PID\"\n"
                                     "exec sleep 60\n";
  fs::permissions(dir_ / "bin/git", fs::perms::owner_all);
  auto env = options({{"PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")},
                      {"ORVO_TEST_GIT_PID", (dir_ / "git.pid").string()}});
  env.timeout.reset();
  const std::string socket = (dir_ / "s/orvo_books/rpc.sock").string();
  auto start = [&]() -> std::optional<core::ChildProcess> {
    core::ChildOutput out;
    out.capture_stdout = true;
    out.inherit_stderr = false;
    auto child = core::ChildProcess::spawn({kServer, "serve"}, env, out);
    if (!child.ok()) return std::nullopt;
    // Up to the end of the banner: it is listening then.
    for (auto line = child->read_line(15s); line.ok(); line = child->read_line(15s)) {
      if (line->rfind("╚", 0) == 0) return std::move(child).value();
    }
    return std::nullopt;
  };

  auto first = start();
  ASSERT_TRUE(first.has_value());
  Conn c = Conn::unix_socket(socket);
  ASSERT_TRUE(c.send(core::http::testkit::post("/api/import", R"({"git_url":"https://host.test/owner/repo.git","namespace":"x"})",
                                               "Content-Type: application/json\r\n")));
  EXPECT_EQ(c.read_reply().status, 200);
  int git_pid = 0;
  for (int i = 0; i < 1500 && git_pid == 0; ++i) {
    std::ifstream in(dir_ / "git.pid");
    if (!(in >> git_pid)) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(git_pid, 0);

  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  first->wait();
  // The git child goes with the server, and held nothing of it meanwhile:
  // the socket left behind is stale, so a new start binds at once.
  EXPECT_TRUE(ended_within(git_pid, 5s));
  Conn stale = Conn::unix_socket(socket);
  EXPECT_FALSE(stale.ok());
  auto second = start();
  ASSERT_TRUE(second.has_value());
  Conn again = Conn::unix_socket(socket);
  ASSERT_TRUE(again.send("GET /no/such/route HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(again.read_reply().status, 404);
  EXPECT_EQ(second->stop(10s), 0);
}

}  // namespace
}  // namespace orvo::server
