// The documentation methods: command lines, job names, params, and the
// status of their jobs, against a scripted manager.
#include "proc_sdk/docs_methods.hpp"

#include <gtest/gtest.h>

#include "proc_sdk/fake_proc.hpp"

namespace orvo::proc_sdk {
namespace {

namespace fs = std::filesystem;
using testing::FakeProc;
using testing::on_pool;

// A text that fails to parse marks the test failed but does not stop it: the caller goes on with a
// null value, and the message shows the offending text.
Value json(const char* text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : Value();
}

using Handler = RpcResponse (*)(const Value&, const Value&, const DocsContext&);

// Runs the handlers against a scripted manager behind a real socket. The script reads status_ and
// logs_ when a request arrives, so a test sets them before a call and may change them between
// calls.
class DocsMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.start([this](const std::string& method, const Value& params) {
      // The empty list leaves no earlier job to be found under the same name, so a submission goes
      // on to job.create and its spec can be read back with created_spec.
      if (method == "job.list") return FakeProc::result(R"({"jobs":[]})");
      if (method == "job.create") return FakeProc::result(R"({"id":42})");
      if (method == "job.status") return FakeProc::result(status_);
      // Sent as the whole answer, while status_ is wrapped as a result; this lets a test script an
      // error answer for the logs.
      if (method == "job.logs") return logs_;
      (void)params;
      return std::string("{}");
    });
    ctx_.docs_tool = "/opt/orvo/bin/orvo_docs";
    ctx_.proc_socket = fake_.socket();
    // Not created here, which lets NewWithoutPathBuildsInTheCache see the handler make the cache
    // folder together with its parents.
    ctx_.libraries_dir = fake_.dir() / "books";
    // Knows the single book "b". Its folder does not exist on disk; the lookup just has to yield a
    // path.
    ctx_.find_book_folder = [this](std::string_view name) -> std::optional<fs::path> {
      if (name == "b") return fake_.dir() / "books/lib/books/b";
      return std::nullopt;
    };
  }

  // The answer text of one handler call made on the pool.
  std::string call(Handler h, const char* params) {
    // The params are parsed before the handler moves to the pool thread. Capturing by reference
    // holds because on_pool waits for the result before this frame ends. The request id is 1,
    // which is why the expected answers end in "id":1.
    const Value p = json(params);
    return core::json::dump(on_pool([&] { return h(Value(1), p, ctx_); }).to_json());
  }

  // The spec of the latest job.create call.
  Value created_spec() {
    // Later calls overwrite earlier ones, so the last job.create wins; without one the result
    // stays null. Read it after the handler call it belongs to and before the next.
    Value spec;
    for (const auto& c : fake_.calls()) {
      if (c.method == "job.create") spec = c.params["spec"];
    }
    return spec;
  }

  // Spelled out here instead of asking docusaurus_cache_dir, which would create the folder and
  // defeat the check that the handler does so.
  std::string cache() const { return (ctx_.libraries_dir / ".docusaurus_cache").string(); }

  FakeProc fake_;
  DocsContext ctx_;
  // A status without a phase, which is reported as pending.
  std::string status_ = "{}";
  std::string logs_ = FakeProc::result(R"({"value":[]})");
};

TEST(DocsNames, QuotingAndHashing) {
  // The quote inside the text closes the quoted part, adds an escaped quote and opens a new part,
  // giving 'it'\''s'.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  // Empty text still has to yield a pair of quotes, or the shell would drop the argument and the
  // option before it would take the next word.
  EXPECT_EQ(shell_quote(""), "''");
  // A single input is hashed as it stands.
  EXPECT_EQ(docs_job_name("update_template", {"abc"}), "docs_update_template_ba7816bf8f01cfea");
  // Several are framed, so moving a character across the boundary changes the name.
  EXPECT_NE(docs_job_name("publish", {"ab", "c"}), docs_job_name("publish", {"a", "bc"}));
  // Cuts off "docs_publish_" (13 characters) and "docs_publish_dev_" (17), leaving the hash
  // digits. They agree because the method goes into the prefix and not into the hash.
  EXPECT_EQ(docs_job_name("publish", {"p", "n"}).substr(13), docs_job_name("publish_dev", {"p", "n"}).substr(17));
}

// Pins exact command lines and job names, defaults included: a host of 5 and a port of "8080" have
// the wrong type and give way to localhost and 3000, while an empty host is kept. The defaults
// also enter the job name. A generate path starting with a dash gets "--" before it, so it cannot
// be read as an option.
TEST_F(DocsMethods, CommandLinesAndJobNames) {
  const std::string tool = "'/opt/orvo/bin/orvo_docs'";
  const std::string update_name = docs_job_name("update_template", {"abc"});
  // The build case expects a literal name because that name is no hash:
  // JobStatusFoldsPhasesAndFindsOutput gets the folder /a/b back out of it.
  struct Case {
    Handler handler;
    const char* params;
    std::string name;
    std::string script;
    bool timeout;
  } cases[] = {
      {rpc_docs_update_template, R"({"path":"abc"})", update_name, tool + " update-template --path 'abc'", true},
      {rpc_docs_build, R"({"path":"/a/b"})", "docs_build_L2EvYg", tool + " build --path '/a/b'", true},
      {rpc_docs_new, R"({"name":"it's","path":""})", docs_job_name("new", {"it's", "", "false"}),
       tool + " new --name 'it'\\''s' --path ''", true},
      {rpc_docs_install_template, R"({"path":"p","reset":true})", docs_job_name("install_template", {"p", "true"}),
       tool + " install-template --path 'p' --reset", true},
      {rpc_docs_dev, R"({"path":"p","host":5,"port":"8080"})", docs_job_name("dev", {"p", "localhost", "3000"}),
       tool + " dev --path 'p' --host 'localhost' --port 3000", false},
      {rpc_docs_dev, R"({"path":"p","host":"","port":8081})", docs_job_name("dev", {"p", "", "8081"}),
       tool + " dev --path 'p' --host '' --port 8081", false},
      {rpc_docs_publish, R"({"path":"p","name":"n"})", docs_job_name("publish", {"p", "n"}),
       tool + " publish --path 'p' --name 'n'", true},
      {rpc_docs_publish_dev, R"({"path":"p","name":"n"})", docs_job_name("publish_dev", {"p", "n"}),
       tool + " publish-dev --path 'p' --name 'n'", true},
      {rpc_docs_generate, R"(["x"])", docs_job_name("generate", {"x"}), tool + " generate 'x'", true},
      {rpc_docs_generate, R"({"path":"-rf"})", docs_job_name("generate", {"-rf"}), tool + " generate -- '-rf'", true},
  };
  for (const auto& c : cases) {
    // The manager's numeric id 42 comes back to the client as the string "42", the type
    // docs.jobStatus asks for.
    EXPECT_EQ(call(c.handler, c.params), R"({"jsonrpc":"2.0","result":{"job_id":"42"},"id":1})") << c.params;
    const Value spec = created_spec();
    EXPECT_EQ(spec.value("name", ""), c.name) << c.params;
    EXPECT_EQ(spec.value("script", ""), c.script) << c.params;
    // The two dev cases expect no time limit at all; the others expect 600000 ms, ten minutes.
    EXPECT_EQ(spec.contains("timeout_ms"), c.timeout) << c.params;
    if (c.timeout) {
      EXPECT_EQ(spec["timeout_ms"], 600000);
    }
  }
}

TEST_F(DocsMethods, DevPortBuiltInCode) {
  // A params value made in code holds a signed integer, not the reader's unsigned one.
  Value params = Value::object();
  params["path"] = "p";
  params["port"] = std::int64_t{8082};
  auto answer = on_pool([&] { return rpc_docs_dev(Value(1), params, ctx_); });
  // Stops here if the handler failed, since the spec read next would then not be there.
  ASSERT_TRUE(answer.result);
  EXPECT_TRUE(created_spec()["script"].get<std::string>().ends_with(" --port 8082"));
  // A negative port counts as not given and falls back to 3000, whereas 70000 is refused in
  // ParamFailures.
  params["port"] = -1;
  on_pool([&] { return rpc_docs_dev(Value(1), params, ctx_); });
  EXPECT_TRUE(created_spec()["script"].get<std::string>().ends_with(" --port 3000"));
}

// A missing path differs from an empty one: the empty path in CommandLinesAndJobNames is passed on
// as '', while here the site gets a folder in the cache.
TEST_F(DocsMethods, NewWithoutPathBuildsInTheCache) {
  call(rpc_docs_new, R"({"name":"site"})");
  const Value spec = created_spec();
  const std::string name = spec["name"];
  // Drops the 9 characters of "docs_new_". The remaining hash digits double as the name of the
  // site's folder in the cache.
  const std::string suffix = name.substr(9);
  EXPECT_EQ(name, docs_job_name("new", {"site", "", "false"}));
  EXPECT_EQ(spec["script"], "'/opt/orvo/bin/orvo_docs' new --name 'site' --path '" + cache() + "/" + suffix + "'");
  EXPECT_TRUE(fs::is_directory(cache()));
  // The job carries the site path, so its status names that site's build.
  EXPECT_EQ(spec["tags"], Value::array({"docs_path:" + cache() + "/" + suffix}));

  // The force flag is one of the hashed inputs, so a forced run gets its own job name, and with it
  // another cache folder.
  call(rpc_docs_new, R"({"name":"site","force":true})");
  const std::string forced = created_spec()["script"];
  EXPECT_NE(created_spec()["name"], name);
  EXPECT_TRUE(forced.ends_with(" --force")) << forced;
}

// The path 7 is not a string and counts as missing, so book_id decides. An empty string path is
// different: ParamFailures shows it refused even with a valid book_id beside it.
TEST_F(DocsMethods, GenerateLooksUpTheBook) {
  call(rpc_docs_generate, R"({"path":7,"book_id":"b"})");
  const std::string folder = (fake_.dir() / "books/lib/books/b").string();
  EXPECT_EQ(created_spec()["script"], "'/opt/orvo/bin/orvo_docs' generate '" + folder + "'");
}

TEST_F(DocsMethods, ParamFailures) {
  struct Case {
    Handler handler;
    const char* params;
    const char* message;
  } cases[] = {
      {rpc_docs_new, R"({"name":""})", "Invalid params: missing or empty 'name' parameter"},
      {rpc_docs_new, R"(["site"])", "Invalid params: missing or empty 'name' parameter"},
      {rpc_docs_build, R"({"path":5})", "Invalid params: missing or empty 'path' parameter"},
      {rpc_docs_publish, R"({})", "Invalid params: missing or empty 'path' parameter"},
      {rpc_docs_publish_dev, R"({"path":"p"})", "Invalid params: missing or empty 'name' parameter"},
      {rpc_docs_generate, R"({})", "Invalid params: missing 'path' or 'book_id' parameter"},
      {rpc_docs_generate, R"([""])", "Invalid params: 'path' must not be empty"},
      {rpc_docs_generate, R"([7])", "Invalid params: missing 'path' or 'book_id' parameter"},
      {rpc_docs_generate, R"({"path":"","book_id":"b"})", "Invalid params: 'path' must not be empty"},
      {rpc_docs_generate, R"({"book_id":"nope"})", "Invalid params: book not found: nope"},
      {rpc_docs_dev, R"({"path":"p","port":70000})", "Invalid params: 'port' must be at most 65535"},
      {rpc_docs_job_status, R"({"job_id":42})", "Invalid params: missing or empty 'job_id' parameter"},
      {rpc_docs_job_status, R"({"job_id":"4 2"})",
       "Invalid params: 'job_id' must be a numeric orvo_proc job id (got \"4 2\")"},
      {rpc_docs_job_status, R"(["9223372036854775808"])",
       "Invalid params: 'job_id' must be a numeric orvo_proc job id (got \"9223372036854775808\")"},
  };
  for (const auto& c : cases) {
    const Value answer = json(call(c.handler, c.params).c_str());
    EXPECT_EQ(answer["error"]["code"], -32602) << c.params;
    EXPECT_EQ(answer["error"]["message"], c.message) << c.params;
  }
  // Params are judged before the manager is contacted, so a refused request leaves no trace there.
  EXPECT_TRUE(fake_.calls().empty());
}

// A finished job's output folder comes from its docs_path tag if it has one, otherwise from its
// name. Where the name yields no path, as for a dev job or the build name with "==" added, the
// state is still done and output_path is left out.
TEST_F(DocsMethods, JobStatusFoldsPhasesAndFindsOutput) {
  // The folder expected for a new job without a tag: the cache, the 16 digits of its name, then
  // build.
  const std::string build_dir = cache() + "/0123456789abcdef/build";
  struct Case {
    std::string status;
    std::string params;
    std::string result;
  } cases[] = {
      {R"({"phase":"waiting"})", R"({"job_id":"+42"})", R"({"state":"pending"})"},
      {"{}", R"(["42"])", R"({"state":"pending"})"},
      {R"({"phase":"retrying"})", R"(["42"])", R"({"state":"running"})"},
      {R"({"phase":"succeeded","name":"docs_build_L2EvYg"})", R"(["42"])",
       R"({"output_path":"/a/b/build","state":"done"})"},
      {R"({"phase":"succeeded","name":"docs_build_L2EvYg=="})", R"(["42"])", R"({"state":"done"})"},
      {R"({"phase":"succeeded","name":"docs_new_0123456789abcdef"})", R"(["42"])",
       R"({"output_path":")" + build_dir + R"(","state":"done"})"},
      {R"({"phase":"succeeded","name":"docs_new_0123456789abcdef","tags":["docs_path:/my/site"]})", R"(["42"])",
       R"({"output_path":"/my/site/build","state":"done"})"},
      {R"({"phase":"succeeded","name":"docs_dev_0123456789abcdef"})", R"(["42"])", R"({"state":"done"})"},
      {R"({"phase":"succeeded"})", R"(["42"])", R"({"state":"done"})"},
  };
  for (const auto& c : cases) {
    status_ = c.status;
    EXPECT_EQ(call(rpc_docs_job_status, c.params.c_str()),
              R"({"jsonrpc":"2.0","result":)" + c.result + R"(,"id":1})")
        << c.status;
  }
  const auto calls = fake_.calls();
  ASSERT_FALSE(calls.empty());
  // The id was given as "+42" in the first case; the sign is accepted and the manager receives the
  // plain number 42.
  EXPECT_EQ(calls[0].params, json(R"({"id":42})"));
}

// Entries without a line are skipped and the rest joined with newlines. Missing log lines, or a
// failing job.logs call, drop the error member but never turn the status answer itself into a
// failure.
TEST_F(DocsMethods, FailedJobsCarryTheirLastLines) {
  struct Case {
    const char* phase;
    std::string logs;
    const char* result;
  } cases[] = {
      {"failed", FakeProc::result(R"({"value":[{"line":"a"},{"stream":"x"},{"line":"b"}]})"),
       R"({"error":"a\nb","state":"failed"})"},
      {"cancelled", FakeProc::result(R"({"value":[]})"), R"({"state":"failed"})"},
      {"failed", R"({"jsonrpc":"2.0","error":{"code":1,"message":"no"},"id":2})", R"({"state":"failed"})"},
  };
  for (const auto& c : cases) {
    status_ = std::string(R"({"phase":")") + c.phase + "\"}";
    logs_ = c.logs;
    EXPECT_EQ(call(rpc_docs_job_status, R"({"job_id":"7"})"), R"({"jsonrpc":"2.0","result":)" + std::string(c.result) + R"(,"id":1})");
  }
  const auto calls = fake_.calls();
  // Three cases with two requests each: job.status first, then job.logs because the job had
  // failed.
  ASSERT_EQ(calls.size(), 6u);
  // Compares the request as sent, which fixes the limit of 10 log lines and the member order.
  EXPECT_EQ(calls[1].body, R"({"jsonrpc":"2.0","method":"job.logs","params":{"id":7,"lines":10},"id":2})");
}

TEST_F(DocsMethods, StatusFailures) {
  // A JSON string where the status object belongs. The params were fine, so the answer carries
  // -32000 and names the expected record.
  status_ = "\"x\"";
  const Value answer = json(call(rpc_docs_job_status, R"({"job_id":"1"})").c_str());
  EXPECT_EQ(answer["error"]["code"], -32000);
  EXPECT_EQ(answer["error"]["message"],
            "job.status failed: Deserialization error: Failed to deserialize result: invalid type: string \"x\", "
            "expected struct JobStatusOutput");

  // No listener exists at this path, so the connection itself fails, before any request is sent.
  ctx_.proc_socket = (fake_.dir() / "absent.sock").string();
  const Value refused = json(call(rpc_docs_job_status, R"({"job_id":"1"})").c_str());
  EXPECT_TRUE(refused["error"]["message"].get<std::string>().starts_with("orvo_proc connect failed: Connection error: "));
}

}  // namespace
}  // namespace orvo::proc_sdk
