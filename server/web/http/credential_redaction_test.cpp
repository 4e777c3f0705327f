// Every text a credential-bearing URL can enter, driven through the real
// routes and methods: job lines, answers, errors, console lines and log
// records show the address with its user info redacted, never the secret.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/http/server.hpp"
#include "core/logger/logger.hpp"
#include "core/process/run.hpp"
#include "server/admin/admin_dispatch.hpp"
#include "server/web/rpc/rpc_dispatch.hpp"
#include "server/web/web_test_support.hpp"

namespace orvo::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Value;

// Every log file below `dir`, read whole.
std::string all_log_text(const fs::path& dir) {
  core::logger_flush();
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path());
    std::stringstream text;
    text << in.rdbuf();
    out += text.str();
  }
  return out;
}

class CredentialRedactionTest : public testing::WebFixture {
 protected:
  // A secret and a repository of this run only, so that what the shared log
  // holds from earlier runs can neither match nor hide a line of this one.
  const std::string run_ = std::to_string(::getpid()) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string secret_ = "s3cret" + run_;
  // Nothing listens on port 1 of loopback: every fetch and clone fails at once.
  const std::string repo_ = "https://alice:" + secret_ + "@127.0.0.1:1/o/repo" + run_ + ".git";
  const std::string shown_repo_ = "https://***@127.0.0.1:1/o/repo" + run_ + ".git";
  // The same repository where a clone succeeds (serve_repository).
  const std::string served_ = "https://alice:" + secret_ + "@host.test/o/repo" + run_ + ".git";
  const std::string shown_served_ = "https://***@host.test/o/repo" + run_ + ".git";

  // A bare repository holding one collection, which git reaches through the
  // credential-bearing https address `served_`, with a test-only global
  // git configuration. False when git fails.
  bool serve_repository() {
    const fs::path remotes = tmp_.path() / "remotes";
    const std::string file_base = "file://" + remotes.string() + "/";
    tmp_.write("gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n[init]\n\tdefaultBranch = main\n"
                            "[protocol \"file\"]\n\tallow = always\n[url \"" + file_base + "\"]\n\tinsteadOf = " +
                                served_.substr(0, served_.find("/o/") + 1) + "\n\tinsteadOf = https://host.test/\n");
    env_.emplace_back(std::make_unique<ai::testing::ScopedEnv>("GIT_CONFIG_GLOBAL", (tmp_.path() / "gitconfig").string()));
    env_.emplace_back(std::make_unique<ai::testing::ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
    tmp_.write("work/manual/.collection", "name: Manual\n");
    tmp_.write("work/manual/a.md", "# A\n");
    const std::string bare = (remotes / ("o/repo" + run_ + ".git")).string();
    const std::string work = (tmp_.path() / "work").string();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"git", "-C", work, "init", "-q"},
             {"git", "-C", work, "add", "-A"},
             {"git", "-C", work, "commit", "-q", "-m", "c"},
             {"git", "init", "-q", "--bare", bare},
             {"git", "-C", work, "push", "-q", bare, "HEAD:main"}}) {
      auto r = core::run_process(args);
      if (!r.ok() || r->exit_code != 0) return false;
    }
    return true;
  }

  std::string rpc(const std::string& method, const Value& params) {
    const Value request{{"id", 1}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    return rpc::handle_rpc_request(app_, core::json::dump(request));
  }

  std::string import_log_until_done(const std::string& body) {
    auto posted = call_json("POST", "/api/import", body, "application/json");
    const std::string id = posted.value("jobId", "");
    if (id.empty()) return posted.dump();
    std::string lines;
    for (int i = 0; i < 600; ++i) {
      auto log = call_json("GET", "/api/import/log/" + id);
      lines = log.dump();
      if (log.value("done", false)) break;
      std::this_thread::sleep_for(50ms);
    }
    return lines;
  }
};

TEST_F(CredentialRedactionTest, NoTextShowsTheSecretOfAUrl) {
  ASSERT_TRUE(core::logging_init());
  const fs::path logs = core::logger_config_default().log_dir;
  // Clones land below a home of the test's own.
  const fs::path home = tmp_.path() / "home";
  fs::create_directories(home);
  env_.emplace_back(std::make_unique<ai::testing::ScopedEnv>("HOME", home.string()));
  const std::string out = (tmp_.path() / "out").string();
  ASSERT_TRUE(serve_repository());
  start_embedder();
  auto listening = core::http::Server::listen_tcp("127.0.0.1", 0, [](const core::http::Request&) {
    return core::http::Response::text(200, "# Doc\n\nText.\n");
  });
  ASSERT_TRUE(listening.ok());
  const auto& site = *listening;

  struct Case {
    std::string name;
    std::function<std::string()> texts;  // the answers and job lines of the case
    std::string shown;                   // the redacted address they must carry
  };
  const std::vector<Case> cases = {
      {"import job lines",
       [&] { return import_log_until_done(Value{{"git_url", repo_}, {"namespace", library_}}.dump()); },
       shown_repo_},
      {"admin.export answer",
       [&] {
         auto app = std::make_shared<const AppState>(app_);
         admin::AdminRuntime runtime;
         runtime.hooks.handle_rpc_request = [](const std::shared_ptr<const AppState>& a, std::string_view body) {
           return rpc::handle_rpc_request(*a, body);
         };
         auto outcome = admin::admin_export(app, runtime, Value{{"destination", out + "/admin"}, {"gitUrl", served_}});
         return outcome.ok() ? outcome->dump() : outcome.error().message;
       },
       shown_served_},
      {"collections.add answer", [&] { return rpc("collections.add", Value{{"gitUrl", repo_}, {"namespace", library_}}); },
       shown_repo_},
      {"collections.exportToDir answer",
       [&] { return rpc("collections.exportToDir", Value{{"gitUrl", served_}, {"destination", out + "/rpc"}}); },
       shown_served_},
      {"URL PDF answer and listing",
       [&] {
         const std::string url = "http://alice:" + secret_ + "@127.0.0.1:" + std::to_string(site->port()) + "/doc.md";
         return call("POST", "/api/url-pdf/convert", Value{{"url", url}}.dump(), "application/json").body +
                call("GET", "/api/url-pdfs").body;
       },
       "http://***@127.0.0.1:"},
  };
  std::string console;
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::string texts = c.texts();
    const std::string out_text = ::testing::internal::GetCapturedStdout();
    const std::string err_text = ::testing::internal::GetCapturedStderr();
    console += out_text + err_text;
    EXPECT_EQ(texts.find(secret_), std::string::npos) << c.name << ": " << texts;
    EXPECT_EQ((out_text + err_text).find(secret_), std::string::npos) << c.name << ": " << out_text << err_text;
    if (!c.shown.empty()) {
      EXPECT_NE(texts.find(c.shown), std::string::npos) << c.name << ": " << texts;
    }
  }
  // The admin method names its source on the console and in the log.
  const std::string export_line = "[export] Export collections from '" + shown_served_ + "'";
  EXPECT_NE(console.find(export_line), std::string::npos) << console;
  const std::string logged = all_log_text(logs);
  EXPECT_EQ(logged.find(secret_), std::string::npos);
  EXPECT_NE(logged.find(export_line), std::string::npos);
  EXPECT_NE(logged.find("Cloning " + shown_repo_), std::string::npos);
}

}  // namespace
}  // namespace orvo::server
