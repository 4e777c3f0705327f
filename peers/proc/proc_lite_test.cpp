// The documentation methods end to end against our own process manager,
// orvo_proc_lite, running the real orvo_docs or small scripted tools.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs/atomic_write.hpp"
#include "core/fs/unique_fd.hpp"
#include "core/text/base64url.hpp"
#include "peers/proc/proc_lite_process.hpp"
#include "proc_sdk/docs_methods.hpp"
#include "proc_sdk/fake_proc.hpp"
#include "proc_sdk/proc_client.hpp"
#include "proc_sdk/service_logs.hpp"

namespace orvo::peers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proc_sdk::DocsContext;
using proc_sdk::Value;
using proc_sdk::testing::on_pool;

// Text that does not parse marks the test as failed and gives a default Value, so the test goes on
// to its own checks.
Value json(const std::string& text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : Value();
}

// Gives each test a new temporary directory with its own manager, socket and libraries folder, so
// jobs and files of one test are not seen by another. Tests submit through the documentation
// methods or, with client(), straight to the manager.
class ProcLite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvo_proc_lite_XXXXXX").string();
    // mkdtemp writes the chosen name over the six X in place, so the string must be writable and
    // dir_ is set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto p = ProcLiteProcess::start(std::string(ORVO_BIN_DIR) + "/orvo_proc_lite", (dir_ / "proc.sock").string());
    ASSERT_TRUE(p.ok()) << p.error();
    proc_ = std::move(p).value();
    ctx_.docs_tool = std::string(ORVO_BIN_DIR) + "/orvo_docs";
    ctx_.proc_socket = proc_->socket_path();
    ctx_.libraries_dir = dir_ / "books";
  }
  void TearDown() override {
    // The manager is stopped first, since its socket and the files of its jobs lie in the
    // directory removed next. The error code overload keeps a failed removal from throwing.
    proc_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A stand-in tool: a shell script that runs `body` with the tool's arguments.
  void use_tool(const std::string& body) {
    const fs::path tool = dir_ / "tool.sh";
    ASSERT_TRUE(core::write_file_atomic(tool, "#!/bin/sh\n" + body + "\n").ok());
    // The file is run as a program, which needs the execute bit.
    fs::permissions(tool, fs::perms::owner_all);
    // Replaces the real orvo_docs for the current test only, as each test has its own ctx_.
    ctx_.docs_tool = tool;
  }

  // The job id a documentation method answered with.
  std::string submit(proc_sdk::RpcResponse (*h)(const Value&, const Value&, const DocsContext&),
                     const std::string& params) {
    // The handler comes in as a function pointer, so this one helper serves build, new, publish,
    // dev and the template update alike.
    const Value p = json(params);
    auto answer = on_pool([&] { return h(Value(1), p, ctx_); });
    EXPECT_TRUE(answer.result) << core::json::dump(answer.to_json());
    // An answer without a result has already failed the test; the empty id only lets it run on.
    return answer.result ? answer.result->value("job_id", "") : "";
  }

  Value status(const std::string& job_id) {
    // The id is passed by position, as the single element of an array.
    const Value p = Value::array({job_id});
    auto answer = on_pool([&] { return proc_sdk::rpc_docs_job_status(Value(2), p, ctx_); });
    EXPECT_TRUE(answer.result) << core::json::dump(answer.to_json());
    return answer.result.value_or(Value());
  }

  // The status once the job has left pending and running.
  Value finished(const std::string& job_id) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    Value s;
    do {
      s = status(job_id);
      // Any state other than these two ends the wait, a missing one included, so an error answer
      // does not cost the full 20 seconds.
      if (s.value("state", "") != "pending" && s.value("state", "") != "running") return s;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    // After the deadline the last status is returned, and the caller's comparison then shows the
    // state the job was stuck in.
    return s;
  }

  // The phase of a job created directly, once it has ended (or after 20 s).
  std::optional<std::string> ended_phase(std::int64_t id) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<std::string> phase;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each round opens a new connection through client() and asks for the phase the manager
      // itself keeps, not the state the documentation methods make of it.
      phase = client().job_status({id})->phase;
      if (phase == "failed" || phase == "succeeded") break;
      std::this_thread::sleep_for(20ms);
    }
    // A job still going after 20 seconds gives its last phase, such as running, which then fails
    // the caller's comparison.
    return phase;
  }

  // Connects anew on each call, so no connection is shared between the steps of a test.
  proc_sdk::ProcClient client() {
    auto c = proc_sdk::ProcClient::connect(proc_->socket_path());
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  fs::path dir_;
  std::unique_ptr<ProcLiteProcess> proc_;
  DocsContext ctx_;
};

TEST_F(ProcLite, BuildThroughTheRealToolLeavesTheSite) {
  const fs::path site = dir_ / "site";
  // The guide folder does not exist yet; the write is expected to create it.
  ASSERT_TRUE(core::write_file_atomic(site / "guide" / "start.md", "# Getting <started>\n").ok());
  // The path goes into the JSON text unescaped, which holds as long as the temporary directory has
  // no quote or backslash in its name.
  const std::string id = submit(proc_sdk::rpc_docs_build, R"({"path":")" + site.string() + R"("})");
  const Value s = finished(id);
  // The whole object is compared, so an extra member would fail the test as well as a wrong one.
  EXPECT_EQ(s, json(R"({"output_path":")" + (site / "build").string() + R"(","state":"done"})"));
  auto index = core::read_file(site / "build" / "index.html");
  ASSERT_TRUE(index.ok());
  // The angle brackets of the heading must come out escaped, or a browser would read them as a
  // tag.
  EXPECT_NE(index->find("Getting &lt;started&gt;"), std::string::npos) << *index;
  EXPECT_NE(index->find("guide/start.md"), std::string::npos);

  // The manager ran exactly the command line under the job's name.
  auto job = client().job_status({std::stoll(id)});
  ASSERT_TRUE(job.ok());
  // What is compared is the name: a prefix for the method, then the site's path in base64url, an
  // alphabet without slashes.
  EXPECT_EQ(job->name, "docs_build_" + core::base64url_encode(site.string()));
}

TEST_F(ProcLite, NewSiteInTheCacheAndAtItsOwnPath) {
  const std::string cached = submit(proc_sdk::rpc_docs_new, R"({"name":"Handbook"})");
  const Value s = finished(cached);
  ASSERT_EQ(s.value("state", ""), "done") << s;
  // Without a path the site is built in a cache folder below the libraries directory; with one, as
  // in the second half, in the build folder of that path.
  EXPECT_TRUE(s.value("output_path", "").starts_with((ctx_.libraries_dir / ".docusaurus_cache").string()));
  EXPECT_TRUE(fs::exists(fs::path(s.value("output_path", "")) / "index.html"));

  const fs::path own = dir_ / "own site";
  // The apostrophe in the name and the space in the path would break a shell line that did not
  // quote its arguments, since jobs run as shell scripts.
  const std::string given = submit(proc_sdk::rpc_docs_new, R"({"name":"it's","path":")" + own.string() + R"("})");
  EXPECT_EQ(finished(given), json(R"({"output_path":")" + (own / "build").string() + R"(","state":"done"})"));
  EXPECT_TRUE(fs::exists(own / "build" / "index.html"));
}

TEST_F(ProcLite, RunningJobIsReusedAndFinishedOneRunsAgain) {
  // One second keeps the first job running while the same request is sent again.
  use_tool("sleep 1");
  const std::string params = R"({"path":"/srv/site","name":"web"})";
  const std::string first = submit(proc_sdk::rpc_docs_publish, params);
  // Equal parameters while the job runs give back its id instead of starting a second one.
  EXPECT_EQ(submit(proc_sdk::rpc_docs_publish, params), first);
  // The same values under the other method are another job.
  const std::string dev = submit(proc_sdk::rpc_docs_publish_dev, params);
  EXPECT_NE(dev, first);
  EXPECT_EQ(finished(first).value("state", ""), "done");
  // The job has ended by now, so the same request starts a new one with a new id.
  const std::string again = submit(proc_sdk::rpc_docs_publish, params);
  EXPECT_NE(again, first);
}

TEST_F(ProcLite, FailedJobReportsItsLastLines) {
  // Twelve lines on standard output and one on standard error make 13.
  use_tool("for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo \"line $i\"; done; echo 'no such site' >&2; exit 1");
  const Value s = finished(submit(proc_sdk::rpc_docs_update_template, R"({"path":"/nowhere"})"));
  EXPECT_EQ(s.value("state", ""), "failed");
  EXPECT_EQ(s.value("error", ""), "line 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12\nno such site");
}

bool process_gone(pid_t pid) {
  // Gone, or a zombie left for its new parent to reap.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // When the process no longer exists the file cannot be opened, and the read fails.
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the last one is taken. The state letter comes two places later: in "123 (sh) Z 1" the
  // parenthesis is at 7 and the Z at 9.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(ProcLite, JobPastItsTimeoutEndsWithItsChildren) {
  const fs::path pid_file = dir_ / "child.pid";
  proc_sdk::JobCreateInput in;
  in.spec.name = "slow";
  // The shell starts a sleep in the background, writes down its process id and waits. Ending only
  // the shell would leave that sleep running, and its id is how the test finds out.
  in.spec.script = "sleep 30 & echo $! > '" + pid_file.string() + "'; wait";
  in.spec.timeout_ms = 300;
  auto created = client().job_create(in);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  ASSERT_TRUE(created->id);

  // The phase is awaited first; by then the script has had its 300 ms to write the file read next.
  EXPECT_EQ(ended_phase(*created->id), "failed");
  auto pid_text = core::read_file(pid_file);
  ASSERT_TRUE(pid_text.ok());
  // stoi stops at the newline that echo wrote.
  const pid_t child = std::stoi(pid_text.value());
  // The child may need a moment to disappear after the job is marked as ended, so it is given up
  // to 100 rounds of 10 ms, one second in all.
  for (int i = 0; i < 100 && !process_gone(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(child)) << child;
  auto logs = client().job_logs({*created->id, 10});
  ASSERT_TRUE(logs.ok());
  ASSERT_FALSE(logs->value.empty());
  // The manager adds this line to the job's log itself, after whatever the job wrote.
  EXPECT_EQ(logs->value.back().line, "orvo_proc_lite: job ended after its timeout of 300 ms");
}

TEST_F(ProcLite, TimeoutHoldsWhateverTheJobDoesWithItsOutput) {
  struct Case {
    const char* script;
    std::int64_t timeout_ms;
    const char* phase;
    const char* last_line;
  } cases[] = {
      // Output closed while the job goes on: the time-out still ends it.
      {"exec >/dev/null 2>&1; sleep 30", 300, "failed", "orvo_proc_lite: job ended after its timeout of 300 ms"},
      // A time-out too long to reach is no time-out, not one already past.
      {"echo hi", INT64_MAX, "succeeded", "hi"},
  };
  for (const auto& c : cases) {
    proc_sdk::JobCreateInput in;
    in.spec.name = "timed";
    in.spec.script = c.script;
    // INT64_MAX milliseconds cannot be turned into nanoseconds or added to the current time
    // without overflowing 64 bits, and a wrapped deadline would lie in the past.
    in.spec.timeout_ms = c.timeout_ms;
    auto created = client().job_create(in);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    ASSERT_TRUE(created->id);
    EXPECT_EQ(ended_phase(*created->id), c.phase) << c.script;
    auto logs = client().job_logs({*created->id, 10});
    ASSERT_TRUE(logs.ok());
    ASSERT_FALSE(logs->value.empty()) << c.script;
    // In the first case the job sent its own output to /dev/null, so the line found here comes
    // from the manager.
    EXPECT_EQ(logs->value.back().line, c.last_line) << c.script;
  }
}

TEST_F(ProcLite, ServiceLogLines) {
  proc_sdk::JobCreateInput in;
  in.spec.name = "orvo_books_server";
  in.spec.script = "echo one; echo two; echo three";
  auto created = client().job_create(in);
  ASSERT_TRUE(created.ok());
  std::optional<std::vector<std::string>> lines;
  // The job runs on its own time, so its lines are polled for up to 2000 rounds of 10 ms, about 20
  // seconds.
  for (int i = 0; i < 2000; ++i) {
    lines = on_pool([&] { return proc_sdk::proc_logs_get_blocking(proc_->socket_path(), "orvo_books_server", 2); });
    // The count alone is not enough: while the job is still writing, the last two lines could be
    // one and two.
    if (lines && lines->size() == 2 && lines->back() == "three") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(lines);
  // Of three lines the last two are returned, oldest first.
  EXPECT_EQ(*lines, (std::vector<std::string>{"two", "three"}));
  auto other = proc_sdk::proc_logs_get_blocking(proc_->socket_path(), "nobody", 5);
  // A name without jobs gives an empty list, which is not the same as no answer.
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  // An unknown job is the manager's error, passed on.
  auto missing = client().job_status({999});
  ASSERT_FALSE(missing.ok());
  // The manager's code and message reach the caller unchanged inside the client's error text.
  EXPECT_EQ(missing.error().to_string(), "RPC error -32001: job not found: 999");
}

// GET `target` from a loopback port; the whole answer.
std::string http_get(std::uint16_t port, const std::string& target = "/") {
  // The descriptor closes itself on each of the returns below. Failures give an empty string, in
  // which the callers' searches find nothing, so their checks fail.
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  // The target is sent exactly as given, where an ordinary HTTP client might tidy /../ away before
  // sending. HTTP/1.0 without keep-alive lets the server close the connection after its answer,
  // and that close is what ends the read loop.
  const std::string req = "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) < 0) return "";
  std::string out;
  char buf[4096];
  // recv returns 0 at the end of the stream and a negative value on an error; both stop the loop
  // with what has arrived so far.
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST_F(ProcLite, DevServesTheSiteUntilStopped) {
  const fs::path site = dir_ / "dev";
  ASSERT_TRUE(core::write_file_atomic(site / "a.md", "# Alpha\n").ok());
  // Port 0 lets the system choose a free port, so the test must learn the number from the job's
  // log.
  const std::string id = submit(proc_sdk::rpc_docs_dev, R"({"path":")" + site.string() + R"(","port":0})");
  std::uint16_t port = 0;
  const std::regex serving(R"(on http://localhost:(\d+)/)");
  for (int i = 0; i < 2000 && port == 0; ++i) {
    auto logs = client().job_logs({std::stoll(id), 10});
    if (logs.ok()) {
      for (const auto& l : logs->value) {
        std::smatch m;
        // A log entry may come without a line, so that is checked before the search; the captured
        // digits are the port.
        if (l.line && std::regex_search(*l.line, m, serving)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
      }
    }
    if (port == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(port, 0);
  // A dev job does not end by itself: it is still running while it serves, and stops when the
  // fixture takes the manager down.
  EXPECT_EQ(status(id).value("state", ""), "running");
  const std::string page = http_get(port);
  EXPECT_NE(page.find("200 OK"), std::string::npos) << page;
  EXPECT_NE(page.find("Alpha"), std::string::npos) << page;
  // Nothing outside the build folder is served, the site's own pages included.
  EXPECT_NE(http_get(port, "/../a.md").find("404"), std::string::npos);
  // %2e%2e is the encoded form of two dots, so the check has to hold after decoding as well. The
  // file a.md does exist one level above the build folder, so a 404 means it was withheld, not
  // that it was missing.
  EXPECT_NE(http_get(port, "/%2e%2e/a.md").find("404"), std::string::npos);
}

// Jobs run the shell lines they are sent, so the socket is for our own user
// only, whatever the umask the manager was started under.
TEST(ProcLiteSocket, OwnerOnlyUnderAnyUmask) {
  // A plain TEST, because the fixture would start its manager before the mask is set. Mask 0
  // removes no permission bits, so there the mode depends on the manager alone; 022 and 077 remove
  // some and all of the rights of others.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    std::string tmpl = (fs::temp_directory_path() / "orvo_proc_lite_mode_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    const mode_t old = ::umask(mask);
    // The child inherits the mask in force when it is spawned. start returns only once the socket
    // accepts, so the socket already exists when the old mask is put back, and the test's own
    // later files are not affected.
    auto p = ProcLiteProcess::start(std::string(ORVO_BIN_DIR) + "/orvo_proc_lite", (dir / "proc.sock").string());
    ::umask(old);
    ASSERT_TRUE(p.ok()) << p.error();
    struct stat st {};
    // lstat looks at the entry itself and would not follow a symbolic link put in its place.
    ASSERT_EQ(::lstat((dir / "proc.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 07777 includes the setuid, setgid and sticky bits, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Stops the manager before its directory is removed.
    p.value().reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace orvo::peers
