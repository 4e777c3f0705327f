// The admin dispatcher's envelope and the status and inspection methods.
#include "server/admin/admin_dispatch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/env/env.hpp"
#include "core/process/run.hpp"
#include "library/books/book_list.hpp"
#include "openrpc/transport.hpp"
#include "server/admin/admin_test_support.hpp"

namespace orvo::server::admin {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

// Children of this process that have ended and not been reaped.
int zombie_children() {
  // Entries of /proc without a readable stat file, such as /proc/meminfo or a process that has
  // just gone, fail the read below and are skipped.
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // A stat line has the form `pid (name) state ppid ...`, and the name may itself hold spaces
    // and parentheses, so parsing starts after the last ')'. For `42 (a) b) Z 7` the rest is ` Z
    // 7`, which gives state Z and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    std::istringstream rest(line.substr(close + 1));
    rest >> state >> ppid;
    // The parent check leaves out zombies that belong to other processes.
    n += state == 'Z' && ppid == ::getpid();
  }
  return n;
}

// The default runtime has empty std::function members, so it suits only methods that start no job
// and call no hook. An answer that is not JSON marks the test as failed and comes back as null.
Value answer(const AdminContext& context, std::string_view body, const AdminRuntime& runtime = {}) {
  auto parsed = core::json::parse(admin_rpc_dispatch(context, runtime, body));
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? parsed.value() : Value();
}

TEST(AdminDispatchTest, Envelopes) {
  TempDir dir;
  // Nothing listens at none.sock; the cases below get their answers without an embedder.
  auto context = testing_support::context_for(dir.path() / "books", "unix://" + (dir.path() / "none.sock").string());
  struct Case {
    std::string name;
    std::string body;
    std::string expected;  // the whole answer text
  };
  // Comparing whole texts pins the key order, the compact form and the "2.0" that is sent even
  // when the request says "1.0" or nothing. The mistyped name and the array params show that wrong
  // types are reported as missing parameters.
  const std::vector<Case> cases = {
      {"array body", "[1,2]", R"({"error":{"code":-32601,"message":"Method not found: "},"id":null,"jsonrpc":"2.0"})"},
      {"public method name", R"({"id":3,"method":"books.list"})",
       R"({"error":{"code":-32601,"message":"Method not found: books.list"},"id":3,"jsonrpc":"2.0"})"},
      {"case counts", R"({"id":3,"method":"admin.Stats"})",
       R"({"error":{"code":-32601,"message":"Method not found: admin.Stats"},"id":3,"jsonrpc":"2.0"})"},
      {"method not a string", R"({"id":3,"method":7})",
       R"({"error":{"code":-32601,"message":"Method not found: "},"id":3,"jsonrpc":"2.0"})"},
      {"string id, no jsonrpc", R"({"id":"abc","method":"admin.logs.clear"})",
       R"({"id":"abc","jsonrpc":"2.0","result":{"message":"OrvoProc logs are append-only","ok":true}})"},
      {"object id", R"({"id":{"k":[1]},"method":"admin.logs.clear","jsonrpc":"1.0"})",
       R"({"id":{"k":[1]},"jsonrpc":"2.0","result":{"message":"OrvoProc logs are append-only","ok":true}})"},
      {"missing id", R"({"method":"admin.logs.clear"})",
       R"({"id":null,"jsonrpc":"2.0","result":{"message":"OrvoProc logs are append-only","ok":true}})"},
      {"missing name", R"({"id":7,"method":"admin.books.get","params":{"name":5}})",
       R"({"error":{"code":-32602,"message":"Missing 'name' parameter"},"id":7,"jsonrpc":"2.0"})"},
      {"missing query", R"({"id":7,"method":"admin.search","params":[]})",
       R"({"error":{"code":-32602,"message":"Missing 'query' parameter"},"id":7,"jsonrpc":"2.0"})"},
      {"missing path", R"({"id":7,"method":"admin.editor.open"})",
       R"({"error":{"code":-32602,"message":"Missing 'path' parameter"},"id":7,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(admin_rpc_dispatch(*context, {}, c.body), c.expected) << c.name;

  // Checked apart from the table because the parser's own wording follows the fixed prefix.
  const Value parse_error = answer(*context, "{nope");
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  // rfind with position 0 can match only at the start, so this is a starts-with test.
  EXPECT_EQ(parse_error["error"]["message"].get<std::string>().rfind("Parse error: ", 0), 0u);
  EXPECT_TRUE(parse_error["id"].is_null());
}

TEST(AdminDispatchTest, UptimeForms) {
  // Both time points are passed in, so the results do not depend on how long the test runs.
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    int secs;
    std::string text;
  };
  // The values sit on both sides of each change of unit. Seconds are dropped once there are hours,
  // and hours do not roll over into days: 90061 s is 25 * 3600 + 61 s, hence "25h 1m".
  for (const Case& c : std::vector<Case>{{0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {61, "1m 1s"}, {3599, "59m 59s"},
                                         {3600, "1h 0m"}, {3661, "1h 1m"}, {90061, "25h 1m"}}) {
    EXPECT_EQ(format_uptime(t0, t0 + std::chrono::seconds(c.secs)), c.text) << c.secs;
  }
  // A start later than now counts as zero instead of giving a negative time.
  EXPECT_EQ(format_uptime(t0 + 5s, t0), "0s");
}

TEST(AdminDispatchTest, StatsHealthAndBooksFromTheBookList) {
  TempDir dir;
  const auto root = dir.path() / "books";
  testing_support::write_book(root, "alpha", "guide", "The Guide", {"intro", "setup"});
  testing_support::write_book(root, "beta", "notes", "Notes", {"one"});
  // Must follow both write_book calls, so that the list holds the two books counted below.
  library::rebuild_book_list(root);
  auto context = testing_support::context_for(root, "unix://" + (dir.path() / "none.sock").string());

  const Value stats = answer(*context, R"({"id":1,"method":"admin.stats"})")["result"];
  EXPECT_EQ(stats["book_count"], 2);
  EXPECT_EQ(stats["embedder_connected"], false);
  EXPECT_EQ(stats["embedder_url"], context->app_state->embedder_url);
  // Holds for an uptime below one hour, such as "5s" or "1m 5s"; a form like "1h 0m" would end in
  // 'm'.
  EXPECT_EQ(stats["uptime"].get<std::string>().back(), 's');
  EXPECT_EQ(stats["library_count"], stats["libraries"].size());

  const Value health = answer(*context, R"({"id":1,"method":"admin.health"})")["result"];
  EXPECT_EQ(health["status"], "ok");
  EXPECT_EQ(health["embedder_connected"], false);
  EXPECT_EQ(health["book_count"], 2);

  // The book was written with the pages intro and setup, hence the count of 2. Its path shows the
  // layout: root, namespace, "books", book name.
  const Value book = answer(*context, R"({"id":1,"method":"admin.books.get","params":{"name":"guide"}})")["result"];
  EXPECT_EQ(book["title"], "The Guide");
  EXPECT_EQ(book["page_count"], 2);
  EXPECT_EQ(book["path"], (root / "alpha" / "books" / "guide").string());
  // Lookup by name respects case, so "Guide" does not find "guide".
  EXPECT_EQ(answer(*context, R"({"id":1,"method":"admin.books.get","params":{"name":"Guide"}})")["error"]["message"],
            "Book 'Guide' not found");

  const Value list = answer(*context, R"({"id":1,"method":"admin.books.list"})")["result"]["books"];
  // Fatal on a wrong size, because list[0] is read further down.
  ASSERT_EQ(list.size(), 2u);
  for (const Value& b : list) {
    for (const char* key : {"name", "title", "page_count", "tags", "namespace", "path", "source_paths"})
      EXPECT_TRUE(b.contains(key)) << key;
  }
  const Value collections = answer(*context, R"({"id":1,"method":"admin.collections.list"})")["result"]["collections"];
  ASSERT_EQ(collections.size(), 2u);
  // A collection entry has exactly two members. The books have 2 pages and 1 page, so the
  // comparison of page counts would also fail if the two methods listed them in different orders.
  EXPECT_EQ(collections[0].size(), 2u);
  EXPECT_EQ(collections[0]["page_count"], list[0]["page_count"]);
}

TEST(AdminDispatchTest, EmbedderProbe) {
  TempDir dir;
  // A missing socket file and a loopback port where no listener is expected cover the failure of
  // both transports, Unix socket and HTTP.
  EXPECT_FALSE(probe_embedder_info("unix://" + (dir.path() / "none.sock").string()));
  EXPECT_FALSE(probe_embedder_info("http://127.0.0.1:1/"));
  testing_support::Embedder embedder(dir.path());
  ASSERT_TRUE(embedder.running());
  EXPECT_TRUE(probe_embedder_info(embedder.url()));
}

TEST(AdminDispatchTest, SearchAgainstTheEmbedder) {
  TempDir dir;
  const auto root = dir.path() / "books";
  testing_support::Embedder embedder(dir.path());
  ASSERT_TRUE(embedder.running());
  auto context = testing_support::context_for(root, embedder.url());
  // The search writes its progress lines to stdout. The capture ends before the first assertion,
  // so failure messages are not swallowed.
  testing::internal::CaptureStdout();
  // The negative limit, the text for topics and the number for library are unusable and must not
  // turn the request into an error. The empty query is still a string, so it does not count as
  // missing.
  const Value empty = answer(*context, R"({"id":1,"method":"admin.search","params":{"query":"","limit":-3,"topics":"x","library":4,"namespace":"nothing"}})");
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(empty.contains("result")) << empty.dump();
  EXPECT_EQ(empty["result"]["results"], Value::array());
  EXPECT_EQ(empty["result"]["result_count"], 0);
  EXPECT_EQ(empty["result"]["timing"]["filter_ms"], 0);
  // The namespace in the printed line shows that this member was read although its neighbours were
  // ignored.
  EXPECT_NE(printed.find("[search] Admin search: '' in ns=nothing"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[search] Found 0 results for ''"), std::string::npos) << printed;
}

// admin.search says why it found nothing, in the words search.query uses.
TEST(AdminDispatchTest, SearchSaysWhyItFoundNothing) {
  // Both cases expect the same warning, so an unknown library must be reported even when no
  // embedder can be reached.
  TempDir dir;
  const std::string no_embedder = "unix://" + (dir.path() / "none.sock").string();
  testing_support::Embedder embedder(dir.path());
  ASSERT_TRUE(embedder.running());
  struct Case {
    const char* name;
    std::string embedder_url;
    std::string library;
    std::string warning_start;
  };
  const std::vector<Case> cases = {
      {"a library that does not exist", embedder.url(), "nope", "Library 'nope' does not exist"},
      {"the same, no embedder", no_embedder, "nope", "Library 'nope' does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = testing_support::context_for(dir.path() / "books", c.embedder_url);
    testing::internal::CaptureStdout();
    // The library name is spliced into the JSON text unescaped, so names in the table must not
    // hold quotes or backslashes.
    const Value a = answer(*context, R"({"id":1,"method":"admin.search","params":{"query":"eggs","library":")" +
                                         c.library + R"("}})");
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(a.contains("result")) << a.dump();
    EXPECT_EQ(a["result"]["result_count"], 0);
    // A missing warning reads as "", which does not start with the expected text, so the check
    // fails without throwing.
    EXPECT_EQ(a["result"].value("warning", "").rfind(c.warning_start, 0), 0u) << a.dump();
  }
}

TEST(AdminDispatchTest, ServiceLogsThroughTheProcessManager) {
  TempDir dir;
  auto context = testing_support::context_for(dir.path() / "books", "unix:///nonexistent");
  // Set before the first call and shared with the manager started below, so the same context first
  // meets no manager and then a running one.
  context->proc_socket = (dir.path() / "proc.sock").string();
  // With no manager listening, the failure shows up as an empty list and not as an error answer.
  EXPECT_EQ(answer(*context, R"({"id":1,"method":"admin.logs.get"})")["result"], (Value{{"logs", Value::array()}}));

  testing_support::ProcManager proc(context->proc_socket);
  ASSERT_TRUE(proc.running());
  // The job takes the service name whose logs admin.logs.get asks for; under another name its
  // lines would not be found.
  ASSERT_TRUE(proc.run_job("orvo_books_server", "echo one; echo two; echo three"));
  Value logs;
  // The job's output arrives on its own time, so this polls up to 500 times with 10 ms pauses,
  // about 5 s.
  for (int i = 0; i < 500; ++i) {
    logs = answer(*context, R"({"id":1,"method":"admin.logs.get","params":{"limit":2}})")["result"]["logs"];
    // The size alone is not enough: once "one" and "two" are logged there are already two entries,
    // but not yet the last two.
    if (logs.size() == 2 && logs[1]["message"] == "three") break;
    std::this_thread::sleep_for(10ms);
  }
  // The limit keeps the newest lines, oldest first. Ids count within the answer and not within the
  // log: "two" is the second line printed, yet has id 0.
  EXPECT_EQ(logs, (Value::array({Value{{"id", 0}, {"message", "two"}}, Value{{"id", 1}, {"message", "three"}}})));
  // A limit of 0 is taken literally and does not fall back to a default.
  EXPECT_EQ(answer(*context, R"({"id":1,"method":"admin.logs.get","params":{"limit":0}})")["result"]["logs"],
            Value::array());
}

TEST(AdminDispatchTest, EditorCheckAndOpen) {
  TempDir dir;
  auto context = testing_support::context_for(dir.path() / "books", "unix:///nonexistent");
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto record = dir.path() / "opened";
  {
    // The block closes the stream before the script is run; Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream script(bin / "zed");
    // The script writes its first argument to a temporary file and then renames it, so `record`
    // appears only with its full content and can be read as soon as it exists.
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << ".tmp' && mv '" << record.string() << ".tmp' '"
           << record.string() << "'\n";
  }
  std::filesystem::permissions(bin / "zed", std::filesystem::perms::owner_all);
  // The environment belongs to the whole process, so the old value is kept and put back for later
  // tests.
  const std::string old_path = core::env_get("PATH").value_or("/usr/bin:/bin");

  // With only a nonexistent directory to search, an editor installed on the machine cannot be
  // found.
  core::env_set("PATH", "/nonexistent");
  EXPECT_EQ(answer(*context, R"({"id":1,"method":"admin.editor.check"})")["result"]["installed"], false);
  // The test directory comes first so that its zed wins over an installed one; the old entries
  // stay because the script needs mv.
  core::env_set("PATH", bin.string() + ":" + old_path);
  EXPECT_EQ(answer(*context, R"({"id":1,"method":"admin.editor.check"})")["result"]["installed"], true);

  const auto file = dir.path() / "plain.txt";
  std::ofstream(file) << "x";
  // A regular file exists but is still refused, since only directories may be opened.
  const Value refused = answer(*context, R"({"id":1,"method":"admin.editor.open","params":{"path":")" + file.string() + "\"}}");
  EXPECT_EQ(refused["error"]["message"], "Path does not exist or is not a directory: " + file.string());

  // A relative path reaches the editor as an absolute one.
  const auto cwd = std::filesystem::current_path();
  // The relative path is resolved against the working directory, which is process-wide, so it is
  // changed just for this call and restored before the checks. The leading dash matters: passed on
  // unchanged, "-project" could be taken for an option by the editor.
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directories(dir.path() / "-project");
  const Value opened = answer(*context, R"({"id":1,"method":"admin.editor.open","params":{"path":"-project"}})");
  std::filesystem::current_path(cwd);
  core::env_set("PATH", old_path);
  EXPECT_EQ(opened["result"], (Value{{"ok", true}}));
  // The answer may come before the script has finished, so the record is awaited for about 5 s.
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(record);
  std::string arg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(arg, (dir.path() / "-project").string());
  // The editor has exited; it is reaped rather than left a zombie.
  int zombies = 1;
  // The count is refreshed in the loop condition and polling stops at the first zero. It covers
  // all children of the test process, so one left unreaped by an earlier test would fail this
  // check too.
  for (int i = 0; i < 500 && (zombies = zombie_children()) > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(zombies, 0);
}

}  // namespace
}  // namespace orvo::server::admin
